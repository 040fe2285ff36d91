#include "scanner/linkselection.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCryptographicHash>
#include <QDebug>
#include <QStringBuilder>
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

// White space as QString::simplified sees it, in ASCII.
bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A title from the raw text of an anchor: references decoded, white space
// simplified. Plain ASCII without references is simplified as it is copied.
QString titleText(const std::string &raw)
{
    QString text(int(raw.size()), Qt::Uninitialized);
    QChar *const begin = text.data();
    QChar *out = begin;
    for (const char c : raw) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '&')
            return decodeReferences(fromDom(raw)).simplified();
        if (!isAsciiSpace(c))
            *out++ = QLatin1Char(c);
        else if (out != begin && out[-1] != QLatin1Char(' '))
            *out++ = QLatin1Char(' ');
    }
    if (out != begin && out[-1] == QLatin1Char(' '))
        --out;
    text.truncate(int(out - begin));
    return text;
}

// A font size as the parser reads a "kv-fs" value: a number, else 0. The
// sizes are counted by their whole part, so a number no int holds (or none
// at all: infinite, not a number) reads as 0 too.
float fontSizeOf(std::optional<std::string_view> raw)
{
    if (!raw)
        return 0;
    // A whole number of a few digits reads as itself.
    if (!raw->empty() && raw->size() <= 6 && std::all_of(raw->begin(), raw->end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        int whole = 0;
        for (const char c : *raw)
            whole = whole * 10 + (c - '0');
        return float(whole);
    }
    bool ok = false;
    const float size = isPlain(*raw) ? QByteArray::fromRawData(raw->data(), int(raw->size())).toFloat(&ok)
                                     : attributeText(*raw).toFloat(&ok);
    constexpr float intLimit = 2147483648.0f; // 2^31
    return ok && size > -intLimit && size < intLimit ? size : 0;
}

float fontWeightOf(std::optional<std::string_view> raw)
{
    if (!raw)
        return 400;
    if (isPlain(*raw))
        return *raw == "bold" || *raw == "bolder" ? 700 : 400;
    const QString weight = attributeText(*raw);
    return weight == QLatin1String("bold") || weight == QLatin1String("bolder") ? 700 : 400;
}

// The text lower-cased; ASCII text, the most of titles, without Unicode's
// tables (it has no other letters to change).
QString lowerCased(const QString &text)
{
    const int size = text.size();
    const QChar *const chars = text.constData();
    QString lower(size, Qt::Uninitialized);
    QChar *const out = lower.data();
    for (int i = 0; i < size; ++i) {
        const ushort c = chars[i].unicode();
        if (c >= 0x80)
            return text.toLower();
        out[i] = QChar(ushort(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
    return lower;
}

quint32 titleHash(const QString &title)
{
    return quint32(localStringHash(lowerCased(title)));
}

} // namespace

// ---- Link selection ---------------------------------------------------------

void HtmlParser::checkLink(HtmlNode root, int channelId)
{
    if (isNone(root) || !m_data)
        return;
    AnchorGroups &found = collectAnchors(root);
    if (found.groups.empty())
        return;
    markTrash(found);
    decideAddresses(found, channelId);
}

AnchorGroups &HtmlParser::collectAnchors(HtmlNode root) const
{
    AnchorGroups &found = m_found;
    found.clear();
    std::vector<int> &groupOf = found.groupOfAddress;
    auto collect = [&](const HtmlNode &a, const AncestorInfo &above) {
        LinkCandidate record;
        AnchorReading reading;
        if (!readCandidate(a, &record, &reading))
            return;
        if (size_t(record.urlId) >= groupOf.size())
            groupOf.resize(m_pageUrls.size(), -1);
        int &group = groupOf[size_t(record.urlId)];
        if (group < 0) {
            group = int(found.groups.size());
            found.groups.push_back(UrlGroup { record.urlId, 0, 0 });
        }
        ++found.groups[size_t(group)].count;
        found.groupOf.push_back(group);
        const quint64 style = quint64(quint32(reading.style)) << 32 | quint32(above.chain);
        // try_emplace makes a node only for a style not met yet.
        found.styleOf.push_back(found.styles.try_emplace(style, int(found.styles.size())).first->second);
        found.titleSizes[int(record.fontSize)] += record.title.size();
        found.anchors.push_back(std::move(record));
    };

    // The anchors under root are the body's anchors whose offsets lie
    // between root's and that of the node after root's subtree.
    const unsigned start = root->offset();
    const HtmlNode after = afterSubtree(root);
    const unsigned end = isNone(after) || after == m_bodyTree.end() ? UINT_MAX : after->offset();
    const auto first =
        std::upper_bound(m_bodyAnchors.cbegin(), m_bodyAnchors.cend(), start, [](unsigned offset, const HtmlNode &n) {
            return offset < n->offset();
        });
    const auto last = std::lower_bound(first, m_bodyAnchors.cend(), end, [](const HtmlNode &n, unsigned offset) {
        return n->offset() < offset;
    });
    const auto count = size_t(last - first);
    found.anchors.reserve(count);
    found.groups.reserve(count);
    for (auto a = first; a != last; ++a) {
        // The anchors lie scattered in memory, their texts, children and
        // parents too: what the next ones ask is asked for ahead, a step
        // further for each link of the chain.
        if (last - a > 3)
            prefetchNode(a[3].node);
        if (last - a > 2)
            prefetchContent(a[2].node);
        if (last - a > 1 && a[1].node->first_child)
            prefetchContent(a[1].node->first_child);
        // An anchor inside another anchor under root is not read: known from
        // the records of its ancestors, which the link selection asks for
        // anyway, without visiting the node after each anchor's subtree. An
        // ancestor lies under root exactly when its offset is past root's.
        const AncestorInfo above = ancestorInfo(parentOf(*a));
        if (above.anchorOffset > start)
            continue;
        collect(*a, above);
    }

    // Each group's anchors, in document order, one group after the other.
    int at = 0;
    for (UrlGroup &group : found.groups) {
        group.first = at;
        at += group.count;
        group.count = 0;
        groupOf[size_t(group.urlId)] = -1; // for the next block
    }
    found.records.resize(size_t(at));
    for (size_t index = 0; index < found.anchors.size(); ++index) {
        UrlGroup &group = found.groups[size_t(found.groupOf[index])];
        found.records[size_t(group.first + group.count++)] = int(index);
    }
    return found;
}

void HtmlParser::markTrash(AnchorGroups &found)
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
    std::vector<int> score(found.styles.size(), 0);
    for (size_t index = 0; index < found.anchors.size(); ++index) {
        const LinkCandidate &record = found.anchors[index];
        int &styleScore = score[size_t(found.styleOf[index])];
        if (record.fontSize < float(mainFontSize))
            --styleScore;
        else if (digitsOnly(record.title) || record.title.size() < 25)
            --styleScore;
        else
            ++styleScore;
    }
    found.trash.resize(found.anchors.size());
    for (size_t index = 0; index < found.anchors.size(); ++index)
        found.trash[index] = score[size_t(found.styleOf[index])] < 0 ? 1 : 0;
}

void HtmlParser::decideAddresses(AnchorGroups &found, int channelId)
{
    const std::vector<LinkCandidate> &anchors = found.anchors;
    const std::vector<char> &trash = found.trash;
    std::vector<UrlGroup> &groups = found.groups;

    QHash<QUrl, int> feedOf;
    for (int i = m_rssItems.size() - 1; i >= 0; --i)
        feedOf.insert(m_rssItems.at(i).url, i); // the first item of an address wins

    // The parent test (QUrl::isParentOf over the addresses still in the
    // list): the children of an address are those whose keys begin with its
    // own, followed by "/" when its path does not end with one, so each
    // prefix of a key that ends with "/" counts the addresses it begins.
    for (const UrlGroup &group : groups)
        addPrefixes(m_pageUrls[size_t(group.urlId)]);
    std::vector<int> &begun = m_prefixesBegun;
    std::vector<int> &equal = m_prefixesEqual; // keys equal to the prefix
    begun.assign(m_prefixIds.size(), 0);
    equal.assign(m_prefixIds.size(), 0);
    auto count = [&](const PageUrl &address, int step) {
        for (int p = 0; p < address.prefixCount; ++p)
            begun[size_t(m_prefixLists[size_t(address.prefixAt + p)])] += step;
        if (address.pathEndsWithSlash)
            equal[size_t(address.childPrefix)] += step;
    };
    for (const UrlGroup &group : groups)
        count(m_pageUrls[size_t(group.urlId)], 1);
    auto isParentOfAny = [&](const PageUrl &address) {
        const auto prefix = size_t(address.childPrefix);
        return begun[prefix] - (address.pathEndsWithSlash ? equal[prefix] : 0) > 0;
    };

    // One decision per address, from the last met to the first.
    for (int g = int(groups.size()) - 1; g >= 0; --g) {
        const UrlGroup &group = groups[size_t(g)];
        PageUrl &address = m_pageUrls[size_t(group.urlId)];
        if (address.known < 0)
            address.known = isKnown(address) ? 1 : 0;
        if (address.known) {
            log(QLatin1String("url ") % address.text % QLatin1String(" is in db"));
            count(address, -1);
            continue;
        }
        if (address.feed == -2)
            address.feed = feedOf.isEmpty() ? -1 : feedOf.value(addressUrl(address), -1);
        const AnchorRecord *feedMatch = address.feed < 0 ? nullptr : &m_rssItems.at(address.feed);

        int *const records = found.records.data() + group.first;
        int *const recordsEnd = records + group.count;
        const bool allTrash = std::all_of(records, recordsEnd, [&](int index) {
            return trash[size_t(index)] != 0;
        });
        if (allTrash && !feedMatch) {
            log(QLatin1String("url ") % address.text % QLatin1String(" is trash"));
            continue;
        }

        // Largest font first, in document order among equals. Most groups
        // hold a few anchors: sorted in place, without the buffer a stable
        // sort asks for.
        const auto largerFont = [&](int a, int b) {
            return anchors[size_t(a)].fontSize > anchors[size_t(b)].fontSize;
        };
        if (group.count > 32) {
            std::stable_sort(records, recordsEnd, largerFont);
        } else {
            for (int *next = records + 1; next < recordsEnd; ++next) {
                const int index = *next;
                int *to = next;
                for (; to != records && largerFont(index, to[-1]); --to)
                    *to = to[-1];
                *to = index;
            }
        }

        bool haveLink = false;
        bool anchorTitle = false; // the link's title is an anchor's: its hash is still to come
        AnchorRecord link;
        for (const int *index = records; index != recordsEnd; ++index) {
            const LinkCandidate &record = anchors[size_t(*index)];
            if (allTrash || record.title.size() <= 2 || digitsOnly(record.title) || isInBannedBlock(record.node))
                continue;
            if (!haveLink) {
                haveLink = true;
                link = recordOf(record, channelId);
                anchorTitle = true;
                if (feedMatch) {
                    if (feedMatch->title.size() > link.title.size()) {
                        link.title = feedMatch->title;
                        link.hash = feedMatch->hash;
                        anchorTitle = false;
                    }
                    link.description = feedMatch->description;
                }
            } else if (!feedMatch && record.title.size() > link.description.size() && record.title.size() > 25) {
                link.description = record.title;
            }
        }
        if (!haveLink && feedMatch && !isInBannedBlock(anchors[size_t(recordsEnd[-1])].node)) {
            haveLink = true;
            link = *feedMatch;
            link.channelId = channelId;
            qDebug() << "link from rss";
        }
        if (!haveLink)
            continue;

        const QString &linkText = address.text; // the link's address, a feed item's too
        if (!feedMatch) {
            if (isParentOfAny(address)) {
                log(QLatin1String("link with url = ") % linkText % QLatin1String(" is parent link"));
                continue;
            }
            if (isSpam(linkText)) {
                log(QLatin1String("link with url = ") % linkText % QLatin1String(" is adv link"));
                continue;
            }
            if (longestText(parentOf(link.node)) > link.title.size()) {
                log(QStringLiteral("link with url = %1 is in context = %2")
                        .arg(linkText, fromDom(parentOf(link.node)->text())));
                continue;
            }
        }

        const QString lower = lowerCased(link.title);
        if (anchorTitle)
            link.hash = quint32(localStringHash(lower));
        if (m_pageText.isNull())
            m_pageText = m_data->url.toString().toLocal8Bit();
        link.syncHash = syncHash(m_pageText, linkText, link.hash);

        if (m_data->firstScan || !checkLowerKeywords(link.title, lower))
            link.showed = 1;
        m_links.append(static_cast<const LinkRecord &>(link));
        ++m_data->changes;
    }
}

bool HtmlParser::isInBannedBlock(HtmlNode element) const
{
    if (isNone(element) || !m_data || m_data->firstScan)
        return false;
    // Asked of anchors, whose parents' records are made already.
    if (std::any_of(m_blocks.cbegin(), m_blocks.cend(), [&](const BlockRecord &block) {
            return block.ban && block.node.node == element.node;
        }))
        return true;
    const HtmlNode parent = parentOf(element);
    return !isNone(parent) && ancestorInfo(parent).banned;
}

HtmlParser::AncestorInfo HtmlParser::ancestorInfo(HtmlNode node) const
{
    // The elements not met yet, from the node up to the first one met; then
    // each is worked out from its parent's record, top down. Every element
    // is worked out once per page, however deep it lies.
    AncestorInfo above;
    std::vector<const TreeNode *> &unknown = m_unknownAncestors;
    unknown.clear();
    for (const TreeNode *up = node.node; up; up = up->parent) {
        if (const AncestorInfo *known = m_ancestorInfo.find(up)) {
            above = *known;
            break;
        }
        unknown.push_back(up);
    }
    std::string &key = m_chainKey;
    for (auto it = unknown.crbegin(); it != unknown.crend(); ++it) {
        const htmlcxx::HTML::Node &element = (*it)->data;
        // The chain's key: the id of the chain above, then the lower-cased
        // tag name (none for a text or comment).
        key.assign(reinterpret_cast<const char *>(&above.chain), sizeof above.chain);
        if (element.isTag()) {
            for (const char c : element.tagName())
                key += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        }
        const std::string_view tag = std::string_view(key).substr(sizeof above.chain);
        AncestorInfo info;
        info.noindex = above.noindex || tag == "noindex";
        info.anchorOffset = tag == "a" ? element.offset() : above.anchorOffset;
        info.banned = above.banned || std::any_of(m_blocks.cbegin(), m_blocks.cend(), [&](const BlockRecord &block) {
            return block.ban && block.node.node == *it;
        });
        bool added = false;
        info.chain = m_chainIds.idOf(key, &added) + 1; // ids from 1, in the order met
        m_ancestorInfo.insert(*it, info);
        above = info;
    }
    return above;
}

void HtmlParser::forgetPage()
{
    // The tables keep their room: pages come again and again.
    m_ancestorInfo.clear();
    m_chainIds.clear();
    m_longestText.clear();
    // The next page is most often another page, of another base address:
    // keeping this page's addresses for it would only cost memory.
    forgetAddresses();
    m_styleIds.clear();
    m_rawStyleIds.clear();
    m_rawStyleStyles.clear();
    m_pageText = QByteArray();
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
    if (const int *known = m_longestText.find(parent.node))
        return *known;
    const int longest = longestTextOf(parent);
    m_longestText.insert(parent.node, longest);
    return longest;
}

QString HtmlParser::syncHash(const QUrl &pageUrl, const QUrl &linkUrl, quint32 hash)
{
    return syncHash(pageUrl.toString().toLocal8Bit(), linkUrl.toString(), hash);
}

QString HtmlParser::syncHash(const QByteArray &pageUrl, const QString &linkUrl, quint32 hash)
{
    // The local 8-bit form of the joined texts, joined in that form. One
    // hash object per thread, reset for each link.
    thread_local QCryptographicHash md5(QCryptographicHash::Md5);
    thread_local QByteArray local;
    md5.reset();
    md5.addData(pageUrl);
    local.reserve(256); // its room kept from link to link
    local.resize(0);
    appendLocal8Bit(local, linkUrl);
    md5.addData(local);
    char digits[16];
    char *end = digits + sizeof digits;
    char *at = end;
    do {
        *--at = char('0' + hash % 10);
        hash /= 10;
    } while (hash > 0);
    md5.addData(at, int(end - at));
    const QByteArray sum = md5.result();
    static const char hex[] = "0123456789abcdef";
    QString text(2 * sum.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (const char byte : sum) {
        *out++ = QLatin1Char(hex[static_cast<unsigned char>(byte) >> 4]);
        *out++ = QLatin1Char(hex[static_cast<unsigned char>(byte) & 0xf]);
    }
    return text;
}

// ---- Link filters -----------------------------------------------------------

quint64 HtmlParser::characterBits(QStringView text)
{
    quint64 bits = 0;
    for (const QChar c : text)
        bits |= quint64(1) << (c.unicode() & 63);
    return bits;
}

bool HtmlParser::isSpam(const QString &text) const
{
    // An entry with a character the text lacks is not in it: most entries
    // are passed over without a search.
    const quint64 inText = characterBits(text);
    for (size_t i = 0; i < m_spamMatchers.size(); ++i) {
        if ((m_spamCharacters[i] & ~inText) == 0 && m_spamMatchers[i].indexIn(text) >= 0)
            return true;
    }
    return false;
}

bool HtmlParser::checkKeywords(const QString &title) const
{
    return checkLowerKeywords(title, lowerCased(title));
}

bool HtmlParser::checkLowerKeywords(const QString &title, const QString &lower) const
{
    if (m_keywords.isEmpty())
        return true;
    bool passes = !m_positiveKeyword;
    const QStringView text(lower);
    for (int start = 0; start < text.size();) {
        int end = start; // the word's end: a space or the end of the title
        while (end < text.size() && text[end] != QLatin1Char(' '))
            ++end;
        const QStringView word = text.mid(start, end - start);
        start = end + 1;
        if (word.isEmpty())
            continue;
        // Up to 64 keywords, what a word matches is kept.
        const bool kept = m_keywords.size() <= 64;
        const quint64 matches = kept ? keywordsOf(word) : 0;
        const QStringList *stems = nullptr;
        for (int k = 0; k < m_keywords.size(); ++k) {
            const KeywordRecord &keyword = m_keywords.at(k);
            if (kept ? !(matches & (quint64(1) << k)) : !wordMatches(word, keyword.keyword, &stems))
                continue;
            if (keyword.ban) {
                log(QLatin1String("block link because title ") % title % QLatin1String(" contains block keyword ")
                    % keyword.keyword);
                passes = false;
            } else {
                log(QLatin1String("link with title ") % title % QLatin1String(" contains keyword ") % keyword.keyword);
                passes = true;
            }
        }
    }
    return passes;
}

quint64 HtmlParser::keywordsOf(QStringView word) const
{
    // Titles repeat their words from page to page: looked up by the word's
    // bytes, without a copy of it.
    const std::string_view bytes(reinterpret_cast<const char *>(word.data()), size_t(word.size()) * sizeof(QChar));
    const int known = m_wordIds.find(bytes);
    if (known >= 0)
        return m_wordKeywords[size_t(known)];
    quint64 matches = 0;
    const QStringList *stems = nullptr;
    for (int k = 0; k < m_keywords.size(); ++k) {
        if (wordMatches(word, m_keywords.at(k).keyword, &stems))
            matches |= quint64(1) << k;
    }
    // The cache is only bounded.
    if (m_wordKeywords.size() >= 20000) {
        m_wordIds.clear();
        m_wordKeywords.clear();
    }
    m_wordIds.add(bytes);
    m_wordKeywords.push_back(matches);
    return matches;
}

bool HtmlParser::wordMatches(QStringView word, const QString &keyword, const QStringList **stems) const
{
    // The keyword is a stem: the word begins with it, or stems to it ("ferry"
    // stems to "ferri", which "ferry" does not begin with).
    if (word.startsWith(keyword, Qt::CaseSensitive))
        return true;
    // A stem keeps the first letter of the part of the word it comes from (an
    // ё may become е): a word without the keyword's first letter cannot stem
    // to it.
    const QChar first = keyword.at(0);
    if (!word.contains(first) && !(first == QChar(0x0435) && word.contains(QChar(0x0451))))
        return false;
    if (!*stems)
        *stems = &stemsOf(word);
    return (*stems)->contains(keyword);
}

const QStringList &HtmlParser::stemsOf(QStringView word) const
{
    // Looked up without a copy of the word.
    auto known = m_wordStems.constFind(QString::fromRawData(word.data(), int(word.size())));
    if (known != m_wordStems.constEnd())
        return *known;
    const QString text = word.toString();
    // Titles repeat their words from page to page; the cache is only bounded.
    if (m_wordStems.size() >= 20000)
        m_wordStems.clear();
    m_stemmer.stem(text);
    return *m_wordStems.insert(text, m_stemmer.stems);
}

// ---- Reading anchors --------------------------------------------------------

AnchorRecord HtmlParser::recordOf(const LinkCandidate &candidate, int channelId) const
{
    AnchorRecord record;
    record.url = addressUrl(m_pageUrls[size_t(candidate.urlId)]);
    record.href = hrefText(candidate.href);
    record.title = candidate.title;
    if (m_data) {
        record.pageId = m_data->pageId;
        record.date = m_data->timeupdate;
    }
    record.node = candidate.node;
    record.fontSize = candidate.fontSize;
    record.channelId = channelId;
    return record;
}

bool HtmlParser::readCandidate(HtmlNode a, LinkCandidate *record, AnchorReading *reading) const
{
    if (isNone(a) || !isElement(a))
        return false;
    // The anchor's own attributes, read in one pass.
    const auto values = rawAttributes<6>(a, { hrefName, relName, sizeName, weightName, familyName, colourName });
    if (m_wholeBody
        && ((values[1] && attributeText(*values[1]) == QLatin1String("nofollow")) || ancestorInfo(parentOf(a)).noindex))
        return false;

    // An anchor without href (a named place in the page) points nowhere.
    if (!values[0])
        return false;
    record->urlId = urlIdOf(*values[0], &record->href);
    if (record->urlId < 0)
        return false;

    // One walk of the anchor's content: its text (see nodeText) and the
    // element of its style, the parent of its only piece of nested text.
    std::string &raw = m_rawTitle;
    raw.clear();
    int nestedTexts = 0;
    HtmlNode textParent;
    HtmlNode silentEnd; // the end of the silent element the walk is in
    const HtmlNode stop = afterSubtree(a);
    for (HtmlNode it = at(a); ++it != stop;) {
        if (!isNone(silentEnd) && it == silentEnd)
            silentEnd = HtmlNode();
        const bool silent = !isNone(silentEnd);
        if (isTextNode(it)) {
            if (!silent)
                raw += it->text();
            if (!hasVisibleText(it->text()))
                continue;
            const HtmlNode parent = parentOf(it);
            if (parent.node == a.node)
                continue;
            ++nestedTexts;
            textParent = parent;
        } else if (!silent && isElement(it)) {
            if (isSilentElement(it))
                silentEnd = afterSubtree(it);
            else
                raw += ' ';
        }
    }
    record->title = titleText(raw);
    record->node = at(a);

    reading->styleElement = nestedTexts == 1 ? textParent : at(a);
    if (nestedTexts == 1) {
        const auto nested = rawAttributes<2>(textParent, { sizeName, weightName });
        record->fontSize = fontSizeOf(nested[0]);
        reading->weight = nested[1];
    } else {
        record->fontSize = fontSizeOf(values[2]);
        reading->weight = values[3];
    }

    // The style's text is a function of the raw values: worked out once per
    // page for each set of them, known by their lengths (none for a missing
    // one) and bytes.
    size_t rawSize = 0;
    for (size_t i = 2; i < values.size(); ++i)
        rawSize += sizeof(uint32_t) + (values[i] ? values[i]->size() : 0);
    std::string &rawStyle = m_rawStyle;
    rawStyle.resize(rawSize);
    char *out = &rawStyle[0];
    for (size_t i = 2; i < values.size(); ++i) {
        const uint32_t length = values[i] ? uint32_t(values[i]->size()) : UINT32_MAX;
        std::memcpy(out, &length, sizeof length);
        out += sizeof length;
        // An empty value's data() may be null, which memcpy must not see.
        if (values[i] && !values[i]->empty()) {
            std::memcpy(out, values[i]->data(), values[i]->size());
            out += values[i]->size();
        }
    }
    bool added = false;
    const int rawId = m_rawStyleIds.idOf(rawStyle, &added);
    if (!added) {
        reading->style = m_rawStyleStyles[size_t(rawId)];
        return true;
    }
    std::string &style = m_style;
    style.clear();
    for (size_t i = 2; i < values.size(); ++i) {
        if (values[i] && isPlain(*values[i])) {
            style += *values[i];
        } else if (values[i]) {
            const QByteArray utf8 = attributeText(*values[i]).toUtf8();
            style.append(utf8.constData(), size_t(utf8.size()));
        }
        style += '-';
    }
    reading->style = styleIdOf(style);
    m_rawStyleStyles.push_back(reading->style);
    return true;
}

int HtmlParser::styleIdOf(const std::string &style) const
{
    const auto known = m_styleIds.find(style);
    if (known != m_styleIds.end())
        return known->second;
    const int id = int(m_styleIds.size());
    m_styleIds.emplace(style, id);
    return id;
}

AnchorRecord HtmlParser::readAnchor(HtmlNode a) const
{
    LinkCandidate candidate;
    AnchorReading reading;
    if (!readCandidate(a, &candidate, &reading))
        return {};
    AnchorRecord record = recordOf(candidate, 0);
    record.hash = titleHash(record.title);
    // The title is simplified: its words are parted by single spaces.
    record.wordCount = record.title.isEmpty() ? 0 : int(record.title.count(QLatin1Char(' '))) + 1;
    record.fontWeight = fontWeightOf(reading.weight);
    return record;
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
