/*
 * Builds test hosts as Linux network namespaces by running the "ip" command, and lets threads of
 * the test process work inside them. TestNetwork names each namespace "kvn<pid>-<host>" and
 * records hosts in the order they were made. Before it makes any host, it clears the namespaces of
 * test processes that no longer exist. NamespaceScope moves the calling thread into a namespace
 * with setns() and back again. HostThread uses it to build an object inside a namespace and runs
 * that object on the thread's event loop until the thread quits.
 */
#include "tests/support/testnetwork.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QStandardPaths>
#include <QtDebug>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace kv::test {

namespace {

// The bridge lives in the first host's namespace, and later hosts attach to it through veth pairs.
const QString bridge = QStringLiteral("br0");
// The folder where "ip netns add" keeps one file per namespace. NamespaceScope opens these files
// and removeLeftovers() scans them.
const QString namespaceFolder = QStringLiteral("/run/netns/");
// "ip netns exec" mounts the files of "<this folder><namespace>/" over /etc for the program it
// runs. Here that is each host's hosts file.
const QString hostsFolder = QStringLiteral("/etc/netns/");

QString ipCommand()
{
    // Searched for only in these folders, not in PATH. The result is empty when none of them holds
    // the command, which unavailable() reports.
    return QStandardPaths::findExecutable(QStringLiteral("ip"),
        { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin") });
}

} // namespace

QString TestNetwork::unavailable()
{
    // Making namespaces and veth pairs and writing under /etc/netns need root, so a non-root
    // effective user is reported first.
    if (::geteuid() != 0)
        return QStringLiteral("needs root to make network namespaces (the hosts of this test)");
    if (ipCommand().isEmpty())
        return QStringLiteral("the \"ip\" command (iproute2) is missing");
    return {};
}

// The process id makes names unique per run and lets removeLeftovers() tell whether the owner
// still lives; for example, pid 4711 gives "kvn4711-".
TestNetwork::TestNetwork()
    : m_prefix(QStringLiteral("kvn%1-").arg(QCoreApplication::applicationPid()))
{
    removeLeftovers();
}

TestNetwork::~TestNetwork()
{
    // Reverse order of creation, so the first host, which holds the bridge, goes last. Only hosts
    // whose "netns add" succeeded are listed.
    for (auto it = m_hosts.crbegin(); it != m_hosts.crend(); ++it)
        removeNamespace(namespaceOf(*it));
}

QString TestNetwork::namespaceOf(const QString &host) const
{
    return m_prefix + host;
}

QStringList TestNetwork::launcher(const QString &host) const
{
    return { ipCommand(), QStringLiteral("netns"), QStringLiteral("exec"), namespaceOf(host) };
}

// Runs ip with a 20 s limit. On failure, a command that is still running is killed, and m_error
// gets the arguments and merged output, for example "ip netns add kvn4711-a: <message>".
bool TestNetwork::ip(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ipCommand(), arguments);
    if (process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    m_error = QStringLiteral("ip %1: %2")
                  .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()).trimmed());
    return false;
}

