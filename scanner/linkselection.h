#pragma once

#include <unordered_map>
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

// One address of a block, with the anchors that point to it.
struct UrlGroup
{
    int urlId = -1; // the address among the page's (HtmlParser::urlIdOf)
    // Its anchors' places in the block's list of anchors, in document order:
    // AnchorGroups::records from first on.
    int first = 0;
    int count = 0;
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
// met, and by visual style. Kept from block to block with its room.
struct AnchorGroups
{
    std::vector<LinkCandidate> anchors; // in document order
    std::vector<UrlGroup> groups;
    std::vector<int> records; // the anchors of the groups, group after group
    std::vector<int> groupOf; // per anchor: its group
    // Per anchor: its visual style, numbered from 0 in the order met. A style
    // is the style attributes of the anchor and the tag names of its
    // ancestors (two ids that HtmlParser hands out per page), as styleKey
    // joins them.
    std::vector<int> styleOf;
    std::unordered_map<quint64, int> styles; // the two ids -> the style's number
    QMap<int, int> titleSizes; // whole font size -> length of the titles in it
    std::vector<char> trash; // per anchor: of a style that is navigation rather than content
    std::vector<int> groupOfAddress; // address id -> group, -1 for none

    void clear()
    {
        anchors.clear();
        groups.clear();
        records.clear();
        groupOf.clear();
        styleOf.clear();
        styles.clear();
        titleSizes.clear();
        trash.clear();
    }
};

} // namespace kv::scanner
