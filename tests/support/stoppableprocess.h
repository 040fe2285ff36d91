#pragma once

#include <QProcess>

#include <unistd.h>

namespace kv::test {

// A child a test stops (SIGSTOP) to play a machine that hangs. It runs in a
// process group of its own. Stopped in the test's group, it would be a
// stopped job of that group, and the kernel ends the stopped jobs of a group
// with SIGHUP when the group is orphaned: when the shell that started the
// tests exits while they run. Its own group keeps the test, its parent, in
// another group of the session, so it is not orphaned while the test runs.
class StoppableProcess : public QProcess
{
protected:
    void setupChildProcess() override
    {
        // Between fork and exec: a plain system call only.
        ::setpgid(0, 0);
    }
};

} // namespace kv::test
