/*
 * Exercises the links REST handler through a JsonCommandServer that init builds afresh over a
 * seeded database for every test row. The tests cover listing with conditions, sorting, ranges and
 * parent paths, and search by whole words and stems with positions kept across workers. They also
 * cover grouping under each group's head, even with parent cycles, and marking read through PUT
 * and DELETE. Spam prefixes, history rows and the per-page unread counts are checked as well. Each
 * test seeds any extra rows with run before calling start, reads replies with body or rest, and
 * checks the database directly through db, value and unread. The listing helper reduces a reply to
 * its count and ids.
 */
#include <memory>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "common/log.h"
#include "server/web/links.h"
#include "server/web/localserver.h"
#include "tests/server/heldrequest.h"
#include "tests/server/jsoncommandserver.h"
#include "tests/support/messagecapture.h"
#include "tests/support/rawhttpclient.h"
#include "tests/support/sqlconnection.h"

using kv::server::Links;
using kv::test::HeldRequest;
using kv::test::JsonCommandServer;
using kv::test::RawHttpClient;
using kv::test::RawHttpReply;

namespace {

// A listing reply: "count" and the ids of "entity" in order; count -1 for a
// reply of another shape.
struct Listing
{
    int count = -1;
    QList<int> ids;
};

// QJsonObject keeps its keys sorted, so the key list matches only when the object has exactly
// "count" and "entity". A reply that fails to parse or has any other key yields the default, with
// count -1 and no ids. A row without an id reads as 0.
Listing listing(const QByteArray &body)
{
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    if (object.keys() != QStringList { QStringLiteral("count"), QStringLiteral("entity") })
        return {};
    Listing result;
    result.count = object.value(QStringLiteral("count")).toInt();
    for (const QJsonValue &row : object.value(QStringLiteral("entity")).toArray())
        result.ids.append(row.toObject().value(QStringLiteral("id")).toInt());
    return result;
}

// Counts in either direction and includes both ends: range(40, 21) gives 40 down to 21, twenty
// ids, and range(5, 5) gives just 5.
QList<int> range(int first, int last)
{
    QList<int> ids;
    for (int id = first; first <= last ? id <= last : id >= last; first <= last ? ++id : --id)
        ids.append(id);
    return ids;
}

// A search text as the local pages send it: percent-encoded twice.
QByteArray twice(const QString &text)
{
    // The first pass yields ASCII, so the second pass only turns each % into %25. A space, for
    // example, becomes %20 and then %2520.
    return QUrl::toPercentEncoding(QString::fromLatin1(QUrl::toPercentEncoding(text)));
}

// Titles that the searches look for; every other top-level link is "Item <id>".
const QHash<int, QString> kTitles {
    { 40, QStringLiteral("Cat news today") },
    { 39, QStringLiteral("Concatenate strings") },
    { 38, QStringLiteral("The CAT sat") },
    { 36, QStringLiteral("Newsletter for May") },
    { 35, QStringLiteral("Latest News") },
    { 33, QStringLiteral(u"Новости дня") },
    { 32, QStringLiteral(u"Нет новостей сегодня") },
    { 31, QStringLiteral(u"Погода") },
    { 30, QStringLiteral("a(b) in the title") },
    { 29, QStringLiteral("x (a*)*b y") },
    { 28, QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac") },
    { 27, QStringLiteral("News digest") },
};

} // namespace

class TestLinks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void listingSelectsSortsAndPages_data();
    void listingSelectsSortsAndPages();
    void searchMatchesWordsAndStems_data();
    void searchMatchesWordsAndStems();
    void searchContinuesOnAnotherWorker();
    void searchPositionsDropTheLeastRecentlyUsed();
    void unknownKeysListNothing_data();
    void unknownKeysListNothing();
    void everyLinkListsOnceUnderItsGroupsHead_data();
    void everyLinkListsOnceUnderItsGroupsHead();
    void everyViewCountsKeepsAndMarksTheUnreadLinksItShows_data();
    void everyViewCountsKeepsAndMarksTheUnreadLinksItShows();

    void showedMarksTheGroupAndStoresHistory();
    void plainUpdateWritesChangedColumnsAndHistory();
    void spamMarksTheLinksUnderASharedPrefix_data();
    void spamMarksTheLinksUnderASharedPrefix();
    void deleteMarksReadAndRecounts_data();
    void deleteMarksReadAndRecounts();

private:
    // run writes through the server, while value and db read the database directly.
    void run(const QString &text, const QVariantList &values = {}) const { m_server->run(text, values); }
    QVariant value(const QString &text, const QVariantList &values = {}) const { return db().value(text, values); }
    const kv::test::SqlConnection &db() const { return m_server->db(); }
    QByteArray body(const QByteArray &method, const QByteArray &target, const QByteArray &content = QByteArray()) const
    {
        return m_server->restBody(method, target, content);
    }
    // The ids of the unread links, ascending, joined by ",".
    QString unread() const
    {
        // group_concat of no rows is NULL, so ifnull turns an empty unread set into an empty
        // string that compares equal to an empty joined list.
        return value(QStringLiteral("select ifnull(group_concat(id), '') from (select id from link where showed = 0 "
                                    "order by id)"))
            .toString();
    }

    // Created in init and destroyed in cleanup, so every test row starts from its own seeded
    // database.
    std::unique_ptr<JsonCommandServer> m_server;
};

void TestLinks::initTestCase()
{
    // Done once for the whole run, before any test builds a server.
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Server));
    HeldRequest::install();
}

