#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "common/devicekey.h"
#include "common/log.h"
#include "common/passlimits.h"
#include "common/syncstate.h"
#include "sync/sync.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/tempinstall.h"
#include "tests/sync/syncpasses.h"
#include "tests/sync/synctesting.h"

using kv::sync::Sync;
using kv::sync::SyncSteps;
using kv::sync::SyncTimings;
using kv::test::FakeFramedServer;
using kv::test::SyncLogTail;
using Reply = FakeFramedServer::Reply;
namespace PassLimits = kv::PassLimits;

namespace {

// A step whose queue cannot be committed the first `failures` times, as when
// another program keeps the database locked past the busy wait.
class UncommittableEmails : public kv::sync::SyncEmail
{
public:
    using SyncEmail::SyncEmail;
    int failures = 1;

    bool commitQueue() override
    {
        if (failures > 0) {
            --failures;
            return false;
        }
        return SyncEmail::commitQueue();
    }
};

// `count` rows made by `insert`, an INSERT ... SELECT ... FROM n in which i
// counts from 1.
QString numbered(int count, const QString &insert)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) ").arg(count)
        + insert;
}

// SQL of a text of `count` times `character`.
QString repeated(int count, const QString &character)
{
    return QStringLiteral("replace(hex(zeroblob(%1)), '00', '%2')").arg(count).arg(character);
}

// The items of a request's list, by its path ("fav/new", "eml"); 0 when it
// has none.
int itemsOf(const QString &request, const QString &path)
{
    QJsonValue value = QJsonDocument::fromJson(request.toLatin1()).object();
    for (const QString &key : path.split(QLatin1Char('/')))
        value = value.toObject().value(key);
    return value.toArray().size();
}

// A reply that numbers the request's new channels, as the server does.
QByteArray numberingNewChannels(const QByteArray &request)
{
    static int lastId = 1000;
    const QJsonArray names = QJsonDocument::fromJson(request).object().value("chn").toObject().value("new").toArray();
    if (names.isEmpty())
        return QByteArrayLiteral("[]");
    QStringList ids;
    for (const QJsonValue &name : names)
        ids.append(QStringLiteral(R"([%1,"%2"])").arg(++lastId).arg(name.toString()));
    return QStringLiteral(R"({"chn":{"idnew":[%1]}})").arg(ids.join(QLatin1Char(','))).toLatin1();
}

} // namespace

// A pass of Sync in this process, with a step standing in where a fault must
// be made to happen.
class TestSyncPass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void leavesAReplyItCouldNotStoreUnacknowledged();
    void sendsNothingWithoutACredentialAndTakesANewOne();
    void keepsWhatAFullAccountDidNotStore_data();
    void keepsWhatAFullAccountDidNotStore();
    void sendsAtMostAPassOfEachKind_data();
    void sendsAtMostAPassOfEachKind();
    void sendsWhatIsLeftToAFullAccountAtRegularPasses();
    void keepsARequestWithinWhatTheServerReads();
    void marksWithoutSendingAnItemWithTooLongAText_data();
    void marksWithoutSendingAnItemWithTooLongAText();

private:
    kv::test::TempInstall m_install;
};

void TestSyncPass::initTestCase()
{
    QVERIFY(m_install.isValid());
    QVERIFY(QDir::setCurrent(m_install.path()));
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Sync));
    kv::Log::instance();
    m_install.addUser(12);
    m_install.setDeviceKey(12);
    m_install.setSetting(QStringLiteral("network/useSync"), true);
}

