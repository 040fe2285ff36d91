// Block classification: what each element of the body is for the extraction,
// the text it holds itself and the style it is drawn in, and the four lists of
// a request (elements to drop, accepted media, headings that repeat the
// requested title, further pages of the article).
#include <QRegularExpression>
#include <QStringList>

#include "server/render/contentextractor.h"
#include "server/render/videosite.h"

namespace kv::server {

namespace {

QRegularExpression wholeName(const char *alternatives)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(alternatives)));
}

// The tag patterns, matched against the whole tag name, and the pattern of
// probable page furniture, searched in the "class" and "id" values; built once.
struct Patterns
{
    QRegularExpression dropped = wholeName("script|noscript|style|hr|input|fb|textarea|marquee");
    QRegularExpression table = wholeName("th|tbody|tr|td");
    QRegularExpression image = wholeName("img|image");
    QRegularExpression heading = wholeName("header|h1|h2|h3|h4|h5|h6");
    QRegularExpression list = wholeName("ul|ol|li");
    QRegularExpression media = wholeName("frame|iframe|object|embed");
    QRegularExpression hidden = wholeName("footer|nav");
    QRegularExpression unlikely { QStringLiteral(
        "banner|combx|comment|ljcmt|copyright|disqus|foot|menu|remark|rss|shoutbox|sidebar|sponsor|agegate|popup|"
        "tweet|twitter|fb_|twit_") };
};

const Patterns &patterns()
{
    static const Patterns built;
    return built;
}

bool matches(const QRegularExpression &pattern, const QString &text)
{
    return pattern.match(text).hasMatch();
}

// A size in px as a whole number; anything else reads as 0.
int pixels(QString value)
{
    value.remove(QStringLiteral("px"));
    return value.toInt();
}

// The element's computed width and height, else its "width" and "height"
// attributes when either computed value reads 0.
QSize statedSize(const QWebElement &element)
{
    int width = pixels(element.styleProperty(QStringLiteral("width"), QWebElement::ComputedStyle));
    int height = pixels(element.styleProperty(QStringLiteral("height"), QWebElement::ComputedStyle));
    if (width == 0 || height == 0) {
        width = pixels(element.attribute(QStringLiteral("width")));
        height = pixels(element.attribute(QStringLiteral("height")));
    }
    return QSize(width, height);
}

// The number a text of digits stands for; 0 when it has none.
qlonglong numberOf(const QString &digits)
{
    return digits.toLongLong();
}

QString digitsOf(const QString &text)
{
    QString digits;
    for (const QChar c : text) {
        if (c.isDigit())
            digits += c;
    }
    return digits;
}

// Characters of an element's text as the page shows it, blanks simplified.
int shownTextLength(const QWebElement &element)
{
    return element.toPlainText().simplified().size();
}

// The path's parts and, as one more part, the encoded query (empty when none).
QStringList addressParts(const QUrl &url)
{
    QStringList parts = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts.append(url.query(QUrl::FullyEncoded));
    return parts;
}

} // namespace

LayoutBlock ContentExtractor::makeBlock(DomNode *node)
{
    LayoutBlock block;
    block.node = node;
    const QString tag = tagName(node);
    const auto drop = [&] {
        block.kind = LayoutBlock::Removed;
        block.node = nullptr;
        state.removedNodes.append(node);
        return block;
    };

    if (matches(patterns().dropped, tag))
        return drop();
    if (matches(patterns().table, tag)) {
        block.kind = LayoutBlock::TableCell;
    } else if (tag == QLatin1String("br")) {
        block.kind = LayoutBlock::LineBreak;
    } else if (tag == QLatin1String("a")) {
        block.kind = LayoutBlock::Link;
        if (isNextPageLink(node))
            return drop();
    } else if (matches(patterns().image, tag)) {
        block.kind = LayoutBlock::Image;
        if (isLeadImage(node))
            state.mediaNodes.append(node);
        block.textLength = 1;
        return block;
    } else if (matches(patterns().heading, tag)) {
        block.kind = LayoutBlock::Heading;
        block.score = -2.0f;
        if (isTitleHeading(node)) {
            state.titleHeadings.append(node);
            return drop();
        }
    } else if (matches(patterns().list, tag)) {
        block.score = -2.0f;
    } else if (matches(patterns().media, tag)) {
        block.kind = LayoutBlock::Media;
        if (!isMediaAccepted(node))
            return drop();
        state.mediaNodes.append(node);
        block.textLength = 1;
        block.mediaCount = 1;
        return block;
    } else {
        QString marks = attributeValue(node, QStringLiteral("class"));
        if (!matches(patterns().unlikely, marks))
            marks = attributeValue(node, QStringLiteral("id"));
        if (matches(patterns().unlikely, marks))
            block.kind = LayoutBlock::Unlikely;

        bool hidden = matches(patterns().hidden, tag);
        if (!hidden) {
            const QWebElement element = elementFor(node);
            hidden =
                element.styleProperty(QStringLiteral("display"), QWebElement::ComputedStyle) == QLatin1String("none")
                || element.styleProperty(QStringLiteral("visibility"), QWebElement::ComputedStyle)
                    == QLatin1String("hidden");
        }
        // Outside forums a form is dropped as page furniture, unless it holds
        // more than half of the body's text: then the page is built inside it.
        if (!hidden && tag == QLatin1String("form")
            && !record.requestedUrl.toString().contains(QLatin1String("forum"))) {
            const QWebElement body = webPage->documentElement().findFirst(QStringLiteral("body"));
            hidden = 2 * shownTextLength(elementFor(node)) <= shownTextLength(body);
        }
        if (hidden)
            return drop();
    }
    countOwnText(node, block);
    return block;
}