// Sites 1 (a.com: pages 5 and 7) and 2 (b.org: page 9), each page's count
// wrong at first. Top-level links 1 to 40 on pages 5, 7, 9 in turn, the odd
// ones read; links 41 to 46 are grouped under 40, 37 and 34 (page 5), 46
// with a title of its own.
// Links 2 to 5 are ranked.
void TestLinks::init()
{
    m_server = std::make_unique<JsonCommandServer>();
    QVERIFY(m_server->isValid());
    run(QStringLiteral("insert into host(id, host) values (1, 'a.com'), (2, 'b.org')"));
    run(QStringLiteral("insert into page(id, url) values (5, 'http://a.com/5'), (7, 'http://a.com/7'), "
                       "(9, 'http://b.org/9')"));
    // A changesCount of 99 per page lets deleteMarksReadAndRecounts tell whether a recount ran: a
    // refused request leaves the counts at 99,99,99.
    run(QStringLiteral("insert into config(pageId, hostId, changesCount) values (5, 1, 99), (7, 1, 99), (9, 2, 99)"));
    const int pages[] = { 9, 5, 7 };
    for (int id = 1; id <= 40; ++id) {
        // id % 3 picks the page: ids 1, 4, …, 40 go to page 5, ids 2, 5, …, 38 to page 7, and ids
        // 3, 6, …, 39 to page 9. showed is id % 2, so the even ids are the unread ones.
        const int page = pages[id % 3];
        const QString url =
            (page == 9 ? QStringLiteral("http://b.org/") : QStringLiteral("http://a.com/")) + QString::number(id);
        run(QStringLiteral("insert into link(id, pageId, url, title, showed, parentId) values (?, ?, ?, ?, ?, 0)"),
            { id, page, url, kTitles.value(id, QStringLiteral("Item %1").arg(id)), id % 2 });
    }
    for (int id = 41; id <= 46; ++id) {
        // 41 and 42 go under 40, 43 and 44 under 37, 45 and 46 under 34. All six are unread and on
        // page 5.
        const int parent = id <= 42 ? 40 : id <= 44 ? 37 : 34;
        run(QStringLiteral("insert into link(id, pageId, url, title, showed, parentId) values (?, 5, ?, ?, 0, ?)"),
            { id,
                QStringLiteral("http://a.com/%1").arg(id),
                id == 46 ? QStringLiteral("Boats at the quay") : QStringLiteral("Child %1").arg(id),
                parent });
    }
    // The ratio row expects 4, 3, 5, 2, which is ascending rang and then descending weight within
    // each rang.
    run(QStringLiteral("update link set rang = 2, weight = 0.5 where id = 2"));
    run(QStringLiteral("update link set rang = 1, weight = 0.1 where id = 3"));
    run(QStringLiteral("update link set rang = 1, weight = 0.9 where id = 4"));
    run(QStringLiteral("update link set rang = 2, weight = 0.7 where id = 5"));
}

void TestLinks::cleanup()
{
    m_server.reset();
}

// The grouped links follow the listed ones in no particular order, and so do
// the listed ones without a sort.
void TestLinks::listingSelectsSortsAndPages_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("listed");
    QTest::addColumn<bool>("ordered");
    QTest::addColumn<QList<int>>("grouped");

    // These follow the id % 3 scheme used in init.
    const QList<int> page7 { 2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35, 38 };
    const QList<int> page9 { 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39 };
    QList<int> pages79 = page7 + page9;
    std::sort(pages79.begin(), pages79.end());
    QList<int> all = range(1, 46);

    // Sorted by date, range 0,20 gives the twenty highest top-level ids, 40 down to 21. Then come
    // all six grouped links, since their heads 40, 37 and 34 fall in that range. The count covers
    // all 46 links, not just the page.
    QTest::addRow("newest top-level links, then their groups")
        << QByteArray("/links?sort=date&range=0,20") << 46 << range(40, 21) << true << range(41, 46);
    // Only the four ranked links are listed, but the count is still 46.
    QTest::addRow("ranked links") << QByteArray("/links?sort=ratio") << 46 << QList<int> { 4, 3, 5, 2 } << true
                                  << QList<int>();
    QTest::addRow("two pages") << QByteArray("/links?pageId=7&pageId=9") << 26 << pages79 << false << QList<int>();
    QTest::addRow("nested page") << QByteArray("/pages/7/links") << 13 << page7 << false << QList<int>();
    QTest::addRow("nested site") << QByteArray("/hosts/2/links") << 13 << page9 << false << QList<int>();
    QTest::addRow("site as a condition") << QByteArray("/links?hostId=2&sort=date&range=0,3") << 13
                                         << QList<int> { 39, 36, 33 } << true << QList<int>();
    // A listed link is not listed again as grouped under another.
    QTest::addRow("two sites") << QByteArray("/links?hostId=2&hostId=1") << 46 << all << false << QList<int>();
    // A single number is taken as the end with offset 0, giving ids 1 to 20.
    QTest::addRow("a single number is the end")
        << QByteArray("/links?range=20") << 46 << range(1, 20) << true << QList<int>();
    // Offset 30 with an end of 10 reads from the 31st row to the last, giving ids 31 to 46 in
    // sixteen rows.
    QTest::addRow("an end below the offset reads on to the last row")
        << QByteArray("/links?range=30,10") << 46 << range(31, 46) << true << QList<int>();
    // The read links of page 5 are the odd ids in 1, 4, …, 40: seven of them. 43 and 44 come in
    // because their head 37 is listed. The groups under 40 and 34 stay out because those heads are
    // unread.
    QTest::addRow("a column condition") << QByteArray("/links?showed=1&pageId=5") << 7
                                        << QList<int> { 1, 7, 13, 19, 25, 31, 37 } << false << range(43, 44);
}

