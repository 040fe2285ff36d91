#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include "scanner/scannerrecords.h"

namespace kv::scanner {

// The link extractor of kv_scanner: reads the HTML of one loaded page with
// htmlcxx, finds the page's marked blocks and reads their anchors and the
// items of the page's news feeds.
//
// The page is read into the body tree, a copy of the page's body element with
// all its descendants; blocks and anchors are only ever looked for there. The
// strings taken from the DOM are converted from the local 8-bit encoding, in
// which the page loader hands the page over.
class HtmlParser : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HtmlParser)

public:
    HtmlParser();
    ~HtmlParser() override;

    // ---- The page being parsed ------------------------------------------

    // The record of the page being parsed: base URL, page id and scan time for
    // the anchors, the feed documents for parseRss. The caller keeps ownership.
    void setData(ScannerData *data) { m_data = data; }
    ScannerData *data() const { return m_data; }

    // Parses the HTML (up to its first zero byte, bytes unchanged) and copies
    // the first "body" element that follows the "head" element, with all its
    // descendants, into the body tree. False, with an empty body tree, when the
    // document has no head or no body after it.
    bool readBody(const QByteArray &content);
    void clearBody();
    // The body element (root of the body tree); none before readBody.
    HtmlNode body() const;
    const HtmlTree &bodyTree() const { return m_bodyTree; }

    // 1 while the page has no usable block and is read over its whole body;
    // only then are nofollow anchors and anchors inside "noindex" passed over.
    bool wholeBody() const { return m_wholeBody; }
    void setWholeBody(bool wholeBody) { m_wholeBody = wholeBody; }

    // ---- Block paths ----------------------------------------------------

    // The element of the body tree that a block path names, or none. The first
    // selector is read in the nth-child form (or the class form when
    // nthChildForm is false); when one of its steps finds nothing, the second
    // selector is read in the class form. A missing id or a selector without
    // steps ends the search at once.
    HtmlNode findBlock(const QString &path, bool nthChildForm = true) const;

    // ---- Feed items -----------------------------------------------------

    // Reads the items of the record's feed documents, last document first, and
    // empties the record's feed list. Each item gives url, href, title,
    // description (cut after about 250 characters), hash, pageId and date.
    QList<AnchorRecord> parseRss();
    // The plain text of a feed element whose content may hold markup, escaped
    // or not: entities decoded, the markup dropped, white space simplified.
    QString decodedText(HtmlNode element);

    // ---- Reading elements and anchors -----------------------------------

    // Lower-cased tag name; empty for text nodes and comments.
    static QString tagName(HtmlNode node);
    // The attribute's value, white space simplified and "&amp;" decoded; empty
    // when it is missing or the node is no element. The name is looked up as
    // given (the DOM keeps attribute names lower-cased).
    static QString attribute(HtmlNode node, const QString &name);
    // The text of the element's descendants: every child element adds one
    // space, scripts, styles, form fields and the like add nothing; "&amp;" and
    // "&nbsp;" decoded. Not simplified.
    static QString nodeText(HtmlNode element);
    // Number of the node's descendants at every depth.
    static int descendantCount(HtmlNode node);

    // The absolute http(s) address of an href, or an empty QUrl when it is no
    // link candidate (other schemes, a site's start page, a local fragment).
    QUrl linkUrl(const QString &href) const;
    // The record of one <a> element; an empty url when it is no link candidate.
    AnchorRecord readAnchor(HtmlNode a) const;
    // The visual group of an anchor: its font size, weight, family and colour
    // and the tag names of its ancestors, joined by "-".
    static QString styleKey(HtmlNode a);

private:
    // Whether the node or one of its ancestors up to the body has the tag.
    static bool hasAncestor(HtmlNode node, const QString &tag);
    HtmlNode findById(const QString &id, bool withClassSuffix) const;
    static HtmlNode findChild(HtmlNode parent, const QString &step, bool nthChildForm);
    void readFeed(QByteArray document, QList<AnchorRecord> &items);
    AnchorRecord feedItem(const QUrl &address, const QString &title, const QString &description) const;

    // The DOM parser; every tree it gives is copied before the next parse.
    htmlcxx::HTML::ParserDom m_domParser;
    // The page of the current parse (not owned) and its body tree.
    ScannerData *m_data = nullptr;
    HtmlTree m_bodyTree;
    bool m_wholeBody = true;

    // Per-parse lists that the parse flow fills and reads: the page's blocks,
    // its feed items and the new links found.
    QList<BlockRecord> m_blocks;
    QList<AnchorRecord> m_rssItems;
    LinkList m_links;
    // The parse flow adds here what lives as long as the parser: its database
    // connection and pending writes, and the per-parse known links, spam
    // entries and keywords of the link filters.
};

} // namespace kv::scanner
