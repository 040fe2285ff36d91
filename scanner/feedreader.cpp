#include "scanner/feedreader.h"

#include <string>

#include "common/stringhash.h"
#include "scanner/htmldom.h"

namespace kv::scanner {

using namespace dom;

namespace {

// Every element (the given one included) adds one space, every text node its
// text, comments nothing.
void collectFeedText(HtmlNode node, std::string &out)
{
    const HtmlNode stop = afterSubtree(node);
    for (HtmlNode it = at(node); it != stop; ++it) {
        if (it->isTag())
            out += ' ';
        else if (!it->isComment())
            out += it->text();
    }
}

} // namespace

QList<AnchorRecord> FeedReader::read(QByteArray document, int pageId, quint32 date)
{
    QList<AnchorRecord> items;
    // The feed is read as HTML; CDATA sections become plain content.
    static const QByteArray cdataStart("<![CDATA[");
    static const QByteArray cdataEnd("]]>");
    int start = document.indexOf(cdataStart);
    while (start >= 0) {
        document.remove(start, cdataStart.size());
        const int end = document.indexOf(cdataEnd);
        if (end >= 0) {
            document.remove(end, cdataEnd.size());
            start = document.indexOf(cdataStart, end);
        } else {
            start = document.indexOf(cdataStart, start);
        }
    }

    // Copied: decodedText parses again while this tree is walked.
    HtmlTree feed = m_domParser.parseTree(domInput(document));

    bool inItem = false;
    QString title;
    QString description;
    QUrl address;
    for (HtmlNode it = feed.begin(); it != feed.end(); ++it) {
        if (!isElement(it))
            continue;
        const QString tag = tagName(it);
        if (tag == QLatin1String("item")) {
            if (inItem) {
                items.append(item(address, title, description, pageId, date));
                title.clear();
                description.clear();
                address.clear();
            } else {
                inItem = true;
            }
        } else if (!inItem) {
            continue; // the channel's own title and link
        } else if (tag == QLatin1String("title")) {
            if (it.number_of_children() > 0)
                title = decodedText(it);
        } else if (tag == QLatin1String("link")) {
            address = QUrl(nodeText(it).simplified(), QUrl::TolerantMode);
        } else if (tag == QLatin1String("description")) {
            if (it.number_of_children() > 0)
                description = decodedText(it);
        }
    }
    if (inItem)
        items.append(item(address, title, description, pageId, date));
    return items;
}

AnchorRecord FeedReader::item(
    const QUrl &address, const QString &title, const QString &description, int pageId, quint32 date)
{
    static constexpr int descriptionLimit = 250;
    AnchorRecord record;
    record.url = address;
    record.href = address.toString();
    record.title = title;
    record.hash = quint32(stringHash(title.toLower().toLocal8Bit()));
    if (description.size() <= descriptionLimit) {
        record.description = description;
    } else {
        const int space = description.indexOf(QLatin1Char(' '), descriptionLimit);
        record.description = (space >= 0 ? description.left(space) : description) + QStringLiteral("...");
    }
    record.pageId = pageId;
    record.date = date;
    return record;
}

QString FeedReader::decodedText(HtmlNode element)
{
    std::string raw;
    collectFeedText(element, raw);
    QString text = fromDom(raw);
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(QLatin1String("&apos;"), QLatin1String("'"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));

    // Markup the feed carried as escaped text is now markup again: drop it.
    const HtmlTree decoded = m_domParser.parseTree(domInput(text.toLocal8Bit()));
    std::string plain;
    for (HtmlNode top = decoded.begin(); top != decoded.end(); top = afterSubtree(top))
        collectFeedText(top, plain);
    return fromDom(plain).simplified();
}

} // namespace kv::scanner