void TestLinks::listingSelectsSortsAndPages()
{
    QFETCH(QByteArray, target);
    QFETCH(int, count);
    QFETCH(QList<int>, listed);
    QFETCH(bool, ordered);
    QFETCH(QList<int>, grouped);

    // start comes after any seeding that the row needs.
    m_server->start();
    const Listing result = listing(body("GET", target));
    QCOMPARE(result.count, count);
    // The listed ids come first and the grouped ones last. The tail is sorted in every case, and
    // the head only when its order is not defined.
    QCOMPARE(result.ids.size(), listed.size() + grouped.size());
    QList<int> head = result.ids.mid(0, listed.size());
    QList<int> tail = result.ids.mid(listed.size());
    if (!ordered)
        std::sort(head.begin(), head.end());
    std::sort(tail.begin(), tail.end());
    QCOMPARE(head, listed);
    QCOMPARE(tail, grouped);
}

void TestLinks::searchMatchesWordsAndStems_data()
{
    QTest::addColumn<QByteArray>("search");
    QTest::addColumn<QList<int>>("ids");

    // "cat" matches 38 and 40 regardless of case, but not the "cat" inside "Concatenate". 41 and
    // 42 come with 40 as its group.
    QTest::addRow("a short word as a whole word") << twice(QStringLiteral("cat")) << QList<int> { 38, 40, 41, 42 };
    // By its stem, "news" also matches "Newsletter" (36), along with 27, 35 and 40 and 40's group.
    QTest::addRow("a longer word by its stem")
        << twice(QStringLiteral("news")) << QList<int> { 27, 35, 36, 40, 41, 42 };
    // The stem also matches the other inflected form in 32, while 31 stays out.
    QTest::addRow("a Russian word by its stem") << twice(QStringLiteral(u"новости")) << QList<int> { 32, 33 };
    // Either word alone is enough, so the result is the union of the 31 match and the "cat"
    // matches.
    QTest::addRow("either word") << twice(QStringLiteral(u"погода+cat")) << QList<int> { 31, 38, 40, 41, 42 };
    // The stemmer spells the stem of "quay" "quai".
    QTest::addRow("a word whose stem ends otherwise") << twice(QStringLiteral("quay")) << QList<int> { 46 };
    QTest::addRow("a word with a parenthesis") << twice(QStringLiteral("a(b")) << QList<int> { 30 };
    // Title 28 is a long run of "a" ending in "c". If "(a*)*b" were run as a pattern against it,
    // backtracking would take a very long time, and the five-second bound below is there to catch
    // that.
    QTest::addRow("a word with stars") << twice(QStringLiteral("(a*)*b")) << QList<int> { 29 };
}

void TestLinks::searchMatchesWordsAndStems()
{
    QFETCH(QByteArray, search);
    QFETCH(QList<int>, ids);

    m_server->start();
    QElapsedTimer timer;
    timer.start();
    const Listing result = listing(body("GET", "/links?search=" + search));
    QCOMPARE(result.ids, ids);
    QVERIFY2(timer.elapsed() < 5000, "a search word is matched as it stands, never as an expression");
}

// The first page is served by the only thread; a held connection keeps that
// thread busy, so the second page goes to a new one.
void TestLinks::searchContinuesOnAnotherWorker()
{
    m_server->start();
    const QByteArray first = "/links?search=item&sort=date&range=0,5";
    // Of the titles with "Item", the newest are 37, 34, 26, 25 and 24, because titles 27 to 40 are
    // mostly custom. Only the first five rows are compared, because group members follow them.
    QCOMPARE(listing(body("GET", first)).ids.mid(0, 5), (QList<int> { 37, 34, 26, 25, 24 }));
    // So far one worker has served every request.
    QCOMPARE(m_server->server()->pool().size(), 1);

    // The held request keeps that one worker busy, so the next page needs a second worker and must
    // still continue from where the first page stopped.
    HeldRequest held(*m_server->server());
    QVERIFY(held);
    // Offset 5 continues the same search with 23 down to 19.
    QCOMPARE(listing(body("GET", "/links?search=item&sort=date&range=5,10")).ids, range(23, 19));
    QCOMPARE(m_server->server()->pool().size(), 2);

    // Another search, even of the same words, keeps a position of its own.
    QCOMPARE(listing(body("GET", "/links?search=item&sort=date&pageId=9&range=0,2")).ids, (QList<int> { 24, 21 }));
    // This continues the first search at offset 10 with 18 and 17, unaffected by the page 9 search
    // in between.
    QCOMPARE(listing(body("GET", "/links?search=item&sort=date&range=10,12")).ids, (QList<int> { 18, 17 }));
    QCOMPARE(listing(body("GET", "/links?search=item&sort=date&pageId=9&range=2,4")).ids, (QList<int> { 18, 15 }));
}

void TestLinks::searchPositionsDropTheLeastRecentlyUsed()
{
    // The instance is shared by the whole process, so these keys carry their own prefix to stay
    // apart from keys made by earlier searches.
    Links::SearchPositions &positions = Links::SearchPositions::instance();
    const auto key = [](int i) {
        return QStringLiteral("positions test %1").arg(i);
    };
    // Fills the table exactly to its limit.
    for (int i = 0; i < Links::SearchPositions::limit; ++i)
        positions.setPosition(key(i), 1000 + i);
    QCOMPARE(positions.position(key(0)), 1000); // now the most recently used
    // One more key evicts the least recently used, which is now key 1. A missing key reads as 0.
    positions.setPosition(key(Links::SearchPositions::limit), 7);
    QCOMPARE(positions.position(key(1)), 0);
    QCOMPARE(positions.position(key(0)), 1000);
    QCOMPARE(positions.position(key(2)), 1002);
    QCOMPARE(positions.position(key(Links::SearchPositions::limit)), 7);
}

