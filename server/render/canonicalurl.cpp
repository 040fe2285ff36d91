/*
 * Parses the address tolerantly and gives a null text when whyNotWatched names a reason; otherwise
 * it drops a non-empty fragment and turns the path "/?/" into "/".
 */
#include "server/render/canonicalurl.h"

#include <QUrl>

#include "common/watchedaddress.h"

namespace kv::server {

QString canonicalUrl(const QString &address)
{
    QUrl url(address, QUrl::TolerantMode);
    if (!whyNotWatched(url).isEmpty())
        return QString();
    if (!url.fragment().isEmpty())
        url.setFragment(QString());
    if (url.path() == QLatin1String("/?/"))
        url.setPath(QStringLiteral("/"));
    return url.toString();
}

} // namespace kv::server
