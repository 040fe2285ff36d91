/*
 * Tests how pages and blocks travel between this device and the synchronisation server. The
 * sending tests run real kv_sync passes through SyncPasses against the fake server, then check the
 * "blk" part of each request, the log lines seen through SyncLogTail, and the rows left in the
 * user database. The receiving tests skip the cycle: they call SyncBlocks::applyBlocks and
 * applyRemoved directly and count the rows that result. The anonymous-namespace helpers seed rows
 * through the test's own connection and build items in the wire layout. initTestCase must succeed
 * first, and each test builds its own SyncPasses, so each test gets a fresh user database.
 */
#include <QTest>

#include "sync/syncblocks.h"
#include "tests/sync/syncpasses.h"
#include "tests/sync/synctesting.h"

using kv::sync::SyncBlocks;
using kv::test::SyncLogTail;
using kv::test::SyncPasses;

namespace {

const QString newsUrl = QStringLiteral("http://example.com/news");
const QString newsUrl64 = QStringLiteral("aHR0cDovL2V4YW1wbGUuY29tL25ld3M=");
// The path of the second item of a list on a news page, and its block key on
// that page.
const QString listPath =
    QStringLiteral("BODY>DIV:nth-child(3)>UL:nth-child(1)>LI:nth-child(2);DIV.news.list>UL(1)>LI(2)");
const QString listKey = QStringLiteral("2055485");
const QString headPath = QStringLiteral("BODY>DIV#head;DIV#head");

// Base64 of the UTF-8 bytes, read back as Latin-1, which is lossless because Base64 output is
// plain ASCII.
QString b64(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QString blockItem(const QString &key, int channel, const QString &path, int ban, const QString &url = newsUrl)
{
    // A block as this device sends it: [key,channel,"url","path",ban], with key and channel
    // unquoted and url and path in Base64; e.g. blockItem(listKey, 0, listPath, 0) starts with
    // [2055485,0,.
    return QStringLiteral("[%1,%2,\"%3\",\"%4\",%5]").arg(key).arg(channel).arg(b64(url), b64(path)).arg(ban);
}

QString replyItem(const QString &channel, const QString &url, const QString &path, int ban)
{
    // A block as the server replies with it: the channel is a quoted string and there is no key,
    // so tests write the channel as text such as "0".
    return QStringLiteral("[\"%1\",\"%2\",\"%3\",%4]").arg(channel, b64(url), b64(path)).arg(ban);
}

// The "blk" part of a request, from its comma on; empty when there is none.
QString blocksFragment(const QString &request)
{
    // The search includes the leading comma so the result can be compared whole with expected
    // strings beginning ",\"blk\"". The cut ends at the first '}' after it, inclusive; that brace
    // closes the object because Base64 and the items use no braces, e.g. {...,"blk":{"rm":[1]}}
    // gives ,"blk":{"rm":[1]}.
    const int start = request.indexOf(QStringLiteral(",\"blk\":{"));
    if (start < 0)
        return QString();
    return request.mid(start, request.indexOf(QLatin1Char('}'), start) - start + 1);
}

// The items of a list in a request fragment, sorted: blocks come in no set order.
QStringList sortedItems(const QString &items)
{
    // Splitting on "],[" strips the brackets at each inner boundary, so "[a],[b]" becomes "[a" and
    // "b]"; the loop restores both ends, giving "[a]" and "[b]", and leaves a lone "[a]" as it is.
    QStringList list = items.split(QStringLiteral("],["));
    for (QString &item : list) {
        if (!item.startsWith(QLatin1Char('[')))
            item.prepend(QLatin1Char('['));
        if (!item.endsWith(QLatin1Char(']')))
            item.append(QLatin1Char(']'));
    }
    list.sort();
    return list;
}

qlonglong addPage(const SyncPasses &passes, const QString &url, int sended = 0)
{
    // The id returned is max(id), taken as the row just inserted; this holds because tests call
    // the helper before the cycle writes anything.
    passes.db.exec(QStringLiteral("INSERT INTO page(url, sended) VALUES (?, ?)"), { url, sended });
    return passes.db.value(QStringLiteral("SELECT max(id) FROM page")).toLongLong();
}

qlonglong addChannel(const SyncPasses &passes, const QString &name, int syncId)
{
    // The id is looked up by name, so channel names must be unique within a test.
    passes.db.exec(QStringLiteral("INSERT INTO channel(name, syncId) VALUES (?, ?)"), { name, syncId });
    return passes.db.value(QStringLiteral("SELECT id FROM channel WHERE name = ?"), { name }).toLongLong();
}

qlonglong addBlock(const SyncPasses &passes,
    qlonglong pageId,
    const QString &path,
    qlonglong channelId = 0,
    int ban = 0,
    int sended = 0,
    int deleted = 0)
{
    // Every seeded block gets an image path so a block the reply replaced (image NULL) can be told
    // from one left untouched; by default it has no channel and is not banned, not sent and not
    // deleted.
    passes.db.exec(QStringLiteral("INSERT INTO block(pageId, channelId, path, ban, sended, deleted, image) "
                                  "VALUES (?, ?, ?, ?, ?, ?, 'screenshoots/1.png')"),
        { pageId, channelId, path, ban, sended, deleted });
    return passes.db.value(QStringLiteral("SELECT max(id) FROM block")).toLongLong();
}

int count(const SyncPasses &passes, const QString &table)
{
    // The table text is appended as it is, so callers pass "block WHERE ..." to count with a
    // condition.
    return passes.db.value(QStringLiteral("SELECT count(*) FROM ") + table).toInt();
}

} // namespace

// Pages and blocks between this device and the synchronisation server: what a
// pass sends and marks, and what a reply creates, replaces and deletes, on a
// copy of the template database.
class TestSyncBlocks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // These tests run the kv_sync cycle and read what it sent.
    void sendsNewBlocksThenTheirPageAndMarksThemOnReply();
    void holdsBackBlocksWithoutPageOrChannelServerId();
    void removedBlocksGoOutAsKeysAndAreDeletedOnReply_data();
    void removedBlocksGoOutAsKeysAndAreDeletedOnReply();
    void aBlockChangedDuringThePassGoesOutAgain_data();
    void aBlockChangedDuringThePassGoesOutAgain();