void TestLinks::unknownKeysListNothing_data()
{
    QTest::addColumn<QByteArray>("target");

    // Each row uses a key that names no column. The reply must be an empty listing and no error
    // may be logged.
    QTest::addRow("no such column") << QByteArray("/links?nosuchcolumn=1");
    QTest::addRow("a key holding SQL") << QByteArray("/links?pageId/**/or/**/1=1&sort=date");
    QTest::addRow("a key holding an equals sign") << QByteArray("/links?pageId%3D1%20or%201=1");
    QTest::addRow("a parent key holding a quote") << QByteArray("/x%22y/5/links");
    QTest::addRow("a parent that is no column") << QByteArray("/sites/5/links");
    QTest::addRow("malformed id") << QByteArray("/links/1a");
}

void TestLinks::unknownKeysListNothing()
{
    QFETCH(QByteArray, target);

    m_server->start();
    // Collects the log messages that the request produces.
    const kv::test::MessageCapture messages;
    QCOMPARE(body("GET", target), QByteArray(R"({ "count" : 0, "entity" : [  ] })"));
    QVERIFY2(!messages.contains(QStringLiteral("error")), qPrintable(messages.text()));
}

// Links grouped at any depth, as the scanner, kv_sync, an archive or an older
// database leave them, beside the seeded ones (ids 100 and up, page 5,
// unread unless a row says otherwise): the date listing shows each stored
// link once, under the link that heads its group, and marking that head read
// marks every link shown under it.
void TestLinks::everyLinkListsOnceUnderItsGroupsHead_data()
{
    QTest::addColumn<QStringList>("links"); // "id:parentId" ("null": NULL)
    QTest::addColumn<QString>("change"); // a statement run after them, if any
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("groups"); // "head: the other links", as listed

    const QByteArray newest = "/links?sort=date&range=0,1";
    // A chain in which 102 is under 101 and 101 is under 100, so 100 heads all three. The count is
    // 46 + 3 = 49.
    QTest::addRow("a batch: C under B under A")
        << QStringList { "100:0", "101:100", "102:101" } << QString() << newest << 49 << QStringList { "100: 101 102" };
    // A stored head with its links under it, moved under a new link that is
    // itself grouped.
    QTest::addRow("a known head moved under a new link")
        << QStringList { "100:0", "101:100", "102:100", "110:0", "111:110" }
        << QStringLiteral("update link set parentId = 111 where id = 100") << newest << 51
        << QStringList { "110: 100 101 102 111" };
    // 100, 102 and 101 form a cycle, and 103 hangs below it. The lowest id in the cycle, 100,
    // heads the group.
    QTest::addRow("a cycle of parents: its lowest id heads it")
        << QStringList { "100:102", "101:100", "102:101", "103:101" } << QString() << newest << 50
        << QStringList { "100: 101 102 103" };
    // 105 and 106 are each other's parent, and 100 lies outside the cycle under 106. The head is
    // 105, the lowest id in the cycle, not 100.
    QTest::addRow("a cycle below a link") << QStringList { "100:106", "105:106", "106:105" } << QString() << newest
                                          << 49 << QStringList { "105: 100 106" };
    QTest::addRow("a cycle with a newer link under its lowest")
        << QStringList { "100:103", "101:100", "102:101", "103:100" } << QString() << newest << 50
        << QStringList { "100: 101 102 103" };
    QTest::addRow("a cycle down and up the ids") << QStringList { "100:105", "102:100", "105:102", "106:102" }
                                                 << QString() << newest << 50 << QStringList { "100: 102 105 106" };
    // Each link moved under a newer one with the link under it: no cycle.
    QTest::addRow("heads moved under newer ones with their groups")
        << QStringList { "100:102", "101:100", "102:104", "103:102", "104:0" } << QString() << newest << 51
        << QStringList { "104: 100 101 102 103" };
    // A link that is its own parent is treated as a head.
    QTest::addRow("a link its own parent")
        << QStringList { "100:100", "101:100" } << QString() << newest << 48 << QStringList { "100: 101" };
    // A NULL parent is treated as top-level.
    QTest::addRow("a NULL parent") << QStringList { "100:null", "101:100" } << QString() << newest << 48
                                   << QStringList { "100: 101" };
    // Parent 90 is not stored, so 100 heads its group.
    QTest::addRow("a parent taken to the archive") << QStringList { "100:90", "101:100", "102:101" } << QString()
                                                   << newest << 49 << QStringList { "100: 101 102" };
    // A group is listed whole when one of its links meets the conditions.
    QTest::addRow("unread only: a read head")
        << QStringList { "100:0", "101:100", "102:101" }
        << QStringLiteral("update link set showed = 1 where id in (100, 101)")
        << QByteArray("/links?sort=date&showed=0&range=0,2") << 27 << QStringList { "100: 101 102", "40: 41 42" };
    // The group is in the view of each page it has a link on, whole, and
    // counted whole: 13 links of page 9, and 100 to 102.
    QTest::addRow("a page: a link under another page's")
        << QStringList { "100:0", "101:100", "102:101" } << QStringLiteral("update link set pageId = 9 where id = 102")
        << QByteArray("/pages/9/links?sort=date&range=0,2") << 16 << QStringList { "100: 101 102", "39: " };
    // Only 102's title matches "zebra", yet its whole group is listed.
    QTest::addRow("search: a title under another")
        << QStringList { "100:0", "101:100", "102:101" }
        << QStringLiteral("update link set title = 'Zebra crossing' where id = 102")
        << QByteArray("/links?sort=date&search=zebra") << 49 << QStringList { "100: 101 102" };
}

