/*
 * Tells loopback hosts apart and writes and splits "host:port" text, putting IPv6 addresses in
 * brackets so their colons stay apart from the port's.
 */
#include "common/endpoint.h"

#include <QHostAddress>

namespace kv {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    // A name that is not an address gives a null QHostAddress, so only "localhost" counts by name.
    return !address.isNull() && address.isLoopback();
}

QString endpointText(const QHostAddress &address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

bool splitEndpoint(const QString &text, QString *host, quint16 *port)
{
    // The last colon starts the port; a colon at 0 leaves no host.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString name = text.left(colon);
    // "[::1]:80" gives "::1", while "::1:80" is refused.
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    else if (name.contains(QLatin1Char(':')))
        return false; // an IPv6 address needs its brackets
    if (name.isEmpty())
        return false;
    bool ok = false;
    // "80x", an empty port, 0 and 70000 all fail here.
    const qint64 number = text.mid(colon + 1).toLongLong(&ok);
    if (!ok || number < 1 || number > 65535)
        return false;
    *host = name;
    *port = static_cast<quint16>(number);
    return true;
}

} // namespace kv
