#pragma once

#include <vector>

#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVector>

#include "scanner/scannerrecords.h"

namespace kv::scanner {

// One address of a block with the anchors (their places in the block's list
// of anchors) that point to it.
struct UrlGroup
{
    QUrl url;
    QVector<int> records;
    int urlId = -1; // the address among the page's (HtmlParser::urlIdOf)
};

// An anchor as the link selection weighs it; the chosen ones become
// AnchorRecords (HtmlParser::recordOf).
struct LinkCandidate
{
    QString title;
    int href = -1; // the href's id (HtmlParser::urlIdOf)
    HtmlNode node;
    float fontSize = 0;
    int urlId = -1; // the address among the page's (HtmlParser::urlIdOf)
};

// The anchors of one block (or of the body) that are link candidates, as the
// link selection gathers them: by address in the order each address is first
// met, and by visual style.
struct AnchorGroups
{
    std::vector<LinkCandidate> anchors; // in document order
    std::vector<UrlGroup> groups;
    // The anchors of one visual style: the style attributes of the anchor
    // and the tag names of its ancestors (two ids that HtmlParser hands out
    // per page), as styleKey joins them.
    QHash<QPair<int, int>, QVector<int>> styles;
    QMap<int, int> titleSizes; // whole font size -> length of the titles in it
};

} // namespace kv::scanner
