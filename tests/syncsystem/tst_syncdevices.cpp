#include <numeric>

#include <QTest>

#include "common/passlimits.h"
#include "tests/syncsystem/syncsystem.h"

using kv::test::SyncDevice;
using kv::test::SyncServers;

namespace {

// The user's items as device A holds them before its first pass.
struct Items
{
    qint64 channel = 0;
    qint64 page = 0;
    QStringList links; // their syncHashes, in order
};

Items populate(kv::test::SqlConnection &db)
{
    Items items;
    db.exec(
        QStringLiteral("INSERT INTO channel(name, syncId, sended) VALUES (?, 0, 0)"), { QStringLiteral("Новости") });
    items.channel = db.value(QStringLiteral("SELECT id FROM channel")).toLongLong();
    items.page = kv::test::ensurePage(db, kv::test::frontPage());
    db.exec(QStringLiteral("INSERT INTO block(pageId, channelId, path, ban, sended) VALUES (?, ?, 'DIV#main', 0, 0)"),
        { items.page, items.channel });
    db.exec(QStringLiteral("INSERT INTO block(pageId, channelId, path, ban, sended) VALUES (?, 0, 'DIV#side', 0, 0)"),
        { items.page });
    for (int i = 0; i < 12; ++i)
        items.links.append(
            kv::test::insertLink(db, items.page, QStringLiteral("story%1").arg(i), i % 2 == 0 ? items.channel : 0));
    db.exec(QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) "
                           "VALUES (?, 1, 'http://news.example.com/a/kept', '/a/kept', 'Сохранено', 1700000000, 0, 0)"),
        { items.page });
    db.exec(QStringLiteral("INSERT INTO filter_group(name, sended) VALUES ('news', 0)"));
    for (const char *keyword : { "sport", "tv" }) {
        db.exec(QStringLiteral("INSERT INTO filter(name, search) VALUES (?, 0)"), { QString::fromLatin1(keyword) });
        db.exec(QStringLiteral("INSERT INTO filterToGroup(groupId, filterId) VALUES "
                               "((SELECT id FROM filter_group WHERE name='news'), (SELECT max(id) FROM filter))"));
    }
    db.exec(QStringLiteral("INSERT INTO address(mail, sended) VALUES ('reader@example.com', 0)"));
    return items;
}

QString describe(const QMap<QString, QStringList> &a, const QMap<QString, QStringList> &b)
{
    QString text;
    for (const QString &table : a.keys()) {
        if (a.value(table) != b.value(table))
            text += QStringLiteral("\n%1:\n  A: %2\n  B: %3")
                        .arg(table,
                            a.value(table).join(QStringLiteral("\n     ")),
                            b.value(table).join(QStringLiteral("\n     ")));
    }
    return text;
}

} // namespace

// Two devices of one account, and devices that are offline or foreign, through
// the real servers.
class TestSyncDevices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void secondDeviceReceivesEverything();
    void changesReachTheOtherDevice_data();
    void changesReachTheOtherDevice();
    void offlineDeviceCatchesUp();
    void foreignDeviceIsRefused();
    void moreThanAPassCarriesReachesTheOtherDeviceWhole();

private:
    bool converged() const;

    kv::test::SyncAccount m_account;
    Items m_items;
};

void TestSyncDevices::initTestCase()
{
    QVERIFY(m_account.setUp());
    m_items = populate(m_account.a->database());
    QCOMPARE(m_items.links.size(), 12);
}

void TestSyncDevices::cleanupTestCase()
{
    m_account.tearDown();
}

bool TestSyncDevices::converged() const
{
    return kv::test::identities(m_account.a->database()) == kv::test::identities(m_account.b->database());
}

