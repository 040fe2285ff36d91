/*
 * Turns a client address into keys for limits. asIPv6 separates IPv4 addresses from IPv6 ones.
 * networkOf zeroes every byte past a prefix and appends the prefix length in bits.
 */
#include "common/clientaddress.h"

#include <algorithm>

#include <QHostAddress>

namespace kv {

namespace {

// The address as IPv6, unless it is an IPv4 one (`v4` then holds it).
bool asIPv6(const QHostAddress &address, Q_IPV6ADDR *bytes, quint32 *v4)
{
    bool isV4 = false;
    *v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return false;
    *bytes = address.toIPv6Address();
    return true;
}

QString networkOf(Q_IPV6ADDR bytes, int prefixBytes)
{
    // bytes is a copy taken by value, so the caller's address stays whole; a prefix of 8 gives
    // /64, and 6 gives /48.
    std::fill(bytes.c + prefixBytes, bytes.c + 16, quint8(0));
    return QHostAddress(bytes).toString() + QLatin1Char('/') + QString::number(prefixBytes * 8);
}

} // namespace

QString clientAddressKey(const QHostAddress &address)
{
    Q_IPV6ADDR bytes;
    quint32 v4 = 0;
    if (!asIPv6(address, &bytes, &v4))
        return QHostAddress(v4).toString();
    if (address.isLinkLocal())
        return address.toString(); // with its scope
    // Example: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
    return networkOf(bytes, 8);
}

QString clientNetworkKey(const QHostAddress &address)
{
    Q_IPV6ADDR bytes;
    quint32 v4 = 0;
    if (!asIPv6(address, &bytes, &v4) || address.isLinkLocal())
        return QString();
    return networkOf(bytes, 6);
}

} // namespace kv
