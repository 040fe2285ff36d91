#pragma once

#include <QString>

class QHostAddress;

namespace kv {

// The key by which the servers limit a client: an IPv4 address whole (also
// when it comes as an IPv4-mapped IPv6 address, as on a socket that takes
// both), an IPv6 address by its /64 network, which one client holds whole
// and can take any address of. The scope of a link-local address is left
// out.
QString clientAddressKey(const QHostAddress &address);

} // namespace kv