void TestSyncPass::leavesAReplyItCouldNotStoreUnacknowledged()
{
    FakeFramedServer server;
    server.setHandler([](const QByteArray &) {
        return Reply::text(R"({"eml":["c@x.test"]})");
    });
    m_install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.1"));
    m_install.setSetting(QStringLiteral("network/serverPort"), server.serverPort());
    const SyncLogTail log;

    SyncTimings timings;
    timings.checkInterval = 200;
    SyncSteps steps;
    steps.emails = std::make_unique<UncommittableEmails>(timings.busyWait);
    Sync sync(QStringLiteral("12"), QStringLiteral("34"), timings, std::move(steps));

    QTRY_VERIFY(server.closedByClient(2));
    // The first reply went unacknowledged on its connection; the same reply,
    // sent again at the next pass, was stored and acknowledged.
    QCOMPARE(server.frameConnections().mid(0, 3), (QList<int> { 1, 2, 2 }));
    QCOMPARE(server.requests().value(2), FakeFramedServer::acknowledgement());
    const QString stored = QStringLiteral(R"(SyncAll: new email from server: ["c@x.test"])");
    QVERIFY2(log.holdsInOrder({ stored,
                 QStringLiteral("SyncAll: not acknowledged"),
                 QStringLiteral("SyncParent: close connection"),
                 QStringLiteral("SyncAll: Is busy: false"),
                 QStringLiteral("SyncAll: needToPlanNextSync: yes"),
                 QStringLiteral("SyncAll: Is busy: true"),
                 stored,
                 QStringLiteral(R"(SyncAll: {"ok":null})"),
                 QStringLiteral("SyncAll: Is busy: false") }),
        qPrintable(log.text()));
    QCOMPARE(log.count(QStringLiteral("SyncAll: not acknowledged")), 1);
}

void TestSyncPass::sendsNothingWithoutACredentialAndTakesANewOne()
{
    // A device that logged in before credentials were issued.
    QVERIFY(QFile::remove(m_install.filePath(kv::DeviceKey::pathForUser(12))));
    FakeFramedServer server;
    server.setHandler([](const QByteArray &) {
        return Reply::text("[]");
    });
    m_install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.1"));
    m_install.setSetting(QStringLiteral("network/serverPort"), server.serverPort());
    const SyncLogTail log;

    SyncTimings timings;
    timings.checkInterval = 100;
    Sync sync(QStringLiteral("12"), QStringLiteral("34"), timings);
    const QString missing = QStringLiteral(
        "SyncParent: error: no device credential: log in again in kv_tray (a device that logged in before "
        "credentials were issued gets its own at its next login); nothing sent");
    QTRY_VERIFY(log.count(missing) >= 2);
    QCOMPARE(server.connectionCount(), 0);

    // Its next login brings one, which the next pass sends.
    const QString key = QStringLiteral("fe").repeated(32);
    QVERIFY(m_install.setDeviceKey(12, key));
    QTRY_VERIFY(!server.requests().isEmpty());
    QCOMPARE(server.requests().first(), QStringLiteral(R"({"uid":12,"pid":34,"key":"%1"})").arg(key).toLatin1());
    QVERIFY(m_install.setDeviceKey(12));
}

