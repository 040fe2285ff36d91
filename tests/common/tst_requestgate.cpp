// The servers' request gate: a request is charged to every scope it has a
// key for, all or nothing; a server that charges its address first and the
// rest once it knows who sent it has the address pay for a request the rest
// then holds back; which scope held it back, for how long; and the
// newcomers that pass when strangers have spent their limit.

#include <QTest>

#include "common/requestgate.h"

using kv::GateBudget;
using kv::GateScope;
using kv::GateStep;
using kv::Limit;
using kv::RequestGate;
using kv::RequestSource;

class TestRequestGate : public QObject
{
    Q_OBJECT

private slots:
    void chargesEveryScopeOrNone();
    void chargesTheAddressBeforeWhoItIs();
    void letsNewcomersPastAFloodOfStrangers();
};

namespace {

constexpr Limit none {};

// Two per account, three per address, four per network, five in total, one
// back every second.
RequestGate gate()
{
    return RequestGate({ GateBudget::of(QStringLiteral("test"),
        none,
        Limit { 2, 1000 },
        Limit { 3, 1000 },
        Limit { 4, 1000 },
        none,
        Limit { 5, 1000 }) });
}

RequestSource from(const QString &address, qint64 account = 0, const QString &network = QStringLiteral("net"))
{
    RequestSource source;
    source.address = address;
    source.network = network;
    source.account = account;
    return source;
}

} // namespace

void TestRequestGate::chargesEveryScopeOrNone()
{
    RequestGate requests = gate();
    // The account's two, then its third is held back by the account...
    QVERIFY(requests.charge(0, from(QStringLiteral("a"), 1), 0).admitted);
    QVERIFY(requests.charge(0, from(QStringLiteral("a"), 1), 0).admitted);
    RequestGate::Verdict held = requests.charge(0, from(QStringLiteral("a"), 1), 0);
    QVERIFY(!held.admitted);
    QCOMPARE(held.scope, GateScope::Account);
    QCOMPARE(held.retryMs, qint64(1000));
    // ...and costs its address nothing: one left there.
    QVERIFY(requests.charge(0, from(QStringLiteral("a")), 0).admitted);
    held = requests.charge(0, from(QStringLiteral("a")), 0);
    QCOMPARE(held.scope, GateScope::Address);
    // The network's fourth, from another address, then the fifth is held by
    // the network; a client of another network still has the server's last.
    QVERIFY(requests.charge(0, from(QStringLiteral("b")), 0).admitted);
    QCOMPARE(requests.charge(0, from(QStringLiteral("c")), 0).scope, GateScope::Network);
    QVERIFY(requests.charge(0, from(QStringLiteral("d"), 0, QStringLiteral("other")), 0).admitted);
    QCOMPARE(requests.charge(0, from(QStringLiteral("e"), 0, QStringLiteral("third")), 0).scope, GateScope::Total);
    // One back a second, for each.
    QVERIFY(requests.charge(0, from(QStringLiteral("e"), 0, QStringLiteral("third")), 1000).admitted);
}

void TestRequestGate::chargesTheAddressBeforeWhoItIs()
{
    RequestGate requests = gate();
    const RequestSource account = from(QStringLiteral("a"), 1);
    // Two whole requests of the account, then a third: its address pays
    // for it before it is known whose it is, and its account holds it back.
    for (int i = 0; i < 2; ++i) {
        QVERIFY(requests.charge(0, account, 0, GateStep::Address).admitted);
        QVERIFY(requests.charge(0, account, 0, GateStep::Identity).admitted);
    }
    QVERIFY(requests.charge(0, account, 0, GateStep::Address).admitted);
    QCOMPARE(requests.charge(0, account, 0, GateStep::Identity).scope, GateScope::Account);
    // The address's three are spent: held back before anything is read.
    const RequestGate::Verdict held = requests.charge(0, account, 0, GateStep::Address);
    QVERIFY(!held.admitted);
    QCOMPARE(held.scope, GateScope::Address);
    // The step of the address charges no account, and the other step no
    // address: another account of another address of the network has the
    // network's fourth and the server's third.
    const RequestSource other = from(QStringLiteral("b"), 2);
    QVERIFY(requests.charge(0, other, 0, GateStep::Address).admitted);
    QVERIFY(requests.charge(0, other, 0, GateStep::Identity).admitted);
    QCOMPARE(requests.charge(0, other, 0, GateStep::Address).scope, GateScope::Network);
}

void TestRequestGate::letsNewcomersPastAFloodOfStrangers()
{
    // 20 for the clients without a good history, one back a second: the
    // newcomers' reserve is 2, one back every 10 s.
    RequestGate requests({ GateBudget::of(QStringLiteral("test"), none, none, none, none, Limit { 20, 1000 }, none) });
    const auto stranger = [](const QString &network) {
        return from(QStringLiteral("a-") + network, 0, network);
    };
    for (int i = 0; i < 20; ++i)
        QVERIFY(requests.charge(0, stranger(QStringLiteral("flood")), 0).admitted);
    // The flood's network passes as a newcomer once, then waits.
    QVERIFY(requests.charge(0, stranger(QStringLiteral("flood")), 0).admitted);
    RequestGate::Verdict held = requests.charge(0, stranger(QStringLiteral("flood")), 0);
    QVERIFY(!held.admitted);
    QCOMPARE(held.scope, GateScope::Strangers);
    QCOMPARE(held.retryMs, qint64(1000));
    // A new network passes on the reserve's last, once; a third waits for
    // the strangers' limit like any stranger.
    QVERIFY(requests.charge(0, stranger(QStringLiteral("new")), 10).admitted);
    QVERIFY(!requests.charge(0, stranger(QStringLiteral("new")), 10).admitted);
    QVERIFY(!requests.charge(0, stranger(QStringLiteral("third")), 10).admitted);
    // A client with a good history is no stranger.
    RequestSource known = stranger(QStringLiteral("flood"));
    known.known = true;
    QVERIFY(requests.charge(0, known, 10).admitted);
    // Ten seconds on, the reserve has one back (and the strangers' limit
    // its own), and the networks may be newcomers again.
    for (int i = 0; i < 10; ++i)
        QVERIFY(requests.charge(0, stranger(QStringLiteral("flood")), 10020).admitted);
    QVERIFY(requests.charge(0, stranger(QStringLiteral("third")), 10020).admitted);
    QVERIFY(!requests.charge(0, stranger(QStringLiteral("new")), 10020).admitted);
}

QTEST_APPLESS_MAIN(TestRequestGate)
#include "tst_requestgate.moc"
