#pragma once

#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>

namespace kv::test {

// A PostgreSQL server of the test's own: a fresh cluster made with initdb in a
// temporary folder and started with pg_ctl on a free port of 127.0.0.1 (no
// Unix socket, nothing else reaches it) or on a host of the test's own (see
// setHost()), one superuser with a random password and password
// authentication. Run as root, the cluster belongs to, and runs
// as, the unprivileged account PostgreSQL's package made ("postgres", or
// KV_TEST_PG_ACCOUNT), since the server refuses to run as root. The server is
// stopped by its process id when the object goes.
class TestPostgres
{
public:
    TestPostgres();
    ~TestPostgres();
    TestPostgres(const TestPostgres &) = delete;
    TestPostgres &operator=(const TestPostgres &) = delete;

    // Before start(): runs the server on a host of the test's own (its network
    // namespace, see TestNetwork::namespaceOf()), listening on `address` there
    // at PostgreSQL's usual port, where the programs of other hosts reach it.
    void setHost(const QString &namespaceName, const QString &address);

    // Makes the cluster and starts the server; false with errorString() when
    // either failed. Started again after stop(), it has the same databases
    // and, while it is free, the same port.
    bool start();
    // Fast shutdown by the server's process id; true once it has ended.
    bool stop();
    bool isRunning() const;
    QString errorString() const { return m_error; }

    quint16 port() const { return m_port; }
    qint64 pid() const { return m_pid; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }

    // Makes an empty database of that name (a plain identifier); false when
    // it could not (the reason is in errorString()).
    bool createDatabase(const QString &name);
    // Drops that database, and with it whatever of it the server holds in
    // memory, ending the connections still open to it; false when it could
    // not (the reason is in errorString()).
    bool dropDatabase(const QString &name);
    // "postgresql://USER@ADDRESS:PORT/DATABASE": the address without the
    // password, which programs take from PGPASSWORD (see environment()).
    QString url(const QString &database) const;
    // The system environment plus PGPASSWORD, for the programs a test starts.
    QProcessEnvironment environment() const;
    // A QtSql connection of its own to one database (connection name unique);
    // check isOpen(). Remove it with QSqlDatabase::removeDatabase(name).
    QSqlDatabase connect(const QString &database, const QString &connectionName) const;

private:
    bool runTool(const QString &tool, const QStringList &arguments, int timeoutMs);
    QString toolPath(const QString &tool) const;
    // Runs `statement` with the plain database name `name` for its %1, from
    // the maintenance database.
    bool runOnDatabaseName(const QString &statement, const QString &name);

    QTemporaryDir m_dir;
    QString m_dataDir;
    QString m_user = QStringLiteral("kvtest");
    QString m_password;
    quint16 m_port = 0;
    qint64 m_pid = 0;
    QString m_error;
    QString m_namespace; // empty: this machine's loopback
    QString m_address = QStringLiteral("127.0.0.1");
    // Set when running as root: the account the cluster runs as.
    uint m_uid = 0;
    uint m_gid = 0;
};

} // namespace kv::test
