#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include "tests/platform/syncserverfixture.h"
#include "tests/support/messagecapture.h"
#include "tests/support/skip.h"

using kv::platform::DeliveryRules;
using kv::platform::SyncServer;
using kv::platform::SyncServerTimings;
using kv::platform::SyncStore;
using kv::test::FakeFramedServer;
using kv::test::SqlConnection;
using kv::test::SyncTestClient;
using namespace kv::test::syncpass;

namespace {

// The syncHashes of the links a reply carries.
QStringList linkHashes(const QByteArray &reply)
{
    QStringList hashes;
    const QJsonArray links = QJsonDocument::fromJson(reply)
                                 .object()
                                 .value(QStringLiteral("lnk"))
                                 .toObject()
                                 .value(QStringLiteral("new"))
                                 .toArray();
    for (const QJsonValue &item : links)
        hashes.append(item.toArray().at(0).toString());
    return hashes;
}

// Whether the reply tells the device that its account is full.
bool saysFull(const QByteArray &reply)
{
    return QJsonDocument::fromJson(reply).object().value(QStringLiteral("full")).toInt() == 1;
}

// The count links of a request, numbered from `first`.
QByteArray newLinks(int first, int count)
{
    QByteArrayList links;
    for (int i = first; i < first + count; ++i)
        links.append(link(i));
    return object("lnk", { { "new", links } });
}

} // namespace

