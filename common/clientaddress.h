#pragma once

#include <QString>

class QHostAddress;

namespace kv {

// The key by which the servers limit a client: an IPv4 address whole (also
// when it comes as an IPv4-mapped IPv6 address, as on a socket that takes
// both), an IPv6 address by its /64 network, which one client holds whole
// and can take any address of. A link-local address is whole, with its scope:
// the hosts of a link each have their own, and the same address on two
// interfaces is two hosts.
QString clientAddressKey(const QHostAddress &address);

// The wider network a client's key belongs to, for limits that a holder of
// many networks must not multiply: an IPv6 address's /48, which a site is
// given whole and can split into 65,536 /64s. Empty where the key is the
// widest (IPv4, link-local).
QString clientNetworkKey(const QHostAddress &address);

} // namespace kv
