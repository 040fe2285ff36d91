/*
 * Helpers for page records: stamping a scan's start, clearing fetched content, and reducing a
 * link's URL to one spelling.
 */
#include "scanner/scannerrecords.h"

#include <QDateTime>

namespace kv::scanner {

void ScannerData::stamp(quint32 now)
{
    // firstScan is true only when no earlier stamp has set timeupdate.
    firstScan = timeupdate == 0;
    timeupdate = now;
}

void ScannerData::stamp()
{
    stamp(quint32(QDateTime::currentSecsSinceEpoch()));
}

QUrl linkAddress(QUrl url)
{
    if (url.hasFragment() && url.fragment().isEmpty())
        url.setFragment(QString());
    if (url.hasQuery() && url.query().isEmpty())
        url.setQuery(QString());
    const int port = url.port();
    const QString scheme = url.scheme();
    if ((port == 80 && scheme == QLatin1String("http")) || (port == 443 && scheme == QLatin1String("https")))
        url.setPort(-1);
    return url;
}

void ScannerData::reset()
{
    content.clear();
    rss.clear();
}

} // namespace kv::scanner