// What a pass does: the reply, what it stores and delivers, the devices it
// refuses, the requests it closes.
class TestSyncServer : public QObject, kv::test::SyncServerFixture
{
    Q_OBJECT

private slots:
    void initTestCase_data() { addBackends(); }
    void initTestCase() { startPostgres(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void repliesInTheLayoutDevicesRead();
    void deliversEachItemToTheUsersOtherDevicesOnce();
    void repeatsAReplyThatWasNotAcknowledged_data();
    void repeatsAReplyThatWasNotAcknowledged();
    void blockAddedAndRemovedInOnePassReachesNobody();
    void channelsGoWithTheirNewNamesAndWithWhatNamesThem();
    void splitsChangesAtTheReplyLimit();
    void restartLosesAndRepeatsNothing();
    void prunesOldLinksAndAcknowledgedRemovals();
    void readMarksWaitUntilTheDeviceCanHoldTheLink();
    void refusesDevicesTheAccountServerDoesNotVouchFor_data();
    void refusesDevicesTheAccountServerDoesNotVouchFor();
    void keepsUsersChannelsApart();
    void breaksOffEveryPassWhileTheAccountServerIsDown();
    void closesBadRequestsWithoutAReply_data();
    void closesBadRequestsWithoutAReply();
    void storesALargeFirstPass();
    void dropsMalformedItemsAndStoresTheRest_data();
    void dropsMalformedItemsAndStoresTheRest();
    void storesBeforeItReplies();
    void admitsNoDeviceFromASharedStoresCache();
    void boundsAndExpiresItsDeviceVerdicts();
    void servesADevicesPassesOneAfterTheOther();
    void waitsWhileAnotherProcessHoldsTheDevice();
    void theHoldBackIsOneOfTheTimings();
    void servesPassesOfManyDevicesAtOnce();
    void stopsWithPassesOnItsWorkers_data();
    void stopsWithPassesOnItsWorkers();
    void aPassWhoseItemsTheStoreRefusesFailsAlone();
    void storesNothingThatGrowsAFullAccount_data();
    void storesNothingThatGrowsAFullAccount();
    void countsAnAccountExactlyBeforeItIsFull_data();
    void countsAnAccountExactlyBeforeItIsFull();

private:
    // Passes that come at once: for each device a client connected and its
    // request sent, storing `count` new links numbered from 1000 * (its
    // place + 1) + `offset`. False when one could not connect.
    bool sendAtOnce(
        const QList<Device> &devices, int offset, int count, std::vector<std::unique_ptr<SyncTestClient>> *clients);
};

bool TestSyncServer::sendAtOnce(
    const QList<Device> &devices, int offset, int count, std::vector<std::unique_ptr<SyncTestClient>> *clients)
{
    for (int d = 0; d < devices.size(); ++d) {
        clients->push_back(std::make_unique<SyncTestClient>());
        if (!clients->back()->connectTo(QHostAddress::LocalHost, m_server->serverPort()))
            return false;
        clients->back()->send(framedRequest(devices.at(d), newLinks(1000 * (d + 1) + offset, count)));
    }
    return true;
}

void TestSyncServer::repliesInTheLayoutDevicesRead()
{
    const QString news = b64(QStringLiteral("Новости"));
    // A's new channel is answered in "idnew" with the name exactly as sent.
    const QByteArray first = pass(deviceA, object("chn", { { "new", { quoted(news) } } }));
    QCOMPARE(text(first), QStringLiteral("{\"chn\":{\"idnew\":[[1,\"%1\"]]}}").arg(news));

    pass(deviceA,
        object("blk",
            { { "new", { block(QStringLiteral("DIV#a"), 1, 1), page(QStringLiteral("http://example.com/p")) } } })
            + object("flt", { { "new", { group(QStringLiteral("news"), QStringLiteral("sport|tv")) } } })
            + object("fav", { { "new", { favorite(1), favorite(2) } } }) + ",\"eml\":[\"a@x.test\"]"
            + object("lnk", { { "new", { link(1, 1, 4294967295LL, 4102444800LL) } }, { "rdd", { quoted(hex(9)) } } }));
    pass(deviceA,
        object("blk",
            { { "rm",
                { QByteArray::number(
                    blockKey(QStringLiteral("http://example.com/news"), QStringLiteral("DIV#a"))) } } })
            + object("fav", { { "rm", { quoted(hex(1002)) } } }));

    // B meets the channel, and the removed block and favourite by key only.
    const QByteArray reply = pass(deviceB);
    QVERIFY2(QJsonDocument::fromJson(reply).isObject(), reply.constData());
    QVERIFY(!reply.contains(' '));
    QCOMPARE(list(reply, QStringLiteral("chn"), QStringLiteral("idnew")), QStringLiteral("[]"));
    QCOMPARE(list(reply, QStringLiteral("chn"), QStringLiteral("chn")), QStringLiteral("[[1,\"%1\"]]").arg(news));
    QCOMPARE(list(reply, QStringLiteral("lnk"), QStringLiteral("new")),
        text(join({ link(1, 1, 4294967295LL, 4102444800LL) })));
    QVERIFY(reply.contains(",4294967295,4102444800,"));
    QCOMPARE(list(reply, QStringLiteral("blk"), QStringLiteral("new")),
        QStringLiteral("[[\"0\",\"%1\",\"bnVsbA==\",0]]").arg(b64(QStringLiteral("http://example.com/p"))));
    QCOMPARE(list(reply, QStringLiteral("blk"), QStringLiteral("rm")),
        QStringLiteral("[%1]").arg(blockKey(QStringLiteral("http://example.com/news"), QStringLiteral("DIV#a"))));
    QCOMPARE(list(reply, QStringLiteral("fav"), QStringLiteral("new")), text(join({ favorite(1) })));
    QCOMPARE(list(reply, QStringLiteral("fav"), QStringLiteral("rm")), QStringLiteral("[\"%1\"]").arg(hex(1002)));
    QCOMPARE(list(reply, QStringLiteral("flt"), QStringLiteral("new")),
        text(join({ group(QStringLiteral("news"), QStringLiteral("sport|tv")) })));
    QCOMPARE(list(reply, QStringLiteral("eml")), QStringLiteral("[\"a@x.test\"]"));
    // A mark for a link the server does not know goes at once.
    QCOMPARE(list(reply, QStringLiteral("rdd")), QStringLiteral("[\"%1\"]").arg(hex(9)));
    QVERIFY(!reply.contains("get_me_more"));
    QVERIFY(!reply.contains("rnew"));
    QVERIFY(!reply.contains("stime_delay"));

    // A block that stands again goes out as a block, with its channel as a text.
    pass(deviceA, object("blk", { { "new", { block(QStringLiteral("DIV#a"), 1, 1) } } }));
    const QByteArray again = pass(deviceB);
    QCOMPARE(list(again, QStringLiteral("blk"), QStringLiteral("new")),
        text(join({ deliveredBlock(QStringLiteral("DIV#a"), 1, 1) })));
    QCOMPARE(list(again, QStringLiteral("chn"), QStringLiteral("chn")), QStringLiteral("[[1,\"%1\"]]").arg(news));

    QCOMPARE(pass(deviceB), QByteArray("[]"));
}

void TestSyncServer::deliversEachItemToTheUsersOtherDevicesOnce()
{
    const QByteArray lists = object("chn", { { "new", { quoted(b64(QStringLiteral("Sport"))) } } })
        + object("blk", { { "new", { block(QStringLiteral("DIV#x")), page(QStringLiteral("http://example.com/q")) } } })
        + object("flt", { { "new", { group(QStringLiteral("g"), QStringLiteral("k")) } } })
        + object("fav", { { "new", { favorite(1) } } }) + ",\"eml\":[\"a@x.test\",\"b@x.test\"]"
        + object("lnk", { { "new", { link(1), link(2) } } });
    pass(deviceA, lists);

    const QByteArray toB = pass(deviceB);
    QCOMPARE(countOf(toB, QStringLiteral("chn"), QStringLiteral("chn")), 1);
    QCOMPARE(countOf(toB, QStringLiteral("lnk"), QStringLiteral("new")), 2);
    QCOMPARE(countOf(toB, QStringLiteral("blk"), QStringLiteral("new")), 2);
    QCOMPARE(countOf(toB, QStringLiteral("fav"), QStringLiteral("new")), 1);
    QCOMPARE(countOf(toB, QStringLiteral("flt"), QStringLiteral("new")), 1);
    QCOMPARE(countOf(toB, QStringLiteral("eml")), 2);
    QCOMPARE(pass(deviceB), QByteArray("[]"));
    QCOMPARE(pass(deviceA), QByteArray("[]"));
    QCOMPARE(pass(deviceC), QByteArray("[]"));

    // The same items again change nothing: nothing is delivered twice.
    QCOMPARE(pass(deviceA, lists), QByteArray("{\"chn\":{\"idnew\":[[1,\"U3BvcnQ=\"]]}}"));
    QCOMPARE(pass(deviceB), QByteArray("[]"));
    QVERIFY(logText().contains(QStringLiteral("pass peer 127.0.0.1:")));
    QVERIFY(logText().contains(QStringLiteral("uid 7 pid 2: in 0 (dropped 0), out 9, acknowledged")));
    QVERIFY2(!logText().contains(b64(QStringLiteral("http://example.com/a1"))), "no item content in the log");
}

void TestSyncServer::repeatsAReplyThatWasNotAcknowledged_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("closed") << QByteArray();
    QTest::newRow("other answer") << QByteArray("{\"ok\":1}");
}

void TestSyncServer::repeatsAReplyThatWasNotAcknowledged()
{
    QFETCH(QByteArray, answer);
    pass(deviceA, object("lnk", { { "new", { link(1) } } }));
    const QByteArray first = pass(deviceB, {}, answer);
    QCOMPARE(countOf(first, QStringLiteral("lnk"), QStringLiteral("new")), 1);
    QVERIFY(logText().contains(QStringLiteral("not acknowledged")));
    QCOMPARE(pass(deviceB), first);
    QCOMPARE(pass(deviceB), QByteArray("[]"));
}

void TestSyncServer::blockAddedAndRemovedInOnePassReachesNobody()
{
    const QByteArray key =
        QByteArray::number(blockKey(QStringLiteral("http://example.com/news"), QStringLiteral("DIV#y")));
    pass(deviceA, object("blk", { { "new", { block(QStringLiteral("DIV#y")) } }, { "rm", { key } } }));
    QCOMPARE(pass(deviceB), QByteArray("[]"));
}

void TestSyncServer::channelsGoWithTheirNewNamesAndWithWhatNamesThem()
{
    pass(deviceA,
        object("chn", { { "new", { quoted(b64(QStringLiteral("Old"))), quoted(b64(QStringLiteral("Other"))) } } }));
    QCOMPARE(countOf(pass(deviceB), QStringLiteral("chn"), QStringLiteral("chn")), 2);

    // A rename to a name the user has for another channel is ignored.
    pass(deviceA, object("chn", { { "chg", { "[1," + quoted(b64(QStringLiteral("Other"))) + ']' } } }));
    QCOMPARE(pass(deviceB), QByteArray("[]"));
    pass(deviceA, object("chn", { { "chg", { "[1," + quoted(b64(QStringLiteral("New"))) + ']' } } }));
    QCOMPARE(list(pass(deviceB), QStringLiteral("chn"), QStringLiteral("chn")),
        QStringLiteral("[[1,\"%1\"]]").arg(b64(QStringLiteral("New"))));

    // A link of a channel B has had for long still brings the channel along.
    pass(deviceA, object("lnk", { { "new", { link(5, 2) } } }));
    const QByteArray reply = pass(deviceB);
    QCOMPARE(list(reply, QStringLiteral("lnk"), QStringLiteral("new")), text(join({ link(5, 2) })));
    QCOMPARE(list(reply, QStringLiteral("chn"), QStringLiteral("chn")),
        QStringLiteral("[[2,\"%1\"]]").arg(b64(QStringLiteral("Other"))));
}

void TestSyncServer::splitsChangesAtTheReplyLimit()
{
    stopServer();
    DeliveryRules rules;
    rules.replyLimit = 5;
    startServer(rules);
    QByteArrayList links;
    for (int i = 1; i <= 12; ++i)
        links.append(link(i));
    pass(deviceA, object("lnk", { { "new", links } }));

    QList<int> sizes;
    QList<bool> more;
    QStringList received;
    for (int i = 0; i < 3; ++i) {
        const QByteArray reply = pass(deviceB);
        sizes.append(countOf(reply, QStringLiteral("lnk"), QStringLiteral("new")));
        more.append(reply.contains("\"get_me_more\":1"));
        received.append(list(reply, QStringLiteral("lnk"), QStringLiteral("new")));
    }
    QCOMPARE(sizes, (QList<int> { 5, 5, 2 }));
    QCOMPARE(more, (QList<bool> { true, true, false }));
    QVERIFY(received.first().startsWith(QLatin1Char('[') + text(link(1)))); // oldest first
    QCOMPARE(pass(deviceB), QByteArray("[]"));
}

void TestSyncServer::restartLosesAndRepeatsNothing()
{
    pass(deviceA, object("lnk", { { "new", { link(1) } } }) + object("fav", { { "new", { favorite(1) } } }));
    const QByteArray unacknowledged = pass(deviceB, {}, QByteArray());
    QCOMPARE(countOf(unacknowledged, QStringLiteral("lnk"), QStringLiteral("new")), 1);

    stopServer();
    startServer();
    QCOMPARE(pass(deviceB), unacknowledged);
    stopServer();
    startServer();
    QCOMPARE(pass(deviceB), QByteArray("[]"));
    QCOMPARE(pass(deviceA), QByteArray("[]"));
}

void TestSyncServer::prunesOldLinksAndAcknowledgedRemovals()
{
    stopServer();
    DeliveryRules rules;
    rules.keepMs = 300;
    startServer(rules);
    pass(deviceA, object("lnk", { { "new", { link(1) } } }) + object("fav", { { "new", { favorite(1) } } }));
    pass(deviceB);
    pass(deviceA, object("fav", { { "rm", { quoted(hex(1001)) } } }));
    QTest::qWait(400);

    // A restart prunes: the link is gone, the removal waits for B.
    stopServer();
    startServer(rules);
    const auto connection = storeConnection();
    QCOMPARE(connection->value(QStringLiteral("SELECT count(*) FROM item WHERE kind=2")).toInt(), 0);
    QCOMPARE(connection->value(QStringLiteral("SELECT count(*) FROM item WHERE removed=1")).toInt(), 1);
    const QByteArray firstPass = pass(Device { 7, 4 });
    QCOMPARE(countOf(firstPass, QStringLiteral("lnk"), QStringLiteral("new")), 0);
    QCOMPARE(list(firstPass, QStringLiteral("fav"), QStringLiteral("rm")), QStringLiteral("[\"%1\"]").arg(hex(1001)));

    stopServer();
    startServer(rules);
    QCOMPARE(connection->value(QStringLiteral("SELECT count(*) FROM item WHERE removed=1")).toInt(), 1);
    QCOMPARE(
        list(pass(deviceB), QStringLiteral("fav"), QStringLiteral("rm")), QStringLiteral("[\"%1\"]").arg(hex(1001)));
    pass(deviceA); // A's own cursor passes its removal
    stopServer();
    startServer(rules);
    QCOMPARE(connection->value(QStringLiteral("SELECT count(*) FROM item WHERE removed=1")).toInt(), 0);
}

void TestSyncServer::readMarksWaitUntilTheDeviceCanHoldTheLink()
{
    stopServer();
    DeliveryRules rules;
    rules.holdBackMs = 1500; // room for two passes on a busy machine
    startServer(rules);
    // B sends link 3 too, after A did: B holds it as well.
    pass(deviceA, object("lnk", { { "new", { link(1), link(3) } } }));
    QCOMPARE(
        countOf(pass(deviceB, object("lnk", { { "new", { link(3) } } })), QStringLiteral("lnk"), QStringLiteral("new")),
        2);
    QElapsedTimer sinceAcknowledged;
    sinceAcknowledged.start();
    // B sends a link of its own; A reads all three.
    pass(deviceB, object("lnk", { { "new", { link(2) } } }));
    pass(deviceA, object("lnk", { { "rdd", { quoted(hex(1)), quoted(hex(2)), quoted(hex(3)) } } }));

    // The marks of B's own links at once; the other waits, and adds no
    // "get_me_more".
    const QByteArray early = pass(deviceB);
    if (sinceAcknowledged.elapsed() < rules.holdBackMs) {
        QCOMPARE(text(early), QStringLiteral("{\"rdd\":[\"%1\",\"%2\"]}").arg(hex(2), hex(3)));
        QCOMPARE(pass(deviceB), QByteArray("[]"));
    }
    QTest::qWait(int(qMax<qint64>(0, rules.holdBackMs - sinceAcknowledged.elapsed())) + 50);
    QCOMPARE(list(pass(deviceB), QStringLiteral("rdd")), QStringLiteral("[\"%1\"]").arg(hex(1)));
    QCOMPARE(pass(deviceB), QByteArray("[]"));
    QCOMPARE(pass(deviceA), QByteArray("[]")); // A's own marks never come back
}

void TestSyncServer::refusesDevicesTheAccountServerDoesNotVouchFor_data()
{
    QTest::addColumn<int>("pid");
    QTest::newRow("another user's device") << deviceC.pid;
    QTest::newRow("unknown device") << 99;
}

void TestSyncServer::refusesDevicesTheAccountServerDoesNotVouchFor()
{
    QFETCH(int, pid);
    pass(deviceA, object("lnk", { { "new", { link(1) } } }));
    const QStringList before = tables();
    QCOMPARE(pass(Device { 7, pid }, object("lnk", { { "new", { link(2) } } })), closed);
    QVERIFY(logText().contains(QStringLiteral("refused uid 7 pid %1").arg(pid)));
    QVERIFY(logText().contains(QStringLiteral("refused device")));
    QCOMPARE(tables(), before);
    // Cached: the account server is asked once.
    const int asked = deviceChecksAsked();
    QCOMPARE(pass(Device { 7, pid }), closed);
    QCOMPARE(deviceChecksAsked(), asked);
}

void TestSyncServer::keepsUsersChannelsApart()
{
    pass(deviceA, object("chn", { { "new", { quoted(b64(QStringLiteral("Mine"))) } } }));
    // C names user 7's channel 1.
    pass(deviceC,
        object("blk", { { "new", { block(QStringLiteral("DIV#c"), 1) } } })
            + object("lnk", { { "new", { link(3, 1) } } }));
    const QByteArray reply = pass(Device { 8, 5 });
    QCOMPARE(list(reply, QStringLiteral("lnk"), QStringLiteral("new")), text(join({ link(3, 0) })));
    QCOMPARE(list(reply, QStringLiteral("blk"), QStringLiteral("new")),
        text(join({ deliveredBlock(QStringLiteral("DIV#c"), 0) })));
    QVERIFY(!reply.contains("\"chn\""));
    QVERIFY(!reply.contains(b64(QStringLiteral("Mine")).toLatin1()));
    QCOMPARE(countOf(pass(deviceB), QStringLiteral("chn"), QStringLiteral("chn")), 1);

    // Links that come alone, once the users have passed: the same.
    pass(deviceC, object("lnk", { { "new", { link(4, 1) } } }));
    QCOMPARE(list(pass(Device { 8, 5 }), QStringLiteral("lnk"), QStringLiteral("new")), text(join({ link(4, 0) })));
    pass(deviceA, object("lnk", { { "new", { link(5, 1) } } }));
    QCOMPARE(list(pass(deviceB), QStringLiteral("lnk"), QStringLiteral("new")), text(join({ link(5, 1) })));
}

// A device the account server could not vouch for is not refused: its pass's
// reply begins and breaks off, which the device takes as a pass to try again
// rather than as a credential to renew.
void TestSyncServer::breaksOffEveryPassWhileTheAccountServerIsDown()
{
    const QRegularExpression refusal(QStringLiteral("refused (uid|device)"));
    // Nothing listens.
    stopServer();
    SyncServer::Options options;
    options.listener.address = QHostAddress::LocalHost;
    options.accountsPort = FakeFramedServer::refusedPort();
    options.timings = quickTimings();
    {
        const std::unique_ptr<SyncStore> store = SyncStore::create(m_database);
        QString error;
        QVERIFY(store->open(1000, &error));
        SyncServer server(store.get(), options);
        QStringList log;
        connect(&server, &SyncServer::logged, this, [&log](const QString &line) {
            log.append(line);
        });
        QVERIFY(server.start(&error));
        QSignalSpy ended(&server, &SyncServer::passEnded);
        SyncTestClient client;
        QVERIFY(client.connectTo(QHostAddress::LocalHost, server.serverPort()));
        client.sendFrame("{\"uid\":7,\"pid\":1" + credential + "}");
        QByteArray reply;
        QVERIFY(!client.awaitReply(&reply));
        QVERIFY(client.replyBegan());
        QVERIFY(QTest::qWaitFor(
            [&ended] {
                return ended.count() > 0;
            },
            5000));
        QVERIFY2(log.last().endsWith(QStringLiteral(": reply broken off, for the device to try again: device not "
                                                    "checked")),
            qPrintable(log.join(QLatin1Char('\n'))));
        QVERIFY2(log.filter(refusal).isEmpty(), qPrintable(log.join(QLatin1Char('\n'))));
    }

    // An account server that closes without answering, and then answers again:
    // nothing of the outage is kept.
    init();
    m_accountsDown = true;
    QCOMPARE(pass(deviceA, object("lnk", { { "new", { link(1) } } })), brokenOff);
    QCOMPARE(pass(deviceA, object("lnk", { { "new", { link(1) } } })), brokenOff);
    m_accountsDown = false;
    // An answer that names its key twice is no answer either.
    m_accountsReply = R"({"dev":[0],"dev":1})";
    QCOMPARE(pass(deviceA, object("lnk", { { "new", { link(1) } } })), brokenOff);
    QVERIFY2(!logText().contains(refusal), qPrintable(logText()));
    m_accountsReply.clear();
    QCOMPARE(pass(deviceA, object("lnk", { { "new", { link(1) } } })), QByteArray("[]"));
    QCOMPARE(countOf(pass(deviceB), QStringLiteral("lnk"), QStringLiteral("new")), 1);
}

void TestSyncServer::closesBadRequestsWithoutAReply_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    const auto frame = [](const QByteArray &text) {
        return kv::FramedMessage::encode(text);
    };
    QTest::newRow("not JSON") << frame("uid=7") << "not a JSON object";
    QTest::newRow("JSON array") << frame("[{\"uid\":7,\"pid\":1}]") << "not a JSON object";
    QTest::newRow("key named twice") << frame(R"({"uid":7,"pid":1,"lnk":{"new":[]},"lnk":{"new":[]}})")
                                     << "not a JSON object";
    QTest::newRow("uid as text") << frame("{\"uid\":\"7\",\"pid\":1}") << "bad uid";
    QTest::newRow("negative uid") << frame("{\"uid\":-1,\"pid\":1}") << "bad uid";
    QTest::newRow("no pid") << frame("{\"uid\":7}") << "bad pid";
    QTest::newRow("list not an array") << frame("{\"uid\":7,\"pid\":1" + credential + ",\"lnk\":{\"new\":5}}")
                                       << "bad list lnk.new";
    QTest::newRow("151 links") << frame("{\"uid\":7,\"pid\":1" + credential + ",\"lnk\":{\"new\":["
        + QByteArray("[]").repeated(151).replace("][", "],[") + "]}}")
                               << "request too large";
    QTest::newRow("credential not as issued")
        << frame("{\"uid\":7,\"pid\":1,\"key\":\"" + QByteArray(64, 'A') + "\"}") << "bad device credential";
    QTest::newRow("credential not a text") << frame("{\"uid\":7,\"pid\":1,\"key\":5}") << "bad device credential";
    QTest::newRow("no credential") << frame("{\"uid\":7,\"pid\":1}") << "refused device";
    // A request of many kilobytes is read elsewhere than a poll: the same outcomes.
    const auto large = [&frame](const QByteArray &text) {
        return frame(text + QByteArray(64 * 1024, ' '));
    };
    QTest::newRow("large, not JSON") << large("uid=7") << "not a JSON object";
    QTest::newRow("large, uid as text") << large("{\"uid\":\"7\",\"pid\":1}") << "bad uid";
    QTest::newRow("large, no credential")
        << large("{\"uid\":7,\"pid\":1,\"lnk\":{\"new\":[" + link(2) + "]}}") << "refused device";
    QTest::newRow("large, list not an array") << large("{\"uid\":7,\"pid\":1" + credential + ",\"blk\":{\"new\":["
        + block(QStringLiteral("DIV#a")) + "]},\"lnk\":{\"new\":5}}")
                                              << "bad list lnk.new";
    QTest::newRow("length of 100 MB") << QByteArray::fromHex("05f5e100") + "{\"uid\":7"
                                      << "frame too long";
    QTest::newRow("frame cut short") << frame("{\"uid\":7,\"pid\":1}").left(10) << "frame cut short";
    QTest::newRow("header cut short") << QByteArray::fromHex("0000") << "frame cut short";
    QTest::newRow("nothing sent") << QByteArray() << "no request within 0.5 s";
}