void TestLinks::everyLinkListsOnceUnderItsGroupsHead()
{
    QFETCH(QStringList, links);
    QFETCH(QString, change);
    QFETCH(QByteArray, target);
    QFETCH(int, count);
    QFETCH(QStringList, groups);

    // Each entry is "id:parentId". "null" stores NULL as the parent.
    for (const QString &link : qAsConst(links)) {
        const int id = link.section(QLatin1Char(':'), 0, 0).toInt();
        const QString parent = link.section(QLatin1Char(':'), 1);
        run(QStringLiteral("insert into link(id, pageId, url, title, showed, parentId) values (?, 5, ?, ?, 0, ?)"),
            { id,
                QStringLiteral("http://a.com/%1").arg(id),
                QStringLiteral("Item %1").arg(id),
                parent == QLatin1String("null") ? QVariant() : QVariant(parent.toInt()) });
    }
    if (!change.isEmpty())
        run(change);
    m_server->start();

    // Every stored link, once.
    QList<int> stored;
    for (const QVariantMap &row : db().rows(QStringLiteral("select id from link order by id")))
        stored.append(row.value(QStringLiteral("id")).toInt());
    // An unrestricted date listing must show every stored link exactly once, with a count equal to
    // the number stored.
    const Listing whole = listing(body("GET", "/links?sort=date"));
    QCOMPARE(whole.count, stored.size());
    QList<int> ids = whole.ids;
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, stored);

    // The groups listed: each head, then the other links of its group.
    const QJsonObject reply = QJsonDocument::fromJson(body("GET", target)).object();
    QCOMPARE(reply.value(QStringLiteral("count")).toInt(), count);
    const QJsonArray rows = reply.value(QStringLiteral("entity")).toArray();
    QStringList heads;
    QMap<int, QList<int>> members;
    // A row whose id equals its headId is a head. Any other row is collected under its headId.
    for (const QJsonValue &value : rows) {
        const int id = value.toObject().value(QStringLiteral("id")).toInt();
        const int head = value.toObject().value(QStringLiteral("headId")).toInt();
        if (id == head)
            heads.append(QString::number(id));
        else
            members[head].append(id);
    }
    QStringList listed;
    for (const QString &head : qAsConst(heads)) {
        // take removes each listed head's group, so anything left over was shown under a head that
        // is not listed.
        QList<int> under = members.take(head.toInt());
        std::sort(under.begin(), under.end());
        QStringList names;
        for (const int id : qAsConst(under))
            names.append(QString::number(id));
        listed.append(head + QStringLiteral(": ") + names.join(QLatin1Char(' ')));
    }
    QCOMPARE(listed, groups);
    QVERIFY2(members.isEmpty(), "every listed link is under a listed head");

    // A link under the first head is marked read alone, even with links
    // under it; the head is marked read with its whole group.
    const QString head = groups.first().section(QLatin1Char(':'), 0, 0);
    const QStringList under = groups.first().section(QLatin1Char(':'), 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList expected = unread().split(QLatin1Char(','), Qt::SkipEmptyParts);
    expected.removeAll(under.first());
    // A PUT with f showed returns an empty body. Only that one id may leave the unread list, even
    // when it heads links of its own, such as 101 in a chain.
    QCOMPARE(body("PUT", "/links/" + under.first().toLatin1(), R"({"f":"showed"})"), QByteArray());
    QCOMPARE(unread(), expected.join(QLatin1Char(',')));
    for (const QString &id : under + QStringList { head })
        expected.removeAll(id);
    // Marking the head removes the head and every link of its group from the unread list.
    QCOMPARE(body("PUT", "/links/" + head.toLatin1(), R"({"f":"showed"})"), QByteArray());
    QCOMPARE(unread(), expected.join(QLatin1Char(',')));
}

// A group whose head a newly watched page stored read, on page 9 (site 2),
// holds unread links of page 5 (site 1) and a read one of page 7: 100 (page
// 9, read) heads 101 (page 5), 102 (page 5, under 101) and 103 (page 7,
// read). Each view by date shows its groups whole: what it shows unread is
// what "Unread only" keeps, what its badge counts and what "Mark all read"
// marks, and nothing else is marked.
void TestLinks::everyViewCountsKeepsAndMarksTheUnreadLinksItShows_data()
{
    QTest::addColumn<QByteArray>("view");
    QTest::addColumn<QList<int>>("unread"); // the unread links shown, ascending

    // 101 and 102 are the unread members of 100's group. 100 and 103 are stored read.
    const QList<int> group { 101, 102 };
    QList<int> page5;
    QList<int> page7;
    QList<int> page9;
    // Only the even ids are unread. id % 3 maps them to pages as in init: 1 to page 5, 2 to page
    // 7, 0 to page 9.
    for (int id = 2; id <= 40; id += 2)
        (id % 3 == 1 ? page5 : id % 3 == 2 ? page7 : page9).append(id);
    page5 += range(41, 46);
    QList<int> all = page5 + page7 + page9 + group;
    std::sort(all.begin(), all.end());
    const auto sorted = [](QList<int> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };

    QTest::addRow("all sites") << QByteArray("/links") << all;
    QTest::addRow("the site of the head") << QByteArray("/hosts/2/links") << sorted(page9 + group);
    QTest::addRow("the page of the head") << QByteArray("/pages/9/links") << sorted(page9 + group);
    QTest::addRow("the site of the unread links") << QByteArray("/hosts/1/links") << sorted(page5 + page7 + group);
    // No sort is needed here: page5 is already ascending and 101 and 102 come after it.
    QTest::addRow("the page of the unread links") << QByteArray("/pages/5/links") << page5 + group;
    QTest::addRow("the page of a read link under the head") << QByteArray("/pages/7/links") << sorted(page7 + group);
    QTest::addRow("a page as a condition") << QByteArray("/links?pageId=9") << sorted(page9 + group);
    QTest::addRow("pages of a site as conditions")
        << QByteArray("/links?hostId=1&pageId=5&pageId=7") << sorted(page5 + page7 + group);
}

