#include "scanner/htmlparser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QStringMatcher>
#include <QVector>

#include "common/logwriter.h"
#include "common/processservices.h"
#include "common/stringhash.h"
#include "scanner/database.h"
#include "common/sqlquery.h"
#include "scanner/wordstorage.h"
#include "wordkit/stemmer.h"

namespace kv::scanner {

namespace {

using TreeNode = tree_node_<htmlcxx::HTML::Node>;

QString fromDom(std::string_view text)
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

// The character classes of the DOM's attribute reading: ASCII by hand, other
// bytes as the process's locale classes them (as the DOM's reading does).
bool isSpaceByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return std::isspace(byte) != 0;
}

bool isAlphaByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return std::isalpha(byte) != 0;
}

bool isAlnumByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return std::isalnum(byte) != 0;
}

// The raw value of an element's attribute, as it stands in the element's tag,
// or none. Read from the tag's text on every call: most elements are never
// asked, and those that are have few attributes.
std::optional<std::string_view> rawAttribute(const HtmlNode &node, std::string_view name)
{
    if (!node->isTag())
        return std::nullopt;
    return TagAttributes::find(node->text(), name);
}

// The raw values of several attributes of an element, read in one pass.
template<size_t N>
std::array<std::optional<std::string_view>, N> rawAttributes(
    const HtmlNode &node, const std::array<std::string_view, N> &names)
{
    std::array<std::optional<std::string_view>, N> values;
    if (!node->isTag())
        return values;
    TagAttributes attributes(node->text());
    size_t missing = N;
    while (missing > 0 && attributes.next()) {
        for (size_t i = 0; i < N; ++i) {
            if (!values[i] && attributes.nameIs(names[i])) {
                values[i] = attributes.value();
                --missing;
                break;
            }
        }
    }
    return values;
}

// Whether a raw value reads the same after conversion, simplification and
// decoding of "&amp;": ASCII without "&", other white space than single
// spaces between words, or spaces at its ends.
bool isPlain(std::string_view raw)
{
    char previous = ' ';
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '&' || byte >= 0x80 || (c != ' ' && std::isspace(byte)) || (c == ' ' && previous == ' '))
            return false;
        previous = c;
    }
    return previous != ' ' || raw.empty();
}

// An attribute value as the parser hands it out: converted, simplified, with
// "&amp;" decoded.
QString attributeText(std::string_view raw)
{
    QString text = QString::fromLocal8Bit(raw.data(), int(raw.size()));
    if (isPlain(raw))
        return text;
    text = text.simplified();
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

QString attributeOf(const HtmlNode &node, std::string_view name)
{
    const std::optional<std::string_view> raw = rawAttribute(node, name);
    return raw ? attributeText(*raw) : QString();
}

// Whether the raw text of an opening tag may hold an "id" attribute.
bool mayHaveId(const std::string &tag)
{
    for (size_t i = 0; i + 1 < tag.size(); ++i) {
        if ((tag[i] == 'i' || tag[i] == 'I') && (tag[i + 1] == 'd' || tag[i + 1] == 'D'))
            return true;
    }
    return false;
}

constexpr std::string_view idName("id");
constexpr std::string_view className("class");
constexpr std::string_view hrefName("href");
constexpr std::string_view relName("rel");
constexpr std::string_view sizeName("kv-fs");
constexpr std::string_view weightName("kv-fw");
constexpr std::string_view familyName("kv-ff");
constexpr std::string_view colourName("kv-cl");

// ASCII case-insensitive equality of a DOM name and a lower-case name.
bool sameName(const std::string &name, const char *lower)
{
    size_t i = 0;
    for (; i < name.size() && lower[i]; ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != lower[i])
            return false;
    }
    return i == name.size() && !lower[i];
}

// Elements whose content is no link text.
bool isSilentElement(const HtmlNode &node)
{
    static const char *const names[] = { "script", "noscript", "style", "hr", "input", "fb", "textarea", "marquee" };
    const std::string &name = node->tagName();
    return std::any_of(std::begin(names), std::end(names), [&](const char *silent) {
        return sameName(name, silent);
    });
}

// Whether a text node holds anything but white space.
bool hasVisibleText(const std::string &text)
{
    bool ascii = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            ascii = false;
        else if (!std::isspace(byte))
            return true;
    }
    // Other white space (a no-break space, say) counts as space too.
    return !ascii && !fromDom(text).simplified().isEmpty();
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