void TestSyncServer::closesBadRequestsWithoutAReply()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    pass(deviceA, object("lnk", { { "new", { link(1) } } }));
    const QStringList before = tables();

    QSignalSpy ended(m_server.get(), &SyncServer::passEnded);
    SyncTestClient client;
    QVERIFY(client.connectTo(QHostAddress::LocalHost, m_server->serverPort()));
    client.send(bytes);
    if (QByteArray(QTest::currentDataTag()).endsWith("cut short"))
        client.close();
    QByteArray reply;
    QVERIFY2(!client.awaitReply(&reply), reply.constData());
    QVERIFY(client.awaitClose());
    QVERIFY(QTest::qWaitFor(
        [&ended] {
            return ended.count() > 0;
        },
        5000));
    QVERIFY2(m_log.last().endsWith(QStringLiteral(": closed without a reply: ") + reason), qPrintable(m_log.last()));
    QVERIFY(m_log.last().startsWith(QStringLiteral("peer 127.0.0.1:")));
    QCOMPARE(tables(), before);
    QCOMPARE(pass(deviceB).count("\"lnk\""), 1); // the server goes on serving
}

void TestSyncServer::storesALargeFirstPass()
{
    QByteArrayList links;
    for (int i = 0; i < 150; ++i)
        links.append(link(i));
    // As many blocks as a pass carries, with long paths.
    QByteArrayList blocks;
    for (int i = 0; i < kv::PassLimits::blocks; ++i)
        blocks.append(block(QStringLiteral("BODY DIV:nth-child(%1) > A.title-of-a-longer-path").arg(i)
            + QString(2000, QLatin1Char('x'))));
    const QByteArray lists = object("blk", { { "new", blocks } }) + object("lnk", { { "new", links } });
    QVERIFY(lists.size() > 2 * 1024 * 1024);
    // The program's own time for a whole request: 2 MiB may take longer than
    // the tests' half second on a busy machine, and storing it longer than
    // the tests' usual wait for a reply.
    SyncServerTimings timings = quickTimings();
    timings.requestWait = SyncServerTimings().requestWait;
    stopServer();
    startServer({}, timings);
    QCOMPARE(pass(deviceA, lists, SyncTestClient::acknowledgement(), 120000), QByteArray("[]"));
    QCOMPARE(storeConnection()->value(QStringLiteral("SELECT count(*) FROM item WHERE uid=7")).toInt(),
        kv::PassLimits::blocks + kv::PassLimits::links);
}

