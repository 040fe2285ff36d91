#include "tray/mainwindow/companionprocess.h"

#include <csignal>

#include <QDir>
#include <QThread>

#include <sys/prctl.h>
#include <unistd.h>

#include "common/mailbox.h"

namespace kv::tray {

namespace {

// How often the start looks whether a leftover instance has let go of its key.
constexpr int leftoverPollMs = 50;

// Waits that still block after a close command or a kill.
constexpr int endWaitMs = 30000;

} // namespace

CompanionProcess::Program CompanionProcess::scanner()
{
    return { QStringLiteral("kv_scanner"), QStringLiteral("_KV_SCANNER_PROCESS_"), "_KV_SCANNER_CLOSE_", false };
}

CompanionProcess::Program CompanionProcess::server()
{
    return { QStringLiteral("kv_server"), QStringLiteral("_KV_SERVER_PROCESS_"), "_KV_SERVER_CLOSE_", false, true };
}

CompanionProcess::Program CompanionProcess::sync()
{
    // No key of its own: it reads SyncIds' segment, and dies with kv_tray, so
    // that no kv_sync of a crashed kv_tray runs beside the next one's.
    return { QStringLiteral("kv_sync"), QString(), QByteArray(), true };
}

CompanionProcess::CompanionProcess(
    const QString &folder, const Program &program, const CompanionTimings &timings, QObject *parent)
    : QProcess(parent)
    , m_folder(folder)
    , m_program(program)
    , m_timings(timings)
{
    if (program.reports)
        connect(this, &QProcess::readyReadStandardOutput, this, &CompanionProcess::readReports);
    else
        setStandardOutputFile(QProcess::nullDevice());
    setStandardErrorFile(QProcess::nullDevice());
    m_restartTimer.setSingleShot(true);
    connect(&m_restartTimer, &QTimer::timeout, this, &CompanionProcess::onRestartTimer);
}

CompanionProcess::~CompanionProcess()
{
    // Only when the program's end did not run (a failed window construction):
    // nothing is left behind.
    m_stopped = true;
    if (state() != QProcess::NotRunning) {
        kill();
        waitForFinished(endWaitMs);
    }
}

bool CompanionProcess::keyHeld(const QString &segment)
{
    // Creating the segment succeeds only when no live process holds it; a
    // segment of a killed one is cleared on the way. The probe's own segment
    // is given up at once.
    Mailbox probe(segment);
    if (probe.create(1)) {
        probe.detach();
        return false;
    }
    return probe.error() == QSharedMemory::AlreadyExists;
}

bool CompanionProcess::closeLeftover()
{
    if (m_folder.isEmpty() || m_program.segment.isEmpty() || !keyHeld(m_program.segment))
        return false;
    sendCloseCommand();
    // A new instance started before the old one has read its mailbox would
    // find the key held and end at once.
    QElapsedTimer waited;
    waited.start();
    while (keyHeld(m_program.segment) && !waited.hasExpired(m_timings.leftoverWait))
        QThread::msleep(leftoverPollMs);
    return true;
}

bool CompanionProcess::launch()
{
    if (m_folder.isEmpty() || m_stopped)
        return false;
    m_parent = ::getpid();
    m_partialLine.clear();
    start(QDir(m_folder).filePath(m_program.fileName), QStringList(), QIODevice::ReadWrite);
    if (!waitForStarted(m_timings.startWait))
        return false;
    m_sinceStart.start();
    return true;
}

void CompanionProcess::restart()
{
    if (m_folder.isEmpty() || m_stopped)
        return;
    int pause = 0;
    if (m_sinceStart.isValid() && !m_sinceStart.hasExpired(m_timings.quickEnd)) {
        // Failing at once, perhaps every time: the pauses keep it from
        // spawning processes and filling the log without end.
        pause = m_nextPause > 0 ? m_nextPause : m_timings.firstRestartPause;
        m_nextPause = qMin(pause * 2, m_timings.longestRestartPause);
    } else {
        m_nextPause = 0;
    }
    m_restartTimer.start(pause);
}

void CompanionProcess::onRestartTimer()
{
    if (m_stopped || state() != QProcess::NotRunning)
        return;
    // Something still holds the key, e.g. a page-loading child of a crashed
    // kv_scanner until its page limit: a new instance would end at once.
    if (!m_program.segment.isEmpty() && keyHeld(m_program.segment)) {
        m_restartTimer.start(m_timings.keyRetryInterval);
        return;
    }
    if (launch())
        emit restarted();
}

void CompanionProcess::readReports()
{
    m_partialLine += readAllStandardOutput();
    int end = 0;
    while ((end = m_partialLine.indexOf('\n')) >= 0) {
        const QByteArray line = m_partialLine.left(end);
        m_partialLine.remove(0, end + 1);
        emit reported(line);
    }
    // Output that is no report (a line without end) is not kept without bound.
    if (m_partialLine.size() > 4096)
        m_partialLine.clear();
}

void CompanionProcess::stopRestarts()
{
    m_stopped = true;
    m_restartTimer.stop();
}

bool CompanionProcess::sendCloseCommand()
{
    if (m_program.segment.isEmpty())
        return false;
    return Mailbox::sendMessage(m_program.segment, m_program.closeCommand) == QSharedMemory::NoError;
}

void CompanionProcess::setupChildProcess()
{
    // Runs in the child between fork and exec.
    if (!m_program.endsWithKvTray)
        return;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // kv_tray died before the signal was asked for.
    if (::getppid() != m_parent)
        ::_exit(1);
}

} // namespace kv::tray
