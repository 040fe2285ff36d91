/*
 * Runs the kv_mailbox command line: send and send-text write their text into a named shared-memory
 * segment, while read, read-text and dump attach to it and print the decoded message, the stored
 * text or every byte in hex. The command and argument count are checked before any segment is
 * touched. Each path returns Done, NoSegment when the segment does not exist, or Failure.
 */
#include "tools/mailboxtool.h"

#include <QTextStream>

#include "common/mailbox.h"

namespace kv::tools {

namespace {

// Distinct codes let a caller tell an absent segment, meaning the owning program is not running,
// from any other failure.
enum ExitCode
{
    Done = 0,
    NoSegment = 1,
    Failure = 2
};

void printUsage(QTextStream &err)
{
    err << "usage: kv_mailbox send|send-text <segment> <text>\n"
           "       kv_mailbox read|read-text|dump <segment>\n";
}

int reportSend(QSharedMemory::SharedMemoryError result, const QString &segment, QTextStream &err)
{
    if (result == QSharedMemory::NoError)
        return Done;
    if (result == QSharedMemory::NotFound) {
        err << "no segment " << segment << ": the program is not running\n";
        return NoSegment;
    }
    err << "cannot write into " << segment << " (error " << static_cast<int>(result) << ")\n";
    return Failure;
}

} // namespace

int runMailboxTool(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const QString command = arguments.value(0);
    const QString segment = arguments.value(1);
    const bool sending = command == QLatin1String("send") || command == QLatin1String("send-text");
    const bool reading =
        command == QLatin1String("read") || command == QLatin1String("read-text") || command == QLatin1String("dump");
    // Sending needs exactly three arguments and reading exactly two; an empty segment name or an
    // unknown command also gets the usage text.
    if (segment.isEmpty() || (sending && arguments.size() != 3) || (reading && arguments.size() != 2)
        || (!sending && !reading)) {
        printUsage(err);
        return Failure;
    }

    if (sending) {
        // Text is encoded in the local 8-bit encoding, matching the fromLocal8Bit decoding used by
        // the read commands.
        const QByteArray text = arguments.at(2).toLocal8Bit();
        const auto result =
            command == QLatin1String("send") ? Mailbox::sendMessage(segment, text) : Mailbox::sendText(segment, text);
        return reportSend(result, segment, err);
    }

    // Only the read commands attach; the send paths go through static Mailbox calls.
    Mailbox mailbox(segment);
    if (!mailbox.attach()) {
        if (mailbox.error() == QSharedMemory::NotFound) {
            err << "no segment " << segment << ": the program is not running\n";
            return NoSegment;
        }
        err << "cannot attach to " << segment << ": " << mailbox.errorString() << '\n';
        return Failure;
    }
    if (command == QLatin1String("read"))
        out << QString::fromLocal8Bit(Mailbox::decodeMessage(mailbox.copy())) << '\n';
    else if (command == QLatin1String("read-text"))
        out << QString::fromLocal8Bit(mailbox.readText()) << '\n';
    else
        out << QString::fromLatin1(mailbox.copy().toHex(' ')) << '\n';
    return Done;
}

} // namespace kv::tools
