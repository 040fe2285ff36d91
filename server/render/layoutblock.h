#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVector>

#include <htmlcxx/html/ParserDom.h>

namespace kv::server {

// The htmlcxx tree of a page's body, and one node of it (element, text or
// comment). A node stands for itself: the extractor keys its tables by node.
using DomTree = tree<htmlcxx::HTML::Node>;
using DomNode = tree_node_<htmlcxx::HTML::Node>;

// What the extraction makes of one element of the body: its kind, the text it
// holds and in which styles it is drawn, its score as a candidate for the
// article, and, once the block tree is built, the blocks of its child
// elements. Copies are cheap: the containers are shared until changed.
struct LayoutBlock
{
    Q_GADGET

public:
    enum Kind
    {
        Removed = 0,
        Generic = 1,
        TableCell = 2,
        Image = 3,
        Heading = 4,
        Link = 5,
        LineBreak = 7,
        Media = 9,
        Unlikely = 10,
    };
    Q_ENUM(Kind)

    float score = 0.0f;
    int textLength = 0; // characters of text; an image or accepted medium counts 1
    int mediaCount = 0;
    int linkTextLength = 0;
    bool ownTextDominant = false; // the element's own text outweighs its children's
    Kind kind = Generic;
    DomNode *node = nullptr; // null for a dropped element
    QVector<LayoutBlock> children;
    QMap<QString, int> styleCounts; // style signature -> characters of non-link text

    // Two blocks are equal when they describe the same node.
    bool operator==(const LayoutBlock &other) const { return node == other.node; }
    bool operator!=(const LayoutBlock &other) const { return node != other.node; }
};

} // namespace kv::server