// The server answers a pass while the account's storage is full with the
// other devices' changes and "full": it stored what the pass removed and
// marked read, but nothing it added. Each kind of item of this device stays
// unmarked and goes again, under the same key, until a reply without "full";
// what the reply delivers is taken in and acknowledged, and the cause is left
// for kv_tray.
void TestSyncPass::keepsWhatAFullAccountDidNotStore_data()
{
    QTest::addColumn<QStringList>("seed"); // the item of this device
    QTest::addColumn<QString>("sent"); // the part of the request that carries it
    QTest::addColumn<QString>("rows"); // its bookkeeping
    QTest::addColumn<QByteArray>("delivered"); // with "full", from the user's other devices
    QTest::addColumn<QStringList>("kept"); // after the full reply
    QTest::addColumn<QByteArray>("reply"); // to the next pass, which goes through
    QTest::addColumn<QStringList>("marked"); // after that

    const QString page =
        QStringLiteral("INSERT INTO page(url, local, sended) VALUES ('http://example.com/news', 1, 1)");
    const QString linkKey = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString link = QStringLiteral("INSERT INTO link(pageId, url, href, title, hash, date, channelId, syncHash, "
                                        "device, sendedNew, showed) VALUES (1, 'http://example.com/a', '', 'A', 1, "
                                        "1700000000, 0, '%1', 0, %2, %3)")
                             .arg(linkKey);
    // A favourite's and a group's key, as made from what they hold.
    const QString favoriteKey = QStringLiteral("e413483654618d6d2983732abab8838d");
    const QString favorite =
        QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, syncHash, device, sended) "
                       "VALUES (1, %1, 'http://example.com/a', '', 'Hello', 1700000000, %2, 0, 0)");
    const QString groupKey = QStringLiteral("43625885");
    const QByteArray nothing("[]");

    // A new channel gets no id, and its name goes again.
    QTest::newRow("new channel") << QStringList { QStringLiteral("INSERT INTO channel(name) VALUES ('Sport')") }
                                 << QStringLiteral(R"("chn":{"new":["U3BvcnQ="]})")
                                 << QStringLiteral("SELECT syncId, sended FROM channel") << QByteArray()
                                 << QStringList { "0|0" } << QByteArray(R"({"chn":{"idnew":[[17,"U3BvcnQ="]]}})")
                                 << QStringList { "17|1" };
    QTest::newRow("renamed channel") << QStringList { QStringLiteral(
        "INSERT INTO channel(name, syncId) VALUES ('Sport', 17)") }
                                     << QStringLiteral(R"("chn":{"chg":[[17,"U3BvcnQ="]]})")
                                     << QStringLiteral("SELECT sended FROM channel") << QByteArray()
                                     << QStringList { "0" } << nothing << QStringList { "1" };
    QTest::newRow("link") << QStringList { page, link.arg(0).arg(0) } << QStringLiteral(R"("lnk":{"new":[[")") + linkKey
                          << QStringLiteral("SELECT sendedNew FROM link") << QByteArray() << QStringList { "0" }
                          << nothing << QStringList { "1" };
    QTest::newRow("read mark") << QStringList { page, link.arg(1).arg(1) }
                               << QStringLiteral(R"("lnk":{"rdd":[ ")") + linkKey
                               << QStringLiteral("SELECT sendedReaded FROM link") << QByteArray() << QStringList { "0" }
                               << nothing << QStringList { "1" };
    QTest::newRow("page") << QStringList { QStringLiteral(
        "INSERT INTO page(url, local) VALUES ('http://example.com/news', 1)") }
                          << QStringLiteral(R"("aHR0cDovL2V4YW1wbGUuY29tL25ld3M=","null",0]]})")
                          << QStringLiteral("SELECT sended FROM page") << QByteArray() << QStringList { "0" } << nothing
                          << QStringList { "1" };
    QTest::newRow("block") << QStringList { page,
        QStringLiteral("INSERT INTO block(pageId, path, ban) VALUES (1, 'div', 0)") }
                           << QStringLiteral(R"(,"ZGl2",0]]})") << QStringLiteral("SELECT sended FROM block")
                           << QByteArray() << QStringList { "0" } << nothing << QStringList { "1" };
    QTest::newRow("removed block") << QStringList { page,
        QStringLiteral("INSERT INTO block(pageId, path, ban, sended, deleted) VALUES (1, 'div', 0, 1, 1)") }
                                   << QStringLiteral(R"("blk":{"rm":[)") << QStringLiteral("SELECT count(*) FROM block")
                                   << QByteArray() << QStringList { "1" } << nothing << QStringList { "0" };
    // The key it went out under is kept: the same favourite, delivered from
    // another device, is known as this one.
    QTest::newRow("favourite") << QStringList { page, favorite.arg(1).arg(QStringLiteral("NULL")) }
                               << QStringLiteral(R"("fav":{"new":[[")") + favoriteKey
                               << QStringLiteral("SELECT syncHash, sended FROM favorite")
                               << QStringLiteral(
                                      R"("fav":{"new":[["%1",1700000000,"aHR0cDovL2V4YW1wbGUuY29tL2E=","SGVsbG8=",)"
                                      R"("aHR0cDovL2V4YW1wbGUuY29tL25ld3M=",""]]})")
                                      .arg(favoriteKey)
                                      .toLatin1()
                               << QStringList { favoriteKey + QStringLiteral("|0") } << nothing
                               << QStringList { favoriteKey + QStringLiteral("|1") };
    QTest::newRow("removed favourite") << QStringList { page,
        favorite.arg(0).arg(QLatin1Char('\'') + favoriteKey + QLatin1Char('\'')) }
                                       << QStringLiteral(R"("fav":{"rm":[")") + favoriteKey
                                       << QStringLiteral("SELECT sended FROM favorite") << QByteArray()
                                       << QStringList { "0" } << nothing << QStringList { "1" };
    QTest::newRow("filter group") << QStringList { QStringLiteral("INSERT INTO filter_group(name) VALUES ('news')") }
                                  << QStringLiteral(R"("flt":{"new":[[)") + groupKey + QStringLiteral(R"(,"bmV3cw==")")
                                  << QStringLiteral("SELECT name, syncHash, sended FROM filter_group")
                                  << QStringLiteral(R"("flt":{"new":[[%1,"bmV3cw==",""]]})").arg(groupKey).toLatin1()
                                  << QStringList { QStringLiteral("news|") + groupKey + QStringLiteral("|0") }
                                  << nothing
                                  << QStringList { QStringLiteral("news|") + groupKey + QStringLiteral("|1") };
    QTest::newRow("e-mail address") << QStringList { QStringLiteral("INSERT INTO address(mail) VALUES ('a@x.test')") }
                                    << QStringLiteral(R"("eml":["a@x.test"])")
                                    << QStringLiteral("SELECT mail, sended FROM address ORDER BY id")
                                    << QByteArray(R"("eml":["b@x.test"])") << QStringList { "a@x.test|0", "b@x.test|1" }
                                    << nothing << QStringList { "a@x.test|1", "b@x.test|1" };
}

