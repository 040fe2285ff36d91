/*
 * Tests the channel step of the sync passes against a fake framed server. Each test seeds the
 * channel table, scripts the server's reply to each request number, starts passes, then checks the
 * request texts, the stored rows and the sync log. Channels without a server id go out under "new"
 * until an "idnew" reply numbers them, and renamed ones go out under "chg" until a reply marks
 * them sent. The data-driven test calls SyncChannels directly and applies each list twice to show
 * that a repeated reply changes nothing. The last test keeps the first reply from being stored, so
 * it is not acknowledged and is stored when it comes again.
 */
#include <QElapsedTimer>
#include <QTest>

#include "sync/syncchannels.h"
#include "tests/sync/syncpasses.h"
#include "tests/sync/synctesting.h"

using kv::sync::SyncChannels;
using kv::test::SyncLogTail;
using kv::test::SyncPasses;
using Reply = kv::test::FakeFramedServer::Reply;

namespace {

// Requests are compared as this head plus the step's fields and a closing brace, so head plus '}'
// alone is a request that carries nothing.
const QString head = SyncPasses::head();
const QString news = QStringLiteral("Новости");
// The form news takes in requests and replies; the tests compare it as literal text, so it must
// change together with news.
const QString newsBase64 = QStringLiteral("0J3QvtCy0L7RgdGC0Lg=");
// rows() joins each row with '|', so "Sport|17|0" reads as name, syncId and sended; ordering by id
// keeps the expected lists stable.
const QString channelRows = QStringLiteral("SELECT name, syncId, sended FROM channel ORDER BY id");

// As the tests use it, syncId 0 with sended 0 is a channel the server has not numbered yet, and a
// nonzero syncId with sended 0 is a rename still to go out.
void addChannel(const SyncPasses &passes, const QString &name, int syncId, int sended)
{
    passes.db.exec(
        QStringLiteral("INSERT INTO channel(name, syncId, sended) VALUES (?, ?, ?)"), { name, syncId, sended });
}

} // namespace

// Channels between devices: the names of new ones go out until the server
// has numbered them, renamed ones go out once; the reply's ids and channels
// are stored by name and by the server's id.
class TestSyncChannels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sendsANewChannelUntilItsIdComes();
    void aRenameIsMarkedSentByItsReply();
    void aChannelRenamedAgainMeanwhileGoesOutAgain();
    void anEmptyTableSendsAndLogsNothing();
    void storesTheListsOfAReply_data();
    void storesTheListsOfAReply();
    void aReplyThatCannotBeStoredIsSentAgain();

private:
    kv::test::TempInstall m_install;
};

void TestSyncChannels::initTestCase()
{
    QVERIFY(SyncPasses::useInstall(m_install));
}

void TestSyncChannels::sendsANewChannelUntilItsIdComes()
{
    SyncPasses passes(m_install);
    addChannel(passes, news, 0, 0);
    // Gives server id 17 to the channel under its encoded name; the callback returns it only for
    // request 2.
    const QByteArray ids = QStringLiteral(R"({"chn":{"idnew":[[17,"%1"]]}})").arg(newsBase64).toLatin1();
    QElapsedTimer clock;
    QList<qint64> times;
    // Requests are numbered from 1; the time of each is recorded so the gap after the "[]" reply
    // to request 1 can be measured.
    passes.answer([&](int n, const QByteArray &) {
        times.append(clock.elapsed());
        return Reply::text(n == 2 ? ids : QByteArrayLiteral("[]"));
    });
    const SyncLogTail log;
    clock.start();
    // Regular checks 1 s apart; follow-ups after 50 ms.
    kv::sync::SyncTimings timings = SyncPasses::quickTimings();
    // With regular checks 1000 ms apart, a gap under 700 ms can only be an immediate follow-up.
    timings.checkInterval = 1000;
    passes.start(timings);

    QTRY_VERIFY_WITH_TIMEOUT(passes.passEnded(2), 5000);
    const QString created = head + QStringLiteral(R"(,"chn":{"new":[")") + newsBase64 + QStringLiteral(R"("]}})");
    QCOMPARE(passes.request(1), created);
    // Not marked by a reply without its id.
    QCOMPARE(passes.request(2), created);
    // The idnew reply set the server id and marked the row sent at once.
    QCOMPARE(passes.rows(channelRows), QStringList { news + QStringLiteral("|17|1") });
    // While the channel waited, every reply was followed up at once.
    QVERIFY2(times.value(1) - times.value(0) < 700, qPrintable(QString::number(times.value(1) - times.value(0))));
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncAll: Depend on channels"),
                 QStringLiteral("SyncChannels: new channels from this device: 1"),
                 QStringLiteral("SyncAll: Depends on channels data from server: []"),
                 QStringLiteral("SyncAll: needToPlanNextSync: no"),
                 QStringLiteral("SyncAll: Depend on channels"),
                 QStringLiteral("SyncChannels: new id of channels from other device: 1") }),
        qPrintable(log.text()));

    // Once the channel is numbered, the next request carries no channel section and its pass
    // counts as independent exactly once.
    QTRY_VERIFY_WITH_TIMEOUT(passes.requests().size() >= 3, 5000);
    QCOMPARE(passes.request(3), head + QLatin1Char('}'));
    QCOMPARE(log.count(QStringLiteral("SyncAll: Independent channels")), 1);
}

