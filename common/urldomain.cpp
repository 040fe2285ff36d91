#include "common/urldomain.h"

#include <QUrl>

namespace kv {

QString urlDomain(const QString &address)
{
    const QString host = QUrl(address).host();
    const int lastDot = host.lastIndexOf(QLatin1Char('.'));
    if (lastDot < 0)
        return host;
    // Back from the last dot to just after the dot before it (or the start).
    int start = lastDot;
    while (start > 0 && host.at(start - 1) != QLatin1Char('.'))
        --start;
    return host.mid(start);
}

} // namespace kv