// An "a" element, whatever the case the page wrote it in.
bool isAnchor(const HtmlNode &node)
{
    if (!node->isTag())
        return false;
    const std::string &name = node->tagName();
    return name.size() == 1 && (name[0] == 'a' || name[0] == 'A');
}

// No character other than a digit (the empty text included).
bool digitsOnly(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.isDigit();
    });
}

// How long the links of a page count as known.
constexpr quint32 knownLinkAge = 604800;

// One address of a block with the anchors (their places in the block's list
// of anchors) that point to it.
struct UrlGroup
{
    QUrl url;
    QVector<int> records;
};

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

HtmlParser::HtmlParser()
    : QObject(nullptr)
    , m_dictionary(std::make_unique<WordStorage>(QStringLiteral("scan.db3")))
{
    installCrashHandler(SIGSEGV);
    installCrashHandler(SIGILL);
    LogWriter::instance();
    m_db = std::make_unique<DataBase>(QStringLiteral("scan.db3"));
    readAdvertisingLists();
}

HtmlParser::~HtmlParser() = default;

void HtmlParser::log(const QString &message) const
{
    LogWriter::instance()->write(QStringLiteral("scanner"), message, QStringLiteral("scanner.log"));
}

// ---- The parse flow ---------------------------------------------------------

void HtmlParser::parse(ScannerData *data)
{
    m_data = data;
    data->changes = 0;
    m_links.clear();

    if (!readBody(data->content)) {
        // Nothing to read: no block is counted as missing and nothing of the
        // page is written back, so the next scan starts where this one did.
        log(QStringLiteral("page %1 has no body").arg(data->pageId));
        data->rss.clear();
        m_rssItems.clear();
        m_blocks.clear();
        m_knownLinks.clear();
        m_knownUrls.clear();
        return;
    }
    m_wholeBody = true;

    loadKnownLinks();
    loadBlocks();
    loadSpam();
    m_positiveKeyword = false;
    loadKeywords();
    m_rssItems = parseRss();

    if (data->firstScan || m_wholeBody) {
        checkLink(body(), 0);
    } else {
        for (BlockRecord &block : m_blocks) {
            // The last three scans, oldest first.
            if (block.sample.size() >= 3)
                block.sample = block.sample.right(2);
            block.sample.append(isNone(block.node) ? '0' : '1');
            block.broken = block.sample.count('0') >= 3 && !block.ban;
            if (!isNone(block.node) && !block.ban)
                checkLink(block.node, block.channelId);
        }
    }

    saveResults();

    m_knownLinks.clear();
    m_knownUrls.clear();
    m_blocks.clear();
    clearBody();
}

void HtmlParser::loadBlocks()
{
    m_blocks.clear();
    if (!m_data)
        return;
    SqlQuery query(QStringLiteral("select * from block where pageId = :pageId"));
    query.bindValue(QStringLiteral(":pageId"), m_data->pageId);
    const QList<QVariantMap> rows = m_db->select(query);
    for (const QVariantMap &row : rows) {
        if (row.value(QStringLiteral("deleted")).toBool())
            continue;
        BlockRecord block;
        block.id = row.value(QStringLiteral("id")).toInt();
        block.ban = row.value(QStringLiteral("ban")).toBool();
        block.path = row.value(QStringLiteral("path")).toString();
        block.sample = row.value(QStringLiteral("sample")).toByteArray();
        block.channelId = row.value(QStringLiteral("channelId")).toInt();
        block.node = findBlock(block.path, true);
        if (isNone(block.node)) {
            log(QStringLiteral("block with selector %1 and ban = %2 is not found")
                    .arg(block.path)
                    .arg(block.ban ? 1 : 0));
        }
        if (!block.ban)
            m_wholeBody = false; // a usable block, found or not
        m_blocks.append(block);
    }
}