void TestSyncChannels::aRenameIsMarkedSentByItsReply()
{
    SyncPasses passes(m_install);
    // A channel already numbered by the server whose name is not yet sent, i.e. a rename.
    addChannel(passes, QStringLiteral("Sport"), 17, 0);
    QStringList seen; // the channel at each request
    passes.answer([&](int n, const QByteArray &) {
        seen += passes.rows(channelRows);
        // Request 1 is answered by closing the connection, so it gets no reply and must be sent
        // again unchanged.
        return n == 1 ? Reply::close() : Reply::text(QByteArrayLiteral("[]"));
    });
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 3);
    const QString renamed = head + QStringLiteral(R"(,"chn":{"chg":[[17,"U3BvcnQ="]]}})");
    QCOMPARE(passes.request(1), renamed);
    QCOMPARE(passes.request(2), renamed);
    QCOMPARE(passes.request(3), head + QLatin1Char('}'));
    // Rows are read before each reply is returned, so sended turns 1 only after the reply to
    // request 2.
    QCOMPARE(seen, (QStringList { "Sport|17|0", "Sport|17|0", "Sport|17|1" }));
}

void TestSyncChannels::aChannelRenamedAgainMeanwhileGoesOutAgain()
{
    SyncPasses passes(m_install);
    addChannel(passes, QStringLiteral("B"), 17, 0); // renamed from "A"
    QStringList rowsAfterFirst;
    passes.answer([&](int n, const QByteArray &) {
        // Renamed once more while "B" is on its way, as kv_tray renames.
        if (n == 1)
            passes.db.exec(QStringLiteral("UPDATE channel SET name='C', sended=0"));
        // What the first pass left, read before the second can change it.
        if (n == 2)
            rowsAfterFirst = passes.rows(channelRows);
        return Reply::text(QByteArrayLiteral("[]"));
    });
    passes.start();

    QTRY_VERIFY(passes.passEnded(2));
    // The reply to the first request left the row unmarked because its name had changed meanwhile.
    QCOMPARE(rowsAfterFirst, QStringList { "C|17|0" });
    QCOMPARE(passes.request(1), head + QStringLiteral(R"(,"chn":{"chg":[[17,"Qg=="]]}})"));
    // The second request carries the name set in the callback, and its reply marks the row.
    QCOMPARE(passes.request(2), head + QStringLiteral(R"(,"chn":{"chg":[[17,"Qw=="]]}})"));
    QCOMPARE(passes.rows(channelRows), QStringList { "C|17|1" });
}

void TestSyncChannels::anEmptyTableSendsAndLogsNothing()
{
    SyncPasses passes(m_install);
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.passEnded(1));
    QCOMPARE(passes.request(1), head + QLatin1Char('}'));
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncAll: Independent channels") }), qPrintable(log.text()));
    // No line from the channel step at all, not even a zero count.
    QCOMPARE(log.lines().filter(QStringLiteral("SyncChannels")), QStringList());
}