    // These tests call SyncBlocks directly, as if a reply had arrived, without starting a pass.
    void createsEachMissingPageOnceWithItsSite_data();
    void createsEachMissingPageOnceWithItsSite();
    void replacesTheLocalBlockOfTheSamePageAndPath_data();
    void replacesTheLocalBlockOfTheSamePageAndPath();
    void skipsMalformedItems_data();
    void skipsMalformedItems();
    void deletesTheBlocksWhoseKeysAreListed();

private:
    // Shared by every test; each SyncPasses adds a new user to it.
    kv::test::TempInstall m_install;
};

void TestSyncBlocks::initTestCase()
{
    // Makes the install the working directory and opens kv_sync's log; every later test relies on
    // both.
    QVERIFY(SyncPasses::useInstall(m_install));
}

// An unsent page with two unsent blocks, one of them banned, goes out in the first request and is
// marked sent once the reply "[]" is stored.
void TestSyncBlocks::sendsNewBlocksThenTheirPageAndMarksThemOnReply()
{
    SyncPasses passes(m_install);
    const qlonglong page = addPage(passes, newsUrl);
    addBlock(passes, page, listPath);
    addBlock(passes, page, headPath, 0, 1);
    const SyncLogTail log;
    passes.start();

    // The second request comes once the first pass's reply is stored.
    QTRY_VERIFY(passes.requests().size() >= 2);
    const QString request = passes.request(1);
    QVERIFY(SyncPasses::isJson(request));
    // The page travels in the same "new" list, after its blocks, as an item whose path is the text
    // null.
    const QString pageItem = QStringLiteral(R"([40433901,0,"aHR0cDovL2V4YW1wbGUuY29tL25ld3M=","null",0])");
    const QString fragment = blocksFragment(request);
    QVERIFY2(fragment.startsWith(QStringLiteral(",\"blk\":{\"new\":[")), qPrintable(request));
    QVERIFY2(fragment.endsWith(QLatin1Char(',') + pageItem + QStringLiteral("]}")), qPrintable(request));
    // 15 is the length of ,"blk":{"new":[ and 3 covers the comma before the page item plus the
    // closing "]}", so only the block items remain.
    const QString blocks = fragment.mid(15, fragment.size() - 15 - pageItem.size() - 3);
    QCOMPARE(sortedItems(blocks),
        sortedItems(blockItem(listKey, 0, listPath, 0) + QLatin1Char(',')
            + blockItem(SyncBlocks::blockKey(newsUrl, headPath), 0, headPath, 1)));
    // The pages are collected first, to take their share of the pass.
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncPages: new pages from this device: 1"),
                 QStringLiteral("SyncBlocks: new blocks from this device: 2") }),
        qPrintable(log.text()));

    QCOMPARE(count(passes, QStringLiteral("block WHERE sended = 1")), 2);
    QCOMPARE(count(passes, QStringLiteral("page WHERE sended = 1")), 1);
    // Nothing is left to send.
    QCOMPARE(blocksFragment(passes.request(2)), QString());
}

