#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <htmlcxx/html/ParserDom.h>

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
    QList<AnchorRecord> read(QByteArray document, int pageId, quint32 date);

    // The plain text of a feed element whose content may hold markup, escaped
    // or not: entities decoded, the markup dropped, white space simplified.
    QString decodedText(HtmlNode element);

    // One item: the description cut after about 250 characters.
    static AnchorRecord item(
        const QUrl &address, const QString &title, const QString &description, int pageId, quint32 date);

private:
    htmlcxx::HTML::ParserDom m_domParser;
};

} // namespace kv::scanner