void TestSyncChannels::storesTheListsOfAReply_data()
{
    // Each row is name|syncId|sended, seeded through addChannel; "ids" picks applyIds over
    // applyChannels for "list", and "logged" are the step's lines, expected before the transaction
    // lines.
    QTest::addColumn<QStringList>("before"); // name|syncId|sended
    QTest::addColumn<bool>("ids"); // "idnew" rather than "chn"
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("logged");

    const QString sport = QStringLiteral(R"([[18,"U3BvcnQ="]])");
    // Builds the two count lines that applyChannels logs, new then renamed.
    const auto counts = [](int created, int renamed) {
        return QStringList { QStringLiteral("SyncChannels: new channels from other device: %1").arg(created),
            QStringLiteral("SyncChannels: renamed channels from other device: %1").arg(renamed) };
    };
    // An empty table and a listed channel: it is inserted as already sent under the server's id.
    QTest::newRow("a channel new here") << QStringList() << false << sport << QStringList { "Sport|18|1" }
                                        << counts(1, 0);
    // The row with id 18 takes the listed name while row 19 is left alone: no new channel, one
    // rename.
    QTest::newRow("a channel renamed") << QStringList { "Old|18|1", "Other|19|1" } << false << sport
                                       << QStringList { "Sport|18|1", "Other|19|1" } << counts(0, 1);
    // Its own id comes with the reply to its "new".
    QTest::newRow("a local channel of the name")
        << QStringList { "Sport|0|0" } << false << sport << QStringList { "Sport|0|0" } << counts(1, 0);
    // Id 18 exists and is renamed; id 20 does not and is added.
    QTest::newRow("several") << QStringList { "Old|18|1" } << false
                             << QStringLiteral(R"([[18,"U3BvcnQ="],[20,"0J3QvtCy0L7RgdGC0Lg="]])")
                             << QStringList { "Sport|18|1", news + QStringLiteral("|20|1") } << counts(1, 1);
    // The unnumbered row of the same name gets id 18 and is marked sent; "Other" keeps waiting for
    // its own id.
    QTest::newRow("the id of a channel sent")
        << QStringList { "Sport|0|0", "Other|0|0" } << true << sport << QStringList { "Sport|18|1", "Other|0|0" }
        << QStringList { "SyncChannels: new id of channels from other device: 1" };
    // Renamed while it waited: it goes out again under its new name.
    QTest::newRow("the id of a name no longer there")
        << QStringList { "Sports|0|0" } << true << sport << QStringList { "Sports|0|0" }
        << QStringList { "SyncChannels: new id of channels from other device: 1" };

    // Each malformed item must leave this unnumbered row as it is; the skip line shows the item's
    // values joined by commas in brackets, e.g. "[17,]" for an empty name.
    const QStringList none { "Sport|0|0" };
    const QString skipped = QStringLiteral("SyncChannels: skipped item: ");
    QTest::newRow("empty name") << none << false << QStringLiteral(R"([[17,""]])") << none
                                << QStringList { skipped + QStringLiteral("[17,]") };
    QTest::newRow("id alone") << none << true << QStringLiteral("[[17]]") << none
                              << QStringList { skipped + QStringLiteral("[17]") };
    QTest::newRow("id 0") << none << true << QStringLiteral(R"([[0,"U3BvcnQ="]])") << none
                          << QStringList { skipped + QStringLiteral("[0,U3BvcnQ=]") };
    QTest::newRow("id not a number") << none << false << QStringLiteral(R"([["x","U3BvcnQ="]])") << none
                                     << QStringList { skipped + QStringLiteral("[x,U3BvcnQ=]") };
    QTest::newRow("three values") << none << true << QStringLiteral(R"([[17,"U3BvcnQ=",1]])") << none
                                  << QStringList { skipped + QStringLiteral("[17,U3BvcnQ=,1]") };
}

void TestSyncChannels::storesTheListsOfAReply()
{
    QFETCH(QStringList, before);
    QFETCH(bool, ids);
    QFETCH(QString, list);
    QFETCH(QStringList, after);
    QFETCH(QStringList, logged);
    SyncPasses passes(m_install);
    for (const QString &row : before) {
        const QStringList values = row.split(QLatin1Char('|'));
        // Fields are split on '|' and the numbers read with toInt.
        addChannel(passes, values.at(0), values.at(1).toInt(), values.at(2).toInt());
    }
    // The step is used on its own, with no server and no pass.
    SyncChannels step;
    const SyncLogTail log;

    // Both apply calls return true even when every item is skipped.
    QVERIFY(ids ? step.applyIds(list) : step.applyChannels(list));
    QCOMPARE(passes.rows(channelRows), after);
    // The step's lines come first, then one transaction around its writes.
    QVERIFY2(log.holdsInOrder(logged
                 + QStringList { QStringLiteral("DataBase: Start transaction"),
                     QStringLiteral("DataBase: End transaction") }),
        qPrintable(log.text()));
    // No statement of the step failed.
    QVERIFY2(!log.text().contains(QStringLiteral("Easy exec error")), qPrintable(log.text()));
    // The same list again, as from a reply sent again, changes nothing more.
    QVERIFY(ids ? step.applyIds(list) : step.applyChannels(list));
    QCOMPARE(passes.rows(channelRows), after);
}

void TestSyncChannels::aReplyThatCannotBeStoredIsSentAgain()
{
    // The database runs in WAL journal mode for this test; the reply is answered while a lock is
    // held, as lockWasHeld confirms below.
    SyncPasses passes(m_install, kv::test::TempInstall::Journal::Wal);
    addChannel(passes, news, 0, 0);
    const QByteArray ids = QStringLiteral(R"({"chn":{"idnew":[[17,"%1"]]}})").arg(newsBase64).toLatin1();
    passes.answerWhileLockedAtFirst(ids);
    const SyncLogTail log;
    passes.start(SyncPasses::quickTimings(300));

    QTRY_VERIFY(passes.passEnded(2));
    QVERIFY(passes.lockWasHeld());
    // Frame 1 came on connection 1; the resent request and the acknowledgement both came on
    // connection 2.
    QCOMPARE(passes.server.frameConnections().mid(0, 3), (QList<int> { 1, 2, 2 }));
    // The third frame the server received is the acknowledgement.
    QCOMPARE(passes.server.requests().value(2), kv::test::FakeFramedServer::acknowledgement());
    QCOMPARE(passes.rows(channelRows), QStringList { news + QStringLiteral("|17|1") });
    // Only the reply that could not be stored went unacknowledged.
    QCOMPARE(log.count(QStringLiteral("SyncAll: not acknowledged")), 1);
}

QTEST_GUILESS_MAIN(TestSyncChannels)
#include "tst_syncchannels.moc"
