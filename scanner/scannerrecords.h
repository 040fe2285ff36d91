#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <htmlcxx/html/ParserDom.h>

namespace kv::scanner {

// The parsed page: htmlcxx's DOM tree and a position in it. A default-made
// HtmlNode points at nothing ("not found").
using HtmlTree = tree<htmlcxx::HTML::Node>;
using HtmlNode = HtmlTree::iterator;

inline bool isNone(const HtmlNode &node)
{
    return node.node == nullptr;
}

// One watched page, made by the scheduler and kept for the life of the program;
// the scan driver and the link extraction fill it during a scan.
struct ScannerData
{
    QString title;
    QByteArray content;
    QList<QByteArray> rss;
    QUrl baseUrl;
    quint32 timeupdate = 0; // start of the last scan, seconds since 1970; 0 = never scanned
    bool firstScan = false;
    int configId = 0;
    int pageId = 0;
    int hostId = 0;
    int top = 0;
    int timer = 0;
    int changes = 0;
    QByteArray cookie;
    QUrl url;

    // Marks the start of a scan: the first one when the page was never scanned.
    void stamp(quint32 now);
    void stamp();
    void reset();
};

// One marked block of the page being parsed.
struct BlockRecord
{
    int id = 0;
    QString path;
    QByteArray sample; // last scans, "1" found / "0" not found, oldest first, at most 3
    bool ban = false;
    bool broken = false;
    int channelId = 0;
    HtmlNode node; // none when the path did not resolve
};

// One new link, from the link extraction or from a synchronised-links file.
struct LinkRecord
{
    int id = 0;
    int pageId = 0;
    QUrl url;
    QString href;
    QString title;
    QString description;
    quint32 hash = 0;
    quint32 date = 0;
    int channelId = 0;
    int parentId = 0;
    QString syncHash;
    int showed = 0;
    int device = 0;
    int sendedNew = 0;
};

// The link extraction's working record for one anchor or feed item.
struct AnchorRecord : LinkRecord
{
    HtmlNode node;
    float fontSize = 0;
    float fontWeight = 400;
    int wordCount = 0;
};

using LinkList = QList<LinkRecord>;

// The address under which a link is grouped, compared and stored: one
// spelling of what a page may write several ways. An empty fragment, an empty
// query and the scheme's default port are taken out.
QUrl linkAddress(QUrl url);

} // namespace kv::scanner
