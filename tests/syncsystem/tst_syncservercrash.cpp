#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include "tests/syncsystem/syncsystem.h"

using kv::test::SyncDevice;
using kv::test::SyncServers;

namespace {

// What A sends in its backlog, and what B receives of it: items as the server
// counts them in its replies (the links, the page, the blocks, the
// favourites). No channel: a reply repeats the channels its links name.
constexpr int backlogLinks = 300;
constexpr int backlogBlocks = 20;
constexpr int backlogFavorites = 5;
constexpr int itemsForB = backlogLinks + 1 + backlogBlocks + backlogFavorites;

void populate(kv::test::SqlConnection &db)
{
    const qint64 page = kv::test::ensurePage(db, kv::test::frontPage());
    db.exec(QStringLiteral("BEGIN"));
    for (int i = 0; i < backlogLinks; ++i)
        kv::test::insertLink(db, page, QStringLiteral("item%1").arg(i));
    for (int i = 0; i < backlogBlocks; ++i)
        db.exec(QStringLiteral("INSERT INTO block(pageId, channelId, path, ban, sended) VALUES (?, 0, ?, 0, 0)"),
            { page, QStringLiteral("DIV#b%1").arg(i) });
    for (int i = 0; i < backlogFavorites; ++i)
        db.exec(QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) "
                               "VALUES (?, 1, ?, ?, ?, 1700000000, 0, 0)"),
            { page,
                QStringLiteral("http://news.example.com/fav/%1").arg(i),
                QStringLiteral("/fav/%1").arg(i),
                QStringLiteral("Избранное %1").arg(i) });
    db.exec(QStringLiteral("COMMIT"));
}

} // namespace

// The synchronisation server killed in the middle of passes: at each point of
// a pass through its test hook, and at moments drawn from a seed. It comes
// back on the same file and port; nothing acknowledged is lost or delivered
// twice.
class TestSyncServerCrash : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void crashAtAPointOfAPass_data();
    void crashAtAPointOfAPass();
    void killedAtRandomMoments();
    void refusesAnUnknownCrashPoint();

private:
    // Waits until B holds A's backlog and A has marked all of it sent.
    bool settled();
    void verifyEachItemOnce();

    kv::test::SyncAccount m_account;
};

void TestSyncServerCrash::init()
{
    QVERIFY(m_account.setUp());
    populate(m_account.a->database());
}

void TestSyncServerCrash::cleanup()
{
    m_account.tearDown();
}

bool TestSyncServerCrash::settled()
{
    kv::test::SqlConnection &a = m_account.a->database();
    kv::test::SqlConnection &b = m_account.b->database();
    return SyncDevice::waitFor(
        [&] {
            return b.value(QStringLiteral("SELECT count(DISTINCT syncHash) FROM link")).toInt() == backlogLinks
                && b.value(QStringLiteral("SELECT count(*) FROM block")).toInt() == backlogBlocks
                && b.value(QStringLiteral("SELECT count(*) FROM favorite")).toInt() == backlogFavorites
                && a.value(QStringLiteral("SELECT (SELECT count(*) FROM link WHERE sendedNew=0) + (SELECT count(*) "
                                          "FROM block WHERE sended=0) + (SELECT count(*) FROM favorite WHERE "
                                          "sended=0) + (SELECT count(*) FROM page WHERE sended=0) + (SELECT "
                                          "count(*) FROM channel WHERE sended=0)"))
                       .toInt()
                == 0;
        },
        90000);
}

void TestSyncServerCrash::verifyEachItemOnce()
{
    kv::test::SqlConnection &b = m_account.b->database();
    QCOMPARE(b.value(QStringLiteral("SELECT count(*) FROM link")).toInt(), backlogLinks);
    QCOMPARE(b.value(QStringLiteral("SELECT count(*) FROM favorite")).toInt(), backlogFavorites);
    QCOMPARE(b.value(QStringLiteral("SELECT count(DISTINCT syncHash) FROM favorite")).toInt(), backlogFavorites);
    QCOMPARE(b.value(QStringLiteral("SELECT count(*) FROM page")).toInt(), 1);
    QCOMPARE(kv::test::identities(m_account.a->database()), kv::test::identities(b));
}