void TestSyncPass::keepsWhatAFullAccountDidNotStore()
{
    QFETCH(QStringList, seed);
    QFETCH(QString, sent);
    QFETCH(QString, rows);
    QFETCH(QByteArray, delivered);
    QFETCH(QStringList, kept);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, marked);
    kv::test::SyncPasses passes(m_install);
    for (const QString &statement : seed)
        QCOMPARE(passes.db.exec(statement), QString());
    const QString state = kv::SyncState::pathForDatabase(passes.databasePath);
    // What each pass left, read when the next request arrives: the state's
    // word ("" for no file) and the item's rows.
    QStringList words;
    QList<QStringList> found;
    passes.answer([&](int n, const QByteArray &) {
        QFile file(state);
        words.append(file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed()) : QString());
        found.append(passes.rows(rows));
        if (n == 1) {
            QByteArray full = "{" + delivered;
            if (!delivered.isEmpty())
                full += ',';
            return Reply::text(full + "\"full\":1}");
        }
        return Reply::text(n == 2 ? reply : QByteArrayLiteral("[]"));
    });
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 3);
    QVERIFY2(passes.request(1).contains(sent), qPrintable(passes.request(1)));
    QCOMPARE(passes.request(2), passes.request(1));
    QVERIFY2(!passes.request(3).contains(sent), qPrintable(passes.request(3)));
    QCOMPARE(found.value(1), kept);
    QCOMPARE(found.value(2), marked);
    QCOMPARE(words.mid(0, 3), (QStringList { QString(), QStringLiteral("full"), QStringLiteral("ok") }));
    // Acknowledged on its connection as any reply.
    QCOMPARE(passes.server.frameConnections().mid(0, 3), (QList<int> { 1, 1, 2 }));
    const QString full = QStringLiteral("SyncAll: the account's storage on the server is full: what this device "
                                        "added is kept here and sent again at each pass until there is room");
    QTRY_COMPARE(log.count(full), 1);
    // Nothing is awaited from the server before the next regular check: a
    // channel's id does not come while the account is full.
    const QStringList lines = log.lines();
    const int busy = log.indexOf(QStringLiteral("SyncAll: Is busy: false"), lines.indexOf(full));
    QVERIFY2(busy > 0, qPrintable(log.text()));
    QCOMPARE(lines.value(busy + 1), QStringLiteral("SyncAll: needToPlanNextSync: yes"));
}