void HtmlParser::saveResults()
{
    if (!m_data)
        return;
    SqlQuery page(QStringLiteral("update page set title=:title, timeupdate=:timeupdate where id=:pageId"));
    page.bindValue(QStringLiteral(":title"), m_data->title);
    page.bindValue(QStringLiteral(":timeupdate"), uint(m_data->timeupdate));
    page.bindValue(QStringLiteral(":pageId"), m_data->pageId);
    m_pending.append(page);

    for (const BlockRecord &block : qAsConst(m_blocks)) {
        SqlQuery update(QStringLiteral("update block set broken = :broken, sample = :sample where id = :id"));
        update.bindValue(QStringLiteral(":broken"), block.broken ? 1 : 0);
        update.bindValue(QStringLiteral(":sample"), block.sample);
        update.bindValue(QStringLiteral(":id"), block.id);
        m_pending.append(update);
    }
    m_db->write(m_pending);
    m_pending.clear();

    // Unread links of earlier scans: this scan's links are stored after the parse.
    SqlQuery count(QStringLiteral("select count(id) as count from link where showed = 0 and pageId = :pageId"));
    count.bindValue(QStringLiteral(":pageId"), m_data->pageId);
    const QVariantMap row = m_db->selectOne(count);
    if (row.isEmpty())
        return;
    SqlQuery config(QStringLiteral("update config set changesCount = :count, cookie = :cookie where pageId = :pageId"));
    config.bindValue(QStringLiteral(":count"), row.value(QStringLiteral("count")));
    config.bindValue(QStringLiteral(":cookie"), m_data->cookie);
    config.bindValue(QStringLiteral(":pageId"), m_data->pageId);
    m_pending.append(config);
    m_db->write(m_pending);
    m_pending.clear();
}

// ---- Link selection ---------------------------------------------------------

