#pragma once

#include <optional>

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "tests/support/stoppableprocess.h"
#include "tests/support/testcertificates.h"

namespace kv::test {

// KV_SYNC_SERVER_TIMINGS for a server the tests start: every limit of its
// gate lifted and every line logged (the tests ask far more from this
// machine than a client may, and read the log), then `more`.
QString syncServerTimings(const QString &more = QString());

class SyncDevice;

// The servers synchronising devices pass through: the real kv_account_server,
// which vouches for devices, and the real kv_sync_server on 127.0.0.1, each
// with its database in a temporary folder. The synchronisation server listens
// on a free port the first time and on that same port, with the same file,
// whenever it is started again. Given a host (setHost()), both run there
// instead, over TLS, as they run for devices on other computers.
class SyncServers
{
public:
    // A host of the test's own the servers run on: the command that runs a
    // program there (TestNetwork::launcher()), each server's address, the
    // name devices reach it by and its certificate, the port both listen on,
    // and the authority the synchronisation server trusts for the account
    // server.
    struct Host
    {
        QStringList launcher;
        QString accountsAddress;
        QString accountsName;
        TestCertificates::Pair accountsCertificate;
        QString syncAddress;
        QString syncName;
        TestCertificates::Pair syncCertificate;
        QString caFile;
        quint16 port = 9963;
        // Synchronisation servers of other hosts that ask the account
        // server their device checks too.
        QStringList moreSyncAddresses;
    };

    SyncServers();
    ~SyncServers();
    SyncServers(const SyncServers &) = delete;
    SyncServers &operator=(const SyncServers &) = delete;

    // Before start(): the host the servers run on.
    void setHost(const Host &host);

    // Items per reply and read-mark hold-back (seconds) of the next start.
    void setReplyLimit(int limit) { m_replyLimit = limit; }
    int replyLimit() const { return m_replyLimit; }
    void setHoldBack(int seconds) { m_holdBack = seconds; }
    // KV_SYNC_SERVER_TIMINGS of the synchronisation server's next start.
    void setSyncTimings(const QString &timings) { m_syncTimings = timings; }

    // Starts the account server, then the synchronisation server.
    bool start();
    // A new user of the account server: its id, 0 on failure.
    qint64 addUser(const QString &login);
    // Lets the device's user use it and gives it its credential, as a login
    // does (a login replaces the credential the device had).
    bool enrol(SyncDevice &device);

    // Starts the synchronisation server; with crashAt, its test hook
    // KV_SYNC_SERVER_CRASH_AT ("replied:3", ...) is set.
    bool startSync(const QString &crashAt = QString());
    // SIGKILL, at once.
    void killSync();
    // Stops the account server where it stands (SIGSTOP), as a machine that
    // hangs does: its connections stay open and nothing answers; false does
    // it resume (SIGCONT). Whether the signal went; if not, `why` gets how
    // the account server ended and what it wrote on standard error.
    bool stallAccounts(bool stalled, QString *why = nullptr);
    // SIGTERM: the server ends its passes and writes out its log. With
    // `errors`, what it wrote on standard error (Qt's warnings).
    bool stopSync(QByteArray *errors = nullptr);
    // The exit code of the synchronisation server's last run (2: it refused
    // its arguments or environment).
    int syncExitCode() const { return m_sync.exitCode(); }
    bool isSyncRunning() const { return m_sync.state() == QProcess::Running; }
    // Waits until the synchronisation server has ended by itself; whether it
    // was killed by a signal.
    bool waitForSyncCrash(int timeoutMs = 30000);
    // Where devices reach the synchronisation server, and the account server.
    QString host() const { return m_host ? m_host->syncName : QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    QString accountsHost() const { return m_host ? m_host->accountsName : QStringLiteral("127.0.0.1"); }
    quint16 accountsPort() const { return m_accountsPort; }
    QString syncDatabasePath() const { return m_dir.filePath(QStringLiteral("syncserver.db3")); }

    // The synchronisation server's log, whole (what its runs wrote out).
    QString syncLog() const { return log(QStringLiteral("syncserver.log")); }
    // The account server's, as far as it wrote it out (once a second).
    QString accountsLog() const { return log(QStringLiteral("accountserver.log")); }

    // One pass as the synchronisation server logged it.
    struct Pass
    {
        qint64 uid = 0;
        qint64 pid = 0;
        int in = 0; // items received
        int out = 0; // items in the reply
        QString outcome; // "acknowledged", "not acknowledged (closed)", ...
    };
    // The passes of the device (every device when pid is 0), in order.
    QList<Pass> passes(qint64 uid, qint64 pid = 0) const;

private:
    bool startAccounts();
    QString log(const QString &name) const;

    std::optional<Host> m_host;
    QTemporaryDir m_dir;
    StoppableProcess m_accounts; // stalled by stallAccounts()
    quint16 m_accountsPort = 0;
    QProcess m_sync;
    quint16 m_port = 0;
    int m_replyLimit = 5;
    int m_holdBack = 1;
    QString m_syncTimings;
};

} // namespace kv::test
