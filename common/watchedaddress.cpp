#include "common/watchedaddress.h"

#include <QHostAddress>
#include <QUrl>

namespace kv {

bool isThisMachine(const QString &host)
{
    QString name = host.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return true;
    const QHostAddress address(name);
    if (address.isLoopback())
        return true;
    // The unspecified address names no host, but a connection to it reaches
    // this machine (Linux takes it for a loopback address).
    return address.isEqual(QHostAddress(QHostAddress::AnyIPv4), QHostAddress::ConvertV4MappedToIPv4)
        || address == QHostAddress(QHostAddress::AnyIPv6);
}

QString whyNotWatched(const QUrl &url)
{
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return QStringLiteral("only http and https pages are watched");
    if (isThisMachine(url.host()))
        return QStringLiteral("pages on this machine (localhost, 127.0.0.0/8, ::1, 0.0.0.0, ::) are not watched");
    return QString();
}

QString refusedRegistration(const QUrl &url, const QString &why)
{
    return QStringLiteral("\"%1\" not registered: %2").arg(QString::fromLatin1(url.toEncoded()), why);
}

} // namespace kv
