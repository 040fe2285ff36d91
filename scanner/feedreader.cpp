/*
 * Turns a downloaded feed into anchor records. toLocal8Bit brings the bytes into the local 8-bit
 * encoding. read takes out the CDATA markers, parses the document as HTML with m_feedParser and
 * walks its elements in document order, gathering each item's title, link and description.
 * decodedText makes an element's content plain: it decodes escaped entities, then parses the
 * result with m_textParser to drop the markup. item builds each record. read resets
 * m_reachedLimit, and either parser meeting its depth limit sets it.
 */
#include "scanner/feedreader.h"

#include <cctype>
#include <string>

#include <QTextCodec>

#include "common/stringhash.h"
#include "scanner/htmldom.h"

namespace kv::scanner {

using namespace dom;

namespace {

// Every element (the given one included) adds one space, every text node its
// text, comments nothing.
void collectFeedText(HtmlNode node, std::string &out)
{
    // The end is fixed before the walk, and at() gives a fresh position, so a pending skip mark on
    // the caller's iterator cannot cut the walk short.
    const HtmlNode stop = afterSubtree(node);
    for (HtmlNode it = at(node); it != stop; ++it) {
        if (it->isTag())
            out += ' ';
        else if (!it->isComment())
            out += it->text();
    }
}

// The "encoding" of an XML declaration at the document's start, or empty.
QByteArray declaredEncoding(const QByteArray &document)
{
    int at = 0;
    while (at < document.size() && std::isspace(static_cast<unsigned char>(document.at(at))))
        ++at;
    // Only white space may come before "<?xml"; anything else means there is no declaration.
    if (!document.mid(at, 5).startsWith("<?xml"))
        return {};
    const int end = document.indexOf("?>", at);
    if (end < 0)
        return {};
    const QByteArray declaration = document.mid(at, end - at);
    // The first "encoding" in the declaration counts. For example, version="1.0" encoding =
    // 'utf-8' gives utf-8, with spaces allowed around "=".
    const int name = declaration.indexOf("encoding");
    if (name < 0)
        return {};
    // 8 is the length of "encoding".
    int value = name + 8;
    while (value < declaration.size() && std::isspace(static_cast<unsigned char>(declaration.at(value))))
        ++value;
    if (value >= declaration.size() || declaration.at(value) != '=')
        return {};
    ++value;
    while (value < declaration.size() && std::isspace(static_cast<unsigned char>(declaration.at(value))))
        ++value;
    if (value >= declaration.size() || (declaration.at(value) != '"' && declaration.at(value) != '\''))
        return {};
    // The closing quote must match the opening one.
    const int close = declaration.indexOf(declaration.at(value), value + 1);
    if (close < 0)
        return {};
    return declaration.mid(value + 1, close - value - 1).trimmed();
}

} // namespace

QByteArray FeedReader::toLocal8Bit(const QByteArray &body, const QByteArray &contentType, QByteArray *charset)
{
    QByteArray name;
    // For "text/xml; charset=utf-8; x" this gives "utf-8". The name is not trimmed or unquoted.
    const int named = contentType.indexOf("charset");
    const int equals = named < 0 ? -1 : contentType.indexOf('=', named);
    if (equals >= 0) {
        const int end = contentType.indexOf(';', equals + 1);
        name = contentType.mid(equals + 1, end < 0 ? -1 : end - equals - 1);
    }
    QTextCodec *codec = nullptr;
    // A charset named in the header wins even when no codec has that name; the body then stays as
    // it came, with no fallback to a byte-order mark or a declaration.
    if (!name.isEmpty()) {
        codec = QTextCodec::codecForName(name);
    } else {
        codec = QTextCodec::codecForUtfText(body, nullptr);
        if (!codec) {
            name = declaredEncoding(body);
            if (!name.isEmpty())
                codec = QTextCodec::codecForName(name);
        }
    }
    // After a byte-order mark, name is still empty here.
    if (charset)
        *charset = name;
    return codec ? codec->toUnicode(body).toLocal8Bit() : body;
}

QByteArray FeedReader::withoutCdataMarkers(const QByteArray &document)
{
    static const QByteArray cdataStart("<![CDATA[");
    static const QByteArray cdataEnd("]]>");
    int start = document.indexOf(cdataStart);
    if (start < 0)
        return document;
    QByteArray plain;
    plain.reserve(document.size());
    int from = 0;
    // A section with no "]]>" keeps everything after its opening marker; the loop ends there.
    while (start >= 0) {
        plain.append(document.constData() + from, start - from);
        const int content = start + cdataStart.size();
        const int end = document.indexOf(cdataEnd, content);
        if (end < 0) {
            from = content;
            break;
        }
        plain.append(document.constData() + content, end - content);
        from = end + cdataEnd.size();
        start = document.indexOf(cdataStart, from);
    }
    plain.append(document.constData() + from, document.size() - from);
    return plain;
}

QList<AnchorRecord> FeedReader::read(const QByteArray &document, int pageId, quint32 date)
{
    QList<AnchorRecord> items;
    // The feed is read as HTML; CDATA sections become plain content.
    m_reachedLimit = false;
    const HtmlTree &feed = m_feedParser.parseTree(domInput(withoutCdataMarkers(document)));
    m_reachedLimit = m_feedParser.reachedDepthLimit();

    bool inItem = false;
    QString title;
    QString description;
    QUrl address;
    for (HtmlNode it = feed.begin(); it != feed.end(); ++it) {
        if (!isElement(it))
            continue;
        const QString tag = tagName(it);
        // Each later "item" start closes the one before it. Every element after the first item,
        // wherever it is nested, feeds the item currently open.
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
            // An empty element leaves the title read earlier for the same item.
            if (it.number_of_children() > 0)
                title = decodedText(it);
        } else if (tag == QLatin1String("link")) {
            // The link's text is read whole. With Feed void elements, "link" holds its text rather
            // than closing at once.
            address = linkAddress(QUrl(nodeText(it).simplified(), QUrl::TolerantMode));
        } else if (tag == QLatin1String("description")) {
            if (it.number_of_children() > 0)
                description = decodedText(it);
        }
    }
    // The last item has no following "item" to close it.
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
    // The title is lower-cased before hashing, so titles differing only in case get the same hash.
    record.hash = quint32(stringHash(title.toLower().toLocal8Bit()));
    // For example, a 300-character description whose first space at or after index 250 is at 260
    // keeps 260 characters plus "...". With no such space, the whole text gets "...".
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
    // "&amp;" is decoded first, so "&amp;lt;" becomes "&lt;" and then "<": markup escaped twice
    // turns back into markup.
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(QLatin1String("&apos;"), QLatin1String("'"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));

    // Markup the feed carried as escaped text is now markup again: drop it.
    const HtmlTree &decoded = m_textParser.parseTree(domInput(text.toLocal8Bit()));
    m_reachedLimit = m_reachedLimit || m_textParser.reachedDepthLimit();
    std::string plain;
    // Stepping past each subtree visits every top-level node once; collectFeedText reads each
    // one's descendants.
    for (HtmlNode top = decoded.begin(); top != decoded.end(); top = afterSubtree(top))
        collectFeedText(top, plain);
    // What references are left name characters of the text itself.
    return decodeReferences(fromDom(plain)).simplified();
}

} // namespace kv::scanner