void TestSyncServer::dropsMalformedItemsAndStoresTheRest_data()
{
    QTest::addColumn<QByteArray>("bad");
    QByteArray item = link(50);
    QTest::newRow("33 hex digits") << item.replace(quoted(hex(50)), quoted(hex(50) + QLatin1Char('0')));
    QTest::newRow("seven values") << link(50).replace(",0]", "]");
    QTest::newRow("bad base64") << link(50).replace(quoted(b64(QStringLiteral("Title 50"))), "\"not base64!\"");
    // Base64 that does not read back to the same characters, or whose text is not UTF-8.
    const auto title = [](const QByteArray &encoded) {
        return link(50).replace(quoted(b64(QStringLiteral("Title 50"))), '"' + encoded + '"');
    };
    QTest::newRow("base64 without padding") << title("VGl0bGU");
    QTest::newRow("base64 with bits in the padding") << title("VGl0bGV=");
    QTest::newRow("base64 padded in the middle") << title("VG==bGU=");
    QTest::newRow("base64 padded three times") << title("VGl0b===");
    QTest::newRow("base64 of a cut UTF-8 character") << title(QByteArray("Title \xd0").toBase64());
    QTest::newRow("base64 of bytes that are not UTF-8") << title(QByteArray("Title \xff\xfe").toBase64());
    QTest::newRow("hash of 4294967296") << link(50, 0, 4294967296LL);
    QTest::newRow("fraction") << link(50, 0, 123).replace(",123,", ",1.5,");
}