void TestLinks::everyViewCountsKeepsAndMarksTheUnreadLinksItShows()
{
    QFETCH(QByteArray, view);
    QFETCH(QList<int>, unread);

    run(QStringLiteral("insert into link(id, pageId, url, title, showed, parentId) values (100, 9, 'http://b.org/100', "
                       "'Head', 1, 0), (101, 5, 'http://a.com/101', 'Under it', 0, 100), (102, 5, 'http://a.com/102', "
                       "'Under that', 0, 101), (103, 7, 'http://a.com/103', 'Read under it', 1, 100)"));
    m_server->start();
    const int mark = view.indexOf('?');
    const QByteArray path = mark < 0 ? view : view.left(mark);
    // The query gets a trailing "&" so that options can be appended straight after it.
    const QByteArray query = mark < 0 ? QByteArray() : view.mid(mark + 1) + '&';
    // The unread rows of a listing, ascending, and the groups without one.
    const auto unreadShown = [&](const QByteArray &options, int *withoutUnread) {
        const QJsonArray rows =
            QJsonDocument::fromJson(body("GET", path + '?' + query + options)).object().value("entity").toArray();
        QList<int> ids;
        QMap<int, bool> groups;
        for (const QJsonValue &value : rows) {
            const QJsonObject row = value.toObject();
            const bool isUnread = row.value(QStringLiteral("showed")).toInt() == 0;
            // Maps each head to whether any row of its group is unread. Groups left at false are
            // shown without an unread link.
            groups[row.value(QStringLiteral("headId")).toInt()] |= isUnread;
            if (isUnread)
                ids.append(row.value(QStringLiteral("id")).toInt());
        }
        std::sort(ids.begin(), ids.end());
        *withoutUnread = int(std::count(groups.cbegin(), groups.cend(), false));
        return ids;
    };

    int withoutUnread = 0;
    QCOMPARE(unreadShown("sort=date", &withoutUnread), unread);
    // Filtering with showed=0 must keep the same unread links and list no group that has none.
    QCOMPARE(unreadShown("sort=date&showed=0", &withoutUnread), unread);
    QCOMPARE(withoutUnread, 0);
    // The badge.
    QCOMPARE(listing(body("GET", path + '?' + query + "sort=date&showed=0&range=0,0")).count, unread.size());

    // The unread links this view does not show must survive the DELETE untouched.
    QStringList others = this->unread().split(QLatin1Char(','));
    for (const int id : qAsConst(unread))
        others.removeAll(QString::number(id));
    QCOMPARE(m_server->rest("DELETE", view).statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(this->unread(), others.join(QLatin1Char(',')));
    QCOMPARE(unreadShown("sort=date", &withoutUnread), QList<int>());
}

void TestLinks::showedMarksTheGroupAndStoresHistory()
{
    m_server->start();
    // Without an id the path names no link, and no top-level link is read.
    const QString unreadBefore = unread();
    // Both paths lack a link id, so the PUT is refused with 404, marks nothing and writes no
    // history.
    QCOMPARE(m_server->rest("PUT", "/links", R"({"f":"showed","watchTime":1})").statusLine,
        QByteArray("HTTP/1.1 404 Not Found"));
    QCOMPARE(m_server->rest("PUT", "/pages/5/links", R"({"f":"showed","watchTime":1})").statusLine,
        QByteArray("HTTP/1.1 404 Not Found"));
    QCOMPARE(unread(), unreadBefore);
    QCOMPARE(value(QStringLiteral("select count(*) from history")).toInt(), 0);

    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // pageUrl and url arrive percent-encoded and are stored decoded. Marking 40 also marks 41 and
    // 42, while 43, under 37, stays unread.
    QCOMPARE(body("PUT",
                 "/links/40",
                 R"({"f":"showed","pageUrl":"http%3A%2F%2Fa.com%2F","host":"a.com",)"
                 R"("url":"http%3A%2F%2Fa.com%2Fx","watchTime":30})"),
        QByteArray());
    QVERIFY(!unread().split(',').contains(QStringLiteral("40")));
    QVERIFY(!unread().split(',').contains(QStringLiteral("41")));
    QVERIFY(!unread().split(',').contains(QStringLiteral("42")));
    QVERIFY(unread().split(',').contains(QStringLiteral("43")));

    const QList<QVariantMap> history = db().rows(QStringLiteral("select * from history"));
    QCOMPARE(history.size(), 1);
    QCOMPARE(history.first().value(QStringLiteral("page")).toString(), QStringLiteral("http://a.com/"));
    QCOMPARE(history.first().value(QStringLiteral("host")).toString(), QStringLiteral("a.com"));
    QCOMPARE(history.first().value(QStringLiteral("link")).toString(), QStringLiteral("http://a.com/x"));
    QCOMPARE(history.first().value(QStringLiteral("time")).toInt(), 30);
    const qint64 date = history.first().value(QStringLiteral("date")).toLongLong();
    // The stored date is in seconds since the epoch and must fall between the times taken before
    // and after the request.
    QVERIFY2(date >= before && date <= QDateTime::currentSecsSinceEpoch(), qPrintable(QString::number(date)));
}

void TestLinks::plainUpdateWritesChangedColumnsAndHistory()
{
    m_server->start();
    // The title arrives percent-encoded and must be stored decoded. rang is sent as the string "3"
    // and read back as 3. pageId and showed are not in the body and keep their values.
    QCOMPARE(body("PUT",
                 "/links/40",
                 R"({"title":"%D0%9D%D0%BE%D0%B2%D0%BE%D0%B5","url":"http%3A%2F%2Fa.com%2F40","rang":"3",)"
                 R"("pageUrl":"http%3A%2F%2Fa.com%2F5","watchTime":4})"),
        QByteArray());
    const QList<QVariantMap> rows = db().rows(QStringLiteral("select * from link where id = 40"));
    QCOMPARE(rows.first().value(QStringLiteral("title")).toString(), QStringLiteral(u"Новое"));
    QCOMPARE(rows.first().value(QStringLiteral("rang")).toInt(), 3);
    QCOMPARE(rows.first().value(QStringLiteral("url")).toString(), QStringLiteral("http://a.com/40"));
    QCOMPARE(rows.first().value(QStringLiteral("pageId")).toInt(), 5);
    QCOMPARE(rows.first().value(QStringLiteral("showed")).toInt(), 0);
    QCOMPARE(value(QStringLiteral("select page || '|' || link || '|' || time from history")).toString(),
        QStringLiteral("http://a.com/5|http://a.com/40|4"));
}

void TestLinks::spamMarksTheLinksUnderASharedPrefix_data()
{
    QTest::addColumn<QString>("marked"); // the link marked as spam, 100
    QTest::addColumn<QStringList>("others"); // links 101 and on, unread
    QTest::addColumn<QStringList>("spamBefore");
    QTest::addColumn<QStringList>("spamAfter");
    QTest::addColumn<QString>("readAfter"); // of 100 and on

    // Link 100 is the marked link. The others get ids from 101 upward in list order, all on page 9
    // and all unread.
    const QString item = QStringLiteral("http://s.example/news/2014/item.html");
    const QStringList neighbours { QStringLiteral("http://s.example/news/2014/other.html"),
        QStringLiteral("http://s.example/news/2013/x.html") };
    // The directory news/2014 that 101 shares with 100 is stored. 102, under news/2013, stays
    // unread.
    QTest::addRow("a shared prefix") << item << neighbours << QStringList()
                                     << QStringList { QStringLiteral("http://s.example/news/2014") }
                                     << QStringLiteral("100,101");
    // "newsletter" shares only characters with "news", not a whole path segment, so nothing is
    // stored and only 100 is marked read.
    QTest::addRow("a longer name is no shared prefix")
        << item << QStringList { QStringLiteral("http://s.example/newsletter/a.html") } << QStringList()
        << QStringList() << QStringLiteral("100");
    QTest::addRow("a prefix of another site covers nothing here")
        << item << neighbours << QStringList { QStringLiteral("http://t.example/news") }
        << QStringList { QStringLiteral("http://t.example/news"), QStringLiteral("http://s.example/news/2014") }
        << QStringLiteral("100,101");
    // An existing prefix already covers the link, so nothing is stored and no link is marked read,
    // not even 100.
    QTest::addRow("a stored prefix of this site covers it")
        << item << neighbours << QStringList { QStringLiteral("http://s.example/news") }
        << QStringList { QStringLiteral("http://s.example/news") } << QString();
    // The narrower stored prefix is replaced by the shared directory.
    QTest::addRow("a stored narrower prefix is broadened")
        << item << neighbours << QStringList { QStringLiteral("http://s.example/news/2014/deep") }
        << QStringList { QStringLiteral("http://s.example/news/2014") } << QStringLiteral("100,101");
    // A site is its scheme, host and port: the port stays in the pattern, so
    // that the links of the site lie under it.
    const QString offer = QStringLiteral("http://s.example:8081/promo/offer-1.html");
    const QStringList offers { QStringLiteral("http://s.example:8081/promo/offer-2.html") };
    QTest::addRow("a port is kept") << offer << offers << QStringList()
                                    << QStringList { QStringLiteral("http://s.example:8081/promo") }
                                    << QStringLiteral("100,101");
    // The stored pattern drops the query and fragment of the marked link.
    QTest::addRow("query and fragment stay out")
        << QStringLiteral("http://s.example:8081/promo/offer-1.html?from=mail#top") << offers << QStringList()
        << QStringList { QStringLiteral("http://s.example:8081/promo") } << QStringLiteral("100,101");
    QTest::addRow("a prefix of another port covers nothing here")
        << offer << offers << QStringList { QStringLiteral("http://s.example/promo") }
        << QStringList { QStringLiteral("http://s.example/promo"), QStringLiteral("http://s.example:8081/promo") }
        << QStringLiteral("100,101");
    QTest::addRow("an IPv6 address keeps its brackets")
        << QStringLiteral("http://[2001:db8::7]:8081/promo/offer-1.html")
        << QStringList { QStringLiteral("http://[2001:db8::7]:8081/promo/offer-2.html") } << QStringList()
        << QStringList { QStringLiteral("http://[2001:db8::7]:8081/promo") } << QStringLiteral("100,101");
    // 102 (axb) and 103 (a%b) stay unread, so "_" and "%" in the prefix are matched as plain
    // characters.
    QTest::addRow("an underscore is no wildcard")
        << QStringLiteral("http://s.example/a_b/item.html")
        << QStringList { QStringLiteral("http://s.example/a_b/two.html"),
               QStringLiteral("http://s.example/axb/three.html"),
               QStringLiteral("http://s.example/a%b/four.html") }
        << QStringList() << QStringList { QStringLiteral("http://s.example/a_b") } << QStringLiteral("100,101");
}

void TestLinks::spamMarksTheLinksUnderASharedPrefix()
{
    QFETCH(QString, marked);
    QFETCH(QStringList, others);
    QFETCH(QStringList, spamBefore);
    QFETCH(QStringList, spamAfter);
    QFETCH(QString, readAfter);

    run(QStringLiteral("insert into link(id, pageId, url, title, showed) values (100, 9, ?, 'x', 0)"), { marked });
    for (int i = 0; i < others.size(); ++i)
        run(QStringLiteral("insert into link(id, pageId, url, title, showed) values (?, 9, ?, 'x', 0)"),
            { 101 + i, others.at(i) });
    for (const QString &url : spamBefore)
        run(QStringLiteral("insert into spam(url) values (?)"), { url });
    m_server->start();

    QCOMPARE(body("PUT", "/links/100", R"({"f":"spam"})"), QByteArray());
    QStringList spam;
    for (const QVariantMap &row : db().rows(QStringLiteral("select url from spam order by id")))
        spam.append(row.value(QStringLiteral("url")).toString());
    QCOMPARE(spam, spamAfter);
    QCOMPARE(value(QStringLiteral("select ifnull(group_concat(id), '') from (select id from link where id >= 100 "
                                  "and showed = 1 order by id)"))
                 .toString(),
        readAfter);
    // Marking spam writes no history.
    QCOMPARE(value(QStringLiteral("select count(*) from history")).toInt(), 0);
}

void TestLinks::deleteMarksReadAndRecounts_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QList<int>>("unread");
    QTest::addColumn<bool>("recounted");

    // Unread at first: the even top-level links and the grouped ones.
    QList<int> initial;
    for (int id = 2; id <= 40; id += 2)
        initial.append(id);
    initial += range(41, 46);
    // The even ids on pages 7 and 9, which a page 5 deletion leaves unread.
    const QList<int> notOnPage5 { 2, 6, 8, 12, 14, 18, 20, 24, 26, 30, 32, 36, 38 };
    QList<int> without12 = initial;
    without12.removeAll(12);

    QTest::addRow("one link") << QByteArray("/links/12") << without12 << true;
    QTest::addRow("a page") << QByteArray("/links?pageId=5") << notOnPage5 << true;
    QTest::addRow("a nested page") << QByteArray("/pages/5/links") << notOnPage5 << true;
    // Site 1 is pages 5 and 7, so only page 9's unread ids remain.
    QTest::addRow("a site") << QByteArray("/hosts/1/links") << QList<int> { 6, 12, 18, 24, 30, 36 } << true;
    // Every link's date is set to 100, so a date of 50 matches and marks every link.
    QTest::addRow("newer than a date") << QByteArray("/links?date=50") << QList<int>() << true;
    // The request is still accepted and recounted, but it marks nothing.
    QTest::addRow("several dates match no link") << QByteArray("/links?date=50&date=60") << initial << true;
    QTest::addRow("all") << QByteArray("/links") << QList<int>() << true;
    // Keys that select no links are refused (400) and mark nothing.
    QTest::addRow("an unknown key") << QByteArray("/links?nosuchcolumn=1") << initial << false;
    QTest::addRow("a listing key") << QByteArray("/links?sort=date") << initial << false;
}