// A device with more items of a kind than one pass carries (a first pass, or
// one after a long time offline) sends the cap of that kind, and the rest with
// the next pass, which follows soon as after "get_me_more". The server would
// refuse the whole request over a cap, and kv_sync take that as a refusal of
// its credential.
void TestSyncPass::sendsAtMostAPassOfEachKind_data()
{
    QTest::addColumn<QStringList>("seed");
    QTest::addColumn<QString>("list"); // the request's list that carries them
    QTest::addColumn<int>("cap");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("unmarked"); // a select of the rows not yet marked
    QTest::addColumn<QString>("afterFirst"); // what it finds after the first pass

    constexpr int more = 17;
    const QString page =
        QStringLiteral("INSERT INTO page(url, local, sended) VALUES ('http://example.com/news', 1, 1)");
    const QString links = QStringLiteral(
        "INSERT INTO link(pageId, url, href, title, hash, date, channelId, syncHash, device, sendedNew, showed, "
        "sendedReaded) SELECT 1, 'http://example.com/a' || i, '', 'A', i, 1700000000, 0, printf('%032x', i), 0, %1, "
        "%2, 0 FROM n");
    const QString blocks =
        QStringLiteral("INSERT INTO block(pageId, path, ban, sended, deleted) SELECT 1, 'div' || i, 0, %1, %2 FROM n");
    const QString favorites =
        QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, syncHash, device, sended) "
                       "SELECT 1, %1, 'http://example.com/a' || i, '', 'A', 1700000000, %2, 0, 0 FROM n");
    const auto row =
        [&](const char *name, const QStringList &seed, const QString &list, int cap, const QString &unmarked) {
            QTest::newRow(name) << seed << list << cap << cap + more << unmarked << QString::number(more);
        };

    row("links",
        { page, numbered(PassLimits::links + more, links.arg(0).arg(0)) },
        QStringLiteral("lnk/new"),
        PassLimits::links,
        QStringLiteral("SELECT count(*) FROM link WHERE sendedNew=0"));
    row("read marks",
        { page, numbered(PassLimits::readMarks + more, links.arg(1).arg(1)) },
        QStringLiteral("lnk/rdd"),
        PassLimits::readMarks,
        QStringLiteral("SELECT count(*) FROM link WHERE sendedReaded=0"));
    // New channels go until the server numbers them.
    row("new channels",
        { numbered(
            PassLimits::newChannels + more, QStringLiteral("INSERT INTO channel(name) SELECT 'c' || i FROM n")) },
        QStringLiteral("chn/new"),
        PassLimits::newChannels,
        QStringLiteral("SELECT count(*) FROM channel WHERE syncId=0"));
    row("renamed channels",
        { numbered(PassLimits::renamedChannels + more,
            QStringLiteral("INSERT INTO channel(name, syncId, sended) SELECT 'c' || i, i, 0 FROM n")) },
        QStringLiteral("chn/chg"),
        PassLimits::renamedChannels,
        QStringLiteral("SELECT count(*) FROM channel WHERE sended=0"));
    row("blocks",
        { page, numbered(PassLimits::blocks + more, blocks.arg(0).arg(0)) },
        QStringLiteral("blk/new"),
        PassLimits::blocks,
        QStringLiteral("SELECT count(*) FROM block WHERE sended=0"));
    row("removed blocks",
        { page, numbered(PassLimits::removedBlocks + more, blocks.arg(1).arg(1)) },
        QStringLiteral("blk/rm"),
        PassLimits::removedBlocks,
        QStringLiteral("SELECT count(*) FROM block"));
    row("filter groups",
        { numbered(
            PassLimits::groups + more, QStringLiteral("INSERT INTO filter_group(name) SELECT 'g' || i FROM n")) },
        QStringLiteral("flt/new"),
        PassLimits::groups,
        QStringLiteral("SELECT count(*) FROM filter_group WHERE sended=0"));
    row("favourites",
        { page, numbered(PassLimits::favorites + more, favorites.arg(1).arg(QStringLiteral("NULL"))) },
        QStringLiteral("fav/new"),
        PassLimits::favorites,
        QStringLiteral("SELECT count(*) FROM favorite WHERE sended=0"));
    row("removed favourites",
        { page,
            numbered(PassLimits::removedFavorites + more, favorites.arg(0).arg(QStringLiteral("printf('%032x', i)"))) },
        QStringLiteral("fav/rm"),
        PassLimits::removedFavorites,
        QStringLiteral("SELECT count(*) FROM favorite WHERE sended=0"));
    row("e-mail addresses",
        { numbered(PassLimits::emails + more,
            QStringLiteral("INSERT INTO address(mail) SELECT 'a' || i || '@x.test' FROM n")) },
        QStringLiteral("eml"),
        PassLimits::emails,
        QStringLiteral("SELECT count(*) FROM address WHERE sended=0"));
    // Pages and blocks share their cap, the pages first: a page reaches the
    // server no later than its blocks.
    constexpr int pages = 700;
    QTest::newRow("pages and blocks") << QStringList { page,
        numbered(
            pages - 1, QStringLiteral("INSERT INTO page(url, local) SELECT 'http://example.com/p' || i, 1 FROM n")),
        numbered(PassLimits::blocks - pages + more, blocks.arg(0).arg(0)),
        QStringLiteral("UPDATE page SET sended=0") }
                                      << QStringLiteral("blk/new") << PassLimits::blocks << PassLimits::blocks + more
                                      << QStringLiteral("SELECT (SELECT count(*) FROM page WHERE sended=0) || '|' || "
                                                        "(SELECT count(*) FROM block WHERE sended=0)")
                                      << QStringLiteral("0|%1").arg(more);
}

