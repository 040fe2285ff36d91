#include "scanner/linkselection.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCryptographicHash>
#include <QDebug>
#include <QStringMatcher>

#include "common/stringhash.h"
#include "scanner/htmldom.h"
#include "scanner/htmlparser.h"

namespace kv::scanner {

using namespace dom;

namespace {

// No character other than a digit (the empty text included).
bool digitsOnly(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.isDigit();
    });
}

// Answers "is this address a parent of an address still in the list" without
// comparing every pair: every address is kept as scheme, authority and path in
// one sorted text, so the children of an address are the texts that begin with
// its own (followed by "/" when its path does not end with one).
class ParentIndex
{
public:
    explicit ParentIndex(const QList<UrlGroup> &groups)
    {
        m_keyOfGroup.reserve(groups.size());
        std::vector<QString> keys;
        keys.reserve(size_t(groups.size()));
        for (const UrlGroup &group : groups)
            keys.push_back(key(group.url));
        std::vector<QString> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        m_keys = std::move(sorted);
        m_present.assign(m_keys.size(), 0);
        for (const QString &k : keys) {
            const int slot = int(std::lower_bound(m_keys.begin(), m_keys.end(), k) - m_keys.begin());
            m_keyOfGroup.push_back(slot);
            ++m_present[size_t(slot)];
        }
    }

    void remove(int group) { --m_present[size_t(m_keyOfGroup[size_t(group)])]; }

    // QUrl::isParentOf over the addresses still present.
    bool isParentOfAny(const QUrl &url) const
    {
        QString prefix = key(url);
        const bool endsWithSlash = url.path().endsWith(QLatin1Char('/'));
        if (!endsWithSlash)
            prefix += QLatin1Char('/');
        for (auto it = std::lower_bound(m_keys.begin(), m_keys.end(), prefix);
             it != m_keys.end() && it->startsWith(prefix);
             ++it) {
            if (m_present[size_t(it - m_keys.begin())] == 0)
                continue;
            if (endsWithSlash && it->size() == prefix.size())
                continue; // the same path is no child
            return true;
        }
        return false;
    }

private:
    static QString key(const QUrl &url)
    {
        return url.scheme() + QLatin1Char('\x01') + url.authority() + QLatin1Char('\x01') + url.path();
    }

    std::vector<QString> m_keys;
    std::vector<int> m_present;
    std::vector<int> m_keyOfGroup;
};

} // namespace

// ---- Link selection ---------------------------------------------------------

void HtmlParser::checkLink(HtmlNode root, int channelId)
{
    if (isNone(root) || !m_data)
        return;
    AnchorGroups found = collectAnchors(root, channelId);
    if (found.groups.isEmpty())
        return;
    const std::vector<char> trash = trashAnchors(found);
    decideAddresses(found, trash, channelId);
}

AnchorGroups HtmlParser::collectAnchors(HtmlNode root, int channelId) const
{
    AnchorGroups found;
    QHash<QUrl, int> groupOf;
    const HtmlNode stop = afterSubtree(root);
    HtmlNode it = at(root);
    ++it;
    while (it != stop) {
        if (!isAnchor(it)) {
            ++it;
            continue;
        }
        AnchorRecord record = readAnchor(it);
        if (!record.url.isEmpty()) {
            record.channelId = channelId;
            const int index = int(found.anchors.size());
            auto group = groupOf.constFind(record.url);
            if (group == groupOf.constEnd()) {
                group = groupOf.insert(record.url, found.groups.size());
                found.groups.append(UrlGroup { record.url, {} });
            }
            found.groups[group.value()].records.append(index);
            found.styles[{ styleValues(it), ancestorInfo(parentOf(it)).chain }].append(index);
            found.titleSizes[int(record.fontSize)] += record.title.size();
            found.anchors.push_back(std::move(record));
        }
        it = afterSubtree(it); // anchors inside an anchor are not read
    }
    return found;
}