void TestSyncDevices::secondDeviceReceivesEverything()
{
    const QMap<QString, QStringList> before = kv::test::identities(m_account.a->database());
    QVERIFY(m_account.a->start());
    QVERIFY(m_account.b->start());
    kv::test::SqlConnection &a = m_account.a->database();
    kv::test::SqlConnection &b = m_account.b->database();
    const bool done = SyncDevice::waitFor(
        [&] {
            return b.value(QStringLiteral("SELECT count(*) FROM link")).toInt() == 12 && converged();
        },
        60000);
    QVERIFY2(done,
        qPrintable(describe(kv::test::identities(a), kv::test::identities(b)) + m_account.b->syncLog().right(3000)));

    // A gained nothing: the same rows, its group and channel now numbered.
    const QMap<QString, QStringList> after = kv::test::identities(a);
    for (const QString &table : before.keys())
        QCOMPARE(after.value(table).size(), before.value(table).size());
    const qint64 serverId = a.value(QStringLiteral("SELECT syncId FROM channel")).toLongLong();
    QVERIFY(serverId > 0);
    QCOMPARE(a.value(QStringLiteral("SELECT count(*) FROM link WHERE sendedNew=1")).toInt(), 12);
    QVERIFY(m_account.a->pendingSyncLinksFiles().isEmpty());
    QVERIFY(m_account.a->syncLogLines(QStringLiteral("SyncNewLinksFile:")).isEmpty());

    // B's rows with B's ids: the received links in its own page and channel.
    QCOMPARE(b.value(QStringLiteral("SELECT syncId FROM channel WHERE name='Новости'")).toLongLong(), serverId);
    const qint64 page =
        b.value(QStringLiteral("SELECT id FROM page WHERE url=?"), { kv::test::frontPage() }).toLongLong();
    const qint64 channel = b.value(QStringLiteral("SELECT id FROM channel WHERE name='Новости'")).toLongLong();
    QCOMPARE(b.value(QStringLiteral("SELECT top FROM config WHERE pageId=?"), { page }).toInt(), 0);
    QCOMPARE(b.value(QStringLiteral("SELECT channelId FROM block WHERE path='DIV#main'")).toLongLong(), channel);
    QCOMPARE(b.value(QStringLiteral("SELECT channelId FROM block WHERE path='DIV#side'")).toLongLong(), 0);
    for (int i = 0; i < m_items.links.size(); ++i) {
        const QList<QVariantMap> rows =
            b.rows(QStringLiteral("SELECT device, sendedNew, pageId, channelId FROM link WHERE syncHash=?"),
                { m_items.links.at(i) });
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().value(QStringLiteral("device")).toInt(), 1);
        QCOMPARE(rows.first().value(QStringLiteral("sendedNew")).toInt(), 1);
        QCOMPARE(rows.first().value(QStringLiteral("pageId")).toLongLong(), page);
        QCOMPARE(rows.first().value(QStringLiteral("channelId")).toLongLong(), i % 2 == 0 ? channel : 0);
    }
    QStringList keywords;
    for (const QVariantMap &row :
        b.rows(QStringLiteral("SELECT filter.name FROM filter_group g JOIN filterToGroup t ON "
                              "t.groupId=g.id JOIN filter ON filter.id=t.filterId WHERE "
                              "g.name='news' ORDER BY filter.name")))
        keywords.append(row.value(QStringLiteral("name")).toString());
    QCOMPARE(keywords, (QStringList { QStringLiteral("sport"), QStringLiteral("tv") }));
}

