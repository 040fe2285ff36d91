#include "scanner/htmlparser.h"

#include <string>

#include <QRegularExpression>
#include <QStringList>

#include "common/stringhash.h"

namespace kv::scanner {

namespace {

using TreeNode = tree_node_<htmlcxx::HTML::Node>;

QString fromDom(const std::string &text)
{
    return QString::fromLocal8Bit(text.data(), int(text.size()));
}

bool isElement(const HtmlNode &node)
{
    return node->isTag();
}

bool isTextNode(const HtmlNode &node)
{
    return !node->isTag() && !node->isComment();
}

HtmlNode parentOf(const HtmlNode &node)
{
    return HtmlNode(node.node->parent);
}

// A fresh position on the node: a caller's iterator may carry a pending
// "skip the children" mark that would cut a walk short.
HtmlNode at(const HtmlNode &node)
{
    return HtmlNode(node.node);
}

// The node that follows the node's subtree in document order.
HtmlNode afterSubtree(const HtmlNode &node)
{
    HtmlNode after = at(node);
    after.skip_children();
    ++after;
    return after;
}

// The bytes up to the first zero byte, as the DOM parser takes them.
std::string domInput(const QByteArray &bytes)
{
    return std::string(bytes.constData(), qstrnlen(bytes.constData(), uint(bytes.size())));
}

void parseAttributes(HtmlTree &tree)
{
    for (HtmlNode it = tree.begin(); it != tree.end(); ++it) {
        if (it->isTag())
            it->parseAttributes();
    }
}

// Elements whose content is no link text.
const QRegularExpression &silentElements()
{
    static const QRegularExpression re(QStringLiteral("\\A(?:script|noscript|style|hr|input|fb|textarea|marquee)\\z"));
    return re;
}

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

// Position written between the first "(" and the first ")"; 0 when none.
int stepPosition(const QString &step)
{
    const int open = step.indexOf(QLatin1Char('('));
    const int close = step.indexOf(QLatin1Char(')'));
    if (open < 0 || close <= open)
        return 0;
    bool ok = false;
    const int position = step.mid(open + 1, close - open - 1).toInt(&ok);
    return ok ? position : 0;
}

} // namespace

HtmlParser::HtmlParser()
    : QObject(nullptr)
{ }

HtmlParser::~HtmlParser() = default;

// ---- The page being parsed --------------------------------------------------

bool HtmlParser::readBody(const QByteArray &content)
{
    clearBody();
    const HtmlTree &document = m_domParser.parseTree(domInput(content)); // read before the next parse

    HtmlNode it = document.begin();
    while (it != document.end() && tagName(it) != QLatin1String("head"))
        ++it;
    if (it == document.end())
        return false;
    // Walk on after the head element (its content is never the body's).
    for (it = afterSubtree(it); it != document.end(); ++it) {
        if (tagName(it) == QLatin1String("body"))
            break;
    }
    if (it == document.end())
        return false;

    m_bodyTree = HtmlTree(it);
    parseAttributes(m_bodyTree);
    return true;
}

void HtmlParser::clearBody()
{
    m_bodyTree.clear();
}

HtmlNode HtmlParser::body() const
{
    if (m_bodyTree.empty())
        return {};
    return m_bodyTree.begin();
}

// ---- Block paths ------------------------------------------------------------

HtmlNode HtmlParser::findBlock(const QString &path, bool nthChildForm) const
{
    QStringList selectors = path.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (selectors.isEmpty())
        return {};
    QStringList steps = selectors.takeFirst().split(QLatin1Char('>'), Qt::SkipEmptyParts);
    if (steps.isEmpty())
        return {};

    HtmlNode current = body();
    if (isNone(current))
        return {};

    if (steps.first().contains(QLatin1Char('#'))) {
        const QString id = steps.takeFirst().section(QLatin1Char('#'), 1);
        current = findById(id, !nthChildForm);
        if (isNone(current))
            return {}; // the element is gone: the second selector is not tried
    }
    if (!steps.isEmpty() && steps.first().toLower() == QLatin1String("body"))
        steps.removeFirst();

    for (const QString &step : qAsConst(steps)) {
        current = findChild(current, step, nthChildForm);
        if (isNone(current))
            break;
    }
    if (isNone(current) && !selectors.isEmpty())
        return findBlock(selectors.first(), false);
    return current;
}

// The first element of the body tree (the body included), in document order,
// whose id equals the given text. The markup tool writes the first step of a
// class selector as the tag, "#", the id and, when the element has classes,
// "." and its class attribute with every space made a "."; in that form the
// id with its classes is accepted too.
HtmlNode HtmlParser::findById(const QString &id, bool withClassSuffix) const
{
    for (HtmlNode it = m_bodyTree.begin(); it != m_bodyTree.end(); ++it) {
        if (!isElement(it))
            continue;
        const QString own = attribute(it, QStringLiteral("id"));
        if (own == id)
            return at(it);
        if (withClassSuffix && !own.isEmpty()) {
            const auto cls = it->attribute("class");
            if (cls.first && !cls.second.empty()) {
                QString written = fromDom(cls.second);
                written.replace(QLatin1String("&amp;"), QLatin1String("&"));
                written.replace(QLatin1Char(' '), QLatin1Char('.'));
                if (QString(own + QLatin1Char('.') + written) == id)
                    return at(it);
            }
        }
    }
    return {};
}

HtmlNode HtmlParser::findChild(HtmlNode parent, const QString &step, bool nthChildForm)
{
    QString tag;
    QString cls;
    int position = 0;
    if (nthChildForm) {
        tag = step.section(QLatin1Char(':'), 0, 0).toLower();
        position = stepPosition(step);
    } else if (step.contains(QLatin1Char('.'))) {
        const int dot = step.indexOf(QLatin1Char('.'));
        tag = step.left(dot).toLower();
        // The markup tool writes each space of the class attribute as a ".", so
        // runs of spaces come back as runs of dots: simplify them like the
        // attribute itself.
        cls = step.mid(dot + 1).toLower().replace(QLatin1Char('.'), QLatin1Char(' ')).simplified();
    } else if (step.contains(QLatin1Char('('))) {
        tag = step.left(step.indexOf(QLatin1Char('('))).toLower();
        position = stepPosition(step);
    } else {
        return {}; // a bare tag name names no child
    }

    int index = 0;
    for (HtmlTree::sibling_iterator child = parent.begin(); child != parent.end(); ++child) {
        if (!isElement(child))
            continue;
        ++index;
        const bool candidate = index == position
            || (!nthChildForm && !cls.isEmpty() && attribute(child, QStringLiteral("class")).toLower() == cls);
        if (!candidate)
            continue;
        if (tagName(child) == tag)
            return HtmlNode(child);
        return {}; // later children are not tried
    }
    return {};
}

// ---- Feed items -------------------------------------------------------------

QList<AnchorRecord> HtmlParser::parseRss()
{
    QList<AnchorRecord> items;
    if (!m_data)
        return items;
    while (!m_data->rss.isEmpty())
        readFeed(m_data->rss.takeLast(), items);
    return items;
}

void HtmlParser::readFeed(QByteArray document, QList<AnchorRecord> &items)
{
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
                items.append(feedItem(address, title, description));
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
        items.append(feedItem(address, title, description));
}

AnchorRecord HtmlParser::feedItem(const QUrl &address, const QString &title, const QString &description) const
{
    static constexpr int descriptionLimit = 250;
    AnchorRecord item;
    item.url = address;
    item.href = address.toString();
    item.title = title;
    item.hash = quint32(stringHash(title.toLower().toLocal8Bit()));
    if (description.size() <= descriptionLimit) {
        item.description = description;
    } else {
        const int space = description.indexOf(QLatin1Char(' '), descriptionLimit);
        item.description = (space >= 0 ? description.left(space) : description) + QStringLiteral("...");
    }
    if (m_data) {
        item.pageId = m_data->pageId;
        item.date = m_data->timeupdate;
    }
    return item;
}

QString HtmlParser::decodedText(HtmlNode element)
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

// ---- Reading elements and anchors -------------------------------------------

QString HtmlParser::tagName(HtmlNode node)
{
    if (isNone(node) || !isElement(node))
        return {};
    return fromDom(node->tagName()).toLower();
}

QString HtmlParser::attribute(HtmlNode node, const QString &name)
{
    if (isNone(node) || !isElement(node))
        return {};
    const auto value = node->attribute(name.toLatin1().toStdString());
    if (!value.first)
        return {};
    QString text = fromDom(value.second).simplified();
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

QString HtmlParser::nodeText(HtmlNode element)
{
    if (isNone(element))
        return {};
    std::string raw;
    const HtmlNode stop = afterSubtree(element);
    HtmlNode it = at(element);
    ++it;
    while (it != stop) {
        if (isTextNode(it)) {
            raw += it->text();
        } else if (isElement(it)) {
            if (silentElements().match(tagName(it)).hasMatch()) {
                it = afterSubtree(it);
                continue;
            }
            raw += ' ';
        }
        ++it;
    }
    QString text = fromDom(raw);
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    return text;
}

int HtmlParser::descendantCount(HtmlNode node)
{
    if (isNone(node))
        return 0;
    int count = 0;
    const HtmlNode stop = afterSubtree(node);
    for (HtmlNode it = at(node); ++it != stop;)
        ++count;
    return count;
}

QUrl HtmlParser::linkUrl(const QString &href) const
{
    QUrl url(href, QUrl::TolerantMode);
    if (url.isRelative() && m_data)
        url = m_data->baseUrl.resolved(url);
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return {};
    const QString path = url.path();
    const QString query = url.query(QUrl::FullyEncoded);
    if ((path.isEmpty() || path == QLatin1String("/")) && query.isEmpty())
        return {}; // a site's start page
    const QString fragment = url.fragment();
    if (!fragment.isEmpty() && !(fragment.size() >= 2 && fragment.at(1) == QLatin1Char('!')))
        return {}; // a place inside a page; "#x!..." addresses are pages of their own
    return url;
}

bool HtmlParser::hasAncestor(HtmlNode node, const QString &tag)
{
    for (HtmlNode up = parentOf(node); !isNone(up); up = parentOf(up)) {
        if (tagName(up) == tag)
            return true;
    }
    return false;
}

AnchorRecord HtmlParser::readAnchor(HtmlNode a) const
{
    if (isNone(a) || !isElement(a))
        return {};
    if (m_wholeBody
        && (attribute(a, QStringLiteral("rel")) == QLatin1String("nofollow")
            || hasAncestor(a, QStringLiteral("noindex"))))
        return {};

    // An anchor without href (a named place in the page) points nowhere.
    if (!a->attribute("href").first)
        return {};
    AnchorRecord record;
    record.href = attribute(a, QStringLiteral("href"));
    record.url = linkUrl(record.href);
    if (record.url.isEmpty() || !record.url.isValid())
        return {};

    record.title = nodeText(a).simplified();
    if (m_data) {
        record.pageId = m_data->pageId;
        record.date = m_data->timeupdate;
    }
    record.node = at(a);
    record.hash = quint32(stringHash(record.title.toLower().toLocal8Bit()));
    record.wordCount = record.title.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();

    // The style of the text: the element around the anchor's only piece of
    // nested text, else the anchor itself.
    HtmlNode styleElement = a;
    int nestedTexts = 0;
    HtmlNode textParent;
    const HtmlNode stop = afterSubtree(a);
    for (HtmlNode it = at(a); ++it != stop;) {
        if (!isTextNode(it) || fromDom(it->text()).simplified().isEmpty())
            continue;
        const HtmlNode parent = parentOf(it);
        if (parent.node == a.node)
            continue;
        ++nestedTexts;
        textParent = parent;
    }
    if (nestedTexts == 1)
        styleElement = textParent;

    bool ok = false;
    const float size = attribute(styleElement, QStringLiteral("kv-fs")).toFloat(&ok);
    record.fontSize = ok ? size : 0;
    const QString weight = attribute(styleElement, QStringLiteral("kv-fw"));
    record.fontWeight = weight == QLatin1String("bold") || weight == QLatin1String("bolder") ? 700 : 400;
    return record;
}

QString HtmlParser::styleKey(HtmlNode a)
{
    QStringList parts;
    for (const char *name : { "kv-fs", "kv-fw", "kv-ff", "kv-cl" })
        parts << attribute(a, QLatin1String(name));
    for (HtmlNode up = parentOf(a); !isNone(up); up = parentOf(up))
        parts << tagName(up);
    return parts.join(QLatin1Char('-'));
}

} // namespace kv::scanner
