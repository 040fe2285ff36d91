#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include "tests/platform/syncserverfixture.h"
#include "tests/support/skip.h"

using kv::test::SyncTestClient;
using namespace kv::test::syncpass;

namespace {

// The version of the stores this build makes.
constexpr int currentVersion = 6;

// Takes a store's users' rows back to the form before version 6, which
// counted nothing of what a user keeps.
void forgetUsage(QSqlQuery *query)
{
    for (const char *statement : { "ALTER TABLE syncUser DROP COLUMN usedRows",
             "ALTER TABLE syncUser DROP COLUMN usedBytes",
             "ALTER TABLE syncUser DROP COLUMN usageExact" })
        QVERIFY2(query->exec(QLatin1String(statement)), qPrintable(query->lastError().text()));
}

// A favourite item with its own title.
QByteArray favorite(int i, const QString &title)
{
    return join({ quoted(hex(1000 + i)),
        "1700000000",
        quoted(b64(QStringLiteral("http://example.com/f%1").arg(i))),
        quoted(b64(title)),
        quoted(QStringLiteral("bnVsbA==")),
        quoted(b64(QStringLiteral("/f%1").arg(i))) });
}

} // namespace

// The form a store keeps on disk: the upgrades of older stores, and items
// found by their keys' hashes.
class TestSyncStoreFormat : public QObject, kv::test::SyncServerFixture
{
    Q_OBJECT

private slots:
    void initTestCase_data() { addBackends(); }
    void initTestCase() { startPostgres(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void upgradesAStoreOfTheFirstVersion();
    void upgradesAStoreThatFoundItemsByTheirKeysText();
    void upgradesAPostgresStoreOfTheThirdVersion();
    void upgradesAPostgresStoreOfTheFourthVersion();
    void keysThatShareAHashStayApart_data();
    void keysThatShareAHashStayApart();
    void countsWhatEachUserKeepsThroughEveryChange();
    void upgradeCountsWhatEachUserKept();

private:
    // Device A removes its block at `path` by the block's number and adds
    // link 3; device B receives both.
    void removeBlockAndAddLink(const QString &path);
};

void TestSyncStoreFormat::removeBlockAndAddLink(const QString &path)
{
    pass(deviceA,
        object("blk", { { "rm", { QByteArray::number(blockKey(QStringLiteral("http://example.com/news"), path)) } } })
            + object("lnk", { { "new", { link(3) } } }));
    const QByteArray after = pass(deviceB);
    QCOMPARE(countOf(after, QStringLiteral("blk"), QStringLiteral("rm")), 1);
    QCOMPARE(list(after, QStringLiteral("lnk"), QStringLiteral("new")), text(join({ link(3) })));
}

// A store of the first version knew no acknowledgements: it held each
// delivered link in `held`. Those rows still count after the upgrade.
void TestSyncStoreFormat::upgradesAStoreOfTheFirstVersion()
{
    pass(deviceA, object("lnk", { { "new", { link(1) } } }));
    pass(deviceB);
    stopServer();
    {
        const auto connection = storeConnection();
        QCOMPARE(connection->value(QStringLiteral("SELECT max(version) FROM storeVersion")).toInt(), currentVersion);
        // Unprepared: PostgreSQL prepares no schema statement.
        QSqlQuery query(connection->db());
        for (const char *statement : { "DROP TABLE acknowledgement", "UPDATE storeVersion SET version=1" })
            QVERIFY2(query.exec(QLatin1String(statement)), qPrintable(query.lastError().text()));
        forgetUsage(&query);
        if (onPostgres())
            QVERIFY2(query.exec(QStringLiteral("DROP FUNCTION itemChanges")), qPrintable(query.lastError().text()));
        QCOMPARE(
            connection->exec(QStringLiteral("INSERT INTO held(uid, pid, hash, since, recorded) VALUES (?, ?, ?, 1, ?)"),
                { deviceB.uid, deviceB.pid, hex(1), QDateTime::currentMSecsSinceEpoch() }),
            QString());
    }
    startServer(); // a hold-back of a minute
    pass(deviceA, object("lnk", { { "rdd", { quoted(hex(1)) } } }));
    QCOMPARE(text(pass(deviceB)), QStringLiteral("{\"rdd\":[\"%1\"]}").arg(hex(1)));
    QCOMPARE(pass(deviceB), QByteArray("[]")); // acknowledged into the new table
    const auto connection = storeConnection();
    QCOMPARE(connection->value(QStringLiteral("SELECT max(version) FROM storeVersion")).toInt(), currentVersion);
    QVERIFY(
        connection->value(QStringLiteral("SELECT count(*) FROM acknowledgement WHERE pid=?"), { deviceB.pid }).toInt()
        > 0);
}

// Before version 3 an SQLite store found an item by its key's text (the
// table's primary key). The upgrade makes the table anew: every item stays as
// it was, goes to a device that never had it, and is known again when a
// device sends it once more.
void TestSyncStoreFormat::upgradesAStoreThatFoundItemsByTheirKeysText()
{
    if (onPostgres())
        KV_SKIP("a PostgreSQL store keeps its form");
    const QString path = QStringLiteral("DIV#x");
    const QByteArray lists = object("chn", { { "new", { quoted(b64(QStringLiteral("Sport"))) } } })
        + object("blk", { { "new", { block(path, 1), page(QStringLiteral("http://example.com/q")) } } })
        + object("flt", { { "new", { group(QStringLiteral("g"), QStringLiteral("k")) } } })
        + object("fav", { { "new", { favorite(1) } } }) + ",\"eml\":[\"a@x.test\",\"b@x.test\"]"
        + object("lnk", { { "new", { link(1, 1), link(2) } }, { "rdd", { quoted(hex(9)) } } });
    pass(deviceA, lists);
    QCOMPARE(countOf(pass(deviceB), QStringLiteral("lnk"), QStringLiteral("new")), 2);
    // A block and a favourite that are removed again, kept while B has not
    // passed their removal.
    pass(deviceA,
        object("blk", { { "new", { block(QStringLiteral("DIV#y")) } } })
            + object("fav", { { "new", { favorite(2) } } }));
    pass(deviceA,
        object("blk",
            { { "rm",
                { QByteArray::number(
                    blockKey(QStringLiteral("http://example.com/news"), QStringLiteral("DIV#y"))) } } })
            + object("fav", { { "rm", { quoted(hex(1002)) } } }));
    stopServer();
    const QStringList before = tables();
    {
        // The item table as version 2 made it.
        const auto connection = storeConnection();
        for (const char *statement :
            { "CREATE TABLE itemOld(uid INTEGER NOT NULL, kind INTEGER NOT NULL, key TEXT NOT NULL,"
              " change BIGINT NOT NULL, device INTEGER NOT NULL, arrived BIGINT NOT NULL,"
              " removed INTEGER NOT NULL DEFAULT 0, channel BIGINT NOT NULL DEFAULT 0,"
              " number BIGINT NOT NULL DEFAULT 0, body TEXT NOT NULL, PRIMARY KEY(uid, kind, key))",
                "INSERT INTO itemOld SELECT uid, kind, key, change, device, arrived, removed, channel, number, body"
                " FROM item",
                "DROP TABLE item",
                "ALTER TABLE itemOld RENAME TO item",
                "CREATE INDEX itemChange ON item(uid, change)",
                "CREATE INDEX itemNumber ON item(uid, number)",
                "UPDATE storeVersion SET version=2" })
            QCOMPARE(connection->exec(QLatin1String(statement)), QString());
        QSqlQuery query(connection->db());
        forgetUsage(&query);
        QCOMPARE(
            connection->value(QStringLiteral("SELECT count(*) FROM pragma_table_info('item') WHERE name='keyHash'"))
                .toInt(),
            0);
    }
    startServer();
    // The same rows, and the user's count as it was: the upgrade counts it.
    QCOMPARE(tables(), before);
    const auto connection = storeConnection();
    QCOMPARE(connection->value(QStringLiteral("SELECT max(version) FROM storeVersion")).toInt(), currentVersion);
    QCOMPARE(connection->value(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));

    // A device of the user that never passed receives every item.
    const Device fresh { 7, 4 };
    const QByteArray reply = pass(fresh);
    QCOMPARE(list(reply, QStringLiteral("chn"), QStringLiteral("chn")),
        QStringLiteral("[[1,\"%1\"]]").arg(b64(QStringLiteral("Sport"))));
    QCOMPARE(list(reply, QStringLiteral("lnk"), QStringLiteral("new")), text(join({ link(1, 1), link(2) })));
    QCOMPARE(countOf(reply, QStringLiteral("blk"), QStringLiteral("new")), 2);
    QCOMPARE(countOf(reply, QStringLiteral("blk"), QStringLiteral("rm")), 1);
    QCOMPARE(list(reply, QStringLiteral("fav"), QStringLiteral("new")), text(join({ favorite(1) })));
    QCOMPARE(list(reply, QStringLiteral("fav"), QStringLiteral("rm")), QStringLiteral("[\"%1\"]").arg(hex(1002)));
    QCOMPARE(countOf(reply, QStringLiteral("flt"), QStringLiteral("new")), 1);
    QCOMPARE(countOf(reply, QStringLiteral("eml")), 2);
    QCOMPARE(list(reply, QStringLiteral("rdd")), QStringLiteral("[\"%1\"]").arg(hex(9)));

    const QByteArray toB = pass(deviceB);
    QCOMPARE(countOf(toB, QStringLiteral("blk"), QStringLiteral("rm")), 1);
    QCOMPARE(countOf(toB, QStringLiteral("fav"), QStringLiteral("rm")), 1);

    // Each item is found by its key again: the same items change nothing, a
    // block is removed by its number, and a new link is stored.
    pass(deviceA, lists);
    QCOMPARE(pass(deviceB), QByteArray("[]"));
    removeBlockAndAddLink(path);
}

// Before version 4 a PostgreSQL store had no itemChanges(), which servers of
// earlier builds read the changes with: the upgrade adds it, and the changes
// stored before reach the other devices in their order.
void TestSyncStoreFormat::upgradesAPostgresStoreOfTheThirdVersion()
{
    if (!onPostgres())
        KV_SKIP("an SQLite store never had it");
    pass(deviceA, object("lnk", { { "new", { link(1), link(2) } } }));
    pass(deviceA, object("lnk", { { "new", { link(3) } } }));
    stopServer();
    {
        const auto connection = storeConnection();
        QSqlQuery query(connection->db());
        for (const char *statement : { "DROP FUNCTION itemChanges", "UPDATE storeVersion SET version=3" })
            QVERIFY2(query.exec(QLatin1String(statement)), qPrintable(query.lastError().text()));
        forgetUsage(&query);
    }
    startServer();
    QCOMPARE(
        list(pass(deviceB), QStringLiteral("lnk"), QStringLiteral("new")), text(join({ link(1), link(2), link(3) })));
    QCOMPARE(pass(deviceB), QByteArray("[]"));
    const auto connection = storeConnection();
    QCOMPARE(connection->value(QStringLiteral("SELECT max(version) FROM storeVersion")).toInt(), currentVersion);
    // As an earlier build's reply asks for them: the changes due to device B
    // from the first on, links (kind 2) of any age.
    const QString changes = connection
                                ->value(QStringLiteral("SELECT string_agg(key, ' ' ORDER BY change)"
                                                       " FROM itemChanges(?, 0, ?, 2, 0, 10)"),
                                    { deviceA.uid, deviceB.pid })
                                .toString();
    QCOMPARE(changes, QStringList({ hex(1), hex(2), hex(3) }).join(QLatin1Char(' ')));
}

// Before version 5 a PostgreSQL store's index of numbers held every item,
// each link among them. The upgrade keeps blocks alone in it, where the
// removal of a block by its number finds them.
void TestSyncStoreFormat::upgradesAPostgresStoreOfTheFourthVersion()
{
    if (!onPostgres())
        KV_SKIP("an SQLite store's index held blocks alone from the start");
    const QString path = QStringLiteral("DIV#x");
    pass(deviceA, object("blk", { { "new", { block(path) } } }) + object("lnk", { { "new", { link(1), link(2) } } }));
    stopServer();
    const QString indexOf = QStringLiteral("SELECT indexdef FROM pg_indexes WHERE indexname='itemnumber'");
    {
        const auto connection = storeConnection();
        QSqlQuery query(connection->db());
        for (const char *statement : { "DROP INDEX itemNumber",
                 "CREATE INDEX itemNumber ON item(uid, number)",
                 "UPDATE storeVersion SET version=4" })
            QVERIFY2(query.exec(QLatin1String(statement)), qPrintable(query.lastError().text()));
        forgetUsage(&query);
        QVERIFY(!connection->value(indexOf).toString().contains(QLatin1String("WHERE")));
    }
    startServer();
    {
        const auto connection = storeConnection();
        QCOMPARE(connection->value(QStringLiteral("SELECT max(version) FROM storeVersion")).toInt(), currentVersion);
        QVERIFY2(connection->value(indexOf).toString().endsWith(QLatin1String("WHERE (kind = 4)")),
            qPrintable(connection->value(indexOf).toString()));
        // The removal's lookup, as the store words it, reads the index.
        QSqlQuery plan(connection->db());
        QVERIFY(plan.exec(QStringLiteral("SET enable_seqscan = off")));
        QVERIFY2(plan.exec(QStringLiteral("EXPLAIN SELECT key FROM item WHERE uid=%1 AND kind=4 AND number=%2"
                                          " AND removed=0")
                               .arg(deviceA.uid)
                               .arg(blockKey(QStringLiteral("http://example.com/news"), path))),
            qPrintable(plan.lastError().text()));
        QStringList lines;
        while (plan.next())
            lines.append(plan.value(0).toString());
        QVERIFY2(lines.join(QLatin1Char('\n')).contains(QLatin1String("itemnumber")),
            qPrintable(lines.join(QLatin1Char('\n'))));
    }
    QCOMPARE(countOf(pass(deviceB), QStringLiteral("blk"), QStringLiteral("new")), 1);
    removeBlockAndAddLink(path);
}

void TestSyncStoreFormat::keysThatShareAHashStayApart_data()
{
    QTest::addColumn<QByteArray>("outer");
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("otherItem");
    QTest::addColumn<QString>("otherKey");

    QTest::newRow("link") << QByteArray("lnk") << link(1) << hex(1) << link(2) << hex(2);
    QTest::newRow("favourite") << QByteArray("fav") << favorite(1) << hex(1001) << favorite(2) << hex(1002);
}

// An SQLite store finds an item by its key's hash, which other keys may
// share: the key decides. An item is neither refused nor merged into another
// one whose key has the same hash.
void TestSyncStoreFormat::keysThatShareAHashStayApart()
{
    QFETCH(QByteArray, outer);
    QFETCH(QByteArray, item);
    QFETCH(QString, key);
    QFETCH(QByteArray, otherItem);
    QFETCH(QString, otherKey);
    if (onPostgres())
        KV_SKIP("a PostgreSQL store finds an item by its key's text");
    const QByteArray lists = object(outer.constData(), { { "new", { item } } });
    pass(deviceA, lists);
    stopServer();
    // The stored item becomes another one whose key has the first one's hash.
    QCOMPARE(storeConnection()->exec(QStringLiteral("UPDATE item SET key=?, body=? WHERE key=?"),
                 { otherKey, QString::fromLatin1(otherItem), key }),
        QString());
    startServer();

    pass(deviceA, lists);
    QCOMPARE(list(pass(deviceB), QString::fromLatin1(outer), QStringLiteral("new")), text(join({ otherItem, item })));
    pass(deviceA, lists);
    QCOMPARE(pass(deviceB), QByteArray("[]"));
}

// Each user's row counts what the user keeps as it changes: items added,
// changed to longer or shorter texts, removed, sent again; channels added and
// renamed; read marks; and what a prune deletes.
void TestSyncStoreFormat::countsWhatEachUserKeepsThroughEveryChange()
{
    const QString path = QStringLiteral("DIV#x");
    const auto countsAreRight = [this] {
        return kv::test::usageMiscounted(*storeConnection());
    };
    pass(deviceA,
        object("chn", { { "new", { quoted(b64(QStringLiteral("News"))) } } })
            + object("blk", { { "new", { block(path, 1), page(QStringLiteral("http://example.com/q")) } } })
            + object("flt", { { "new", { group(QStringLiteral("g"), QStringLiteral("k")) } } })
            + object("fav", { { "new", { favorite(1), favorite(2) } } }) + ",\"eml\":[\"a@x.test\"]"
            + object("lnk", { { "new", { link(1, 1), link(2) } }, { "rdd", { quoted(hex(9)) } } }));
    QCOMPARE(countsAreRight(), QString());
    pass(deviceC, object("lnk", { { "new", { link(1), link(5) } } }));

    // Longer and shorter texts, and items that change nothing.
    pass(deviceA,
        object("chn", { { "chg", { "[1," + quoted(b64(QStringLiteral("World news"))) + ']' } } })
            + object("flt", { { "new", { group(QStringLiteral("g"), QStringLiteral("keywords")) } } })
            + object("fav",
                { { "new", { favorite(1, QStringLiteral("A longer title")), favorite(2, QStringLiteral("T")) } } })
            + ",\"eml\":[\"a@x.test\"]" + object("lnk", { { "new", { link(1, 1) } }, { "rdd", { quoted(hex(9)) } } }));
    QCOMPARE(countsAreRight(), QString());
    pass(deviceA,
        object("blk", { { "rm", { QByteArray::number(blockKey(QStringLiteral("http://example.com/news"), path)) } } })
            + object("fav", { { "rm", { quoted(hex(1002)) } } }));
    QCOMPARE(countsAreRight(), QString());
    // B sends what A stored, and receives the rest.
    pass(deviceB, object("lnk", { { "new", { link(2) } }, { "rdd", { quoted(hex(9)), quoted(hex(8)) } } }));
    pass(deviceA);
    QCOMPARE(countsAreRight(), QString());

    // A prune deletes the links and read marks, and the removals every
    // device has passed.
    stopServer();
    kv::platform::DeliveryRules rules;
    rules.keepMs = 1;
    QTest::qWait(5);
    startServer(rules);
    const auto connection = storeConnection();
    QCOMPARE(connection->value(QStringLiteral("SELECT count(*) FROM item WHERE kind=2")).toInt(), 0);
    QCOMPARE(connection->value(QStringLiteral("SELECT count(*) FROM mark")).toInt(), 0);
    QCOMPARE(connection->value(QStringLiteral("SELECT count(*) FROM item WHERE removed=1")).toInt(), 0);
    QCOMPARE(countsAreRight(), QString());
}

// A store made before users' rows counted what they keep counts it once, at
// the start that upgrades it: each user as much as it keeps, and that count
// is exact.
void TestSyncStoreFormat::upgradeCountsWhatEachUserKept()
{
    pass(deviceA,
        object("chn", { { "new", { quoted(b64(QStringLiteral("News"))) } } })
            + object("fav", { { "new", { favorite(1) } } })
            + object("lnk", { { "new", { link(1, 1), link(2) } }, { "rdd", { quoted(hex(9)) } } }));
    pass(deviceC, object("lnk", { { "new", { link(3) } } }));
    stopServer();
    {
        const auto connection = storeConnection();
        QSqlQuery query(connection->db());
        forgetUsage(&query);
        QVERIFY2(query.exec(QStringLiteral("UPDATE storeVersion SET version=5")), qPrintable(query.lastError().text()));
    }
    startServer();
    const auto connection = storeConnection();
    QCOMPARE(connection->value(QStringLiteral("SELECT max(version) FROM storeVersion")).toInt(), currentVersion);
    QCOMPARE(kv::test::usageMiscounted(*connection), QString());
    // A: a channel (and its item), a favourite, two links and a read mark.
    QCOMPARE(
        connection->value(QStringLiteral("SELECT usedRows FROM syncUser WHERE uid=?"), { deviceA.uid }).toInt(), 6);
    QCOMPARE(
        connection->value(QStringLiteral("SELECT usageExact FROM syncUser WHERE uid=?"), { deviceA.uid }).toInt(), 1);
}

QTEST_GUILESS_MAIN(TestSyncStoreFormat)
#include "tst_syncstoreformat.moc"
