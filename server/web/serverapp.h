#pragma once

#include <QtGlobal>

namespace kv::server {

// kv_server's entry. The program takes no arguments and shows no window: it
// runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another, so it
// starts in any session and without a display.
//
// Start: the application object; the mailbox reader and the single-instance
// mark (a second server ends here, with exit code 0); the Analyzer (crash
// handler, the server's log, the page-configuration cache and its recount);
// the HTTP listener on 127.0.0.1:3000 (when the port cannot be opened, the
// program runs on without it and says so in one line on its standard output,
// which kv_tray reads: see CompanionReport); the content extractor. Then the event
// loop runs until the close command arrives, and everything is torn down in
// reverse order: every connection thread is ended and awaited (a worker
// waiting for a link description leaves its wait), and the log files are
// written out. The content extractor is never destroyed.
class ServerApp
{
public:
    static constexpr quint16 defaultPort = 3000;

    // The whole program; returns its exit code.
    static int run(int argc, char **argv);
};

} // namespace kv::server
