/*
 * Checks how filter groups, which are named sets of keywords linked through filterToGroup, are
 * sent in sync passes and stored from replies. addGroup writes a group and links its keywords,
 * reusing a keyword row when one with that name exists. passes.rows then reads groups and links
 * back as "|"-joined text. Sending runs through SyncPasses with a fake server whose callback can
 * close a request or change the database while the request is in flight. Storing calls
 * SyncFilters::applyFilters directly, twice with the same list, to show that a repeated reply
 * changes nothing. initTestCase must prepare the shared install before any test opens its
 * SyncPasses.
 */
#include <QTest>

#include "sync/syncfilters.h"
#include "tests/sync/syncpasses.h"
#include "tests/sync/synctesting.h"

using kv::sync::SyncFilters;
using kv::test::SyncLogTail;
using kv::test::SyncPasses;
using Reply = kv::test::FakeFramedServer::Reply;

namespace {

// Every request starts with this text; with nothing to send, it is followed only by "}".
const QString head = SyncPasses::head();
// Groups in insertion order, as name|syncHash|sended.
const QString groupRows = QStringLiteral("SELECT name, syncHash, sended FROM filter_group ORDER BY id");
// Every link as "group|keyword", a link without its group or keyword as NULL.
const QString linkRows = QStringLiteral(
    "SELECT coalesce(filter_group.name, 'NULL') || '|' || coalesce(filter.name, 'NULL') FROM filterToGroup "
    "LEFT JOIN filter_group ON filter_group.id = groupId LEFT JOIN filter ON filter.id = filterId ORDER BY 1");

// A group with its keywords; keywords missing from `filter` are added.
void addGroup(
    const SyncPasses &passes, const QString &name, const QVariant &key, int sended, const QStringList &keywords)
{
    passes.db.exec(
        QStringLiteral("INSERT INTO filter_group(name, syncHash, sended) VALUES (?, ?, ?)"), { name, key, sended });
    for (const QString &keyword : keywords) {
        // The keyword is added only if none of that name exists, so groups can share one keyword
        // row; search is always 0.
        passes.db.exec(QStringLiteral("INSERT INTO filter(name, search) SELECT ?, 0 WHERE NOT EXISTS "
                                      "(SELECT 1 FROM filter WHERE name=?)"),
            { keyword, keyword });
        // Links to the group inserted last, which is why each group must be added with all its
        // keywords before the next group.
        passes.db.exec(QStringLiteral("INSERT INTO filterToGroup(groupId, filterId) VALUES ((SELECT max(id) FROM "
                                      "filter_group), (SELECT id FROM filter WHERE name=?))"),
            { keyword });
    }
}

} // namespace

// Filter groups between devices: a group not yet reported goes out with its
// key and keywords, and is marked by the reply to its request while it still
// holds what was sent; a received group is found by its key and gets exactly
// the keywords received.
class TestSyncFilters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sendsAGroupUnderItsKey_data();
    void sendsAGroupUnderItsKey();
    void aGroupEditedInFlightGoesOutAgain();
    void storesTheGroupsOfAReply_data();
    void storesTheGroupsOfAReply();

private:
    // One temporary install shared by every test.
    kv::test::TempInstall m_install;
};

void TestSyncFilters::initTestCase()
{
    QVERIFY(SyncPasses::useInstall(m_install));
}

void TestSyncFilters::sendsAGroupUnderItsKey_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("key");

    // A stored key of "0", NULL, empty or not a number gives the same computed key, while a key
    // that is a number is sent as it stands.
    QTest::newRow("no key yet") << QVariant(QStringLiteral("0")) << QStringLiteral("43625885");
    QTest::newRow("NULL") << QVariant() << QStringLiteral("43625885");
    QTest::newRow("empty") << QVariant(QStringLiteral("")) << QStringLiteral("43625885");
    QTest::newRow("not a number") << QVariant(QStringLiteral("1,\"x\"")) << QStringLiteral("43625885");
    QTest::newRow("a key of its own") << QVariant(QStringLiteral("777")) << QStringLiteral("777");
}

