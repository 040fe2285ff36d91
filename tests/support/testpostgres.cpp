/*
 * Runs a private PostgreSQL server for a test. initdb makes a cluster in a temporary folder, and
 * pg_ctl starts it on a free loopback port, or on port 5432 at a test host's address. connect(),
 * createDatabase(), dropDatabase(), url() and environment() reach it with one user and a random
 * password. The server tools run through AccountProcess, which can enter the host's network
 * namespace and drop root before exec. setHost() must come before start() for the server to live
 * on a test host. stop() and the destructor end the server through its postmaster pid, and
 * failures are described in m_error.
 */
#include "tests/support/testpostgres.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

#include <QCollator>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <QUuid>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include "tests/support/testnetwork.h"

namespace kv::test {

namespace {

// A child process that moves to another network namespace (when given one,
// as an open descriptor) and drops to another account before it runs its
// program.
class AccountProcess : public QProcess
{
public:
    AccountProcess(uint uid, uint gid, int networkNamespace)
        : m_uid(uid)
        , m_gid(gid)
        , m_namespace(networkNamespace)
    { }

protected:
    void setupChildProcess() override
    {
        // Runs in the child between fork and exec: plain system calls only.
        // The namespace first, while the child may still enter it.
        if (m_namespace >= 0 && ::setns(m_namespace, CLONE_NEWNET) != 0)
            ::_exit(125);
        // With uid 0 there is no account to drop to, so the child keeps the caller's identity.
        if (m_uid == 0)
            return;
        // Supplementary groups go first, then the group, then the user, because once setuid has
        // run the child can no longer change the others. Exit code 126 tells a failed drop apart
        // from a failed namespace switch (125).
        if (::setgroups(0, nullptr) != 0 || ::setgid(m_gid) != 0 || ::setuid(m_uid) != 0)
            ::_exit(126);
    }

private:
    uint m_uid;
    uint m_gid;
    int m_namespace;
};

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    return probe.serverPort();
}

QString randomPassword()
{
    // 18 random bytes make exactly 24 base64url characters with no padding, so the password holds
    // only letters, digits, '-' and '_'.
    QByteArray bytes(18, Qt::Uninitialized);
    for (char &b : bytes)
        b = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool processGone(qint64 pid)
{
    // Signal 0 probes the pid. ESRCH means gone; another error, such as EPERM, means the process
    // exists.
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return errno == ESRCH;
    // A server that ended but was not yet reaped by its parent.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The stat line reads "pid (name) state …", and the state follows the last ')' and a space.
    // For "123 (postgres) Z …", the character at close + 2 is 'Z', so a zombie counts as gone. A
    // stat file that cannot be opened means the process vanished in the meantime.
    const int close = line.lastIndexOf(')');
    return close >= 0 && line.size() > close + 2 && line.at(close + 2) == 'Z';
}

} // namespace

TestPostgres::TestPostgres()
{
    // initdb makes the data folder inside the temporary folder. The password is new for each
    // instance.
    m_dataDir = m_dir.path() + QStringLiteral("/data");
    m_password = randomPassword();
}

TestPostgres::~TestPostgres()
{
    stop();
}

QString TestPostgres::toolPath(const QString &tool) const
{
    // PATH comes first, then the newest version folder under /usr/lib/postgresql.
    const QString onPath = QStandardPaths::findExecutable(tool);
    if (!onPath.isEmpty())
        return onPath;
    // Debian keeps the server's tools out of PATH, one folder per major version.
    QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Numeric collation puts "9" before "16", so the reverse walk tries the highest major version
    // first.
    QCollator numeric;
    numeric.setNumericMode(true);
    std::sort(versions.begin(), versions.end(), numeric);
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        const QString path = QStringLiteral("/usr/lib/postgresql/%1/bin/%2").arg(*it, tool);
        if (QFileInfo(path).isExecutable())
            return path;
    }
    return {};
}

bool TestPostgres::runTool(const QString &tool, const QStringList &arguments, int timeoutMs)
{
    const QString path = toolPath(tool);
    if (path.isEmpty()) {
        m_error = tool + QStringLiteral(" not found (PostgreSQL's server package is missing)");
        return false;
    }
    // The namespace is opened in the parent and its descriptor is handed to the child. O_CLOEXEC
    // keeps it out of the program itself, and the scope guard closes the parent's copy on every
    // return.
    const int networkNamespace = m_namespace.isEmpty()
        ? -1
        : ::open(QFile::encodeName(QStringLiteral("/run/netns/") + m_namespace).constData(), O_RDONLY | O_CLOEXEC);
    if (!m_namespace.isEmpty() && networkNamespace < 0) {
        m_error = QStringLiteral("no network namespace ") + m_namespace;
        return false;
    }
    const auto closeNamespace = qScopeGuard([networkNamespace] {
        if (networkNamespace >= 0)
            ::close(networkNamespace);
    });
    AccountProcess process(m_uid, m_gid, networkNamespace);
    process.setProgram(path);
    process.setArguments(arguments);
    process.setWorkingDirectory(m_dir.path());
    // The tools' messages come in one fixed locale, and HOME points into the temporary folder that
    // the server account may own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), m_dir.path());
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    // A timeout, crash or non-zero exit fails the call, and the output read afterwards goes into
    // m_error.
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        m_error = tool + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll()).trimmed();
        return false;
    }
    return true;
}

