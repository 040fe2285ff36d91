/*
 * Builds and runs one synchronising device for the tests. The constructor prepares a temporary
 * install with the user's WAL database and the sync setting. start() then launches the syncids
 * holder, the scheduler and kv_sync in that order, and skips any that is already running. The
 * holder must print "ready" before the other two start, so its segment is in place before they
 * run. stop() ends them in reverse, killing kv_sync and the scheduler before sending the holder
 * SIGTERM, and the log and links-folder readers only read files the programs left in the install.
 */
#include "tests/support/sync/syncdevice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "common/synclinksfile.h"
#include "tests/support/sync/endprocess.h"
#include "tests/support/testpaths.h"

namespace kv::test {

// m_ids defaults to "<uid> <pid>": uid 12 and pid 34 give "12 34". setIds() can replace it before
// start().
SyncDevice::SyncDevice(qint64 uid, int pid)
    : m_uid(uid)
    , m_pid(pid)
    , m_ids(QStringLiteral("%1 %2").arg(uid).arg(pid))
{
    // An invalid install leaves m_database null, so isValid() reports false and database() must
    // not be called.
    if (!m_install.isValid())
        return;
    m_install.addUser(uid, TempInstall::Journal::Wal);
    m_install.setSetting(QStringLiteral("network/useSync"), true);
    m_database = std::make_unique<SqlConnection>(m_install.databasePath());
}

SyncDevice::~SyncDevice()
{
    // Destruction ends every process the device started, so a failing test leaves none of them
    // running.
    stop();
}

void SyncDevice::setServer(const QString &host, quint16 port)
{
    m_install.setSetting(QStringLiteral("network/syncSrv"), host);
    m_install.setSetting(QStringLiteral("network/serverPort"), port);
}

void SyncDevice::setCaFile(const QString &file)
{
    m_install.setSetting(QStringLiteral("network/caFile"), file);
}

bool SyncDevice::start()
{
    // Short-circuits: if the holder fails, neither the scheduler nor kv_sync is started. Because
    // running processes are kept, start() after stopSync() restarts only kv_sync.
    return startHolder() && startScheduler() && startSync();
}

bool SyncDevice::startHolder()
{
    if (m_holder.state() == QProcess::Running)
        return true;
    m_holder.setProcessEnvironment(m_install.environment());
    m_holder.setWorkingDirectory(m_install.path());
    const QStringList command =
        m_launcher + QStringList { kv::test::buildPath(QStringLiteral("tests/fakes/syncids_holder")), m_ids };
    m_holder.start(command.first(), command.mid(1));
    if (!m_holder.waitForStarted(10000))
        return false;
    const bool ready = waitFor(
        [this] {
            // Polls in 10 ms slices so the event loop keeps running. The wait ends on a full line
            // or when the holder exits, for example after printing "refused" and exiting with 3.
            m_holder.waitForReadyRead(10);
            return m_holder.canReadLine() || m_holder.state() != QProcess::Running;
        },
        10000);
    const QByteArray line = m_holder.readLine().trimmed();
    // Any other first line counts as failure, including "refused" or an empty line after a
    // timeout. A holder still running is left for stop().
    if (!ready || line != "ready") {
        qWarning() << "syncids_holder did not hold" << m_ids << line;
        return false;
    }
    return true;
}

bool SyncDevice::startScheduler()
{
    // Received links are imported within a fifth of a second; the pages of
    // these tests are never loaded (their top is 0).
    return startProgram(m_scheduler,
        QStringLiteral("kv_scanner"),
        QStringLiteral("KV_SCANNER_TIMINGS"),
        QStringLiteral("linkImport=200,passInterval=1500,mailboxPoll=100"));
}

bool SyncDevice::startSync()
{
    return startProgram(m_sync, QStringLiteral("kv_sync"), QStringLiteral("KV_SYNC_TIMINGS"), syncTimings());
}

bool SyncDevice::startProgram(QProcess &process, const QString &name, const QString &variable, const QString &timings)
{
    if (process.state() == QProcess::Running)
        return true;
    QProcessEnvironment env = m_install.environment();
    env.insert(variable, timings);
    // TempInstall sends the program's standard output to the null device and its standard error to
    // "<name>.err" in the folder.
    if (!m_install.startProgram(process, programPath(name), env, m_launcher)) {
        qWarning() << name << "did not start";
        return false;
    }
    return true;
}

void SyncDevice::stopSync()
{
    endProcess(m_sync);
}

void SyncDevice::stop()
{
    endProcess(m_sync);
    endProcess(m_scheduler);
    if (m_holder.state() != QProcess::NotRunning) {
        // SIGTERM: the holder removes its segment.
        m_holder.terminate();
        // Falls back to SIGKILL if the holder has not ended within 5 s, and then it does not get
        // to remove its segment.
        if (!m_holder.waitForFinished(5000))
            endProcess(m_holder);
    }
}

bool SyncDevice::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    // qWaitFor processes events between checks and returns the condition's last result, so this is
    // false on timeout.
    return QTest::qWaitFor(condition, timeoutMs);
}

QString SyncDevice::syncLinksFolder() const
{
    // Built under the install's tmp folder, the same TMPDIR the programs are given, so it names
    // the folder they write to.
    return m_install.tempPath() + QStringLiteral("/KorvelTemp/SyncLogs/")
        + SyncLinksFile::folderName(m_install.databasePath());
}

QStringList SyncDevice::pendingSyncLinksFiles() const
{
    // Sorted by name, so the order is stable between calls.
    return QDir(syncLinksFolder()).entryList({ QStringLiteral("*.dat") }, QDir::Files, QDir::Name);
}

QString SyncDevice::syncLog() const
{
    QFile file(m_install.filePath(QStringLiteral("sync1.log")));
    // A missing log yields an empty string, so syncLogLines() finds nothing and linksHandedOver()
    // gives 0.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

int SyncDevice::linksHandedOver() const
{
    int count = 0;
    for (const QString &line : syncLogLines(QStringLiteral("SyncNewLinksFile: ")))
        count += line.section(QLatin1Char(' '), 1, 1).toInt();
    return count;
}

QStringList SyncDevice::syncLogLines(const QString &start) const
{
    QStringList found;
    for (const QString &line : syncLog().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        const int at = line.indexOf(QStringLiteral("\t: "));
        // Drops everything up to the first tab-colon-space, so "prefix\t: SyncNewLinksFile: 2" is
        // matched as "SyncNewLinksFile: 2". Lines without that marker are compared whole.
        const QString text = at < 0 ? line : line.mid(at + 3);
        if (text.startsWith(start))
            found.append(text);
    }
    return found;
}

} // namespace kv::test