void TestSyncFilters::sendsAGroupUnderItsKey()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, key);
    SyncPasses passes(m_install);
    // "news" waits to be sent; "sent" is already marked and must appear in no request.
    addGroup(passes, QStringLiteral("news"), stored, 0, { QStringLiteral("sport"), QStringLiteral("tv") });
    addGroup(passes, QStringLiteral("sent"), QStringLiteral("5"), 1, { QStringLiteral("tv") });
    QStringList seen; // the group at each request
    // Request 1 is closed unanswered and later ones get an empty list; seen takes group 1's
    // key|sended as each request arrives, before its reply.
    passes.answer([&](int n, const QByteArray &) {
        seen += passes.rows(
            QStringLiteral("SELECT coalesce(syncHash, 'NULL') || '|' || sended FROM filter_group WHERE id=1"));
        return n == 1 ? Reply::close() : Reply::text(QByteArrayLiteral("[]"));
    });
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 3);
    // The key goes out as a bare number, followed by the name and then the keywords in link order,
    // both in base64.
    const QString sent = head + QStringLiteral(R"(,"flt":{"new":[[%1,"bmV3cw==","c3BvcnR8dHY="]]}})").arg(key);
    QCOMPARE(passes.request(1), sent);
    // Without a reply nothing was stored, so the same group goes out again unchanged.
    QCOMPARE(passes.request(2), sent);
    QCOMPARE(passes.request(3), head + QLatin1Char('}'));
    const QString before = (stored.isNull() ? QStringLiteral("NULL") : stored.toString()) + QStringLiteral("|0");
    // Trace for "no key yet": "0|0" at requests 1 and 2, then "43625885|1" once request 2 is
    // answered; the computed key replaces the stored value only at that point.
    QCOMPARE(seen.mid(0, 3), (QStringList { before, before, key + QStringLiteral("|1") }));
    // One line for each pass that sends the group, so two; the third pass, with nothing to send,
    // adds no such line.
    QCOMPARE(log.count(QStringLiteral("SyncFilters: new filters from this device: 1")), 2);
}

void TestSyncFilters::aGroupEditedInFlightGoesOutAgain()
{
    SyncPasses passes(m_install);
    // tv is linked first, so the keywords go out in that order, not sorted.
    addGroup(passes, QStringLiteral("news"), QStringLiteral("0"), 0, { QStringLiteral("tv"), QStringLiteral("sport") });
    // A group with no keywords still goes out, with an empty keyword text.
    addGroup(passes, QStringLiteral("quiet"), QStringLiteral("0"), 0, {});
    // A keyword is added to "news" while the pass that sends it is in flight.
    QStringList afterFirst; // the groups as the second pass finds them
    passes.answer([&](int n, const QByteArray &) {
        if (n == 1) {
            // "radio" gets filter id 3, after tv and sport, and is linked to "news" while request
            // 1 waits for its reply.
            passes.db.exec(QStringLiteral("INSERT INTO filter(name, search) VALUES ('radio', 0)"));
            passes.db.exec(QStringLiteral("INSERT INTO filterToGroup(groupId, filterId) VALUES (1, 3)"));
        } else if (n == 2) {
            // Read at request 2, before its reply, so these are the rows the reply to request 1
            // left.
            afterFirst = passes.rows(groupRows);
        }
        return Reply::text(QByteArrayLiteral("[]"));
    });
    passes.start();

    QTRY_VERIFY(passes.passEnded(2));
    // "news" was neither keyed nor marked, because it no longer holds what request 1 sent; "quiet"
    // was both.
    QCOMPARE(afterFirst, (QStringList { "news|0|0", "quiet|232127437|1" }));
    // Keywords as they are linked: tv, sport, radio.
    QCOMPARE(passes.request(1),
        head + QStringLiteral(R"(,"flt":{"new":[[43625885,"bmV3cw==","dHZ8c3BvcnQ="],[232127437,"cXVpZXQ=",""]]}})"));
    // Only "news" goes out again, under the same key as before even though its keywords changed.
    QCOMPARE(
        passes.request(2), head + QStringLiteral(R"(,"flt":{"new":[[43625885,"bmV3cw==","dHZ8c3BvcnR8cmFkaW8="]]}})"));
    QCOMPARE(passes.rows(groupRows), (QStringList { "news|43625885|1", "quiet|232127437|1" }));
}

