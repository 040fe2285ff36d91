/*
 * Tests the e-mail step of the sync passes against a fake framed server, checking the "eml" list
 * in requests, the sended flags of the address table and the log. Addresses not yet reported go
 * out in their stored order, while those holding characters the list cannot carry are logged and
 * left out. The rows stay unmarked when a request gets no reply, and a reply marks all of them.
 * Received addresses are stored once as already sent and are not sent back. A reply that cannot be
 * stored while the database is locked is not acknowledged, and is stored when the server sends it
 * again.
 */
#include <QTest>

#include "tests/sync/syncpasses.h"
#include "tests/sync/synctesting.h"

using kv::test::SyncLogTail;
using kv::test::SyncPasses;
using Reply = kv::test::FakeFramedServer::Reply;

namespace {

const QString head = SyncPasses::head();
const QString addressRows = QStringLiteral("SELECT mail, sended FROM address ORDER BY id");

// With the default sended of 0, the address counts as not yet reported.
void addAddress(const SyncPasses &passes, const QString &mail, int sended = 0)
{
    passes.db.exec(QStringLiteral("INSERT INTO address(mail, sended) VALUES (?, ?)"), { mail, sended });
}

} // namespace

// E-mail addresses between devices: those not yet reported go out as they
// stand when the list can carry them, and are marked by the reply to their
// request; received ones are stored once.
class TestSyncEmail : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sendsUnreportedAddressesTheListCanCarry();
    void storesReceivedAddressesOnce();
    void aReplyThatCannotBeStoredIsStoredWhenItComesAgain();

private:
    kv::test::TempInstall m_install;
};

void TestSyncEmail::initTestCase()
{
    QVERIFY(SyncPasses::useInstall(m_install));
}

void TestSyncEmail::sendsUnreportedAddressesTheListCanCarry()
{
    SyncPasses passes(m_install);
    addAddress(passes, QStringLiteral("a@x.test"));
    addAddress(passes, QStringLiteral("q\"],\"uid\":1,\"x\":[\"@x.test"));
    addAddress(passes, QStringLiteral("old@x.test"), 1);
    addAddress(passes, QStringLiteral("b@x.test"));
    addAddress(passes, QStringLiteral("r]@x.test"));
    addAddress(passes, QStringLiteral("ü@x.test"));
    QStringList seen; // the flags at each request
    passes.answer([&](int n, const QByteArray &) {
        seen.append(passes.rows(QStringLiteral("SELECT group_concat(sended, '') FROM address")));
        // Request 1 is answered by closing the connection, so it gets no reply and is sent again.
        return n == 1 ? Reply::close() : Reply::text(QByteArrayLiteral("[]"));
    });
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 3);
    // Only the two plain addresses go out, in the order they were inserted.
    const QString sent = head + QStringLiteral(R"(,"eml":["a@x.test","b@x.test"]})");
    QCOMPARE(passes.request(1), sent);
    // With the other addresses left out, the request stays valid JSON.
    QVERIFY(SyncPasses::isJson(sent));
    // Without a reply nothing was marked; with one, every address was.
    QCOMPARE(passes.request(2), sent);
    QCOMPARE(passes.request(3), head + QLatin1Char('}'));
    // The unsent rows include the three left out, yet all of them are marked once a reply comes.
    QCOMPARE(seen.mid(0, 3), (QStringList { "001000", "001000", "111111" }));
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncEmail: new emails from this device: 5"),
                 QStringLiteral("SyncEmail: not sent, not an address the list can carry: 3") }),
        qPrintable(log.text()));
}

void TestSyncEmail::storesReceivedAddressesOnce()
{
    SyncPasses passes(m_install);
    passes.answerFirst({ QByteArrayLiteral(R"({"eml":["c@x.test","d@x.test"]})"),
        QByteArrayLiteral(R"({"lnk":{"new":[]},"eml":["c@x.test","c@x.test"]})") });
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.passEnded(2));
    // Each address is stored once and already marked sent.
    QCOMPARE(passes.rows(addressRows), (QStringList { "c@x.test|1", "d@x.test|1" }));
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncEmail: emails on other device: 2"),
                 QStringLiteral("DataBase: Start transaction"),
                 QStringLiteral("DataBase: End transaction") }),
        qPrintable(log.text()));
    QVERIFY2(!log.text().contains(QStringLiteral("Easy exec error")), qPrintable(log.text()));
    // Received addresses are not sent back.
    QTRY_VERIFY(passes.requests().size() >= 3);
    // The third request carries no "eml" list.
    QCOMPARE(passes.request(3), head + QLatin1Char('}'));
}

void TestSyncEmail::aReplyThatCannotBeStoredIsStoredWhenItComesAgain()
{
    SyncPasses passes(m_install, kv::test::TempInstall::Journal::Wal);
    passes.answerWhileLockedAtFirst(QByteArrayLiteral(R"({"eml":["c@x.test"]})"));
    QStringList atAcknowledgement;
    // Records the rows at the moment the server receives an acknowledgement.
    passes.server.setAcknowledgementHook([&](int) {
        atAcknowledgement += passes.rows(addressRows);
    });
    const SyncLogTail log;
    passes.start(SyncPasses::quickTimings(300));

    QTRY_VERIFY(passes.passEnded(2));
    QVERIFY(passes.lockWasHeld());
    // Not acknowledged on the first connection; acknowledged on the second,
    // with the address stored by then.
    QCOMPARE(passes.server.frameConnections().mid(0, 3), (QList<int> { 1, 2, 2 }));
    QCOMPARE(passes.server.requests().value(2), kv::test::FakeFramedServer::acknowledgement());
    // By the first acknowledgement the address was already stored and marked.
    QCOMPARE(atAcknowledgement.value(0), QStringLiteral("c@x.test|1"));
    QCOMPARE(passes.rows(addressRows), QStringList { "c@x.test|1" });
    QCOMPARE(log.count(QStringLiteral("SyncAll: not acknowledged")), 1);
}

QTEST_GUILESS_MAIN(TestSyncEmail)
#include "tst_syncemail.moc"