void TestSyncPass::sendsAtMostAPassOfEachKind()
{
    QFETCH(QStringList, seed);
    QFETCH(QString, list);
    QFETCH(int, cap);
    QFETCH(int, total);
    QFETCH(QString, unmarked);
    QFETCH(QString, afterFirst);
    kv::test::SyncPasses passes(m_install);
    for (const QString &statement : seed)
        QCOMPARE(passes.db.exec(statement), QString());
    // What is left unmarked when each request arrives.
    QStringList found;
    passes.answer([&](int, const QByteArray &request) {
        found.append(passes.rows(unmarked).value(0));
        return Reply::text(numberingNewChannels(request));
    });
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 3);
    QCOMPARE(itemsOf(passes.request(1), list), cap);
    QCOMPARE(itemsOf(passes.request(2), list), total - cap);
    QCOMPARE(itemsOf(passes.request(3), list), 0);
    QCOMPARE(found.mid(1, 2), (QStringList { afterFirst, afterFirst.contains(QLatin1Char('|')) ? "0|0" : "0" }));
    // The first pass planned a follow-up, as "get_me_more" does; the second
    // left nothing.
    const QStringList lines = log.lines();
    const int first = lines.indexOf(QStringLiteral("SyncAll: Is busy: false"));
    QVERIFY2(first > 0, qPrintable(log.text()));
    QCOMPARE(lines.mid(first + 1, 2),
        (QStringList { QStringLiteral("SyncAll: Send more"), QStringLiteral("SyncAll: needToPlanNextSync: no") }));
    QCOMPARE(log.count(QStringLiteral("SyncAll: Send more")), 1);
    QCOMPARE(log.count(QStringLiteral("SyncAll: More items wait than a pass carries")), 1);
}

// A full account stores nothing that a pass adds: what is left for later
// passes waits for the regular ones, which would not be stored either.
void TestSyncPass::sendsWhatIsLeftToAFullAccountAtRegularPasses()
{
    kv::test::SyncPasses passes(m_install);
    QCOMPARE(
        passes.db.exec(QStringLiteral("INSERT INTO page(url, local, sended) VALUES ('http://example.com/', 1, 1)")),
        QString());
    QCOMPARE(passes.db.exec(numbered(PassLimits::favorites + 1,
                 QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) "
                                "SELECT 1, 1, 'http://example.com/a' || i, '', 'A', 1700000000, 0, 0 FROM n"))),
        QString());
    passes.answerFirst({ QByteArrayLiteral(R"({"full":1})") });
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 2);
    QCOMPARE(itemsOf(passes.request(2), QStringLiteral("fav/new")), PassLimits::favorites);
    const QStringList lines = log.lines();
    const int first = lines.indexOf(QStringLiteral("SyncAll: Is busy: false"));
    QVERIFY2(first > 0, qPrintable(log.text()));
    QCOMPARE(lines.value(first + 1), QStringLiteral("SyncAll: needToPlanNextSync: yes"));
}

