#include "server/render/canonicalurl.h"

#include <QUrl>

namespace kv::server {

QString canonicalUrl(const QString &address)
{
    QUrl url(address, QUrl::TolerantMode);
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QString();
    const QString host = url.host();
    if (host.contains(QLatin1String("localhost")) || host.contains(QLatin1String("127.0.0.1")))
        return QString();
    if (!url.fragment().isEmpty())
        url.setFragment(QString());
    if (url.path() == QLatin1String("/?/"))
        url.setPath(QStringLiteral("/"));
    return url.toString();
}

} // namespace kv::server