std::vector<char> HtmlParser::trashAnchors(const AnchorGroups &found)
{
    // The main font size, and the style groups that are navigation rather
    // than content.
    int mainFontSize = 0;
    int largest = -1;
    for (auto size = found.titleSizes.cbegin(); size != found.titleSizes.cend(); ++size) {
        if (size.value() > largest) {
            largest = size.value();
            mainFontSize = size.key();
        }
    }
    std::vector<char> trash(found.anchors.size(), 0);
    for (const QVector<int> &style : found.styles) {
        int score = 0;
        for (const int index : style) {
            const AnchorRecord &record = found.anchors[size_t(index)];
            if (record.fontSize < float(mainFontSize))
                --score;
            else if (digitsOnly(record.title) || record.title.size() < 25)
                --score;
            else
                ++score;
        }
        if (score < 0) {
            for (const int index : style)
                trash[size_t(index)] = 1;
        }
    }
    return trash;
}

void HtmlParser::decideAddresses(AnchorGroups &found, const std::vector<char> &trash, int channelId)
{
    const std::vector<AnchorRecord> &anchors = found.anchors;
    QList<UrlGroup> &groups = found.groups;

    QHash<QUrl, int> feedOf;
    for (int i = m_rssItems.size() - 1; i >= 0; --i)
        feedOf.insert(m_rssItems.at(i).url, i); // the first item of an address wins

    ParentIndex parents(groups);

    // One decision per address, from the last met to the first.
    for (int g = groups.size() - 1; g >= 0; --g) {
        UrlGroup &group = groups[g];
        if (m_knownUrls.contains(group.url)) {
            log(QStringLiteral("url %1 is in db").arg(group.url.toString()));
            parents.remove(g);
            continue;
        }
        const auto feed = feedOf.constFind(group.url);
        const AnchorRecord *feedMatch = feed == feedOf.constEnd() ? nullptr : &m_rssItems.at(feed.value());

        const bool allTrash = std::all_of(group.records.cbegin(), group.records.cend(), [&](int index) {
            return trash[size_t(index)] != 0;
        });
        if (allTrash && !feedMatch) {
            log(QStringLiteral("url %1 is trash").arg(group.url.toString()));
            continue;
        }

        std::stable_sort(group.records.begin(), group.records.end(), [&](int a, int b) {
            return anchors[size_t(a)].fontSize > anchors[size_t(b)].fontSize;
        });

        bool haveLink = false;
        AnchorRecord link;
        for (const int index : qAsConst(group.records)) {
            const AnchorRecord &record = anchors[size_t(index)];
            if (allTrash || record.title.size() <= 2 || digitsOnly(record.title) || isInBannedBlock(record.node))
                continue;
            if (!haveLink) {
                haveLink = true;
                link = record;
                if (feedMatch) {
                    if (feedMatch->title.size() > link.title.size()) {
                        link.title = feedMatch->title;
                        link.hash = feedMatch->hash;
                    }
                    link.description = feedMatch->description;
                }
            } else if (!feedMatch && record.title.size() > link.description.size() && record.title.size() > 25) {
                link.description = record.title;
            }
        }
        if (!haveLink && feedMatch && !isInBannedBlock(anchors[size_t(group.records.last())].node)) {
            haveLink = true;
            link = *feedMatch;
            link.channelId = channelId;
            qDebug() << "link from rss";
        }
        if (!haveLink)
            continue;

        if (!feedMatch) {
            const QString linkText = link.url.toString();
            if (parents.isParentOfAny(link.url)) {
                log(QStringLiteral("link with url = %1 is parent link").arg(linkText));
                continue;
            }
            if (isSpam(linkText)) {
                log(QStringLiteral("link with url = %1 is adv link").arg(linkText));
                continue;
            }
            if (longestText(parentOf(link.node)) > link.title.size()) {
                log(QStringLiteral("link with url = %1 is in context = %2")
                        .arg(linkText, fromDom(parentOf(link.node)->text())));
                continue;
            }
        }

        link.syncHash = syncHash(m_data->url, link.url, link.hash);

        if (m_data->firstScan || !checkKeywords(link.title))
            link.showed = 1;
        m_links.append(static_cast<const LinkRecord &>(link));
        ++m_data->changes;
    }
}

bool HtmlParser::isInBannedBlock(HtmlNode element) const
{
    if (isNone(element) || !m_data || m_data->firstScan)
        return false;
    return ancestorInfo(element).banned;
}