void TestSyncFilters::storesTheGroupsOfAReply_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("groups"); // name|syncHash|sended
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QStringList>("logged");

    const QString skipped = QStringLiteral("SyncFilters: skipped item: ");
    // The summary lines each apply logs, even when it stores nothing.
    const auto counts = [](int created, int changed) {
        return QStringList { QStringLiteral("SyncFilters: new filters from other device: %1").arg(created),
            QStringLiteral("SyncFilters: \tchanged filters from other device: %1").arg(changed) };
    };
    // The group rows before any list is applied, which every case starts from.
    const QStringList before { "local news|43625885|1", "other|99|1" };

    // news: sport|tv; music: tv|jazz
    QTest::newRow("a new group and a known one")
        << QStringLiteral(R"([[43625885,"bmV3cw==","c3BvcnR8dHY="],[7,"bXVzaWM=","dHZ8amF6eg=="]])")
        << (before + QStringList { "music|7|1" })
        << QStringList { "local news|sport", "local news|tv", "music|jazz", "music|tv", "other|old" } << counts(1, 1);
    // "other" ends with a single tv link: a keyword given twice is linked once.
    QTest::newRow("a keyword given twice") << QStringLiteral(R"([[99,"b3RoZXI=","dHZ8dHZ8fA=="]])") << before
                                           << QStringList { "local news|radio", "other|tv" } << counts(0, 1);
    // An empty keyword text removes every link of "local news" and still counts as a change.
    QTest::newRow("empty keyword text") << QStringLiteral(R"([[43625885,"bmV3cw==",""]])") << before
                                        << QStringList { "other|old" } << counts(0, 1);
    // An item with only a key and a name is accepted and leaves "other" with no keywords.
    QTest::newRow("no keyword text") << QStringLiteral(R"([[99,"b3RoZXI="]])") << before
                                     << QStringList { "local news|radio" } << counts(0, 1);
    // The first item creates "music" with tv; the second, under the same key, replaces its
    // keywords with jazz: one group created, one changed.
    QTest::newRow("one key twice") << QStringLiteral(R"([[7,"bXVzaWM=","dHY="],[7,"bXVzaWM=","amF6eg=="]])")
                                   << (before + QStringList { "music|7|1" })
                                   << QStringList { "local news|radio", "music|jazz", "other|old" } << counts(1, 1);
    // A key that is not a number, or is negative, is skipped and logged.
    QTest::newRow("key not a number") << QStringLiteral(R"([["x","bmV3cw==","dHY="],[-1,"bmV3cw==","dHY="]])") << before
                                      << QStringList { "local news|radio", "other|old" }
                                      << (QStringList { skipped + QStringLiteral("[x,bmV3cw==,dHY=]"),
                                              skipped + QStringLiteral("[-1,bmV3cw==,dHY=]") }
                                             + counts(0, 0));
    // Four values are too many, so the item is skipped.
    QTest::newRow("four values") << QStringLiteral(R"([[99,"b3RoZXI=","dHY=",1]])") << before
                                 << QStringList { "local news|radio", "other|old" }
                                 << (QStringList { skipped + QStringLiteral("[99,b3RoZXI=,dHY=,1]") } + counts(0, 0));
}

void TestSyncFilters::storesTheGroupsOfAReply()
{
    QFETCH(QString, list);
    QFETCH(QStringList, groups);
    QFETCH(QStringList, links);
    QFETCH(QStringList, logged);
    SyncPasses passes(m_install);
    // The group the server knows as "news" is called otherwise here.
    addGroup(passes, QStringLiteral("local news"), QStringLiteral("43625885"), 1, { QStringLiteral("radio") });
    addGroup(passes, QStringLiteral("other"), QStringLiteral("99"), 1, { QStringLiteral("old") });
    // The step is used directly, with no server.
    SyncFilters step;
    const SyncLogTail log;

    QVERIFY(step.applyFilters(list));
    // A group received under a known key keeps its local name; only its keywords are replaced.
    QCOMPARE(passes.rows(groupRows), groups);
    QCOMPARE(passes.rows(linkRows), links);
    // Keywords from the list reuse existing keyword rows instead of adding a second row with the
    // same name.
    QCOMPARE(passes.rows(QStringLiteral("SELECT name FROM filter GROUP BY name HAVING count(*) > 1")), QStringList());
    // Here the summary lines are expected before the transaction lines.
    QVERIFY2(log.holdsInOrder(logged
                 + QStringList { QStringLiteral("DataBase: Start transaction"),
                     QStringLiteral("DataBase: End transaction") }),
        qPrintable(log.text()));
    // No SQL statement of the apply may fail.
    QVERIFY2(!log.text().contains(QStringLiteral("Easy exec error")), qPrintable(log.text()));
    // The same list again, as from a reply sent again, changes nothing more.
    QVERIFY(step.applyFilters(list));
    QCOMPARE(passes.rows(groupRows), groups);
    QCOMPARE(passes.rows(linkRows), links);
}

QTEST_GUILESS_MAIN(TestSyncFilters)
#include "tst_syncfilters.moc"