// A pass of long texts: as many blocks and favourites as a pass carries of
// each, their texts as long as a pass carries, would hold more than the
// server reads of a request. The blocks go, the favourites wait for the next
// pass, and no request is longer than what a pass holds.
void TestSyncPass::keepsARequestWithinWhatTheServerReads()
{
    kv::test::SyncPasses passes(m_install);
    const QString longText = QStringLiteral("'%1'").arg(QString(4000, QLatin1Char('x')));
    QCOMPARE(passes.db.exec(QStringLiteral("INSERT INTO page(url, local, sended) VALUES ('http://example.com/', 1, 1)")),
        QString());
    QCOMPARE(passes.db.exec(numbered(PassLimits::blocks,
                 QStringLiteral("INSERT INTO block(pageId, path, ban, sended, deleted) SELECT 1, %1 || i, 0, 0, 0 FROM n")
                     .arg(longText))),
        QString());
    QCOMPARE(passes.db.exec(numbered(PassLimits::favorites,
                 QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) "
                                "SELECT 1, 1, 'http://' || i || %1, %1, %1, 1700000000, 0, 0 FROM n")
                     .arg(longText))),
        QString());
    passes.start();
    QTRY_VERIFY_WITH_TIMEOUT(passes.requests().size() >= 2, 20000);
    QCOMPARE(itemsOf(passes.request(1), QStringLiteral("blk/new")), PassLimits::blocks);
    QCOMPARE(itemsOf(passes.request(1), QStringLiteral("fav/new")), 0);
    QCOMPARE(itemsOf(passes.request(2), QStringLiteral("fav/new")), PassLimits::favorites);
    for (const QByteArray &request : passes.requests())
        QVERIFY2(request.size() <= PassLimits::requestBytes, qPrintable(QString::number(request.size())));
}

