// The rebuild of the article: the chosen block's subtree is pruned and written
// out as simplified HTML, in which the article's own text style decides which
// material at its edges stays, followed by the video players found elsewhere
// on the page.
//
// The local pages show the result in kv_server's own origin, which can read
// and change the user's whole database. So nothing of the page is passed on
// as it stands: only the tags and attributes written here appear, every
// attribute value is escaped, addresses are written only when they are web
// addresses off the local server, and no "<" of a text starts a tag.
#include <cmath>

#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QVariantList>

#include "server/render/contentextractor.h"
#include "server/render/subtreewalk.h"
#include "server/render/videosite.h"

namespace kv::server {

namespace {

const QString lineBreak = QStringLiteral("</br>");

const QRegularExpression &tableTags()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QLatin1String("table|tbody|thead|tr|td|th")));
    return pattern;
}

// The tag names written out: an element whose name is anything else (markup
// of a raw-text element read as tags) is left out.
const QRegularExpression &plainTagName()
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QLatin1String("[a-z][a-z0-9-]*")));
    return pattern;
}

// The attributes a player keeps, and those a param of an object keeps too.
const QStringList &mediaAttributeNames()
{
    static const QStringList names { QStringLiteral("allowfullscreen"),
        QStringLiteral("frameborder"),
        QStringLiteral("height"),
        QStringLiteral("src"),
        QStringLiteral("type"),
        QStringLiteral("width") };
    return names;
}

QString escaped(const QString &value)
{
    QString text = value;
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return text;
}

// Whether url may be written: a web address whose host is not the local
// server's (kv_server answers on the loopback; "0.0.0.0" reaches it too).
bool isOutsideWebAddress(const QUrl &url)
{
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return false;
    const QString host = url.host();
    if (host.isEmpty() || host.contains(QLatin1String("localhost")) || host.contains(QLatin1String("127.0.0.1")))
        return false;
    const QHostAddress address(host);
    return address.isNull()
        || !(address.isLoopback() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6);
}

// A width in px as a whole number ("200.5px" reads 200); -1 when it is none.
int wholePixels(const QString &value)
{
    if (!value.endsWith(QLatin1String("px")))
        return -1;
    bool ok = false;
    const double number = value.chopped(2).toDouble(&ok);
    return ok ? int(number) : -1;
}

} // namespace

void ContentExtractor::extractMainContent()
{
    prepareDocument();
    const LayoutBlock article = chooseMainBlock();

    QVariantList contents;
    if (article.node) {
        if (pruneArticle(article.node)) {
            findDominantStyle(article);
            state.content = serializeSubtree(article.node);
        }

        // Players of the video site found outside the article; those inside
        // it left the list while it was written.
        QString section;
        const QList<DomNode *> media = state.mediaNodes;
        for (DomNode *medium : media) {
            if (state.blocksByNode.value(medium).kind != LayoutBlock::Media)
                continue;
            if (!attributeValue(medium, QStringLiteral("src")).toLower().contains(videosite::embedMarker()))
                continue;
            const QString opening = openingMarkup(medium);
            if (!opening.isEmpty())
                section += QStringLiteral("<div>") + opening + closingMarkup(medium) + QStringLiteral("</div>");
        }
        if (!section.isEmpty())
            state.content += QStringLiteral("<h3>Media from page</h3>") + section;

        // Runs of three or more line breaks (blanks between them allowed)
        // become two.
        QString &content = state.content;
        int at = content.indexOf(lineBreak);
        while (at >= 0) {
            int scan = at + lineBreak.size();
            int runStart = -1;
            QString collected;
            while (scan < content.size() && collected.size() < 2 * lineBreak.size()) {
                const QChar c = content.at(scan);
                if (!c.isSpace()) {
                    if (runStart < 0)
                        runStart = scan;
                    collected += c;
                }
                ++scan;
            }
            if (collected == lineBreak + lineBreak) {
                content.replace(runStart, scan - runStart, lineBreak);
                continue;
            }
            at = content.indexOf(lineBreak, at + lineBreak.size());
        }
    }

    for (const QUrl &url : qAsConst(state.pageLinks))
        contents.append(QVariant(url));
    record.result = QVariantMap();
    record.result.insert(QStringLiteral("content"), state.content);
    record.result.insert(QStringLiteral("contents"), contents);
    if (!article.node)
        record.result.insert(QStringLiteral("title"), QString());
}