void TestSyncBlocks::holdsBackBlocksWithoutPageOrChannelServerId()
{
    SyncPasses passes(m_install);
    // The page is already sent, so only blocks can appear in the fragment.
    const qlonglong page = addPage(passes, newsUrl, 1);
    const qlonglong sport = addChannel(passes, QStringLiteral("Sport"), 0);
    addBlock(passes, page, listPath, sport);
    // A block of a page the markup tool has not registered yet.
    addBlock(passes, 0, headPath);
    // Capturing by reference is sound because passes outlives the cycle, which stop() in its
    // destructor ends.
    passes.answer([&](int n, const QByteArray &) {
        // The channel's server id arrives after the first request.
        if (n == 1)
            passes.db.exec(QStringLiteral("UPDATE channel SET syncId = 77"));
        return SyncPasses::Reply::text("[]");
    });
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 2);
    // At first no block qualifies: one has a channel without a server id, the other has no page.
    QCOMPARE(blocksFragment(passes.request(1)), QString());
    QCOMPARE(blocksFragment(passes.request(2)),
        QStringLiteral(",\"blk\":{\"new\":[") + blockItem(listKey, 77, listPath, 0) + "]}");
    // The block without a page stays unsent after both passes.
    QCOMPARE(count(passes, QStringLiteral("block WHERE sended = 0 AND pageId = 0")), 1);
}

void TestSyncBlocks::removedBlocksGoOutAsKeysAndAreDeletedOnReply_data()
{
    QTest::addColumn<int>("sended");
    QTest::addColumn<QString>("fragment");

    // A deleted block that was already sent goes out only as its key under "rm"; one never sent
    // goes out both as a new item and as a removed key.
    QTest::newRow("sent before") << 1 << QStringLiteral(R"(,"blk":{"rm":[2055485]})");
    QTest::newRow("never sent") << 0
                                << QStringLiteral(",\"blk\":{\"new\":[") + blockItem(listKey, 0, listPath, 0)
            + QStringLiteral("],\"rm\":[2055485]}");
}

void TestSyncBlocks::removedBlocksGoOutAsKeysAndAreDeletedOnReply()
{
    QFETCH(int, sended);
    QFETCH(QString, fragment);
    SyncPasses passes(m_install);
    const qlonglong page = addPage(passes, newsUrl, 1);
    // The list block is marked deleted, with its sent state taken from the row; the head block is
    // sent and live.
    addBlock(passes, page, listPath, 0, 0, sended, 1);
    addBlock(passes, page, headPath, 0, 0, 1);
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 2);
    QCOMPARE(blocksFragment(passes.request(1)), fragment);
    QVERIFY(log.count(QStringLiteral("SyncBlocks: removed blocks from this device: 1")));
    // Once the reply is stored, the removed block's row is gone and only the live one remains.
    QCOMPARE(passes.rows(QStringLiteral("SELECT path FROM block")), QStringList { headPath });
    QCOMPARE(blocksFragment(passes.request(2)), QString());
}