HtmlParser::AncestorInfo HtmlParser::ancestorInfo(HtmlNode node) const
{
    // The elements not met yet, from the node up to the first one met; then
    // each is worked out from its parent's record, top down. Every element
    // is worked out once per page, however deep it lies.
    AncestorInfo above;
    std::vector<const TreeNode *> unknown;
    for (const TreeNode *up = node.node; up; up = up->parent) {
        const auto known = m_ancestorInfo.constFind(up);
        if (known != m_ancestorInfo.constEnd()) {
            above = known.value();
            break;
        }
        unknown.push_back(up);
    }
    for (auto it = unknown.crbegin(); it != unknown.crend(); ++it) {
        const htmlcxx::HTML::Node &element = (*it)->data;
        QByteArray tag;
        if (element.isTag()) {
            tag = QByteArray::fromStdString(element.tagName());
            for (char &c : tag)
                c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        }
        AncestorInfo info;
        info.noindex = above.noindex || tag == "noindex";
        info.banned = above.banned || std::any_of(m_blocks.cbegin(), m_blocks.cend(), [&](const BlockRecord &block) {
            return block.ban && block.node.node == *it;
        });
        const QPair<int, QByteArray> step(above.chain, tag);
        auto chain = m_chainIds.constFind(step);
        if (chain == m_chainIds.constEnd())
            chain = m_chainIds.insert(step, m_chainIds.size() + 1);
        info.chain = chain.value();
        m_ancestorInfo.insert(*it, info);
        above = info;
    }
    return above;
}

void HtmlParser::forgetAncestors()
{
    m_ancestorInfo.clear();
    m_chainIds.clear();
    m_longestText.clear();
}

bool HtmlParser::isInContext(HtmlNode a, const QString &title)
{
    if (isNone(a))
        return false;
    return longestTextOf(parentOf(a)) > title.size();
}

int HtmlParser::longestTextOf(HtmlNode parent)
{
    int longest = -1;
    if (isNone(parent))
        return longest;
    for (HtmlTree::sibling_iterator child = parent.begin(); child != parent.end(); ++child) {
        if (!isTextNode(child))
            continue;
        QString text = fromDom(child->text());
        text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
        longest = std::max(longest, int(text.simplified().size()));
    }
    return longest;
}

int HtmlParser::longestText(HtmlNode parent) const
{
    // The anchors of a list the page left unclosed may all have one parent
    // with thousands of texts: each parent is read once per page.
    auto known = m_longestText.constFind(parent.node);
    if (known == m_longestText.constEnd())
        known = m_longestText.insert(parent.node, longestTextOf(parent));
    return known.value();
}

QString HtmlParser::syncHash(const QUrl &pageUrl, const QUrl &linkUrl, quint32 hash)
{
    const QString joined = pageUrl.toString() + linkUrl.toString() + QString::number(hash);
    return QString::fromLatin1(QCryptographicHash::hash(joined.toLocal8Bit(), QCryptographicHash::Md5).toHex());
}

// ---- Link filters -----------------------------------------------------------

bool HtmlParser::isSpam(const QString &text) const
{
    return std::any_of(m_spamMatchers.cbegin(), m_spamMatchers.cend(), [&](const QStringMatcher &entry) {
        return entry.indexIn(text) >= 0;
    });
}

bool HtmlParser::checkKeywords(const QString &title) const
{
    if (m_keywords.isEmpty())
        return true;
    bool passes = !m_positiveKeyword;
    const QString lower = title.toLower();
    const QStringView text(lower);
    for (int start = 0; start < text.size();) {
        int end = lower.indexOf(QLatin1Char(' '), start);
        if (end < 0)
            end = text.size();
        const QStringView word = text.mid(start, end - start);
        start = end + 1;
        if (word.isEmpty())
            continue;
        const QStringList *stems = nullptr; // the word's own stems, made when first needed
        for (const KeywordRecord &keyword : m_keywords) {
            // The keyword is a stem: the word begins with it, or stems to it
            // ("ferry" stems to "ferri", which "ferry" does not begin with).
            if (!word.startsWith(keyword.keyword, Qt::CaseSensitive)) {
                if (!stems)
                    stems = &stemsOf(word);
                if (!stems->contains(keyword.keyword))
                    continue;
            }
            if (keyword.ban) {
                log(QStringLiteral("block link because title ") + title + QStringLiteral(" contains block keyword ")
                    + keyword.keyword);
                passes = false;
            } else {
                log(QStringLiteral("link with title ") + title + QStringLiteral(" contains keyword ")
                    + keyword.keyword);
                passes = true;
            }
        }
    }
    return passes;
}