void TestSyncDevices::changesReachTheOtherDevice_data()
{
    // On which device the editing program changes the database, its
    // statements (the flag it sets back to 0 included), and what then holds
    // on the other device: the first column of the check is 1.
    QTest::addColumn<QString>("side");
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<QString>("check");

    QStringList read;
    for (int i = 1; i <= 3; ++i)
        read.append(QLatin1Char('\'') + kv::test::syncHashOf(QStringLiteral("story%1").arg(i)) + QLatin1Char('\''));
    const QString readList = read.join(QLatin1Char(','));
    QTest::newRow("links read on A")
        << "A" << QStringList { QStringLiteral("UPDATE link SET showed=1 WHERE syncHash IN (%1)").arg(readList) }
        << QStringLiteral("SELECT count(*)=3 FROM link WHERE showed=1 AND syncHash IN (%1)").arg(readList);
    QTest::newRow("block removed on A") << "A"
                                        << QStringList { QStringLiteral(
                                               "UPDATE block SET deleted=1 WHERE path='DIV#side'") }
                                        << QStringLiteral("SELECT count(*)=0 FROM block WHERE path='DIV#side'");
    QTest::newRow("favourite removed on B")
        << "B" << QStringList { QStringLiteral("UPDATE favorite SET isFavorite=0, sended=0") }
        << QStringLiteral("SELECT count(*)=1 FROM favorite WHERE isFavorite=0");
    // A group keeps the name it has on a device; its keywords follow.
    QTest::newRow("group renamed and given a keyword on B")
        << "B"
        << QStringList { QStringLiteral("UPDATE filter_group SET name='world news', sended=0 WHERE name='news'"),
               QStringLiteral("INSERT INTO filter(name, search) VALUES ('weather', 0)"),
               QStringLiteral("INSERT INTO filterToGroup(groupId, filterId) VALUES ((SELECT id FROM filter_group "
                              "WHERE name='world news'), (SELECT id FROM filter WHERE name='weather'))") }
        << QStringLiteral("SELECT group_concat(name, '|')='sport|tv|weather' FROM (SELECT filter.name FROM "
                          "filter_group g JOIN filterToGroup t ON t.groupId=g.id JOIN filter ON filter.id=t.filterId "
                          "WHERE g.name='news' ORDER BY filter.name)");
    QTest::newRow("link inserted on B")
        << "B"
        << QStringList { QStringLiteral(
               "INSERT INTO link(pageId, url, href, title, hash, showed, date, channelId, syncHash, device, "
               "sendedNew) SELECT id, 'http://news.example.com/a/late', '/a/late', 'Поздно', 5, 0, 1700000100, 0, "
               "'%1', 0, 0 FROM page")
                             .arg(kv::test::syncHashOf(QStringLiteral("late"))) }
        << QStringLiteral("SELECT count(*)=1 FROM link WHERE syncHash='%1' AND device=1 AND title='Поздно'")
               .arg(kv::test::syncHashOf(QStringLiteral("late")));
    QTest::newRow("channel renamed on A")
        << "A" << QStringList { QStringLiteral("UPDATE channel SET name='Новости дня', sended=0") }
        << QStringLiteral("SELECT count(*)=1 FROM channel WHERE name='Новости дня' AND syncId=(SELECT syncId FROM "
                          "channel)");
}

void TestSyncDevices::changesReachTheOtherDevice()
{
    QFETCH(QString, side);
    QFETCH(QStringList, statements);
    QFETCH(QString, check);
    SyncDevice *from = side == QLatin1String("A") ? m_account.a.get() : m_account.b.get();
    SyncDevice *to = from == m_account.a.get() ? m_account.b.get() : m_account.a.get();
    QVERIFY(!to->database().value(check).toBool());
    for (const QString &statement : statements)
        QCOMPARE(from->database().exec(statement), QString());
    const bool reached = SyncDevice::waitFor(
        [&] {
            return to->database().value(check).toBool();
        },
        30000);
    QVERIFY2(reached,
        qPrintable(
            describe(kv::test::identities(m_account.a->database()), kv::test::identities(m_account.b->database()))));
    QVERIFY2(SyncDevice::waitFor(
                 [this] {
                     return converged();
                 },
                 30000),
        qPrintable(
            describe(kv::test::identities(m_account.a->database()), kv::test::identities(m_account.b->database()))));
}

