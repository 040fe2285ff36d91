#pragma once

#include <QStringList>

namespace kv::scanner {

// kv_scanner's entry. The first argument chooses the role:
//   (none)             the scheduler: single instance through the mailbox
//                      segment, runs until the close command
//   "scn" <pageId> ... the page-loading child the scheduler starts per page
//   "sel"              an idle event loop, until ended from outside
//   anything else      ends at once with code 0, creating nothing
// Mode words are compared exactly, case-sensitively.
class ScannerApp
{
public:
    enum class Role
    {
        Scheduler,
        PageLoader,
        Idle,
        None,
    };

    static Role roleOf(const QStringList &arguments); // arguments after the program name

    // Runs the role chosen by the command line and returns the exit code.
    static int run(int &argc, char **argv);

    // The scheduler role, inside an existing application object. Tests pass a
    // segment name of their own.
    static int runScheduler(const QString &segmentName);
    static int runIdle();
};

} // namespace kv::scanner
