/*
 * Runs the account and synchronisation servers the tests' devices talk to, both in one temporary
 * folder that holds the account database, the sync database and the Logs folder. start() brings up
 * the account server first, because the sync server is given its host and port on the command
 * line. Without a host, both listen on 127.0.0.1. With setHost(), they get TLS arguments and the
 * host's launcher. The port the sync server first listened on is kept in m_port and passed on
 * every restart, and addUser() and enrol() write to the account database directly while passes()
 * parses the sync log.
 */
#include "tests/support/sync/syncservers.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include "platform/account/accountstore.h"
#include "platform/sync/passkinds.h"
#include "tests/support/accountstandin.h"
#include "tests/support/gatelimits.h"
#include "tests/support/sync/endprocess.h"
#include "tests/support/sync/syncdevice.h"

namespace kv::test {

namespace {

// One fixed digest, stored for every user addUser() creates.
const QString digest = QStringLiteral("0123456789abcdef0123456789abcdef");

} // namespace

SyncServers::SyncServers() = default;

SyncServers::~SyncServers()
{
    endProcess(m_sync);
    endProcess(m_accounts);
}

void SyncServers::setHost(const Host &host)
{
    m_host = host;
    // With a host, the sync server starts on the host's port instead of letting the first start
    // pick one.
    m_port = host.port;
}

QString syncServerTimings(const QString &more)
{
    // With more set to "x=1", the result is the default budgets with gate limits lifted, then
    // ",logInterval=1", then ",x=1". An empty value adds nothing.
    return withoutGateLimits(platform::defaultPassBudgets()) + QStringLiteral(",logInterval=1")
        + (more.isEmpty() ? QString() : QLatin1Char(',') + more);
}

bool SyncServers::start()
{
    // The folder must exist: both databases, the logs and the servers' working directory are in
    // it.
    return m_dir.isValid() && startAccounts() && startSync();
}

bool SyncServers::startAccounts()
{
    const QString database = m_dir.filePath(QStringLiteral("account.db3"));
    // Without a host, startAccountStandIn() runs the account server locally with just this
    // database and returns its port, or 0 on failure.
    if (!m_host) {
        m_accountsPort = startAccountStandIn(m_accounts, database);
        return m_accountsPort != 0;
    }
    m_accounts.setWorkingDirectory(m_dir.path());
    m_accountsPort = startStandIn(m_accounts,
        QStringLiteral("kv_account_server"),
        { QStringLiteral("--address"),
            m_host->accountsAddress,
            QStringLiteral("--port"),
            QString::number(m_host->port),
            QStringLiteral("--tls-cert"),
            m_host->accountsCertificate.certificate,
            QStringLiteral("--tls-key"),
            m_host->accountsCertificate.key,
            QStringLiteral("--database"),
            database,
            QStringLiteral("--srv"),
            m_host->syncName,
            QStringLiteral("--sync-servers"),
            (QStringList { m_host->syncAddress } + m_host->moreSyncAddresses).join(QLatin1Char(',')) },
        m_host->launcher)
                         .port;
    return m_accountsPort != 0;
}

qint64 SyncServers::addUser(const QString &login)
{
    // Opens the account database file itself, beside the running server. Returns 0 when the store
    // cannot open or addUser() yields no id.
    platform::AccountStore store(m_dir.filePath(QStringLiteral("account.db3")));
    if (!store.open())
        return 0;
    return store.addUser(login, digest, QStringLiteral("en"), login).value_or(0);
}

bool SyncServers::enrol(SyncDevice &device)
{
    platform::AccountStore store(m_dir.filePath(QStringLiteral("account.db3")));
    QString key;
    // Attaching and issuing the key run in one transaction of the store. The lambda returns false
    // when attaching fails or the key comes back empty.
    const bool attached = store.open() && store.transaction([&] {
        if (!store.attachDevice(device.uid(), device.pid()))
            return false;
        key = store.issueDeviceKey(device.uid(), device.pid());
        return !key.isEmpty();
    });
    // The key is written to the device only when the whole transaction succeeded.
    return attached && device.setDeviceKey(key);
}

bool SyncServers::startSync(const QString &crashAt)
{
    // Any earlier run is ended first, so its port and database file are free for the new one.
    endProcess(m_sync);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removes an inherited value, so a crash hook set in the test's own environment does not reach
    // a run started without crashAt.
    env.remove(QStringLiteral("KV_SYNC_SERVER_CRASH_AT"));
    env.insert(QStringLiteral("KV_SYNC_SERVER_TIMINGS"), syncServerTimings(m_syncTimings));
    if (!crashAt.isEmpty())
        env.insert(QStringLiteral("KV_SYNC_SERVER_CRASH_AT"), crashAt);
    m_sync.setProcessEnvironment(env);
    m_sync.setWorkingDirectory(m_dir.path());
    // Right after a kill the port may still be held by connections of the
    // process that is gone: a few more tries.
    QStringList arguments = { QStringLiteral("--address"),
        m_host ? m_host->syncAddress : host(),
        QStringLiteral("--port"),
        QString::number(m_port),
        QStringLiteral("--accounts"),
        QStringLiteral("%1:%2").arg(accountsHost()).arg(m_accountsPort),
        QStringLiteral("--database"),
        syncDatabasePath(),
        QStringLiteral("--reply-limit"),
        QString::number(m_replyLimit),
        QStringLiteral("--hold-back"),
        QString::number(m_holdBack) };
    if (m_host)
        arguments += { QStringLiteral("--tls-cert"),
            m_host->syncCertificate.certificate,
            QStringLiteral("--tls-key"),
            m_host->syncCertificate.key,
            QStringLiteral("--accounts-ca"),
            m_host->caFile };
    // Up to 20 tries, 100 ms apart (about 2 s of waiting), for the port to come free.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Listening listening = startStandIn(
            m_sync, QStringLiteral("kv_sync_server"), arguments, m_host ? m_host->launcher : QStringList());
        if (listening.port != 0) {
            // On the first start m_port is 0, and the port the server reports is kept for every
            // later restart.
            m_port = listening.port;
            return true;
        }
        endProcess(m_sync);
        // Exit code 2 means the server rejected its arguments or environment, so another try would
        // fail the same way.
        if (m_sync.exitStatus() == QProcess::NormalExit && m_sync.exitCode() == 2)
            return false; // refused what it was given
        QTest::qWait(100);
    }
    return false;
}