void TestSyncServer::dropsMalformedItemsAndStoresTheRest()
{
    QFETCH(QByteArray, bad);
    QCOMPARE(pass(deviceA, object("lnk", { { "new", { link(1), bad, link(2) } } })), QByteArray("[]"));
    QVERIFY(logText().contains(QStringLiteral("uid 7 pid 1: in 2 (dropped 1), out 0, acknowledged")));
    QCOMPARE(list(pass(deviceB), QStringLiteral("lnk"), QStringLiteral("new")), text(join({ link(1), link(2) })));
}

void TestSyncServer::storesBeforeItReplies()
{
    int storedBeforeReply = -1;
    m_server->setStoredHook([this, &storedBeforeReply] {
        storedBeforeReply =
            storeConnection()->value(QStringLiteral("SELECT count(*) FROM item WHERE uid=7 AND kind=2")).toInt();
    });
    QCOMPARE(pass(deviceA, object("lnk", { { "new", { link(1), link(2) } } })), QByteArray("[]"));
    QCOMPARE(storedBeforeReply, 2);
}

void TestSyncServer::admitsNoDeviceFromASharedStoresCache()
{
    // One process alone may keep the account server's yes for a while; the
    // processes sharing a PostgreSQL store ask for every pass.
    pass(deviceA);
    const int asked = deviceChecksAsked();
    pass(deviceA);
    QCOMPARE(deviceChecksAsked(), asked + (onPostgres() ? 1 : 0));
}