bool TestNetwork::addHost(const QString &host, const QStringList &addresses)
{
    const QString name = namespaceOf(host);
    if (!ip({ QStringLiteral("netns"), QStringLiteral("add"), name }))
        return false;
    // The host is recorded as soon as its namespace exists, so the destructor removes it even when
    // a later step below fails.
    m_hosts.append(host);
    const QStringList in = { QStringLiteral("-n"), name };
    if (!ip(in
            + QStringList {
                QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up") }))
        return false;
    // The first host's addresses go on the bridge itself, and every later host's addresses go on
    // "eth0", the far end of its veth pair.
    QString device = QStringLiteral("eth0");
    // A size of 1 means this host, just appended, is the first.
    if (m_hosts.size() == 1) {
        device = bridge;
        if (!ip(in
                + QStringList { QStringLiteral("link"),
                    QStringLiteral("add"),
                    bridge,
                    QStringLiteral("type"),
                    QStringLiteral("bridge") }))
            return false;
    } else {
        // Made straight in the two namespaces, so their names meet nothing
        // of this machine's.
        const QString first = namespaceOf(m_hosts.first());
        // The bridge port is "to-" plus at most 12 characters of the host name, which keeps it
        // within the kernel's 15-character limit for interface names.
        const QString port = QStringLiteral("to-") + host.left(12);
        // The first command makes the pair with each end placed directly in its namespace. The
        // second attaches the first-namespace end to the bridge and brings it up.
        if (!ip({ QStringLiteral("link"),
                QStringLiteral("add"),
                port,
                QStringLiteral("netns"),
                first,
                QStringLiteral("type"),
                QStringLiteral("veth"),
                QStringLiteral("peer"),
                QStringLiteral("name"),
                device,
                QStringLiteral("netns"),
                name })
            || !ip({ QStringLiteral("-n"),
                first,
                QStringLiteral("link"),
                QStringLiteral("set"),
                port,
                QStringLiteral("master"),
                bridge,
                QStringLiteral("up") }))
            return false;
    }
    for (const QString &address : addresses) {
        const bool v6 = address.contains(QLatin1Char(':'));
        QStringList add = { QStringLiteral("addr"),
            QStringLiteral("add"),
            address + (v6 ? QStringLiteral("/64") : QStringLiteral("/24")),
            QStringLiteral("dev"),
            device };
        // Usable at once, not after seconds of looking for a twin on the
        // network (no host of a test network takes another's address).
        if (v6)
            add << QStringLiteral("nodad");
        if (!ip(in + add))
            return false;
    }
    // The device comes up last, after it has all its addresses.
    return ip(in + QStringList { QStringLiteral("link"), QStringLiteral("set"), device, QStringLiteral("up") });
}

bool TestNetwork::addLocalRoute(const QString &host, const QString &prefix)
{
    const bool v6 = prefix.contains(QLatin1Char(':'));
    // A "local" route in the host's loopback table makes the kernel treat every address of the
    // prefix as its own, for example all of "fd00::/16".
    if (!ip({ QStringLiteral("-n"),
            namespaceOf(host),
            v6 ? QStringLiteral("-6") : QStringLiteral("-4"),
            QStringLiteral("route"),
            QStringLiteral("add"),
            QStringLiteral("local"),
            prefix,
            QStringLiteral("dev"),
            QStringLiteral("lo") }))
        return false;
    // IPv6 also needs ip_nonlocal_bind before a socket can bind such an address. IPv4 is done
    // after the route alone.
    return !v6 || setSysctl(host, QStringLiteral("net.ipv6.ip_nonlocal_bind"), QStringLiteral("1"));
}

bool TestNetwork::setSysctl(const QString &host, const QString &name, const QString &value)
{
    // The namespace's own values, written from inside it.
    const QString file = QStringLiteral("/proc/sys/") + QString(name).replace(QLatin1Char('.'), QLatin1Char('/'));
    // The value and the path reach sh as positional parameters ("sysctl" fills $0). This keeps a
    // value with spaces, such as "1024 65535", in one piece and keeps it from being read as shell
    // code.
    return ip({ QStringLiteral("netns"),
        QStringLiteral("exec"),
        namespaceOf(host),
        QStringLiteral("sh"),
        QStringLiteral("-c"),
        QStringLiteral("echo \"$1\" > \"$2\""),
        QStringLiteral("sysctl"),
        value,
        file });
}

bool TestNetwork::setHostNames(const QString &host, const QMap<QString, QString> &names)
{
    // The file applies to programs started through launcher() after it is written, because "ip
    // netns exec" mounts it over /etc/hosts at each start.
    const QString folder = hostsFolder + namespaceOf(host);
    if (!QDir().mkpath(folder)) {
        m_error = QStringLiteral("cannot make ") + folder;
        return false;
    }
    // localhost comes first for both families. Each entry of `names` then adds "address<TAB>name",
    // in the map's key order.
    QByteArray text = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        text += it.value().toLatin1() + '\t' + it.key().toLatin1() + '\n';
    QFile file(folder + QStringLiteral("/hosts"));
    // Truncate replaces any earlier list, so each call sets the whole file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
        m_error = QStringLiteral("cannot write ") + file.fileName();
        return false;
    }
    return true;
}

void TestNetwork::removeNamespace(const QString &name)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Failures are only warned about, since the destructor and the leftover clean-up have no
    // caller to report to. The /etc/netns folder is removed whether or not the delete succeeded.
    process.start(ipCommand(), { QStringLiteral("netns"), QStringLiteral("delete"), name });
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        qWarning() << "could not remove the network namespace" << name << process.readAll();
    QDir(hostsFolder + name).removeRecursively();
}

void TestNetwork::removeLeftovers()
{
    // Only names of the form "kvn<pid>-…" are considered, and capture 1 is the pid of the owning
    // process.
    static const QRegularExpression ours(QStringLiteral("^kvn(\\d+)-"));
    // Namespace files and hosts folders are both scanned, so a hosts folder without its namespace
    // is removed too. A name found in both places counts once.
    QStringList names = QDir(namespaceFolder).entryList(QDir::Files | QDir::System);
    names += QDir(hostsFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    names.removeDuplicates();
    for (const QString &name : names) {
        const QRegularExpressionMatch match = ours.match(name);
        if (!match.hasMatch())
            continue;
        const pid_t owner = static_cast<pid_t>(match.captured(1).toLongLong());
        // Signal 0 only tests whether the process exists. ESRCH means it does not; any other
        // error, such as EPERM, leaves the namespace in place.
        if (::kill(owner, 0) != 0 && errno == ESRCH)
            removeNamespace(name);
    }
}

NamespaceScope::NamespaceScope(const QString &namespaceName)
{
    // Opened first so that the destructor can return the thread to where it started.
    // /proc/thread-self names this thread's namespace, not the process's.
    m_own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(QFile::encodeName(namespaceFolder + namespaceName).constData(), O_RDONLY | O_CLOEXEC);
    // setns with CLONE_NEWNET moves only the calling thread. When either open failed, setns is not
    // tried and m_entered stays false.
    m_entered = m_own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (!m_entered)
        qWarning() << "cannot enter the network namespace" << namespaceName << ::strerror(errno);
    if (target >= 0)
        ::close(target);
}

NamespaceScope::~NamespaceScope()
{
    // A thread left in the test's namespace would create later sockets there, so a failed return
    // aborts the process.
    if (m_entered && ::setns(m_own, CLONE_NEWNET) != 0)
        qFatal("cannot go back to the thread's own network namespace");
    if (m_own >= 0)
        ::close(m_own);
}

HostThread::HostThread(const QString &namespaceName, std::function<QObject *()> make)
    : m_namespace(namespaceName)
    , m_make(std::move(make))
{ }

HostThread::~HostThread()
{
    // quit() ends exec() in run(), and wait() lets run() delete the object before the QThread
    // itself goes.
    quit();
    wait();
}

QObject *HostThread::startObject()
{
    start();
    // run() releases m_made after make has run or been skipped, so m_object is settled once
    // acquire returns.
    m_made.acquire();
    return m_object;
}

void HostThread::run()
{
    {
        // No namespace: this machine's own network.
        std::unique_ptr<NamespaceScope> scope;
        if (!m_namespace.isEmpty())
            scope = std::make_unique<NamespaceScope>(m_namespace);
        // make runs only with no namespace given or once inside one; otherwise m_object stays null
        // and the thread ends at once.
        if (!scope || scope->isEntered())
            m_object = m_make();
        m_made.release();
        // The event loop runs only when there is an object. The object is then deleted on this
        // thread while it is still in the namespace, before the scope's destructor at the closing
        // brace returns the thread.
        if (m_object)
            exec();
        delete m_object;
        m_object = nullptr;
    }
}

} // namespace kv::test