void TestSyncDevices::offlineDeviceCatchesUp()
{
    kv::test::SqlConnection &a = m_account.a->database();
    kv::test::SqlConnection &b = m_account.b->database();
    m_account.b->stopSync();
    const int writtenBefore = m_account.b->linksHandedOver();

    // A: more than three replies' worth of every kind.
    QCOMPARE(a.exec(QStringLiteral("INSERT INTO channel(name, syncId, sended) VALUES ('Спорт', 0, 0)")), QString());
    const qint64 sport = a.value(QStringLiteral("SELECT id FROM channel WHERE name='Спорт'")).toLongLong();
    const qint64 page = kv::test::ensurePage(a, QStringLiteral("http://sport.example.com/"));
    QStringList fresh;
    for (int i = 0; i < 16; ++i)
        fresh.append(kv::test::insertLink(a, page, QStringLiteral("match%1").arg(i), i < 8 ? sport : 0));
    QCOMPARE(
        a.exec(QStringLiteral("INSERT INTO block(pageId, channelId, path, ban, sended) VALUES (?, ?, 'DIV#scores', "
                              "0, 0), (?, 0, 'DIV#table', 1, 0)"),
            { page, sport, page }),
        QString());
    QCOMPARE(
        a.exec(QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) "
                              "VALUES (?, 1, 'http://sport.example.com/final', '/final', 'Финал', 1700000200, 0, 0)"),
            { page }),
        QString());
    QCOMPARE(a.exec(QStringLiteral("INSERT INTO filter_group(name, sended) VALUES ('sport', 0)")), QString());
    QCOMPARE(a.exec(QStringLiteral("INSERT INTO address(mail, sended) VALUES ('coach@example.com', 0)")), QString());
    QCOMPARE(a.exec(QStringLiteral("UPDATE link SET showed=1 WHERE syncHash IN (?, ?)"), { fresh.at(0), fresh.at(1) }),
        QString());
    // B, offline: reads two of the first links and keeps a favourite.
    const QString read1 = kv::test::syncHashOf(QStringLiteral("story4"));
    const QString read2 = kv::test::syncHashOf(QStringLiteral("story5"));
    QCOMPARE(b.exec(QStringLiteral("UPDATE link SET showed=1 WHERE syncHash IN (?, ?)"), { read1, read2 }), QString());
    QCOMPARE(b.exec(QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) "
                                   "SELECT id, 1, 'http://news.example.com/a/offline', '/a/offline', 'Без сети', "
                                   "1700000300, 0, 0 FROM page WHERE url=?"),
                 { kv::test::frontPage() }),
        QString());

    // Everything of A is on the server before B comes back.
    QVERIFY(SyncDevice::waitFor(
        [&] {
            return a.value(QStringLiteral("SELECT count(*) FROM link WHERE sendedNew=0 AND device=0")).toInt() == 0
                && a.value(QStringLiteral("SELECT count(*) FROM address WHERE sended=0")).toInt() == 0;
        },
        30000));
    QVERIFY(m_account.b->startSync());
    const bool done = SyncDevice::waitFor(
        [this] {
            return converged();
        },
        60000);
    QVERIFY2(done, qPrintable(describe(kv::test::identities(a), kv::test::identities(b))));

    // Each of A's links reached B once: one row, one hand-over to the scheduler.
    QCOMPARE(b.value(QStringLiteral("SELECT count(*) - count(DISTINCT syncHash) FROM link")).toInt(), 0);
    QCOMPARE(b.value(QStringLiteral("SELECT count(*) - count(DISTINCT syncHash) FROM favorite")).toInt(), 0);
    QCOMPARE(m_account.b->linksHandedOver() - writtenBefore, fresh.size());
    // B's own changes reached A.
    QCOMPARE(
        a.value(QStringLiteral("SELECT count(*) FROM link WHERE showed=1 AND syncHash IN (?, ?)"), { read1, read2 })
            .toInt(),
        2);
    QCOMPARE(
        a.value(QStringLiteral("SELECT count(*) FROM favorite WHERE title='Без сети' AND isFavorite=1")).toInt(), 1);
}

void TestSyncDevices::foreignDeviceIsRefused()
{
    // Device 3 belongs to another user, yet its "_SYNC_IDS_" names this one.
    const qint64 other = m_account.servers->addUser(QStringLiteral("eight@example.com"));
    QVERIFY(other > 0);
    SyncDevice foreign(other, 3);
    QVERIFY(foreign.isValid());
    QVERIFY(m_account.servers->enrol(foreign));
    foreign.setIds(QStringLiteral("%1 3").arg(m_account.user));
    foreign.setServer(m_account.servers->host(), m_account.servers->port());
    kv::test::SqlConnection &f = foreign.database();
    const qint64 page = kv::test::ensurePage(f, QStringLiteral("http://foreign.example.com/"));
    const QString link = kv::test::insertLink(f, page, QStringLiteral("foreign"));
    QCOMPARE(f.exec(QStringLiteral("INSERT INTO address(mail, sended) VALUES ('stranger@example.com', 0)")), QString());
    const QMap<QString, QStringList> before = kv::test::identities(f);
    QVERIFY(foreign.start());

    QVERIFY(SyncDevice::waitFor(
        [&] {
            return foreign.syncLogLines(QStringLiteral("SyncParent: error")).size() >= 3;
        },
        30000));
    // The server's log reaches its file in batches.
    const QString refused = QStringLiteral("refused uid %1 pid 3").arg(m_account.user);
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     const QString log = m_account.servers->syncLog();
                     return log.contains(refused)
                         && log.contains(QStringLiteral("pid 3: closed without a reply: refused device"));
                 },
                 30000),
        qPrintable(m_account.servers->syncLog().right(2000)));
    // A pass of A and of B after the foreign ones.
    const int passesA = m_account.servers->passes(m_account.user, 1).size();
    const int passesB = m_account.servers->passes(m_account.user, 2).size();
    QVERIFY(SyncDevice::waitFor(
        [&] {
            return m_account.servers->passes(m_account.user, 1).size() > passesA
                && m_account.servers->passes(m_account.user, 2).size() > passesB;
        },
        30000));
    foreign.stop();

    // Nothing went either way, and the foreign rows stay unsent.
    QCOMPARE(kv::test::identities(f), before);
    QCOMPARE(f.value(QStringLiteral("SELECT sendedNew FROM link WHERE syncHash=?"), { link }).toInt(), 0);
    QCOMPARE(f.value(QStringLiteral("SELECT sended FROM address")).toInt(), 0);
    QVERIFY(foreign.pendingSyncLinksFiles().isEmpty());
    for (SyncDevice *device : { m_account.a.get(), m_account.b.get() }) {
        QCOMPARE(
            device->database().value(QStringLiteral("SELECT count(*) FROM link WHERE syncHash=?"), { link }).toInt(),
            0);
        QCOMPARE(device->database()
                     .value(QStringLiteral("SELECT count(*) FROM address WHERE mail='stranger@example.com'"))
                     .toInt(),
            0);
    }
    QVERIFY(m_account.servers->passes(m_account.user, 3).isEmpty());
}

