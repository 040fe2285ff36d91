#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include "scanner/htmldom.h"
#include "scanner/scannerrecords.h"

namespace kv::scanner {

// Reads the items of a page's news feeds. A feed is read as HTML; every
// "item" element gives one record with the address of its "link", its
// "title" and its "description" as plain text, the title's hash, and the
// page id and scan time it was given.
class FeedReader
{
public:
    // The items of one feed document, in document order.
    QList<AnchorRecord> read(const QByteArray &document, int pageId, quint32 date);
    // Whether the last read met the parser's depth limit.
    bool reachedDepthLimit() const { return m_reachedLimit; }

    // The document with the markers of its CDATA sections taken out, each
    // section's content left as it stands: "<![CDATA[" and the first "]]>"
    // after it go; a section left open runs to the end.
    static QByteArray withoutCdataMarkers(const QByteArray &document);

    // The plain text of a feed element whose content may hold markup, escaped
    // or not: entities decoded, the markup dropped, white space simplified.
    QString decodedText(HtmlNode element);

    // A feed as downloaded, in the local 8-bit encoding in which the page
    // loader hands it over. The encoding is the one the Content-Type header
    // names ("charset=", the name taken as it stands up to ";"), else the one
    // of the document's byte-order mark, else the "encoding" of its XML
    // declaration. With none, or with a name no codec has, the bytes stay as
    // they came. charset gets the name found (empty for a byte-order mark).
    static QByteArray toLocal8Bit(const QByteArray &body, const QByteArray &contentType, QByteArray *charset = nullptr);

    // One item: the description cut after about 250 characters.
    static AnchorRecord item(
        const QUrl &address, const QString &title, const QString &description, int pageId, quint32 date);

private:
    // The feed document, and the markup inside its texts.
    DomParser m_feedParser { DomParser::VoidElements::Feed };
    DomParser m_textParser { DomParser::VoidElements::Html };
    bool m_reachedLimit = false;
};

} // namespace kv::scanner