void TestSyncBlocks::aBlockChangedDuringThePassGoesOutAgain_data()
{
    QTest::addColumn<int>("sended");
    QTest::addColumn<int>("deleted");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("nextFragment");

    // Each change runs inside the server handler, after the first request was built and before its
    // reply is stored, so the reply must not mark the changed block as sent. Channel B has server
    // id 6 and channel A has 5, which is why the items carry 6 and 5.
    QTest::newRow("moved to another channel")
        << 0 << 0 << QStringLiteral("UPDATE block SET channelId = (SELECT id FROM channel WHERE name = 'B')")
        << QStringLiteral(",\"blk\":{\"new\":[") + blockItem(listKey, 6, listPath, 0) + "]}";
    QTest::newRow("banned") << 0 << 0 << QStringLiteral("UPDATE block SET ban = 1")
                            << QStringLiteral(",\"blk\":{\"new\":[") + blockItem(listKey, 5, listPath, 1) + "]}";
    // The removal went out, but the block is kept.
    QTest::newRow("brought back") << 1 << 1 << QStringLiteral("UPDATE block SET deleted = 0") << QString();
}

void TestSyncBlocks::aBlockChangedDuringThePassGoesOutAgain()
{
    QFETCH(int, sended);
    QFETCH(int, deleted);
    QFETCH(QString, change);
    QFETCH(QString, nextFragment);
    SyncPasses passes(m_install);
    const qlonglong page = addPage(passes, newsUrl, 1);
    const qlonglong channelA = addChannel(passes, QStringLiteral("A"), 5);
    addChannel(passes, QStringLiteral("B"), 6);
    const qlonglong block = addBlock(passes, page, listPath, channelA, 0, sended, deleted);
    QVariant sendedAfterFirstPass;
    passes.answer([&](int n, const QByteArray &) {
        // Between the first request and its reply.
        if (n == 1)
            passes.db.exec(change);
        // The first reply is stored by now.
        if (n == 2)
            sendedAfterFirstPass = passes.db.value(QStringLiteral("SELECT sended FROM block WHERE id = ?"), { block });
        return SyncPasses::Reply::text("[]");
    });
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 2);
    QVERIFY(!blocksFragment(passes.request(1)).isEmpty());
    // The first reply leaves the block's sent flag as it was before the pass: 0 for the changed
    // blocks, which therefore go out again, and 1 for the restored one.
    QCOMPARE(sendedAfterFirstPass.toInt(), sended);
    QCOMPARE(blocksFragment(passes.request(2)), nextFragment);
    // The restored block survives the reply to its removal.
    QCOMPARE(count(passes, QStringLiteral("block")), 1);
}

void TestSyncBlocks::createsEachMissingPageOnceWithItsSite_data()
{
    // knownPage is a page already stored as sent and knownSite a host row present beforehand; the
    // last three columns are the row counts expected in page, host and block.
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("knownPage");
    QTest::addColumn<QString>("knownSite");
    QTest::addColumn<int>("pages");
    QTest::addColumn<int>("sites");
    QTest::addColumn<int>("blocks");

    const QString newsB = QStringLiteral("http://b.example.com/news");
    // A path of null creates the page alone, with no block.
    QTest::newRow("page alone") << QStringList { replyItem("0", newsUrl, "null", 0) } << QString() << QString() << 1
                                << 1 << 0;
    QTest::newRow("two blocks of one new page")
        << QStringList { replyItem("0", newsUrl, listPath, 0), replyItem("0", newsUrl, headPath, 1) } << QString()
        << QString() << 1 << 1 << 2;
    QTest::newRow("two new pages of one new site")
        << QStringList { replyItem("0", newsUrl, listPath, 0), replyItem("0", newsB, "null", 0) } << QString()
        << QString() << 2 << 1 << 1;
    QTest::newRow("page known here") << QStringList { replyItem("0", newsUrl, listPath, 0) } << newsUrl << QString()
                                     << 1 << 0 << 1;
    QTest::newRow("site known here") << QStringList { replyItem("0", newsB, listPath, 0) } << QString()
                                     << QStringLiteral("example.com") << 1 << 1 << 1;
    QTest::newRow("two new pages of two sites")
        << QStringList { replyItem("0", newsUrl, "null", 0), replyItem("0", "http://example.org/", "null", 0) }
        << QString() << QString() << 2 << 2 << 0;
}