void TestSyncServerCrash::crashAtAPointOfAPass_data()
{
    // Where the server dies, and whether B passes from the start (else only
    // after the restart, so that the crash lands in one of A's passes).
    QTest::addColumn<QString>("crashAt");
    QTest::addColumn<bool>("bFromStart");
    QTest::newRow("none") << QString() << true;
    QTest::newRow("stored, A sending") << "stored:2" << false;
    QTest::newRow("replied") << "replied:5" << true;
    QTest::newRow("acknowledged") << "acknowledged:5" << true;
}

void TestSyncServerCrash::crashAtAPointOfAPass()
{
    QFETCH(QString, crashAt);
    QFETCH(bool, bFromStart);
    if (!crashAt.isEmpty())
        QVERIFY(m_account.servers->startSync(crashAt));
    QVERIFY(m_account.a->start());
    if (bFromStart)
        QVERIFY(m_account.b->start());
    if (!crashAt.isEmpty()) {
        QVERIFY2(m_account.servers->waitForSyncCrash(), qPrintable(m_account.servers->syncLog().right(2000)));
        QVERIFY(m_account.servers->startSync());
    }
    QVERIFY(m_account.b->start());
    QVERIFY2(settled(),
        qPrintable(kv::test::identities(m_account.b->database()).value(QStringLiteral("link")).join('\n').left(2000)));
    verifyEachItemOnce();

    // The server's own account: every item reached B in exactly one
    // acknowledged reply. A reply that was not acknowledged may come again.
    m_account.a->stop();
    m_account.b->stop();
    QVERIFY(m_account.servers->stopSync()); // its log is written out at its end
    int acknowledged = 0;
    for (const SyncServers::Pass &pass : m_account.servers->passes(m_account.user, 2)) {
        if (pass.outcome == QLatin1String("acknowledged"))
            acknowledged += pass.out;
    }
    if (crashAt.isEmpty()) {
        QCOMPARE(acknowledged, itemsForB);
    } else {
        // B's pass in flight when the server died may have had its
        // acknowledgement stored, and so not come again, without its log
        // line: the account may miss that one reply, and never count an
        // item twice.
        QVERIFY2(acknowledged <= itemsForB && acknowledged >= itemsForB - m_account.servers->replyLimit(),
            qPrintable(QStringLiteral("%1 items in acknowledged replies, %2 sent").arg(acknowledged).arg(itemsForB)));
    }
}

void TestSyncServerCrash::killedAtRandomMoments()
{
    const quint32 seed = qEnvironmentVariableIsSet("KV_TEST_SEED") ? qEnvironmentVariable("KV_TEST_SEED").toUInt()
                                                                   : QRandomGenerator::global()->generate();
    qInfo("seed %u (KV_TEST_SEED=%u replays this run)", seed, seed);
    QRandomGenerator random(seed);
    QVERIFY(m_account.a->start());
    QVERIFY(m_account.b->start());
    const int kills = 10;
    for (int i = 0; i < kills; ++i) {
        QTest::qWait(int(random.bounded(50, 600)));
        m_account.servers->killSync();
        QVERIFY(m_account.servers->startSync());
    }
    QVERIFY2(settled(), qPrintable(QStringLiteral("seed %1").arg(seed)));
    verifyEachItemOnce();
    // A reply in flight when the server died is all that can come twice.
    const int written = m_account.b->linksHandedOver();
    QVERIFY2(written >= backlogLinks && written <= backlogLinks + kills * 5,
        qPrintable(QStringLiteral("%1 links handed over, seed %2").arg(written).arg(seed)));
}

void TestSyncServerCrash::refusesAnUnknownCrashPoint()
{
    for (const char *value : { "sometimes", "replied:0", "stored:x", "acknowledged:1:2" }) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("KV_SYNC_SERVER_CRASH_AT needs")));
        QVERIFY(!m_account.servers->startSync(QString::fromLatin1(value)));
        QCOMPARE(m_account.servers->syncExitCode(), 2);
    }
}

QTEST_GUILESS_MAIN(TestSyncServerCrash)
#include "tst_syncservercrash.moc"
