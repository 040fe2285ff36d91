#include "server/render/canonicalurl.h"

#include <QHostAddress>
#include <QUrl>

namespace kv::server {

namespace {

bool isThisMachine(const QString &host)
{
    QString name = host.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1); // the root of the name space
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return true;
    return QHostAddress(name).isLoopback();
}

} // namespace

QString canonicalUrl(const QString &address)
{
    QUrl url(address, QUrl::TolerantMode);
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QString();
    if (isThisMachine(url.host()))
        return QString();
    if (!url.fragment().isEmpty())
        url.setFragment(QString());
    if (url.path() == QLatin1String("/?/"))
        url.setPath(QStringLiteral("/"));
    return url.toString();
}

} // namespace kv::server