bool ContentExtractor::pruneArticle(DomNode *article)
{
    const QList<DomNode *> removedList = state.removedNodes;
    const QSet<DomNode *> removed(removedList.cbegin(), removedList.cend());
    SubtreeWalk walk(article);
    const auto eraseCurrent = [&] {
        DomNode *node = walk.node();
        DomNode *after = walk.nodeAfterSubtree();
        eraseSubtree(node);
        walk.moveTo(after);
    };
    while (!walk.atEnd()) {
        DomNode *node = walk.node();
        if (!node->data.isTag()) {
            walk.next();
            continue;
        }
        if (removed.contains(node)) {
            if (node == article) {
                eraseSubtree(node);
                return false;
            }
            eraseCurrent();
            continue;
        }
        const auto block = state.blocksByNode.constFind(node);
        if (block != state.blocksByNode.constEnd() && block->ownTextDominant) {
            // The element keeps its whole subtree but what is to be dropped.
            SubtreeWalk inner(node);
            inner.next();
            while (!inner.atEnd()) {
                DomNode *below = inner.node();
                if (below->data.isTag() && removed.contains(below)) {
                    DomNode *after = inner.nodeAfterSubtree();
                    eraseSubtree(below);
                    inner.moveTo(after);
                } else {
                    inner.next();
                }
            }
            walk.next(true);
            continue;
        }
        if (block == state.blocksByNode.constEnd()
            || (block->textLength == 0 && block->kind != LayoutBlock::TableCell)) {
            if (node == article) {
                eraseSubtree(node);
                return false;
            }
            eraseCurrent();
            continue;
        }
        walk.next();
    }
    return true;
}

void ContentExtractor::eraseSubtree(DomNode *node)
{
    // No later step may read a node that is gone.
    QSet<DomNode *> gone;
    for (SubtreeWalk walk(node); !walk.atEnd(); walk.next())
        gone.insert(walk.node());
    const auto keep = [&gone](QList<DomNode *> &list) {
        QList<DomNode *> kept;
        for (DomNode *entry : qAsConst(list)) {
            if (!gone.contains(entry))
                kept.append(entry);
        }
        list = kept;
    };
    keep(state.mediaNodes);
    keep(state.titleHeadings);
    keep(state.removedNodes);
    for (DomNode *entry : qAsConst(gone)) {
        state.elementCache.remove(entry);
        state.blocksByNode.remove(entry);
    }
    if (gone.contains(record.bestHeading))
        record.bestHeading = nullptr;
    dom.erase(DomTree::iterator(node));
}

void ContentExtractor::findDominantStyle(const LayoutBlock &article)
{
    state.dominantStyle.clear();
    state.dominantStyleCount = INT_MIN;
    // The first of the highest counts, in ascending order of signature.
    bool found = false;
    for (auto count = article.styleCounts.cbegin(); count != article.styleCounts.cend(); ++count) {
        if (!found || count.value() > state.dominantStyleCount) {
            found = true;
            state.dominantStyle = count.key();
            state.dominantStyleCount = count.value();
        }
    }
    state.dominantStyleRemaining = state.dominantStyleCount;
}

QString ContentExtractor::serializeSubtree(DomNode *node)
{
    if (!node)
        return QString();
    QString markup;
    QVector<DomNode *> open; // the elements whose children are being written
    DomNode *current = node;
    for (;;) {
        const QString opening = openingMarkup(current);
        markup += opening;
        // An element without opening markup is left out with its subtree.
        const bool leftOut = opening.isEmpty() && current->data.isTag();
        if (!leftOut && current->first_child) {
            open.append(current);
            current = current->first_child;
            continue;
        }
        if (!leftOut)
            markup += closingMarkup(current);
        // On to the next node, closing each element whose children are all written.
        for (;;) {
            if (current == node)
                return markup;
            if (current->next_sibling) {
                current = current->next_sibling;
                break;
            }
            current = open.takeLast();
            markup += closingMarkup(current);
        }
    }
}

QString ContentExtractor::openingMarkup(DomNode *node)
{
    const htmlcxx::HTML::Node &data = node->data;
    if (data.isComment())
        return QString();
    if (!data.isTag()) {
        const QString text = QString::fromLocal8Bit(data.text().data(), int(data.text().size()));
        QString counted = text;
        counted.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
        const int length = counted.simplified().size();
        // An empty signature never matches; the remainder never goes below
        // the smallest int.
        if (length > 0 && !state.dominantStyle.isEmpty() && node->parent
            && styleSignature(node->parent) == state.dominantStyle && state.dominantStyleRemaining > INT_MIN + length)
            state.dominantStyleRemaining -= length;
        QString written = text;
        written.replace(QLatin1Char('<'), QLatin1String("&lt;"));
        return written;
    }

    const QString tag = tagName(node);
    if (!plainTagName().match(tag).hasMatch())
        return QString();
    const LayoutBlock block = state.blocksByNode.value(node);

    // Edge material: mostly links, none of the article's style, no media,
    // and the article's text not yet begun or already ended.
    const bool hasDominantStyle = !state.dominantStyle.isEmpty() && block.styleCounts.contains(state.dominantStyle);
    const bool outsideDominantText =
        state.dominantStyleRemaining == state.dominantStyleCount || state.dominantStyleRemaining <= 0;
    if (!hasDominantStyle && outsideDominantText && block.mediaCount == 0
        && float(block.linkTextLength) / float(block.textLength + 1) > 0.5f)
        return QString();

    switch (block.kind) {
    case LayoutBlock::Image:
        return imageMarkup(node);
    case LayoutBlock::Heading:
        return QStringLiteral("<h4>");
    case LayoutBlock::Link: {
        const QString address = webAddress(attributeValue(node, QStringLiteral("href")));
        if (address.isEmpty())
            return QStringLiteral("<a>");
        return QStringLiteral("<a target=\"_blank\" href=\"") + escaped(address) + QStringLiteral("\" >");
    }
    case LayoutBlock::LineBreak:
        return QStringLiteral("</") + tag + QLatin1Char('>');
    case LayoutBlock::Media:
        return mediaMarkup(node);
    default:
        if (tableTags().match(tag).hasMatch())
            return tableMarkup(node);
        return QLatin1Char('<') + tag + QLatin1Char('>');
    }
}