const QStringList &HtmlParser::stemsOf(QStringView word) const
{
    const QString text = word.toString();
    auto known = m_wordStems.constFind(text);
    if (known != m_wordStems.constEnd())
        return *known;
    // Titles repeat their words from page to page; the cache is only bounded.
    if (m_wordStems.size() >= 20000)
        m_wordStems.clear();
    m_stemmer.stem(text);
    return *m_wordStems.insert(text, m_stemmer.stems);
}

// ---- Reading anchors --------------------------------------------------------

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
    return linkAddress(url);
}

AnchorRecord HtmlParser::readAnchor(HtmlNode a) const
{
    if (isNone(a) || !isElement(a))
        return {};
    if (m_wholeBody && (attributeOf(a, relName) == QLatin1String("nofollow") || ancestorInfo(parentOf(a)).noindex))
        return {};

    // An anchor without href (a named place in the page) points nowhere.
    const std::optional<std::string_view> href = rawAttribute(a, hrefName);
    if (!href)
        return {};
    AnchorRecord record;
    record.href = attributeText(*href);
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
    // The title is simplified: its words are parted by single spaces.
    record.wordCount = record.title.isEmpty() ? 0 : int(record.title.count(QLatin1Char(' '))) + 1;

    // The style of the text: the element around the anchor's only piece of
    // nested text, else the anchor itself.
    HtmlNode styleElement = a;
    int nestedTexts = 0;
    HtmlNode textParent;
    const HtmlNode stop = afterSubtree(a);
    for (HtmlNode it = at(a); ++it != stop;) {
        if (!isTextNode(it) || !hasVisibleText(it->text()))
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
    const float size = attributeOf(styleElement, sizeName).toFloat(&ok);
    record.fontSize = ok ? size : 0;
    const std::optional<std::string_view> weight = rawAttribute(styleElement, weightName);
    if (weight && isPlain(*weight))
        record.fontWeight = *weight == "bold" || *weight == "bolder" ? 700 : 400;
    else if (weight)
        record.fontWeight =
            attributeText(*weight) == QLatin1String("bold") || attributeText(*weight) == QLatin1String("bolder") ? 700
                                                                                                                 : 400;
    else
        record.fontWeight = 400;
    return record;
}

QString HtmlParser::styleValues(HtmlNode a)
{
    QString key;
    const auto values = rawAttributes<4>(a, { sizeName, weightName, familyName, colourName });
    for (const std::optional<std::string_view> &value : values) {
        if (value && isPlain(*value))
            key += QLatin1String(value->data(), int(value->size()));
        else if (value)
            key += attributeText(*value);
        key += QLatin1Char('-');
    }
    return key;
}

QString HtmlParser::styleKey(HtmlNode a)
{
    // Built from the raw bytes while everything is plain ASCII (the usual
    // case), which reads the same as converting each part.
    const auto values = rawAttributes<4>(a, { sizeName, weightName, familyName, colourName });
    std::string raw;
    bool plain = true;
    for (const std::optional<std::string_view> &value : values) {
        if (value && !isPlain(*value)) {
            plain = false;
            break;
        }
        if (value)
            raw += *value;
        raw += '-';
    }
    if (plain) {
        for (HtmlNode up = parentOf(a); !isNone(up); up = parentOf(up)) {
            if (up->isTag()) {
                for (const char c : up->tagName()) {
                    if (static_cast<unsigned char>(c) >= 0x80)
                        plain = false;
                    raw += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
                }
            }
            raw += '-';
        }
    }
    if (plain) {
        raw.pop_back();
        return QString::fromLatin1(raw.data(), int(raw.size()));
    }

    QString key;
    for (const std::optional<std::string_view> &value : values) {
        if (value)
            key += attributeText(*value);
        key += QLatin1Char('-');
    }
    std::string path;
    for (HtmlNode up = parentOf(a); !isNone(up); up = parentOf(up)) {
        if (up->isTag())
            path += up->tagName();
        path += '-';
    }
    key += fromDom(path).toLower();
    key.chop(1);
    return key;
}

} // namespace kv::scanner
