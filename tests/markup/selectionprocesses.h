#pragma once

#include <memory>
#include <vector>

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "tests/markup/selectionlog.h"
#include "tests/support/tempinstall.h"

namespace kv::test {

// Real kv_selection processes, started from the build's program folder with a
// temporary installation (one user) as their working directory and its
// environment (a private TMPDIR, so their mailbox segment meets no other
// test's). Processes still running at the end are killed.
class SelectionProcesses
{
public:
    SelectionProcesses()
        : install(std::make_unique<TempInstall>())
    {
        if (install->isValid())
            install->addUser(1);
    }
    ~SelectionProcesses()
    {
        for (auto &process : m_running) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }
    SelectionProcesses(const SelectionProcesses &) = delete;
    SelectionProcesses &operator=(const SelectionProcesses &) = delete;

    bool isValid() const { return install->isValid(); }

    // Started and kept; extra entries are added to the environment. Its
    // standard error goes to the test's own, or is kept for the test to read
    // when `readErrors` is set.
    QProcess *start(const QStringList &arguments, const QStringList &environment = {}, bool readErrors = false)
    {
        auto process = std::make_unique<QProcess>();
        if (!readErrors)
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->setWorkingDirectory(install->path());
        QProcessEnvironment env = install->environment();
        for (const QString &entry : environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        process->setProcessEnvironment(env);
        process->start(programPath(QStringLiteral("kv_selection")), arguments, QIODevice::ReadOnly);
        process->waitForStarted(10000);
        m_running.push_back(std::move(process));
        return m_running.back().get();
    }

    // Waits for the process's end with the event loop running, so that the
    // test's own servers keep answering; false when it still runs.
    static bool waitForEnd(QProcess *process, int timeoutMs)
    {
        if (process->state() == QProcess::NotRunning)
            return true;
        QSignalSpy finished(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        return finished.wait(timeoutMs);
    }

    // The exit code of a run to its end; -1 when it did not end normally
    // within the time. Given `errors`, what it wrote to standard error goes
    // there.
    int runToEnd(const QStringList &arguments,
        const QStringList &environment = {},
        int timeoutMs = 20000,
        QByteArray *errors = nullptr)
    {
        QProcess *process = start(arguments, environment, errors != nullptr);
        const bool ended = waitForEnd(process, timeoutMs);
        if (errors)
            *errors = process->readAllStandardError();
        if (!ended || process->exitStatus() != QProcess::NormalExit)
            return -1;
        return process->exitCode();
    }

    // The mailbox segment's text as kv_mailbox reads it; "(no segment)" when
    // there is none.
    QString readSegmentText() const
    {
        QProcess tool;
        tool.setProcessEnvironment(install->environment());
        tool.start(programPath(QStringLiteral("kv_mailbox")),
            { QStringLiteral("read-text"), QStringLiteral("_KV_SELECTION_PROCESS_") });
        if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
            return QStringLiteral("(no segment)");
        return QString::fromUtf8(tool.readAllStandardOutput()).chopped(1); // the tool ends the text with a line break
    }

    QStringList logTexts() const { return selectionLog(install->filePath(QStringLiteral("selection.log"))); }

    std::unique_ptr<TempInstall> install;

private:
    std::vector<std::unique_ptr<QProcess>> m_running;
};

} // namespace kv::test
