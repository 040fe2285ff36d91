/*
 * Reduces a URL's host to its last two dot-separated labels, or its single label.
 */
#include "markup/sitename.h"

#include <QStringList>

namespace kv::selection {

QString siteName(const QUrl &url)
{
    const QStringList parts = url.host().split(QLatin1Char('.'));
    if (parts.size() < 2)
        return parts.first();
    return parts.at(parts.size() - 2) + QLatin1Char('.') + parts.last();
}

} // namespace kv::selection
