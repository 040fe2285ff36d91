#pragma once

// The pages and feeds the HTML tests read: fixture files, the page a scan
// is of, and a body wrapped in a page.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QUrl>

#include "scanner/scannerrecords.h"
#include "tests/support/testpaths.h"

namespace kv::test {

constexpr int pageId = 7;
constexpr quint32 scanTime = 1709622000;

inline QByteArray fixture(const QString &name)
{
    QFile file(kv::test::testDataPath(QStringLiteral("html/") + name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

inline kv::scanner::ScannerData page(const QString &baseUrl)
{
    kv::scanner::ScannerData data;
    data.pageId = pageId;
    data.timeupdate = scanTime;
    data.baseUrl = QUrl(baseUrl);
    return data;
}

const QString newsBase = QStringLiteral("http://news.example.org/world/index.html");

inline QByteArray pageOf(const QByteArray &body)
{
    return "<html><head><title>t</title></head><body>" + body + "</body></html>";
}

} // namespace kv::test