void ContentExtractor::countOwnText(DomNode *node, LayoutBlock &block)
{
    QString signature;
    bool signatureTaken = false;
    for (const DomNode *child = node->first_child; child; child = child->next_sibling) {
        if (child->data.isTag() || child->data.isComment())
            continue;
        const std::string &bytes = child->data.text();
        QString text = QString::fromLocal8Bit(bytes.data(), int(bytes.size()));
        text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
        const int length = text.simplified().size();
        if (length == 0)
            continue;
        block.textLength += length;
        if (block.kind == LayoutBlock::Link)
            continue;
        if (!signatureTaken) {
            signature = styleSignature(node);
            signatureTaken = true;
        }
        block.styleCounts[signature] += length;
    }
}

bool ContentExtractor::isTitleHeading(DomNode *node)
{
    const QString text = normalizeText(elementFor(node).toPlainText());
    if (text.isEmpty())
        return false;
    if (text == record.requestedTitle)
        return true;
    const int distance = levenshteinDistance(record.pageTitle, text);
    if (distance < record.bestHeadingDistance) {
        record.bestHeading = node;
        record.bestHeadingDistance = distance;
    }
    return false;
}

bool ContentExtractor::isMediaAccepted(DomNode *node)
{
    const QWebElement element = elementFor(node);
    const QSize size = statedSize(element);
    if (size.width() > 149 && size.height() > 149 && size.width() >= size.height())
        return true;
    return element.attribute(QStringLiteral("src")).toLower().contains(videosite::embedMarker());
}

bool ContentExtractor::isLeadImage(DomNode *node)
{
    // Images are not loaded: only an image with stated sizes can qualify.
    const QSize size = statedSize(elementFor(node));
    return size.width() >= 150 && size.height() >= 150;
}

bool ContentExtractor::isNextPageLink(DomNode *node)
{
    const QUrl url = record.baseUrl.resolved(QUrl(attributeValue(node, QStringLiteral("href"))));
    const QUrl &requested = record.requestedUrl;
    if (url.host() != requested.host() || state.pageLinks.contains(url) || url == requested)
        return false;

    QStringList a = addressParts(url);
    QStringList b = addressParts(requested);
    if (a.size() != b.size() && a.size() != b.size() + 1)
        return false;
    for (int i = a.size() - 1; i >= 0; --i) {
        const int at = b.indexOf(a.at(i));
        if (at >= 0) {
            b.removeAt(at);
            a.removeAt(i);
        }
    }
    if (a.size() != 1 || b.size() > 1)
        return false;

    QString x = a.first();
    QString xDigits;
    if (b.size() == 1) {
        QString y = b.first();
        const QString prefix = commonPrefix(x, y);
        if (!prefix.isEmpty()) {
            x.remove(prefix);
            y.remove(prefix);
        }
        xDigits = digitsOf(x);
        // A bare number with nothing in common is no page number.
        if (prefix.isEmpty() && x == xDigits)
            return false;
        if (numberOf(digitsOf(y)) > numberOf(xDigits))
            return false;
    } else {
        xDigits = digitsOf(x);
    }
    if (numberOf(xDigits) != state.pageLinks.size() + 2)
        return false;
    state.pageLinks.append(url);
    return true;
}

} // namespace kv::server