void TestSyncServer::boundsAndExpiresItsDeviceVerdicts()
{
    // Passes of forged devices, each refused and its refusal kept: no more
    // are kept than the bound, and none past its time.
    SyncServerTimings timings = quickTimings();
    timings.deviceVerdicts = 50;
    timings.refusedDeviceCache = 1000;
    stopServer();
    startServer({}, timings);
    for (int uid = 9000; uid < 9120; ++uid) {
        QCOMPARE(pass(Device { uid, 1 }), closed);
        QVERIFY2(m_server->deviceVerdictsKept() <= 50, qPrintable(QString::number(m_server->deviceVerdictsKept())));
    }
    QCOMPARE(pass(deviceA), QByteArray("[]"));
    // Only A's yes stays, where one process alone keeps it.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->deviceVerdictsKept(), onPostgres() ? 0 : 1, 5000);
}

void TestSyncServer::servesADevicesPassesOneAfterTheOther()
{
    pass(deviceA, object("lnk", { { "new", { link(1) } } }));
    const QByteArray request = kv::FramedMessage::encode("{\"uid\":" + QByteArray::number(deviceB.uid)
        + ",\"pid\":" + QByteArray::number(deviceB.pid) + credential + '}');
    SyncTestClient first;
    QVERIFY(first.connectTo(QHostAddress::LocalHost, m_server->serverPort()));
    first.send(request);
    QByteArray reply;
    QVERIFY(first.awaitReply(&reply));
    QCOMPARE(countOf(reply, QStringLiteral("lnk"), QStringLiteral("new")), 1);

    // B passes again before the server has read the first pass's
    // acknowledgement: it waits for it, and then gets nothing twice.
    SyncTestClient second;
    QVERIFY(second.connectTo(QHostAddress::LocalHost, m_server->serverPort()));
    second.send(request);
    QVERIFY(!second.awaitReply(&reply, 300));
    first.sendFrame(SyncTestClient::acknowledgement());
    first.close();
    QVERIFY(second.awaitReply(&reply));
    QCOMPARE(reply, QByteArray("[]"));
    second.sendFrame(SyncTestClient::acknowledgement());
    second.close();
    QVERIFY(second.awaitClose());

    // Without an acknowledgement the first reply comes again, once.
    pass(deviceA, object("lnk", { { "new", { link(2) } } }));
    SyncTestClient third;
    QVERIFY(third.connectTo(QHostAddress::LocalHost, m_server->serverPort()));
    third.send(request);
    QVERIFY(third.awaitReply(&reply));
    SyncTestClient fourth;
    QVERIFY(fourth.connectTo(QHostAddress::LocalHost, m_server->serverPort()));
    fourth.send(request);
    QVERIFY(!fourth.awaitReply(&reply, 300));
    third.close();
    QVERIFY(fourth.awaitReply(&reply));
    QCOMPARE(countOf(reply, QStringLiteral("lnk"), QStringLiteral("new")), 1);
}

// A PostgreSQL store is shared by several processes; the test's own
// connection stands for another one that has device B's last pass open. B's
// pass waits for it while other devices pass, and is served once it lets go;
// then this process holds B until the pass ends.
void TestSyncServer::waitsWhileAnotherProcessHoldsTheDevice()
{
    if (!onPostgres())
        KV_SKIP("one process serves an SQLite file");
    pass(deviceA, object("lnk", { { "new", { link(1) } } }));
    const auto other = storeConnection();
    QVERIFY(other->value(QStringLiteral("SELECT pg_try_advisory_lock(?, ?)"), { deviceB.uid, deviceB.pid }).toBool());
    SyncTestClient waiting;
    QVERIFY(waiting.connectTo(QHostAddress::LocalHost, m_server->serverPort()));
    waiting.send(framedRequest(deviceB));
    QByteArray reply;
    QVERIFY(!waiting.awaitReply(&reply, 300));
    QCOMPARE(pass(deviceA, object("lnk", { { "new", { link(2) } } })), QByteArray("[]"));

    QVERIFY(other->value(QStringLiteral("SELECT pg_advisory_unlock(?, ?)"), { deviceB.uid, deviceB.pid }).toBool());
    QVERIFY(waiting.awaitReply(&reply));
    QCOMPARE(countOf(reply, QStringLiteral("lnk"), QStringLiteral("new")), 2);
    QVERIFY(!other->value(QStringLiteral("SELECT pg_try_advisory_lock(?, ?)"), { deviceB.uid, deviceB.pid }).toBool());
    waiting.sendFrame(SyncTestClient::acknowledgement());
    waiting.close();
    QVERIFY(QTest::qWaitFor([&other] {
        return other->value(QStringLiteral("SELECT pg_try_advisory_lock(?, ?)"), { deviceB.uid, deviceB.pid }).toBool();
    }));
}

void TestSyncServer::theHoldBackIsOneOfTheTimings()
{
    // Tests of the whole suite shorten it with the other waits.
    QCOMPARE(SyncServerTimings().holdBack, 60000);
    QCOMPARE(SyncServerTimings::parse(QStringLiteral("busyWait=100,holdBack=1500")).holdBack, 1500);
}

