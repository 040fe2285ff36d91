#include "scanner/scannerrecords.h"

#include <QDateTime>

namespace kv::scanner {

void ScannerData::stamp(quint32 now)
{
    firstScan = timeupdate == 0;
    timeupdate = now;
}

void ScannerData::stamp()
{
    stamp(quint32(QDateTime::currentSecsSinceEpoch()));
}

void ScannerData::reset()
{
    content.clear();
    rss.clear();
}

} // namespace kv::scanner