void TestSyncBlocks::createsEachMissingPageOnceWithItsSite()
{
    QFETCH(QStringList, items);
    QFETCH(QString, knownPage);
    QFETCH(QString, knownSite);
    QFETCH(int, pages);
    QFETCH(int, sites);
    QFETCH(int, blocks);
    SyncPasses passes(m_install);
    if (!knownPage.isEmpty())
        addPage(passes, knownPage, 1);
    if (!knownSite.isEmpty())
        passes.db.exec(QStringLiteral("INSERT INTO host(host) VALUES (?)"), { knownSite });
    const QString list = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');

    SyncBlocks step;
    // The same reply again, as after an acknowledgement that went missing.
    for (int round = 0; round < 2; ++round) {
        const SyncLogTail log;
        QVERIFY(step.applyBlocks(list));
        QCOMPARE(count(passes, QStringLiteral("page")), pages);
        QCOMPARE(count(passes, QStringLiteral("host")), sites);
        QCOMPARE(count(passes, QStringLiteral("block")), blocks);
        // Each received block is stored as sent, live and without a channel, because every item
        // here names channel "0".
        QCOMPARE(count(passes, QStringLiteral("block WHERE sended = 1 AND channelId = 0 AND deleted = 0")), blocks);
        // Page creations are logged only in the first round, and a page already known here is not
        // counted; the page line carries a tab after the category.
        QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncBlocks: new blocks from other device: %1").arg(items.size()),
                     QStringLiteral("SyncPages: \tnew pages from other device: %1")
                         .arg(round == 0 ? pages - !knownPage.isEmpty() : 0),
                     QStringLiteral("DataBase: Start transaction"),
                     QStringLiteral("DataBase: End transaction") }),
            qPrintable(log.text()));
    }
    // Every page received has its configuration under its site, scanned on
    // other devices only.
    const int received = pages - !knownPage.isEmpty();
    QCOMPARE(count(passes, QStringLiteral("page WHERE local = 0 AND sended = 1")), received);
    QCOMPARE(count(passes, QStringLiteral("config")), received);
    QCOMPARE(count(passes,
                 QStringLiteral("config JOIN page ON config.pageId = page.id JOIN host ON config.hostId = host.id "
                                "WHERE page.url LIKE '%://%' || host.host || '/%' "
                                "AND top = 0 AND timer = 1 AND browser = 'Chrome'")),
        received);
}

void TestSyncBlocks::replacesTheLocalBlockOfTheSamePageAndPath_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("storedChannel"); // the local channel's name; empty for none

    // "9" matches the Sport channel's server id and maps to its local id; an unknown id or "0" is
    // stored as channel 0.
    QTest::newRow("channel known here") << QStringLiteral("9") << QStringLiteral("Sport");
    QTest::newRow("channel unknown here") << QStringLiteral("10") << QString();
    QTest::newRow("no channel") << QStringLiteral("0") << QString();
}

void TestSyncBlocks::replacesTheLocalBlockOfTheSamePageAndPath()
{
    QFETCH(QString, channel);
    QFETCH(QString, storedChannel);
    SyncPasses passes(m_install);
    const qlonglong page = addPage(passes, newsUrl, 1);
    const qlonglong sport = addChannel(passes, QStringLiteral("Sport"), 9);
    // The local block on the same path is marked deleted and unsent, yet it is still replaced; the
    // head block must stay untouched.
    const qlonglong old = addBlock(passes, page, listPath, sport, 0, 0, 1);
    const qlonglong other = addBlock(passes, page, headPath);

    SyncBlocks step;
    QVERIFY(step.applyBlocks(QLatin1Char('[') + replyItem(channel, newsUrl, listPath, 1) + QLatin1Char(']')));
    const QList<QVariantMap> rows = passes.db.rows(
        QStringLiteral("SELECT id, pageId, channelId, ban, sended, deleted, image FROM block WHERE path = ?"),
        { listPath });
    QCOMPARE(rows.size(), 1);
    const QVariantMap row = rows.first();
    // The reply removes the old row and inserts a new one rather than updating it in place.
    QVERIFY(row.value(QStringLiteral("id")).toLongLong() != old);
    QCOMPARE(row.value(QStringLiteral("pageId")).toLongLong(), page);
    QCOMPARE(row.value(QStringLiteral("channelId")).toLongLong(), storedChannel.isEmpty() ? 0 : sport);
    // An unknown channel is stored as 0, not NULL.
    QVERIFY(!row.value(QStringLiteral("channelId")).isNull());
    QCOMPARE(row.value(QStringLiteral("ban")).toInt(), 1);
    QCOMPARE(row.value(QStringLiteral("sended")).toInt(), 1);
    QCOMPARE(row.value(QStringLiteral("deleted")).toInt(), 0);
    // A received block has no screenshot.
    QVERIFY(row.value(QStringLiteral("image")).isNull());
    // The page's other block is left as it was.
    QCOMPARE(count(passes, QStringLiteral("block WHERE sended = 0 AND image IS NOT NULL AND id = %1").arg(other)), 1);
    QCOMPARE(count(passes, QStringLiteral("page")), 1);
}