void TestSyncServer::servesPassesOfManyDevicesAtOnce()
{
    // Five devices of two users pass at the same time, three times over, each
    // with links of its own; the passes are stored and read side by side.
    // Every device then has received each link of its user's other devices
    // exactly once, and none of the other user's.
    const QList<Device> devices { deviceA, deviceB, Device { 7, 4 }, deviceC, Device { 8, 5 } };
    constexpr int linksPerPass = 40;
    constexpr int rounds = 3;
    QVector<QStringList> received(devices.size());
    const auto collect = [&](int d, const QByteArray &reply) {
        received[d] += linkHashes(reply);
    };
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<SyncTestClient>> clients;
        QVERIFY(sendAtOnce(devices, linksPerPass * round, linksPerPass, &clients));
        for (int d = 0; d < devices.size(); ++d) {
            QByteArray reply;
            QVERIFY(clients.at(d)->awaitReply(&reply));
            collect(d, reply);
            clients.at(d)->sendFrame(SyncTestClient::acknowledgement());
            clients.at(d)->close();
        }
        for (const auto &client : clients)
            QVERIFY(client->awaitClose());
    }
    for (int d = 0; d < devices.size(); ++d)
        collect(d, pass(devices.at(d)));

    for (int d = 0; d < devices.size(); ++d) {
        QStringList expected;
        for (int other = 0; other < devices.size(); ++other) {
            if (other == d || devices.at(other).uid != devices.at(d).uid)
                continue;
            for (int i = 1000 * (other + 1); i < 1000 * (other + 1) + linksPerPass * rounds; ++i)
                expected.append(hex(i));
        }
        QStringList got = received.at(d);
        got.sort();
        expected.sort();
        QCOMPARE(got, expected);
    }
    QVERIFY(!logText().contains(QStringLiteral("failed")));
}

void TestSyncServer::stopsWithPassesOnItsWorkers_data()
{
    QTest::addColumn<bool>("checksStalled"); // the account server never answers the passes' device checks
    QTest::newRow("passes on its workers") << false;
    QTest::newRow("passes waiting on their device checks") << true;
}

void TestSyncServer::stopsWithPassesOnItsWorkers()
{
    // The server goes while passes are stored and read on its workers, or
    // while they wait for an account server that does not answer: none of
    // them runs on past it, a pass is kept whole or not at all, and what a
    // reply promised is kept. No client is left with a close that reads as
    // a refusal of its device: it has its reply, or one that began and
    // broke off, for its device to pass again. Nothing is read from the
    // connections the stop closed.
    QFETCH(bool, checksStalled);
    m_accountsStalled = checksStalled;
    const QList<Device> devices { deviceA, Device { 7, 4 }, deviceC, Device { 8, 5 } };
    constexpr int linksPerPass = 50;
    std::vector<std::unique_ptr<SyncTestClient>> clients;
    QVERIFY(sendAtOnce(devices, 0, linksPerPass, &clients));
    QByteArray reply;
    if (checksStalled)
        QTRY_COMPARE(deviceChecksAsked(), int(devices.size())); // every request whole, and waiting
    else
        QVERIFY(clients.front()->awaitReply(&reply));
    const kv::test::MessageCapture messages;
    QElapsedTimer stopping;
    stopping.start();
    stopServer();
    const qint64 stopMs = stopping.elapsed();
    int replied = checksStalled ? 0 : 1;
    for (int d = replied; d < devices.size(); ++d) {
        if (clients.at(d)->awaitReply(&reply))
            ++replied;
        else
            QVERIFY2(clients.at(d)->replyBegan(), qPrintable(QStringLiteral("pass %1 closed without a reply").arg(d)));
    }
    const int brokenOff =
        logText().count(QStringLiteral("reply broken off, for the device to try again: the server is stopping"));
    if (checksStalled)
        QCOMPARE(brokenOff, int(devices.size()));
    QVERIFY2(!messages.contains(QStringLiteral("device not open")), qPrintable(messages.text()));
    qInfo("stopped in %lld ms: %d passes broken off, %d replied", stopMs, brokenOff, replied);
    clients.clear();

    m_accountsStalled = false;
    startServer();
    const std::unique_ptr<SqlConnection> store = storeConnection();
    const int stored = store->value(QStringLiteral("SELECT count(*) FROM item WHERE uid=7 AND kind=2")).toInt();
    if (checksStalled)
        QCOMPARE(stored, 0);
    else
        QVERIFY2(stored == linksPerPass || stored == 2 * linksPerPass, qPrintable(QString::number(stored)));
    QStringList expected;
    for (const QVariantMap &row : store->rows(QStringLiteral("SELECT key FROM item WHERE uid=7 AND kind=2")))
        expected.append(row.value(QStringLiteral("key")).toString());
    QStringList got = linkHashes(pass(deviceB));
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
    QVERIFY(checksStalled || got.contains(hex(1000)));
}

// Passes come at once; the store refuses a link of one of them. That pass's
// reply breaks off (its device sends it again) and it leaves nothing stored;
// the passes stored beside it are answered, and what they stored reaches
// their users' other devices.
void TestSyncServer::aPassWhoseItemsTheStoreRefusesFailsAlone()
{
    const int refused = 1003;
    {
        const auto connection = storeConnection();
        const QStringList statements = onPostgres()
            ? QStringList { QStringLiteral("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
                                           " $$ BEGIN RAISE EXCEPTION 'refused'; END $$"),
                  QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON item FOR EACH ROW WHEN (NEW.key='%1')"
                                 " EXECUTE FUNCTION refuse()")
                      .arg(hex(refused)) }
            : QStringList { QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON item WHEN NEW.key='%1'"
                                           " BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                .arg(hex(refused)) };
        QSqlQuery query(connection->db()); // unprepared: PostgreSQL prepares no schema statement
        for (const QString &statement : statements)
            QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
    }
    // A's request (links 1000..1009) holds the refused link after links
    // that store.
    const QList<Device> devices { deviceA, deviceB, Device { 7, 4 }, deviceC };
    constexpr int linksPerPass = 10;
    std::vector<std::unique_ptr<SyncTestClient>> clients;
    QVERIFY(sendAtOnce(devices, 0, linksPerPass, &clients));
    QByteArray reply;
    QVERIFY(!clients.at(0)->awaitReply(&reply));
    QVERIFY(clients.at(0)->replyBegan());
    QStringList got; // what B receives
    for (int d = 1; d < devices.size(); ++d) {
        QVERIFY(clients.at(d)->awaitReply(&reply));
        if (d == 1)
            got = linkHashes(reply);
        clients.at(d)->sendFrame(SyncTestClient::acknowledgement());
        clients.at(d)->close();
        QVERIFY(clients.at(d)->awaitClose());
    }
    QTRY_VERIFY(logText().contains(QStringLiteral("storing failed")));

    // B has then received what the other device of its user stored, and
    // nothing of A's.
    got += linkHashes(pass(deviceB));
    got.sort();
    QStringList expected;
    for (int i = 3000; i < 3000 + linksPerPass; ++i)
        expected.append(hex(i));
    QCOMPARE(got, expected);
    const auto connection = storeConnection();
    QCOMPARE(
        connection
            ->value(QStringLiteral("SELECT count(*) FROM item WHERE uid=? AND device=?"), { deviceA.uid, deviceA.pid })
            .toInt(),
        0);
}