void HtmlParser::checkLink(HtmlNode root, int channelId)
{
    if (isNone(root) || !m_data)
        return;

    // 1. The anchors under root, by address and by visual style.
    std::vector<AnchorRecord> anchors;
    QList<UrlGroup> groups;
    QHash<QUrl, int> groupOf;
    QHash<QString, QVector<int>> styles;
    QMap<int, int> titleSizes;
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
            const int index = int(anchors.size());
            auto found = groupOf.constFind(record.url);
            if (found == groupOf.constEnd()) {
                found = groupOf.insert(record.url, groups.size());
                groups.append(UrlGroup { record.url, {} });
            }
            groups[found.value()].records.append(index);
            styles[styleKey(it)].append(index);
            titleSizes[int(record.fontSize)] += record.title.size();
            anchors.push_back(std::move(record));
        }
        it = afterSubtree(it); // anchors inside an anchor are not read
    }
    if (groups.isEmpty())
        return;

    // 2. The main font size, and the style groups that are navigation rather
    // than content.
    int mainFontSize = 0;
    int largest = -1;
    for (auto size = titleSizes.cbegin(); size != titleSizes.cend(); ++size) {
        if (size.value() > largest) {
            largest = size.value();
            mainFontSize = size.key();
        }
    }
    std::vector<char> trash(anchors.size(), 0);
    for (const QVector<int> &style : qAsConst(styles)) {
        int score = 0;
        for (const int index : style) {
            const AnchorRecord &record = anchors[size_t(index)];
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

    QHash<QUrl, int> feedOf;
    for (int i = m_rssItems.size() - 1; i >= 0; --i)
        feedOf.insert(m_rssItems.at(i).url, i); // the first item of an address wins

    ParentIndex parents(groups);

    // 3. One decision per address, from the last met to the first.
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
            if (isInContext(link.node, link.title)) {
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
    for (const BlockRecord &block : m_blocks) {
        if (!block.ban || isNone(block.node))
            continue;
        for (auto *up = element.node; up; up = up->parent) {
            if (up == block.node.node)
                return true;
        }
    }
    return false;
}

bool HtmlParser::isInContext(HtmlNode a, const QString &title)
{
    if (isNone(a))
        return false;
    const HtmlNode parent = parentOf(a);
    if (isNone(parent))
        return false;
    for (HtmlTree::sibling_iterator child = parent.begin(); child != parent.end(); ++child) {
        if (!isTextNode(child))
            continue;
        QString text = fromDom(child->text());
        text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
        if (text.simplified().size() > title.size())
            return true;
    }
    return false;
}

QString HtmlParser::syncHash(const QUrl &pageUrl, const QUrl &linkUrl, quint32 hash)
{
    const QString joined = pageUrl.toString() + linkUrl.toString() + QString::number(hash);
    return QString::fromLatin1(QCryptographicHash::hash(joined.toLocal8Bit(), QCryptographicHash::Md5).toHex());
}

// ---- Link filters -----------------------------------------------------------

void HtmlParser::loadKnownLinks()
{
    m_knownLinks.clear();
    m_knownUrls.clear();
    if (!m_data)
        return;
    SqlQuery query(QStringLiteral("select url, hash from link where pageId = :pageId and date >= :date"));
    query.bindValue(QStringLiteral(":pageId"), m_data->pageId);
    // A scan time within the first week after 1970 must not wrap around.
    query.bindValue(
        QStringLiteral(":date"), uint(m_data->timeupdate > knownLinkAge ? m_data->timeupdate - knownLinkAge : 0));
    const QList<QVariantMap> rows = m_db->select(query);
    m_knownLinks.reserve(rows.size());
    for (const QVariantMap &row : rows) {
        const QUrl url(row.value(QStringLiteral("url")).toString());
        m_knownLinks.append(KnownLink { url, row.value(QStringLiteral("hash")).toUInt() });
        m_knownUrls.insert(url);
    }
}

void HtmlParser::loadSpam()
{
    m_spam.clear();
    m_spamMatchers.clear();
    const QList<QVariantMap> rows = m_db->select(QStringLiteral("select url from spam"));
    for (const QVariantMap &row : rows) {
        const QString entry = row.value(QStringLiteral("url")).toString();
        // An empty entry would occur in every address and drop every link.
        if (entry.trimmed().isEmpty())
            continue;
        m_spam.append(entry);
        m_spamMatchers.emplace_back(entry, Qt::CaseSensitive);
    }
}

void HtmlParser::loadKeywords()
{
    m_keywords.clear();
    if (!m_data)
        return;
    SqlQuery query(QStringLiteral("select * from keyword where pageId = :pageId"));
    query.bindValue(QStringLiteral(":pageId"), m_data->pageId);
    const QList<QVariantMap> rows = m_db->select(query);
    Stemmer stemmer;
    for (const QVariantMap &row : rows) {
        const QString stored = row.value(QStringLiteral("keyword")).toString();
        KeywordRecord keyword;
        keyword.id = row.value(QStringLiteral("id")).toInt();
        keyword.keyword = stemmer.stem(stored.toLower().simplified());
        if (keyword.keyword.isEmpty())
            keyword.keyword = stored;
        if (keyword.keyword.simplified().size() < 3)
            continue;
        keyword.ban = row.value(QStringLiteral("ban")).toBool();
        if (!keyword.ban)
            m_positiveKeyword = true;
        m_keywords.append(keyword);
    }
}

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
        for (const KeywordRecord &keyword : m_keywords) {
            if (!word.startsWith(keyword.keyword, Qt::CaseSensitive))
                continue;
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

void HtmlParser::readAdvertisingLists(const QString &folder)
{
    m_siteAdverts.clear();
    m_linkAdverts.clear();
    const QDir dir(folder.isEmpty() ? QDir::currentPath() : folder);

    QFile sites(dir.filePath(QStringLiteral("sadvs.txt")));
    if (sites.open(QIODevice::ReadOnly)) {
        while (!sites.atEnd()) {
            const QString line = QString::fromLocal8Bit(sites.readLine());
            const int mark = line.indexOf(QLatin1String("##"));
            if (mark < 0)
                continue;
            m_siteAdverts.insert(line.left(mark), line.mid(mark + 2));
        }
    }

    QFile patterns(dir.filePath(QStringLiteral("ladvs")));
    if (patterns.open(QIODevice::ReadOnly)) {
        while (!patterns.atEnd())
            m_linkAdverts.append(QRegularExpression(QString::fromLocal8Bit(patterns.readLine())));
    }
}

// ---- The page being parsed --------------------------------------------------

bool HtmlParser::readBody(const QByteArray &content)
{
    clearBody();
    // The page is copied into a buffer kept from page to page.
    m_input.assign(content.constData(), qstrnlen(content.constData(), uint(content.size())));
    m_domParser.parseTree(m_input);
    HtmlTree &document = m_domParser.document();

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

    // Take the body element with its descendants out of the document: the
    // body tree then owns them, and the rest goes with the next parse.
    htmlcxx::HTML::Node placeholder; // htmlcxx leaves a new node's fields unset
    placeholder.offset(0);
    placeholder.length(0);
    placeholder.isTag(false);
    placeholder.isComment(false);
    m_bodyTree.set_head(placeholder);
    m_bodyTree.move_ontop(m_bodyTree.begin(), it);
    return true;
}

void HtmlParser::clearBody()
{
    m_bodyTree.clear();
    m_ids.clear();
    m_idsIndexed = false;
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
    if (!withClassSuffix) {
        // Every block of a page starts its search here: index the ids once.
        if (!m_idsIndexed) {
            m_idsIndexed = true;
            for (HtmlNode it = m_bodyTree.begin(); it != m_bodyTree.end(); ++it) {
                if (!isElement(it) || !mayHaveId(it->text()))
                    continue;
                const std::optional<std::string_view> raw = rawAttribute(it, idName);
                if (!raw)
                    continue;
                const QString own = attributeText(*raw);
                if (!m_ids.contains(own))
                    m_ids.insert(own, at(it));
            }
        }
        return m_ids.value(id);
    }
    for (HtmlNode it = m_bodyTree.begin(); it != m_bodyTree.end(); ++it) {
        if (!isElement(it))
            continue;
        const QString own = attributeOf(it, idName);
        if (own == id)
            return at(it);
        if (!own.isEmpty()) {
            const std::optional<std::string_view> cls = rawAttribute(it, className);
            if (cls && !cls->empty()) {
                QString written = fromDom(*cls);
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
        const bool candidate =
            index == position || (!nthChildForm && !cls.isEmpty() && attributeOf(child, className).toLower() == cls);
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

TagAttributes::TagAttributes(std::string_view tag)
{
    const char *p = tag.data();
    const char *const end = p + tag.size();
    m_at = m_end = end;
    p = static_cast<const char *>(std::memchr(p, '<', tag.size()));
    if (!p)
        return;
    ++p;
    while (p != end && isSpaceByte(*p))
        ++p;
    // A tag without a name ("<!DOCTYPE", say) has no attributes.
    if (p == end || !isAlphaByte(*p))
        return;
    while (p != end && !isSpaceByte(*p) && *p != '>')
        ++p;
    while (p != end && isSpaceByte(*p))
        ++p;
    m_at = p;
}

bool TagAttributes::next()
{
    const char *p = m_at;
    const char *const end = m_end;
    for (;;) {
        if (p == end || *p == '>') {
            m_at = end;
            return false;
        }
        while (p != end && !isAlnumByte(*p) && !isSpaceByte(*p))
            ++p;
        while (p != end && isSpaceByte(*p))
            ++p;
        const char *name = p;
        while (p != end && (isAlnumByte(*p) || *p == '-'))
            ++p;
        m_name = std::string_view(name, size_t(p - name));
        while (p != end && isSpaceByte(*p))
            ++p;
        if (p != end && *p == '=')
            break;
        // A stray character: no attribute. A name alone has an empty value.
        if (!m_name.empty()) {
            m_value = std::string_view();
            m_at = p;
            return true;
        }
    }

    ++p;
    while (p != end && isSpaceByte(*p))
        ++p;
    if (p != end && (*p == '"' || *p == '\'')) {
        const char *start = p + 1;
        const char *stop = static_cast<const char *>(std::memchr(start, *p, size_t(end - start)));
        if (!stop) {
            if (!std::memchr(start, '>', size_t(end - start))) {
                m_at = end;
                return false;
            }
            stop = start;
            while (*stop != ' ' && *stop != '>')
                ++stop;
        }
        m_at = stop + 1;
        while (start != stop && isSpaceByte(*start))
            ++start;
        while (stop != start && isSpaceByte(stop[-1]))
            --stop;
        m_value = std::string_view(start, size_t(stop - start));
        return true;
    }
    const char *start = p;
    while (p != end && !isSpaceByte(*p) && *p != '>')
        ++p;
    m_value = std::string_view(start, size_t(p - start));
    m_at = p;
    return true;
}

bool TagAttributes::nameIs(std::string_view lower) const
{
    if (m_name.size() != lower.size())
        return false;
    for (size_t i = 0; i < lower.size(); ++i) {
        const char c = m_name[i];
        if (c == lower[i])
            continue;
        // Only upper-case letters and other bytes than ASCII may lower-case to
        // the name's character (in the process's locale, as the DOM does it).
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x80 && (c < 'A' || c > 'Z')) || std::tolower(byte) != static_cast<unsigned char>(lower[i]))
            return false;
    }
    return true;
}

std::optional<std::string_view> TagAttributes::find(std::string_view tag, std::string_view lower)
{
    TagAttributes attributes(tag);
    while (attributes.next()) {
        if (attributes.nameIs(lower))
            return attributes.value();
    }
    return std::nullopt;
}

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
    const QByteArray latin = name.toLatin1();
    return attributeOf(node, std::string_view(latin.constData(), size_t(latin.size())));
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
            if (isSilentElement(it)) {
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

bool HtmlParser::hasAncestor(HtmlNode node, const char *tag)
{
    for (HtmlNode up = parentOf(node); !isNone(up); up = parentOf(up)) {
        if (up->isTag() && sameName(up->tagName(), tag))
            return true;
    }
    return false;
}

AnchorRecord HtmlParser::readAnchor(HtmlNode a) const
{
    if (isNone(a) || !isElement(a))
        return {};
    if (m_wholeBody && (attributeOf(a, relName) == QLatin1String("nofollow") || hasAncestor(a, "noindex")))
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
