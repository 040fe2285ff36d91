#pragma once

#include <functional>
#include <optional>

#include <QHostAddress>

namespace kv::server {

// Tells which account owns the client's end of an accepted loopback TCP
// connection, so that kv_server serves only the processes of its own user.
//
// The lookup asks the kernel's socket-diagnostics interface for the one TCP
// socket at the client's address and port (one netlink socket per object);
// where that interface is missing, or finds nothing, the socket's line in
// /proc/net/tcp is read instead. A client whose process has already closed
// its socket is reported with the owner 0, as the kernel reports it. IPv4
// only: kv_server listens on 127.0.0.1.
class PeerOwner
{
public:
    PeerOwner();
    ~PeerOwner();
    PeerOwner(const PeerOwner &) = delete;
    PeerOwner &operator=(const PeerOwner &) = delete;

    // The owner's uid for the server's end of an accepted connection;
    // nothing when it cannot be told. Goes through the replacement set by
    // setLookup, when there is one.
    std::optional<uint> ownerOf(qintptr descriptor);
    // The same for a connection whose local end is known (the address and
    // port a server listens on): one call less.
    std::optional<uint> ownerOf(qintptr descriptor, const QHostAddress &local, quint16 localPort);

    // The two ways of the real lookup. `local` is the server's end of the
    // connection, `peer` the client's.
    std::optional<uint> ownerFromNetlink(
        const QHostAddress &local, quint16 localPort, const QHostAddress &peer, quint16 peerPort);
    static std::optional<uint> ownerFromProcNet(
        const QHostAddress &local, quint16 localPort, const QHostAddress &peer, quint16 peerPort);

    // Replaces the lookup of every object in the process (tests); an empty
    // function restores the real one.
    using Lookup = std::function<std::optional<uint>(qintptr descriptor)>;
    static void setLookup(Lookup lookup);

private:
    int m_netlink = -1;
    quint32 m_sequence = 0;
};

} // namespace kv::server
