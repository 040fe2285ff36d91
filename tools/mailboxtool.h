#pragma once

#include <QStringList>

class QTextStream;

namespace kv::tools {

// kv_mailbox: writes a command into a program's mailbox segment, or shows what
// the segment holds.
//
//   kv_mailbox send <segment> <text>       the text as a mailbox message
//   kv_mailbox send-text <segment> <text>  the raw text, without terminating zero
//   kv_mailbox read <segment>              the message in the segment
//   kv_mailbox read-text <segment>         the raw text in the segment
//   kv_mailbox dump <segment>              every byte of the segment in hex
//
// Exit codes: 0 done, 1 no such segment (the program is not running), 2 wrong
// arguments or another failure.
int runMailboxTool(const QStringList &arguments, QTextStream &out, QTextStream &err);

} // namespace kv::tools