QString ContentExtractor::closingMarkup(DomNode *node)
{
    if (!node->data.isTag() || node->data.isComment())
        return QString();
    switch (state.blocksByNode.value(node).kind) {
    case LayoutBlock::Image:
        return QString();
    case LayoutBlock::Heading:
        return QStringLiteral("</h4>");
    default:
        return QStringLiteral("</") + tagName(node) + QLatin1Char('>');
    }
}

QString ContentExtractor::imageMarkup(DomNode *node)
{
    // An image without a web address of its own is left out.
    const QString source = attributeValue(node, QStringLiteral("src"));
    const QString address = source.isEmpty() ? QString() : webAddress(source);
    if (address.isEmpty())
        return QString();
    return QStringLiteral("<img src=\"") + escaped(address) + QStringLiteral("\"/>");
}

QString ContentExtractor::tableMarkup(DomNode *node)
{
    const QString tag = tagName(node);
    if (tag == QLatin1String("table"))
        return QStringLiteral("<table>");

    const auto spanPart = [node](const char *name) {
        const QString value = attributeValue(node, QLatin1String(name));
        if (value.isEmpty())
            return QString();
        return QStringLiteral(" %1=\"%2\"").arg(QLatin1String(name), escaped(value));
    };
    const QString spans = spanPart("colspan") + spanPart("rowspan");
    if (tag != QLatin1String("td"))
        return QLatin1Char('<') + tag + spans + QLatin1Char('>');

    QString widthPart;
    const QWebElement cell = state.elementCache.value(node);
    const QString width = cell.styleProperty(QStringLiteral("width"), QWebElement::CascadedStyle);
    const int cellPixels = wholePixels(width);
    if (cellPixels >= 0) {
        QWebElement table = cell.parent();
        while (!table.isNull() && table.tagName().compare(QLatin1String("table"), Qt::CaseInsensitive) != 0)
            table = table.parent();
        int tableWidth =
            std::max(0, wholePixels(table.styleProperty(QStringLiteral("width"), QWebElement::ComputedStyle)));
        if (tableWidth == 0)
            tableWidth = 700;
        widthPart = QStringLiteral(" width=\"%1%\"").arg(cellPixels * 100 / tableWidth);
    } else if (width.endsWith(QLatin1Char('%'))) {
        widthPart = QStringLiteral(" width=\"") + escaped(width) + QLatin1Char('"');
    }
    return QStringLiteral("<td") + widthPart + spans + QLatin1Char('>');
}

QString ContentExtractor::mediaMarkup(DomNode *node)
{
    const int listed = state.mediaNodes.indexOf(node);
    if (listed < 0)
        return QString();
    state.mediaNodes.removeAt(listed);
    // A player without a web address of its own counts as having no source.
    const QString source = attributeValue(node, QStringLiteral("src"));
    if (source.isEmpty() || webAddress(source).isEmpty())
        return QString();

    const QString tag = tagName(node);
    QString markup = QLatin1Char('<') + tag + QLatin1Char(' ') + mediaAttributes(node, false) + QStringLiteral(" >");
    if (tag == QLatin1String("object")) {
        for (DomNode *child = node->first_child; child; child = child->next_sibling) {
            if (!child->data.isTag())
                continue;
            // Only what an object is made of: no other element comes along.
            const QString childTag = tagName(child);
            const bool isParam = childTag == QLatin1String("param");
            if (!isParam && childTag != QLatin1String("embed"))
                continue;
            markup += QLatin1Char('<') + childTag + QLatin1Char(' ') + mediaAttributes(child, isParam)
                + QStringLiteral(" ></") + childTag + QStringLiteral(" >");
        }
    }
    return markup;
}

QString ContentExtractor::mediaAttributes(DomNode *node, bool isParam)
{
    node->data.parseAttributes();
    QString markup;
    // In ascending order of name, as the attribute map holds them.
    for (const auto &attribute : node->data.attributes()) {
        const QString name = QString::fromLatin1(attribute.first.data(), int(attribute.first.size()));
        const bool kept = mediaAttributeNames().contains(name)
            || (isParam && (name == QLatin1String("name") || name == QLatin1String("value")));
        if (!kept)
            continue;
        QString value = attributeValue(node, name);
        if (name == QLatin1String("src")) {
            value = webAddress(value);
            if (value.isEmpty())
                continue;
        }
        markup += name + QStringLiteral("=\"") + escaped(value) + QStringLiteral("\" ");
    }
    return markup;
}

QString ContentExtractor::webAddress(const QString &value) const
{
    const QUrl url = record.baseUrl.resolved(QUrl(value));
    if (url.isEmpty() || !isOutsideWebAddress(url))
        return QString();
    return url.toString();
}

} // namespace kv::server