bool TestPostgres::start()
{
    if (isRunning())
        return true;
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder: ") + m_dir.errorString();
        return false;
    }
    // PostgreSQL's server tools refuse to run as root, so the cluster belongs to
    // KV_TEST_PG_ACCOUNT, or to "postgres" by default, and the temporary folder is handed to that
    // account.
    if (::geteuid() == 0) {
        const QByteArray name = qEnvironmentVariableIsSet("KV_TEST_PG_ACCOUNT") ? qgetenv("KV_TEST_PG_ACCOUNT")
                                                                                : QByteArrayLiteral("postgres");
        const passwd *account = ::getpwnam(name.constData());
        // A missing account, or one that maps to uid 0, leaves nothing to drop to.
        if (!account || account->pw_uid == 0) {
            m_error = QStringLiteral("running as root, and there is no unprivileged account \"%1\" to run "
                                     "PostgreSQL as")
                          .arg(QString::fromLocal8Bit(name));
            return false;
        }
        m_uid = account->pw_uid;
        m_gid = account->pw_gid;
        if (::chown(QFile::encodeName(m_dir.path()).constData(), m_uid, m_gid) != 0) {
            m_error = QStringLiteral("cannot hand the temporary folder to the PostgreSQL account");
            return false;
        }
    }

    // PG_VERSION marks an initialised cluster. A start() after stop() reuses it and skips initdb
    // and the pg_hba.conf line.
    if (!QFileInfo::exists(m_dataDir + QStringLiteral("/PG_VERSION"))) {
        const QString passwordFile = m_dir.path() + QStringLiteral("/password");
        {
            QFile file(passwordFile);
            if (!file.open(QIODevice::WriteOnly) || file.write(m_password.toLatin1() + '\n') <= 0) {
                m_error = QStringLiteral("cannot write the password file");
                return false;
            }
            // Kept owner-only and removed right after initdb, which reads the superuser's password
            // from it.
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        if (m_uid != 0 && ::chown(QFile::encodeName(passwordFile).constData(), m_uid, m_gid) != 0) {
            m_error = QStringLiteral("cannot hand the password file to the PostgreSQL account");
            return false;
        }
        // Makes superuser m_user with scram-sha-256 for every connection, the C locale and UTF-8.
        // --no-sync skips flushing to disk, and the run is allowed up to 120 s.
        const bool made = runTool(QStringLiteral("initdb"),
            { QStringLiteral("-D"),
                m_dataDir,
                QStringLiteral("-U"),
                m_user,
                QStringLiteral("--pwfile=") + passwordFile,
                QStringLiteral("--auth=scram-sha-256"),
                QStringLiteral("-E"),
                QStringLiteral("UTF8"),
                QStringLiteral("--locale=C"),
                QStringLiteral("--no-sync") },
            120000);
        QFile::remove(passwordFile);
        if (!made)
            return false;
        // On a host of the test's own, the other hosts of its network connect
        // too, with the password as well.
        QFile hba(m_dataDir + QStringLiteral("/pg_hba.conf"));
        // samenet admits TCP clients from any subnet in which the server's host has an address.
        if (!m_namespace.isEmpty()
            && (!hba.open(QIODevice::Append) || hba.write("\nhost all all samenet scram-sha-256\n") <= 0)) {
            m_error = QStringLiteral("cannot write pg_hba.conf");
            return false;
        }
    }

    // A port that was free a moment ago can be taken before the server binds
    // it; another one is tried then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Started again, the server keeps its port while it is free. A host
        // of the test's own has every port free.
        if (!m_namespace.isEmpty())
            m_port = 5432;
        else if (attempt > 0 || m_port == 0)
            m_port = freeLoopbackPort();
        // A retry after a failed pg_ctl takes a new loopback port, while the first attempt keeps
        // the m_port of an earlier start. On a test host the port is always 5432, so every attempt
        // there tries the same one.
        QFile conf(m_dataDir + QStringLiteral("/postgresql.conf"));
        // A missing port or unwritable postgresql.conf ends start() at once, unlike a failed
        // pg_ctl.
        if (m_port == 0 || !conf.open(QIODevice::Append)) {
            m_error = QStringLiteral("no free port or no postgresql.conf");
            return false;
        }
        // Later lines win over earlier ones, so each attempt just adds its own.
        conf.write(QStringLiteral("\nlisten_addresses = '%1'\nport = %2\nunix_socket_directories = ''\n"
                                  "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                                  "max_connections = 200\n")
                       .arg(m_address)
                       .arg(m_port)
                       .toLatin1());
        // unix_socket_directories = '' leaves TCP on m_address as the only way in. Turning fsync,
        // synchronous_commit and full_page_writes off gives up durability, which a throwaway
        // cluster does not need.
        conf.close();
        // -w waits up to 60 s for the server to accept connections. On failure, the last 2000
        // bytes of server.log are added to m_error and the loop tries again.
        if (!runTool(QStringLiteral("pg_ctl"),
                { QStringLiteral("-D"),
                    m_dataDir,
                    QStringLiteral("-l"),
                    m_dir.path() + QStringLiteral("/server.log"),
                    QStringLiteral("-w"),
                    QStringLiteral("-t"),
                    QStringLiteral("60"),
                    QStringLiteral("start") },
                90000)) {
            QFile log(m_dir.path() + QStringLiteral("/server.log"));
            if (log.open(QIODevice::ReadOnly))
                m_error += QStringLiteral("\n") + QString::fromLocal8Bit(log.readAll().right(2000));
            continue;
        }
        // pg_ctl -w returns once the server is up, so postmaster.pid should exist. Its first line
        // is the postmaster's pid, which isRunning() and stop() use.
        QFile pidFile(m_dataDir + QStringLiteral("/postmaster.pid"));
        if (!pidFile.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("the server started but wrote no postmaster.pid");
            return false;
        }
        m_pid = pidFile.readLine().trimmed().toLongLong();
        if (m_pid <= 0) {
            m_error = QStringLiteral("postmaster.pid holds no process id");
            return false;
        }
        m_error.clear();
        return true;
    }
    // All five starts failed, and m_error holds the last pg_ctl output and log.
    return false;
}

