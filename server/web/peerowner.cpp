/*
 * Finds the uid that owns the client end of an accepted IPv4 TCP connection. ownerOf reads the
 * peer's address with getpeername and asks ownerFromNetlink, which sends one sock-diag request
 * over the object's netlink socket and reads replies until one carries its sequence number. If
 * that yields nothing, ownerFromProcNet scans /proc/net/tcp for the line whose local and remote
 * endpoints are the client's and the server's. A process-wide Lookup, when installed, replaces
 * both paths.
 */
#include "server/web/peerowner.h"

#include <cerrno>
#include <cstring>

#include <QFile>
#include <QList>
#include <QMutex>
#include <QMutexLocker>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kv::server {

namespace {

// Shared by every PeerOwner and read through installedLookup, which copies it under the mutex so
// that the call itself runs unlocked.
QMutex g_lookupMutex;
PeerOwner::Lookup g_lookup;

PeerOwner::Lookup installedLookup()
{
    QMutexLocker locker(&g_lookupMutex);
    return g_lookup;
}

// Sent as one datagram: the netlink header directly followed by the request, with nlmsg_len
// covering both.
struct DiagRequest
{
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// "0100007F:0BB8": an address and port as /proc/net/tcp writes them, the
// address in the byte order it has in memory.
QByteArray procNetEndpoint(const QHostAddress &address, quint16 port)
{
    // htonl leaves the bytes in network order, and printing that as one hexadecimal number gives
    // the table's form. Padding to 8 and 4 digits makes equal endpoints equal byte strings.
    const quint32 raw = htonl(address.toIPv4Address());
    return QByteArray::number(raw, 16).toUpper().rightJustified(8, '0') + ':'
        + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}

// One end of a connection (getsockname or getpeername); false for anything
// but IPv4.
bool endpoint(int (*name)(int, sockaddr *, socklen_t *), qintptr descriptor, sockaddr_in *address)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    // The storage fits any family, so a longer address is not cut short before the family check;
    // only sockaddr_in's bytes are then copied.
    if (name(int(descriptor), reinterpret_cast<sockaddr *>(&storage), &length) != 0 || storage.ss_family != AF_INET)
        return false;
    std::memcpy(address, &storage, sizeof *address);
    return true;
}

} // namespace

// A failed socket leaves -1, and ownerFromNetlink then answers nothing, so /proc/net/tcp is used.
PeerOwner::PeerOwner()
    : m_netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG))
{
    if (m_netlink >= 0) {
        // The kernel answers at once; this only bounds a lost answer.
        timeval limit {};
        limit.tv_sec = 1;
        ::setsockopt(m_netlink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
}

PeerOwner::~PeerOwner()
{
    if (m_netlink >= 0)
        ::close(m_netlink);
}

void PeerOwner::setLookup(Lookup lookup)
{
    QMutexLocker locker(&g_lookupMutex);
    g_lookup = std::move(lookup);
}

std::optional<uint> PeerOwner::ownerOf(qintptr descriptor)
{
    sockaddr_in local {};
    // With a replacement installed, getsockname is skipped and the zero `local` is never used,
    // because the other overload hands the descriptor straight to the lookup.
    if (!installedLookup() && !endpoint(&::getsockname, descriptor, &local))
        return std::nullopt;
    return ownerOf(descriptor, QHostAddress(ntohl(local.sin_addr.s_addr)), ntohs(local.sin_port));
}

std::optional<uint> PeerOwner::ownerOf(qintptr descriptor, const QHostAddress &local, quint16 localPort)
{
    if (const Lookup lookup = installedLookup())
        return lookup(descriptor);

    sockaddr_in peer {};
    if (local.protocol() != QAbstractSocket::IPv4Protocol || !endpoint(&::getpeername, descriptor, &peer))
        return std::nullopt;
    const QHostAddress peerAddress(ntohl(peer.sin_addr.s_addr));
    const quint16 peerPort = ntohs(peer.sin_port);
    if (const auto owner = ownerFromNetlink(local, localPort, peerAddress, peerPort))
        return owner;
    // Without the interface, or when it found no socket: the kernel's table.
    return ownerFromProcNet(local, localPort, peerAddress, peerPort);
}

std::optional<uint> PeerOwner::ownerFromNetlink(
    const QHostAddress &local, quint16 localPort, const QHostAddress &peer, quint16 peerPort)
{
    if (m_netlink < 0)
        return std::nullopt;

    // The socket we ask for is the client's: its own end is `peer`, its
    // remote end `local`.
    DiagRequest message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    // Each request gets a new number, and replies are matched by it below.
    message.header.nlmsg_seq = ++m_sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state is included, so the socket is found whatever state it is in.
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(peerPort);
    message.request.id.idiag_dport = htons(localPort);
    message.request.id.idiag_src[0] = htonl(peer.toIPv4Address());
    message.request.id.idiag_dst[0] = htonl(local.toIPv4Address());
    // No cookie is given, so the socket is matched by its addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel {};
    // A zero nl_pid addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    sockaddr kernelAddress {};
    static_assert(sizeof kernel <= sizeof kernelAddress);
    std::memcpy(&kernelAddress, &kernel, sizeof kernel);
    if (::sendto(m_netlink, &message, sizeof message, 0, &kernelAddress, sizeof kernel) < 0)
        return std::nullopt;

    char buffer[8192];
    for (;;) {
        // Blocks up to the one-second limit. A timeout or other error gives nothing, and an
        // interrupted call is retried.
        const ssize_t received = ::recv(m_netlink, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        // Messages of earlier, timed-out requests are skipped.
        size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= size_t(received)) {
            nlmsghdr header {};
            std::memcpy(&header, buffer + offset, sizeof header);
            // A short or overrunning header ends parsing of this datagram, and the next recv
            // follows.
            if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size_t(received))
                break;
            if (header.nlmsg_seq == m_sequence) {
                if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return std::nullopt; // an error: no such socket
                inet_diag_msg diag {};
                std::memcpy(&diag, buffer + offset + NLMSG_HDRLEN, sizeof diag);
                return diag.idiag_uid;
            }
            offset += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
}

std::optional<uint> PeerOwner::ownerFromProcNet(
    const QHostAddress &local, quint16 localPort, const QHostAddress &peer, quint16 peerPort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray own = procNetEndpoint(peer, peerPort);
    const QByteArray remote = procNetEndpoint(local, localPort);
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
    // The file reports no size, so it is read whole.
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // simplified() drops the leading spaces and runs of blanks, so fields 1, 2 and 7 are the
        // local address, remote address and uid; the header line never matches.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 8 || fields.at(1) != own || fields.at(2) != remote)
            continue;
        bool ok = false;
        const uint uid = fields.at(7).toUInt(&ok);
        // The first matching line with a numeric uid gives the answer.
        if (ok)
            return uid;
    }
    return std::nullopt;
}

} // namespace kv::server