void TestSyncServer::storesNothingThatGrowsAFullAccount_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<qint64>("bytes");
    // A's first pass stores 8 rows of about 1,200 bytes; after the prune an
    // address and a few removals of about 150 bytes are left.
    QTest::newRow("rows") << qint64(5) << qint64(0);
    QTest::newRow("bytes") << qint64(0) << qint64(600);
}

// Once an account has reached its quota, what its devices add is left out
// and the reply says so; read marks and removals are stored and reach the
// other devices. Other accounts store as before, and a prune that frees
// room lets the account store again.
void TestSyncServer::storesNothingThatGrowsAFullAccount()
{
    QFETCH(qint64, rows);
    QFETCH(qint64, bytes);
    stopServer();
    m_quota = { rows, bytes };
    DeliveryRules rules;
    rules.holdBackMs = 0;
    startServer(rules);

    // B's address reads "full".
    QCOMPARE(pass(deviceB, ",\"eml\":[\"full\"]"), QByteArray("[]"));
    // The pass that takes the account past its quota is stored whole.
    const QString url = QStringLiteral("http://example.com/news");
    const QString path = QStringLiteral("DIV#x");
    QVERIFY(!saysFull(pass(deviceA,
        newLinks(1, 6) + object("fav", { { "new", { favorite(1) } } })
            + object("blk", { { "new", { block(path) } } }))));
    QCOMPARE(countOf(pass(deviceB), QStringLiteral("lnk"), QStringLiteral("new")), 6);

    const QByteArray additions = object("chn", { { "new", { quoted(b64(QStringLiteral("Sport"))) } } })
        + object("blk",
            { { "new", { block(QStringLiteral("DIV#y")), page(QStringLiteral("http://example.com/q")) } },
                { "rm", { QByteArray::number(blockKey(url, path)) } } })
        + object("flt", { { "new", { group(QStringLiteral("g"), QStringLiteral("k")) } } })
        + object("fav", { { "new", { favorite(2) } }, { "rm", { quoted(hex(1001)) } } }) + ",\"eml\":[\"a@x.test\"]"
        + object("lnk", { { "new", { link(7) } }, { "rdd", { quoted(hex(1)) } } });
    // No channel answered, nothing added; the removals and the read mark
    // reach B, and nothing else does.
    QCOMPARE(pass(deviceA, additions), QByteArray("{\"full\":1}"));
    QCOMPARE(text(pass(deviceB)),
        QStringLiteral("{\"blk\":{\"rm\":[%1]},\"fav\":{\"rm\":[\"%2\"]},\"rdd\":[\"%3\"]}")
            .arg(blockKey(url, path))
            .arg(hex(1001), hex(1)));
    // A device that never passed is told first, before the items it
    // receives: a device finds "full" at its first quoted occurrence.
    const QByteArray fresh = pass(Device { 7, 4 }, object("fav", { { "new", { favorite(3) } } }));
    QVERIFY2(fresh.startsWith("{\"full\":1,") && list(fresh, QStringLiteral("eml")) == QLatin1String("[\"full\"]"),
        fresh.constData());
    // A pass that adds nothing is told nothing of it.
    QCOMPARE(pass(deviceA, object("lnk", { { "rdd", { quoted(hex(2)) } } })), QByteArray("[]"));
    // Another account is not held back.
    QVERIFY(!saysFull(pass(deviceC, newLinks(100, 2))));
    QCOMPARE(
        storeConnection()->value(QStringLiteral("SELECT count(*) FROM item WHERE uid=?"), { deviceC.uid }).toInt(), 2);

    // Links and read marks past their keeping time go at the restart's prune:
    // there is room again.
    stopServer();
    rules.keepMs = 1;
    QTest::qWait(5);
    startServer(rules);
    stopServer();
    rules.keepMs = DeliveryRules().keepMs;
    startServer(rules);
    QVERIFY(!saysFull(pass(deviceA, additions)));
    const QByteArray toB = pass(deviceB);
    QCOMPARE(list(toB, QStringLiteral("lnk"), QStringLiteral("new")), text(join({ link(7) })));
    QCOMPARE(list(toB, QStringLiteral("fav"), QStringLiteral("new")), text(join({ favorite(2) })));
}

void TestSyncServer::countsAnAccountExactlyBeforeItIsFull_data()
{
    QTest::addColumn<bool>("exact");
    QTest::addColumn<bool>("full");
    QTest::newRow("count that may be high: counted now") << false << false;
    QTest::newRow("exact count: taken as it stands") << true << true;
}

// A's row counts more than A keeps and says the quota is reached. When the
// row says its count may be high, A's items are counted exactly before
// anything is left out, and that count stands; an exact count is taken as it
// stands, so that a full account is not counted on every pass.
void TestSyncServer::countsAnAccountExactlyBeforeItIsFull()
{
    QFETCH(bool, exact);
    QFETCH(bool, full);
    m_countsSetByHand = exact; // as by hand: the row says it is exact
    stopServer();
    m_quota = { 10, 0 };
    startServer();
    pass(deviceA, newLinks(1, 3));
    const auto connection = storeConnection();
    QCOMPARE(connection->exec(QStringLiteral("UPDATE syncUser SET usedRows=10, usageExact=? WHERE uid=?"),
                 { int(exact), deviceA.uid }),
        QString());

    QCOMPARE(saysFull(pass(deviceA, newLinks(4, 1))), full);
    QCOMPARE(connection->value(QStringLiteral("SELECT usedRows FROM syncUser WHERE uid=?"), { deviceA.uid }).toInt(),
        full ? 10 : 4);
    QCOMPARE(
        connection->value(QStringLiteral("SELECT usageExact FROM syncUser WHERE uid=?"), { deviceA.uid }).toInt(), 1);
    QCOMPARE(connection->value(QStringLiteral("SELECT count(*) FROM item WHERE uid=?"), { deviceA.uid }).toInt(),
        full ? 3 : 4);
}

QTEST_GUILESS_MAIN(TestSyncServer)
#include "tst_syncserver.moc"