bool TestPostgres::isRunning() const
{
    // m_pid is 0 before start() and after stop().
    return m_pid > 0 && !processGone(m_pid);
}

bool TestPostgres::stop()
{
    if (m_pid <= 0)
        return true;
    // SIGINT is PostgreSQL's fast shutdown: open sessions end, nothing waits.
    ::kill(static_cast<pid_t>(m_pid), SIGINT);
    // Waits up to 30 s for the fast shutdown, polling every 10 ms, then sends SIGKILL and waits 5
    // s more. m_pid is cleared either way, and the result tells whether the process is gone.
    QDeadlineTimer deadline(30000);
    while (!processGone(m_pid) && !deadline.hasExpired())
        QThread::msleep(10);
    if (!processGone(m_pid)) {
        ::kill(static_cast<pid_t>(m_pid), SIGKILL);
        deadline.setRemainingTime(5000);
        while (!processGone(m_pid) && !deadline.hasExpired())
            QThread::msleep(10);
    }
    const bool gone = processGone(m_pid);
    m_pid = 0;
    return gone;
}

void TestPostgres::setHost(const QString &namespaceName, const QString &address)
{
    // These take effect on the next start(): the tools run in that namespace and the server
    // listens on `address`. connect() and url() use the same address.
    m_namespace = namespaceName;
    m_address = address;
}

QSqlDatabase TestPostgres::connect(const QString &database, const QString &connectionName) const
{
    // addDatabase registers `connectionName` for the whole process. The caller removes it with
    // QSqlDatabase::removeDatabase once every copy of the handle is gone, as runOnDatabaseName()
    // does.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    db.setHostName(m_address);
    db.setPort(m_port);
    db.setUserName(m_user);
    db.setPassword(m_password);
    db.setDatabaseName(database);
    db.setConnectOptions(QStringLiteral("connect_timeout=10"));
    // The connection is made on the server's host; it stays there.
    std::optional<NamespaceScope> host;
    if (!m_namespace.isEmpty())
        host.emplace(m_namespace);
    // open()'s result is left to the caller, who checks isOpen() or lastError().
    db.open();
    return db;
}

bool TestPostgres::createDatabase(const QString &name)
{
    return runOnDatabaseName(QStringLiteral("CREATE DATABASE %1"), name);
}

bool TestPostgres::dropDatabase(const QString &name)
{
    return runOnDatabaseName(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)"), name);
}

bool TestPostgres::runOnDatabaseName(const QString &statement, const QString &name)
{
    // The name is placed directly into the statement, because PostgreSQL cannot bind a database
    // name as a parameter. Only lowercase, unquoted identifiers of up to 63 characters pass:
    // "kv_test_1" passes, "Kv-Test" fails.
    static const QRegularExpression identifier(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
    if (!identifier.match(name).hasMatch()) {
        m_error = QStringLiteral("not a plain database name: ") + name;
        return false;
    }
    // A fresh UUID keeps this connection name clear of every other registered one.
    const QString connection = QStringLiteral("kv-testpostgres-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool ran = false;
    {
        // Statements run from the "postgres" database, because a database cannot be dropped while
        // connected to it. The inner block destroys the handle and the query before removeDatabase
        // runs.
        QSqlDatabase db = connect(QStringLiteral("postgres"), connection);
        if (!db.isOpen()) {
            m_error = db.lastError().text();
        } else {
            QSqlQuery query(db);
            ran = query.exec(statement.arg(name));
            if (!ran)
                m_error = query.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return ran;
}

QString TestPostgres::url(const QString &database) const
{
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(m_user, m_address).arg(m_port).arg(database);
}

QProcessEnvironment TestPostgres::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // libpq reads PGPASSWORD when a connection gives no password, so a child started with this
    // environment logs in with url() alone.
    env.insert(QStringLiteral("PGPASSWORD"), m_password);
    return env;
}

} // namespace kv::test
