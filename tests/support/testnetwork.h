#pragma once

#include <functional>

#include <QMap>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QThread>

namespace kv::test {

// Computers of a test's own: network namespaces of this machine, joined by
// virtual Ethernet pairs to a bridge in the first host, with addresses of
// 198.18.0.0/15 and 2001:2::/48 (ranges set aside for benchmarking networks,
// which no real network uses), no default route and so no way out of them. Every name
// carries the test process's id, so parallel runs never meet, and everything
// is removed again when the object goes; namespaces that a test killed before
// its clean-up left are removed by the next test that makes a network.
// Needs root (see unavailable()).
class TestNetwork
{
public:
    // Why hosts cannot be made here (not root, no "ip" command); empty when
    // they can.
    static QString unavailable();

    TestNetwork();
    ~TestNetwork();
    TestNetwork(const TestNetwork &) = delete;
    TestNetwork &operator=(const TestNetwork &) = delete;

    // Makes a host with these addresses (IPv4 ones of 198.18.0.0/24, IPv6
    // ones of a /64 of 2001:2::/48) and its loopback interface up. The first
    // host holds the bridge; each later one gets a virtual Ethernet pair to
    // it. False, with errorString(), when a command failed.
    bool addHost(const QString &host, const QStringList &addresses);
    // The namespace of the host ("kvn<pid>-<host>").
    QString namespaceOf(const QString &host) const;
    // The command that runs a program on the host (to be put before it):
    // "ip netns exec <namespace>".
    QStringList launcher(const QString &host) const;

    // Makes every address of `prefix` (e.g. "fd00::/16") an address of the
    // host's loopback interface: a local route takes it there, and for IPv6
    // the host may bind any address it was not given (IPv4 binds every
    // address a local route holds by itself), so that one host can be the
    // clients of many networks.
    bool addLocalRoute(const QString &host, const QString &prefix);
    // Sets a network value of the host's kernel (a sysctl of "net.", e.g.
    // "net.ipv4.ip_local_port_range" to "1024 65535"); other hosts and this
    // machine keep theirs.
    bool setSysctl(const QString &host, const QString &name, const QString &value);

    // The hosts file of every program started on the host from now on:
    // names to addresses, beside localhost.
    bool setHostNames(const QString &host, const QMap<QString, QString> &names);

    QString errorString() const { return m_error; }

private:
    bool ip(const QStringList &arguments);
    // Removes the namespace and its folder in /etc/netns.
    static void removeNamespace(const QString &name);
    // Namespaces of earlier runs whose process is gone.
    static void removeLeftovers();

    QString m_prefix;
    QStringList m_hosts;
    QString m_error;
};

// While it lives, the sockets the calling thread creates belong to the
// namespace (a socket stays in the namespace it was made in); the thread's
// own namespace comes back when it goes. Only the calling thread moves.
class NamespaceScope
{
public:
    explicit NamespaceScope(const QString &namespaceName);
    ~NamespaceScope();
    NamespaceScope(const NamespaceScope &) = delete;
    NamespaceScope &operator=(const NamespaceScope &) = delete;

    bool isEntered() const { return m_entered; }

private:
    int m_own = -1;
    bool m_entered = false;
};

// A thread of the test process on one of its hosts: the object `make` builds
// runs there, on the thread's event loop, and its sockets belong to the host
// (to this machine's network for an empty namespace name). The object is
// deleted in the thread when the thread ends.
class HostThread : public QThread
{
public:
    HostThread(const QString &namespaceName, std::function<QObject *()> make);
    ~HostThread() override;

    // Starts the thread and waits until the object is made; null when it was
    // not (the namespace could not be entered).
    QObject *startObject();

protected:
    void run() override;

private:
    QString m_namespace;
    std::function<QObject *()> m_make;
    QObject *m_object = nullptr;
    QSemaphore m_made;
};

} // namespace kv::test
