#pragma once

#include <QProcess>

namespace kv::test {

// Ends a process at once, as a crash would (SIGKILL), and waits for it.
inline void endProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
}

} // namespace kv::test