void TestLinks::deleteMarksReadAndRecounts()
{
    QFETCH(QByteArray, target);
    QFETCH(QList<int>, unread);
    QFETCH(bool, recounted);

    // Gives every link the same date, which the date rows rely on.
    run(QStringLiteral("update link set date = 100"));
    m_server->start();
    const RawHttpReply reply = m_server->rest("DELETE", target);
    QCOMPARE(reply.statusLine, recounted ? QByteArray("HTTP/1.1 200 OK") : QByteArray("HTTP/1.1 400 Bad Request"));
    QStringList ids;
    for (int id : unread)
        ids.append(QString::number(id));
    QCOMPARE(this->unread(), ids.join(','));
    const QString counts = value(QStringLiteral("select group_concat(changesCount) from (select changesCount from "
                                                "config order by pageId)"))
                               .toString();
    // Each page's unread links counted straight from the link table, in the same pageId order as
    // the counts above.
    const QString expected = value(QStringLiteral("select group_concat(n) from (select (select count(*) from link "
                                                  "where showed = 0 and link.pageId = config.pageId) as n from config "
                                                  "order by pageId)"))
                                 .toString();
    // After an accepted DELETE the stored counts must equal the real ones. A refused request must
    // leave the seeded 99s.
    QCOMPARE(counts, recounted ? expected : QStringLiteral("99,99,99"));
}

QTEST_GUILESS_MAIN(TestLinks)

#include "tst_links.moc"