void TestSyncBlocks::skipsMalformedItems_data()
{
    QTest::addColumn<QString>("item");

    // Each row breaks one rule: a value count other than 4, an empty address, a ban outside 0 and
    // 1, or a missing ban, whose trailing comma makes the whole list invalid JSON.
    QTest::newRow("three values") << QStringLiteral(R"(["0","%1",1])").arg(newsUrl64);
    QTest::newRow("five values") << QStringLiteral(R"(["0","%1","%2",0,1])").arg(newsUrl64, b64(headPath));
    QTest::newRow("one value") << QStringLiteral(R"(["0"])");
    QTest::newRow("empty address") << QStringLiteral(R"(["0","","%1",0])").arg(b64(headPath));
    QTest::newRow("ban neither 0 nor 1") << QStringLiteral(R"(["0","%1","%2",2])").arg(newsUrl64, b64(headPath));
    QTest::newRow("ban missing") << QStringLiteral(R"(["0","%1","%2",])").arg(newsUrl64, b64(headPath));
}

void TestSyncBlocks::skipsMalformedItems()
{
    QFETCH(QString, item);
    SyncPasses passes(m_install);
    const SyncLogTail log;
    SyncBlocks step;
    // Between two good items.
    QVERIFY(step.applyBlocks(QLatin1Char('[') + replyItem("0", newsUrl, listPath, 0) + QLatin1Char(',') + item
        + QLatin1Char(',') + replyItem("0", newsUrl, "BODY;", 1) + QLatin1Char(']')));
    QCOMPARE(count(passes, QStringLiteral("page")), 1);
    QCOMPARE(count(passes, QStringLiteral("block")), 2);
    QCOMPARE(count(passes, QStringLiteral("block WHERE path = 'BODY;' AND ban = 1")), 1);
    // One log line reports the bad item as skipped.
    QCOMPARE(log.indexOf(QStringLiteral("SyncBlocks: skipped block from other device: ")) >= 0, true);
}

// A key stands for an address and path together, so the list path on the other page has a
// different key and survives.
void TestSyncBlocks::deletesTheBlocksWhoseKeysAreListed()
{
    SyncPasses passes(m_install);
    const qlonglong page = addPage(passes, newsUrl, 1);
    const qlonglong otherPage = addPage(passes, QStringLiteral("http://example.com/sport"), 1);
    addBlock(passes, page, listPath, 0, 0, 1);
    addBlock(passes, page, headPath, 0, 0, 1);
    addBlock(passes, otherPage, listPath, 0, 0, 1);
    SyncBlocks step;

    // A key of no block here changes nothing.
    QVERIFY(step.applyRemoved(QStringLiteral("[12345]")));
    QCOMPARE(count(passes, QStringLiteral("block")), 3);

    const SyncLogTail log;
    QVERIFY(step.applyRemoved(QStringLiteral("[12345,2055485]")));
    // The count logged is the number of keys listed, two, even though only one block matches.
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncBlocks: removed blocks from other device: 2"),
                 QStringLiteral("DataBase: Start transaction"),
                 QStringLiteral("DataBase: End transaction") }),
        qPrintable(log.text()));
    QCOMPARE(count(passes, QStringLiteral("block")), 2);
    QCOMPARE(count(passes, QStringLiteral("block WHERE path = '%1' AND pageId = %2").arg(listPath).arg(otherPage)), 1);
    QCOMPARE(count(passes, QStringLiteral("block WHERE path = '%1'").arg(headPath)), 1);
}

// A console application supplies the event loop that QTRY_VERIFY spins while the passes run.
QTEST_GUILESS_MAIN(TestSyncBlocks)
#include "tst_syncblocks.moc"