// An item with a text longer than a pass carries, as the server counts it (its
// UTF-8 bytes), would be dropped by the server: it is not sent, marked as if
// it had been, and counted in the log. A text of exactly that length goes.
void TestSyncPass::marksWithoutSendingAnItemWithTooLongAText_data()
{
    QTest::addColumn<QStringList>("seed"); // one item that goes and one that does not
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("unmarked");
    QTest::addColumn<QString>("logged");

    // Two bytes a character: as many characters as a pass carries bytes, and
    // one more than half of them.
    const QString fits = repeated(PassLimits::textBytes / 2, QStringLiteral("ü"));
    const QString tooLong = repeated(PassLimits::textBytes / 2 + 1, QStringLiteral("ü"));
    const QString page =
        QStringLiteral("INSERT INTO page(url, local, sended) VALUES ('http://example.com/news', 1, 1)");
    const QString notSent = QStringLiteral(": not sent, a text longer than a pass carries: 1");

    QTest::newRow("link") << QStringList { page,
        QStringLiteral("INSERT INTO link(pageId, url, href, title, hash, date, channelId, syncHash, device, sendedNew) "
                       "VALUES (1, 'http://example.com/a', '', %1, 1, 1700000000, 0, '%2', 0, 0), "
                       "(1, 'http://example.com/b', %3, 'B', 2, 1700000000, 0, '%4', 0, 0)")
            .arg(fits, QStringLiteral("a").repeated(32), tooLong, QStringLiteral("b").repeated(32)) }
                          << QStringLiteral("lnk/new") << QStringLiteral("SELECT count(*) FROM link WHERE sendedNew=0")
                          << QStringLiteral("SyncNewLinks") + notSent;
    QTest::newRow("favourite") << QStringList { page,
        QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) VALUES "
                       "(1, 1, 'http://example.com/a', '', %1, 1700000000, 0, 0), "
                       "(1, 1, %2, '', 'B', 1700000000, 0, 0)")
            .arg(fits, tooLong) }
                               << QStringLiteral("fav/new")
                               << QStringLiteral("SELECT count(*) FROM favorite WHERE sended=0 OR syncHash IS NULL")
                               << QStringLiteral("SyncFav") + notSent;
    QTest::newRow("page")
        << QStringList { QStringLiteral("INSERT INTO page(url, local) VALUES (%1, 1), (%2, 1)").arg(fits, tooLong) }
        << QStringLiteral("blk/new") << QStringLiteral("SELECT count(*) FROM page WHERE sended=0")
        << QStringLiteral("SyncPages") + notSent;
    QTest::newRow("block") << QStringList { page,
        QStringLiteral("INSERT INTO block(pageId, path, ban) VALUES (1, %1, 0), (1, %2, 0)").arg(fits, tooLong) }
                           << QStringLiteral("blk/new") << QStringLiteral("SELECT count(*) FROM block WHERE sended=0")
                           << QStringLiteral("SyncBlocks") + notSent;
    // No id comes for it, and no pass waits for one.
    QTest::newRow("new channel")
        << QStringList { QStringLiteral("INSERT INTO channel(name) VALUES (%1), (%2)").arg(fits, tooLong) }
        << QStringLiteral("chn/new") << QStringLiteral("SELECT count(*) FROM channel WHERE sended=0")
        << QStringLiteral("SyncChannels") + notSent;
    QTest::newRow("renamed channel") << QStringList { QStringLiteral(
        "INSERT INTO channel(name, syncId) VALUES (%1, 17), (%2, 18)")
                                                          .arg(fits, tooLong) }
                                     << QStringLiteral("chn/chg")
                                     << QStringLiteral("SELECT count(*) FROM channel WHERE sended=0")
                                     << QStringLiteral("SyncChannels") + notSent;
    // A group's keywords may be longer than its name.
    QTest::newRow("filter group")
        << QStringList { QStringLiteral("INSERT INTO filter_group(name) VALUES ('fits'), ('many'), (%1)").arg(tooLong),
               QStringLiteral("INSERT INTO filter(name, search) VALUES (%1, 0), (%2, 0)")
                   .arg(repeated(PassLimits::keywordBytes / 2, QStringLiteral("ü")),
                       repeated(PassLimits::keywordBytes / 2 + 1, QStringLiteral("ü"))),
               QStringLiteral("INSERT INTO filterToGroup(groupId, filterId) VALUES (1, 1), (2, 2)") }
        << QStringLiteral("flt/new") << QStringLiteral("SELECT count(*) FROM filter_group WHERE sended=0")
        << QStringLiteral("SyncFilters: not sent, a text longer than a pass carries: 2");
    QTest::newRow("e-mail address") << QStringList { QStringLiteral(
        "INSERT INTO address(mail) VALUES (%1 || '@x.test'), (%2 || '@x.test')")
                                                         .arg(repeated(PassLimits::textBytes - 7, QStringLiteral("a")),
                                                             repeated(PassLimits::textBytes - 6, QStringLiteral("a"))) }
                                    << QStringLiteral("eml")
                                    << QStringLiteral("SELECT count(*) FROM address WHERE sended=0")
                                    << QStringLiteral("SyncEmail: not sent, not an address the list can carry: 1");
}

void TestSyncPass::marksWithoutSendingAnItemWithTooLongAText()
{
    QFETCH(QStringList, seed);
    QFETCH(QString, list);
    QFETCH(QString, unmarked);
    QFETCH(QString, logged);
    kv::test::SyncPasses passes(m_install);
    for (const QString &statement : seed)
        QCOMPARE(passes.db.exec(statement), QString());
    passes.answer([](int, const QByteArray &request) {
        return Reply::text(numberingNewChannels(request));
    });
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 3);
    QCOMPARE(itemsOf(passes.request(1), list), 1);
    QCOMPARE(itemsOf(passes.request(2), list), 0);
    QCOMPARE(passes.rows(unmarked), QStringList { "0" });
    QCOMPARE(log.count(logged), 1);
    // The second pass waits for nothing: the next is a regular one.
    const QStringList lines = log.lines();
    const int second = log.indexOf(
        QStringLiteral("SyncAll: Is busy: false"), lines.indexOf(QStringLiteral("SyncAll: Is busy: false")) + 1);
    QVERIFY2(second > 0, qPrintable(log.text()));
    QCOMPARE(lines.value(second + 1), QStringLiteral("SyncAll: needToPlanNextSync: yes"));
}

QTEST_GUILESS_MAIN(TestSyncPass)
#include "tst_syncpass.moc"