// A device whose first pass has more favourites and blocks than one pass
// carries (the server refuses a request over a cap) sends them in a few
// passes, and the other device receives them all, once.
void TestSyncDevices::moreThanAPassCarriesReachesTheOtherDeviceWhole()
{
    constexpr int favorites = 2 * kv::PassLimits::favorites + 200;
    constexpr int blocks = kv::PassLimits::blocks + 100;
    kv::test::SyncAccount account;
    QVERIFY(account.setUp(favorites + blocks));
    kv::test::SqlConnection &a = account.a->database();
    kv::test::SqlConnection &b = account.b->database();
    const qint64 page = kv::test::ensurePage(a, kv::test::frontPage());
    const QString numbers =
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) ");
    QCOMPARE(
        a.exec(numbers.arg(favorites)
                + QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) "
                                 "SELECT ?, 1, 'http://news.example.com/f/' || i, '/f/' || i, 'Избранное ' || i, "
                                 "1700000000 + i, 0, 0 FROM n"),
            { page }),
        QString());
    QCOMPARE(a.exec(numbers.arg(blocks)
                     + QStringLiteral("INSERT INTO block(pageId, channelId, path, ban, sended) "
                                      "SELECT ?, 0, 'DIV#b' || i, i % 2, 0 FROM n"),
                 { page }),
        QString());
    QVERIFY(account.a->start());
    QVERIFY(account.b->start());

    const bool whole = SyncDevice::waitFor(
        [&] {
            return b.value(QStringLiteral("SELECT count(*) FROM favorite")).toInt() == favorites
                && b.value(QStringLiteral("SELECT count(*) FROM block")).toInt() == blocks
                && kv::test::unsentItems(a) == 0 && kv::test::identities(a) == kv::test::identities(b);
        },
        60000);
    QVERIFY2(whole,
        qPrintable(QStringLiteral("B holds %1 favourites, %2 blocks; A has %3 unsent\n")
                       .arg(b.value(QStringLiteral("SELECT count(*) FROM favorite")).toInt())
                       .arg(b.value(QStringLiteral("SELECT count(*) FROM block")).toInt())
                       .arg(kv::test::unsentItems(a))
            + account.a->syncLog().right(3000)));
    QVERIFY2(account.a->syncLogLines(QStringLiteral("SyncParent: error")).isEmpty(), qPrintable(account.a->syncLog()));

    // A's items went in full passes, each of them once: the page and the
    // blocks shared their cap.
    // (The server's log reaches its file once a second.)
    QList<int> carried;
    SyncDevice::waitFor(
        [&] {
            carried.clear();
            for (const kv::test::SyncServers::Pass &pass : account.servers->passes(account.user, 1)) {
                if (pass.in > 0)
                    carried.append(pass.in);
            }
            return std::accumulate(carried.cbegin(), carried.cend(), 0) >= favorites + blocks + 1;
        },
        10000);
    QCOMPARE(carried,
        (QList<int> { kv::PassLimits::favorites + kv::PassLimits::blocks,
            kv::PassLimits::favorites + blocks + 1 - kv::PassLimits::blocks,
            favorites - 2 * kv::PassLimits::favorites }));
}

QTEST_GUILESS_MAIN(TestSyncDevices)
#include "tst_syncdevices.moc"
