/*
 * Opens the listening socket by hand, so that its queue of waiting connections can be longer than
 * QTcpServer::listen() gives, and hands the ready descriptor to the server. raiseListenQueue()
 * reaches the same end for a server that is already listening, and keepAccepting() keeps a server
 * accepting after accept failures by retrying on a timer.
 */
#include "common/listenqueue.h"

#include <cerrno>
#include <cstring>

#include <QTcpServer>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

bool listenWithQueue(QTcpServer *server, const QHostAddress &address, quint16 port, int backlog, QString *error)
{
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (!v6 && address.protocol() != QAbstractSocket::IPv4Protocol) {
        *error = QStringLiteral("not an IPv4 or IPv6 address: %1").arg(address.toString());
        return false;
    }
    // Non-blocking, as the server's event loop expects; close-on-exec, so that a started child
    // process does not keep the port.
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // As QTcpServer does: a port whose old connections linger can be taken again.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Zeroed room for either address family, so that fields not set here, such as the IPv6 flow
    // info, are zero.
    sockaddr_storage storage {};
    socklen_t length = 0;
    if (v6) {
        // An IPv6 address is only that; "::" takes IPv4 clients too, as the
        // system's default has it.
        if (address != QHostAddress::AnyIPv6)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        // A numeric scope such as "2" gives 2; an interface name gives 0, which means no scope.
        in6->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    // errno is read before close() can change it, and the descriptor is closed on every failure.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&storage), length) != 0 || ::listen(fd, backlog) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    if (!server->setSocketDescriptor(fd)) {
        *error = server->errorString();
        ::close(fd);
        return false;
    }
    return true;
}

bool raiseListenQueue(QTcpServer *server, int backlog)
{
    // A server that is not listening is left untouched and gives false.
    return server->isListening() && ::listen(int(server->socketDescriptor()), backlog) == 0;
}

void keepAccepting(QTcpServer *server, std::function<void(const QString &line)> report)
{
    QObject::connect(
        server, &QTcpServer::acceptError, server, [server, report = std::move(report)](QAbstractSocket::SocketError) {
            report(QStringLiteral("a connection could not be accepted: %1; accepting again in %2 ms")
                       .arg(server->errorString())
                       .arg(acceptRetryMs));
            // With `server` as the context, the retry is dropped if the server is destroyed first,
            // and a server closed in the meantime stays closed.
            QTimer::singleShot(acceptRetryMs, server, [server] {
                if (server->isListening())
                    server->resumeAccepting();
            });
        });
}

} // namespace kv
