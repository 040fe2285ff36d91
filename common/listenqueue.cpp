#include "common/listenqueue.h"

#include <cerrno>
#include <cstring>

#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

bool listenWithQueue(QTcpServer *server, const QHostAddress &address, quint16 port, int backlog, QString *error)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        *error = QStringLiteral("only IPv4 addresses are supported");
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // As QTcpServer does: a port whose old connections linger can be taken again.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in socketAddress {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(address.toIPv4Address());
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&socketAddress), sizeof socketAddress) != 0
        || ::listen(fd, backlog) != 0) {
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
    return server->isListening() && ::listen(int(server->socketDescriptor()), backlog) == 0;
}

} // namespace kv
