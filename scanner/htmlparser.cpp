#include "scanner/htmlparser.h"

#include <algorithm>
#include <climits>
#include <csignal>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QStringList>

#include "common/logwriter.h"
#include "common/processservices.h"
#include "common/sqlquery.h"
#include "scanner/database.h"
#include "scanner/htmldom.h"
#include "scanner/wordstorage.h"
#include "wordkit/stemmer.h"

namespace kv::scanner {

namespace {

// How long the links of a page count as known.
constexpr quint32 knownLinkAge = 604800;

} // namespace

HtmlParser::HtmlParser()
    : QObject(nullptr)
    , m_blockFinder(m_bodyTree)
    , m_dictionary(std::make_unique<WordStorage>(QStringLiteral("scan.db3")))
{
    installCrashHandler(SIGSEGV);
    installCrashHandler(SIGILL);
    LogWriter::instance();
    m_db = std::make_unique<DataBase>(QStringLiteral("scan.db3"));
    readAdvertisingLists();
}

HtmlParser::~HtmlParser()
{
    m_domParser.recycle(m_bodyTree); // its nodes are the DOM parser's to free
}

void HtmlParser::log(const QString &message) const
{
    LogWriter::instance()->write(QStringLiteral("scanner"), message, QStringLiteral("scanner.log"));
}

// ---- The parse flow ---------------------------------------------------------

void HtmlParser::parse(ScannerData *data)
{
    m_data = data;
    data->changes = 0;
    releaseLinks();

    const bool read = readBody(data->content);
    if (m_domParser.reachedDepthLimit()) {
        log(QStringLiteral("page %1 nests elements deeper than %2: the tags below are dropped, their text and "
                           "anchors kept")
                .arg(data->pageId)
                .arg(DomParser::depthLimit));
    }
    if (!read) {
        // Nothing to read: no block is counted as missing and nothing of the
        // page is written back, so the next scan starts where this one did.
        log(QStringLiteral("page %1 has no body").arg(data->pageId));
        data->rss.clear();
        m_rssItems.clear();
        m_blocks.clear();
        clearKnownLinks();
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

    clearKnownLinks();
    m_blocks.clear();
    clearBody();
}

void HtmlParser::releaseLinks()
{
    // The last page's links are cold by now, scattered over the heap: freed
    // last first, the memory of those freed next asked for ahead. Links held
    // elsewhere too only lose this reference.
    if (!m_links.isDetached()) {
        m_links.clear();
        return;
    }
    for (int left = m_links.size(); left > 0; --left) {
        if (left > 8)
            __builtin_prefetch(&qAsConst(m_links)[left - 9], 1);
        if (left > 4) {
            auto &ahead = const_cast<LinkRecord &>(qAsConst(m_links)[left - 5]);
            dom::prefetchShared(ahead.url);
            dom::prefetchShared(ahead.href);
            dom::prefetchShared(ahead.title);
            dom::prefetchShared(ahead.description);
            dom::prefetchShared(ahead.syncHash);
        }
        m_links.removeLast();
    }
}

void HtmlParser::loadBlocks()
{
    m_blocks.clear();
    forgetPage(); // which elements lie in ban blocks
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

// ---- Link filters -----------------------------------------------------------

void HtmlParser::clearKnownLinks()
{
    m_knownLinks.clear();
    if (!m_knownUrls.isEmpty()) {
        const int last = m_knownUrls.size();
        m_knownUrls.clear();
        m_knownUrls.reserve(last);
    }
}

void HtmlParser::loadKnownLinks()
{
    clearKnownLinks();
    if (!m_data)
        return;
    SqlQuery query(QStringLiteral("select url, hash from link where pageId = :pageId and date >= :date"));
    query.bindValue(QStringLiteral(":pageId"), m_data->pageId);
    // A scan time within the first week after 1970 must not wrap around.
    query.bindValue(
        QStringLiteral(":date"), uint(m_data->timeupdate > knownLinkAge ? m_data->timeupdate - knownLinkAge : 0));
    // A page's week of links changes little from one scan to the next: the
    // addresses parsed for earlier scans are taken again.
    ++m_knownLoads;
    m_db->selectRows(query, [this](const QSqlQuery &row) {
        const QString text = row.value(0).toString();
        auto parsed = m_parsedKnown.find(text);
        // Stored in any spelling: compared in the one new links have.
        if (parsed == m_parsedKnown.end()) {
            parsed = m_parsedKnown.insert(text, { HashedUrl(linkAddress(QUrl(text))), 0 });
            bool added = false;
            m_knownTexts.idOf(bytesOf(parsed->url.url.toString()), &added);
        }
        parsed->load = m_knownLoads;
        m_knownLinks.append(KnownLink { parsed->url.url, row.value(1).toUInt() });
        m_knownUrls.insert(parsed->url);
    });
    // Addresses no load asked for lately go once they are many.
    if (m_parsedKnown.size() > 2 * m_knownLinks.size() + 10000) {
        for (auto it = m_parsedKnown.begin(); it != m_parsedKnown.end();) {
            if (it->load == m_knownLoads)
                ++it;
            else
                it = m_parsedKnown.erase(it);
        }
        m_knownTexts.clear();
        for (const ParsedKnown &known : qAsConst(m_parsedKnown)) {
            bool added = false;
            m_knownTexts.idOf(bytesOf(known.url.url.toString()), &added);
        }
    }
}

void HtmlParser::loadSpam()
{
    m_spam.clear();
    m_spamMatchers.clear();
    m_spamCharacters.clear();
    const QList<QVariantMap> rows = m_db->select(QStringLiteral("select url from spam"));
    for (const QVariantMap &row : rows) {
        const QString entry = row.value(QStringLiteral("url")).toString();
        // An empty entry would occur in every address and drop every link.
        if (entry.trimmed().isEmpty())
            continue;
        m_spam.append(entry);
        m_spamMatchers.emplace_back(entry, Qt::CaseSensitive);
        m_spamCharacters.push_back(characterBits(entry));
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
    // The keywords a word matches (keywordsOf) are kept while the keywords
    // stay, numbered in their order.
    QStringList texts;
    for (const KeywordRecord &keyword : qAsConst(m_keywords))
        texts.append(keyword.keyword);
    if (texts != m_wordKeywordsFor) {
        m_wordIds.clear();
        m_wordKeywords.clear();
        m_wordKeywordsFor = texts;
    }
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
    m_input.assign(content.constData(), dom::lengthBeforeZero(content));
    m_domParser.parseTree(m_input);
    HtmlTree &document = m_domParser.document();

    HtmlNode it = document.begin();
    while (it != document.end() && tagName(it) != QLatin1String("head"))
        ++it;
    if (it == document.end())
        return false;
    // Walk on after the head element (its content is never the body's).
    for (it = dom::afterSubtree(it); it != document.end(); ++it) {
        if (tagName(it) == QLatin1String("body"))
            break;
    }
    if (it == document.end())
        return false;

    // The body's nodes are those whose offsets lie between its own and the
    // offset of the node after it.
    const unsigned bodyStart = it->offset();
    const HtmlNode afterBody = dom::afterSubtree(it);
    const unsigned bodyEnd = afterBody == document.end() ? UINT_MAX : afterBody->offset();
    // The lists are in document order, so the body's nodes are one run of
    // each: found by offset without visiting the others, and copied into the
    // room of the last page.
    auto inBody = [&](const std::vector<HtmlNode> &nodes) {
        auto before = [](const HtmlNode &n, unsigned at) {
            return n->offset() < at;
        };
        const auto first = std::lower_bound(nodes.cbegin(), nodes.cend(), bodyStart, before);
        return std::make_pair(first, std::lower_bound(first, nodes.cend(), bodyEnd, before));
    };
    const auto withId = inBody(m_domParser.elementsWithId());
    m_blockFinder.setElementsWithId(withId.first, withId.second);
    const auto anchors = inBody(m_domParser.anchors());
    m_bodyAnchors.assign(anchors.first, anchors.second);

    // Take the body element with its descendants out of the document into a
    // tree of its own; the next parse takes back its nodes with the rest.
    m_domParser.moveOut(m_bodyTree, it);
    return true;
}

void HtmlParser::clearBody()
{
    forgetPage();
    m_bodyAnchors.clear();
    m_domParser.recycle(m_bodyTree);
    m_blockFinder.reset();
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
    return m_blockFinder.find(path, nthChildForm);
}

// ---- Feed items -------------------------------------------------------------

QList<AnchorRecord> HtmlParser::parseRss()
{
    QList<AnchorRecord> items;
    if (!m_data)
        return items;
    while (!m_data->rss.isEmpty()) {
        items += m_feeds.read(m_data->rss.takeLast(), m_data->pageId, m_data->timeupdate);
        if (m_feeds.reachedDepthLimit()) {
            log(QStringLiteral("a feed of page %1 nests elements deeper than %2: the tags below are dropped, their "
                               "text kept")
                    .arg(m_data->pageId)
                    .arg(DomParser::depthLimit));
        }
    }
    return items;
}

QString HtmlParser::decodedText(HtmlNode element)
{
    return m_feeds.decodedText(element);
}

// ---- Reading elements -------------------------------------------------------

QString HtmlParser::tagName(HtmlNode node)
{
    return dom::tagName(node);
}

QString HtmlParser::attribute(HtmlNode node, const QString &name)
{
    return dom::attribute(node, name);
}

QString HtmlParser::nodeText(HtmlNode element)
{
    return dom::nodeText(element);
}

int HtmlParser::descendantCount(HtmlNode node)
{
    return dom::descendantCount(node);
}

} // namespace kv::scanner