void SyncServers::killSync()
{
    endProcess(m_sync);
}

bool SyncServers::stallAccounts(bool stalled, QString *why)
{
    // processId() is 0 when no process runs, so no signal is sent then and the reason is reported.
    const qint64 pid = m_accounts.processId();
    if (pid > 0 && ::kill(pid_t(pid), stalled ? SIGSTOP : SIGCONT) == 0)
        return true;
    // errno is saved before any QString work, which could change it.
    const int error = errno;
    if (why) {
        *why = m_accounts.state() != QProcess::NotRunning
            ? QStringLiteral("the account server runs, pid %1: %2")
                  .arg(pid)
                  .arg(QString::fromLocal8Bit(std::strerror(error)))
            : QStringLiteral("the account server ended (%1 %2); its standard error:\n%3")
                  .arg(m_accounts.exitStatus() == QProcess::CrashExit ? QStringLiteral("signal")
                                                                      : QStringLiteral("exit code"))
                  .arg(m_accounts.exitCode())
                  .arg(QString::fromLocal8Bit(m_accounts.readAllStandardError().right(6000)));
    }
    return false;
}

bool SyncServers::stopSync(QByteArray *errors)
{
    if (m_sync.state() == QProcess::NotRunning)
        return true;
    // SIGTERM lets the server finish its passes and write out its log. Standard error is read
    // after the wait, so it holds everything the run wrote.
    m_sync.terminate();
    const bool ended = m_sync.waitForFinished(10000);
    if (errors)
        *errors = m_sync.readAllStandardError();
    // Success only on a normal exit with code 0. A server still running after 10 s is killed and
    // reported as failure.
    if (ended)
        return m_sync.exitStatus() == QProcess::NormalExit && m_sync.exitCode() == 0;
    endProcess(m_sync);
    return false;
}

bool SyncServers::waitForSyncCrash(int timeoutMs)
{
    const bool ended = QTest::qWaitFor(
        [this] {
            // Any ending stops the wait, but only a crash exit makes the result true. A normal
            // exit returns false.
            return m_sync.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return ended && m_sync.exitStatus() == QProcess::CrashExit;
}

QString SyncServers::log(const QString &name) const
{
    QFile file(m_dir.filePath(QStringLiteral("Logs/") + name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QList<SyncServers::Pass> SyncServers::passes(qint64 uid, qint64 pid) const
{
    // The line "pass peer p uid 7 pid 2: in 3 (dropped 0), out 5, acknowledged, 12 ms" gives uid
    // 7, pid 2, in 3, out 5 and outcome "acknowledged". The outcome runs up to the last ", <n> ms"
    // on the same line.
    static const QRegularExpression line(
        QStringLiteral(R"(pass peer \S+ uid (\d+) pid (\d+): in (\d+) \(dropped \d+\), out (\d+), (.*), \d+ ms)"));
    QList<Pass> found;
    QRegularExpressionMatchIterator it = line.globalMatch(syncLog());
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        Pass pass;
        pass.uid = match.captured(1).toLongLong();
        pass.pid = match.captured(2).toLongLong();
        pass.in = match.captured(3).toInt();
        pass.out = match.captured(4).toInt();
        pass.outcome = match.captured(5);
        // A pid of 0 matches every device of that uid, and the log's order is kept.
        if (pass.uid == uid && (pid == 0 || pass.pid == pid))
            found.append(pass);
    }
    return found;
}

} // namespace kv::test
