// kv_account_server's one gate: every kind of request is charged before any
// work is done for it and the README's table says what each may do; what a
// right password costs; work whose client left; the log kept to a few lines
// whatever clients do; what a program list holds; who may ask device checks;
// the limits of IPv6 networks and of the whole server; a connection that
// gives way once its request is answered; one held back that asks again at
// once; good history kept over a restart, and newcomers beside strangers;
// the open files it takes.

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include <sys/resource.h>
#include <sys/socket.h>

#include "bench/processmemory.h"
#include "common/framedmessage.h"
#include "common/jsonreader.h"
#include "common/logthrottle.h"
#include "platform/account/accountstore.h"
#include "platform/account/requestkinds.h"
#include "tests/platform/accountservertest.h"
#include "tests/support/skip.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/testnetwork.h"
#include "tests/support/testpaths.h"

using kv::FrameReader;
using kv::GateBudget;
using kv::GateScope;
using kv::platform::RequestKind;
using namespace kv::test::accountserver;

namespace {

QByteArray loginOf(const QByteArray &user, const QString &password, const QByteArray &tail = QByteArray())
{
    return R"({"auth":{"login":")" + user + R"(", "pass":")" + md5(password).toLatin1() + '"' + tail + "}}";
}

// A request of each kind, as the account `user` (whose device is `device`,
// password "pw") sends it.
QByteArray sampleOf(RequestKind kind, const QByteArray &user, const Device &device)
{
    switch (kind) {
    case RequestKind::Connection: // any request, on a connection of its own
        return R"({"x":1})";
    case RequestKind::Registration:
        return registration(user, md5(QStringLiteral("pw")).toLatin1());
    case RequestKind::Login:
        return loginOf(user, QStringLiteral("pw"));
    case RequestKind::LoginOfDevice:
        return loginOf(user, QStringLiteral("pw"), R"(, "pid":)" + device.pid);
    case RequestKind::LoginWithCredential:
        return loginOf(user, QStringLiteral("pw"), R"(, "pid":)" + device.pid + R"(, "key":")" + device.key + '"');
    case RequestKind::LoginOfNewDevice:
        return loginOf(user, QStringLiteral("pw"), R"(, "type":0, "ver":"3 b7")");
    case RequestKind::UserInformation:
        return device.request(R"("userinf":null)");
    case RequestKind::ProfileUpdate:
        return device.profile(user, QString());
    case RequestKind::PasswordChange:
        return device.profile(user, QStringLiteral("pw"));
    case RequestKind::ProgramList:
        return device.request(R"("proglist":null)");
    case RequestKind::ConfirmationLetter:
        return device.request(R"("sendconfirm":null)");
    case RequestKind::DeviceCheck:
        return R"({"devcheck":{"uid":)" + device.uid + R"(,"pid":)" + device.pid + R"(,"key":")" + device.key
            + R"("}})";
    case RequestKind::ReplacedSince:
        return R"({"replaced":{"run":"another","since":0}})";
    case RequestKind::UnprovenDevice:
        return Device { device.uid, device.pid, QByteArray(64, 'a') }.request(R"("userinf":null)");
    case RequestKind::ProgramRegistration:
        return R"({"op_type":5,"data":{"user_id":")" + device.uid + R"(", "prog_type":"0", "version":"3 b7"}})";
    case RequestKind::Unknown:
        return R"({"x":1})";
    }
    return QByteArray();
}

bool isHeld(const QByteArray &reply)
{
    return QJsonDocument::fromJson(reply).object().value(QStringLiteral("held")).toInt() >= 1;
}

QString heldOf(const QByteArray &reply)
{
    return QJsonDocument::fromJson(reply).object().value(QStringLiteral("of")).toString();
}

// Every budget's limit of `scope` set to `most`, none coming back during a test.
QString everyBudget(const QString &scope, int most)
{
    QStringList overrides;
    for (const GateBudget &budget : kv::platform::defaultAccountBudgets())
        overrides << QStringLiteral("%1%2=%3,%1%2Refill=100000000").arg(budget.name, scope).arg(most);
    return overrides.join(QLatin1Char(','));
}

} // namespace

void TestAccountServer::everyRequestKindIsCharged()
{
    const QVector<GateBudget> budgets = kv::platform::defaultAccountBudgets();
    QFile readme(kv::test::sourcePath(QStringLiteral("README.md")));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(readme.readAll()).split(QLatin1Char('\n'));
    const auto readmeRow = [&lines](const QString &name, const GateBudget &budget) {
        const QString cells =
            QStringLiteral("| ") + kv::limitCells(budget).join(QStringLiteral(" | ")) + QStringLiteral(" |");
        for (const QString &line : lines) {
            if (line.startsWith(QStringLiteral("| ") + name) && line.contains(cells))
                return true;
        }
        return false;
    };
    // Every kind the reader tells apart has its row, a budget limited per
    // address, per network and for the whole server, and its row in the
    // README's table with the same limits.
    for (int k = 0; k < kv::platform::requestKindCount; ++k) {
        const RequestKind kind = RequestKind(k);
        const kv::platform::RequestKindRow &row = kv::platform::requestKindRow(kind);
        QCOMPARE(int(row.kind), k);
        const GateBudget &budget = budgets.at(int(row.budget));
        QVERIFY2(budget[GateScope::Address].limits() && budget[GateScope::Network].limits()
                && (budget[GateScope::Total].limits() || budget[GateScope::Strangers].limits()),
            qPrintable(row.name));
        QVERIFY2(readmeRow(row.name + QStringLiteral(" |"), budget), qPrintable(row.name));
        // The reader takes each sample for its kind (one without its
        // credential only once it checked the credential).
        const QByteArray sample = sampleOf(kind, "user@example.com", Device { "1", "2", QByteArray(64, 'b') });
        if (kind != RequestKind::Connection)
            QCOMPARE(int(kv::platform::requestKindOf(kv::readJson(sample).object(), true)),
                int(kind == RequestKind::UnprovenDevice ? RequestKind::UserInformation : kind));
    }
    QVERIFY(readmeRow(QStringLiteral("new device"), budgets.at(int(kv::platform::AccountBudget::NewDevice))));

    // An account with a device for each kind, so that no kind's requests
    // change another's.
    QList<QPair<QByteArray, Device>> accounts;
    for (int k = 0; k < kv::platform::requestKindCount; ++k) {
        const QByteArray user = "kind" + QByteArray::number(k) + "@example.com";
        const QByteArray reply = rawExchange(registration(user, md5(QStringLiteral("pw")).toLatin1()));
        QVERIFY2(reply.contains("\"key\""), reply.constData());
        accounts.append({ user, Device::of(reply) });
    }
    // The server's gate gives each budget one request for each address
    // (and two connections, one for each request): the second request of
    // each kind from its address is held back, which only a request the
    // gate charged can be; and a third connection of an address is closed
    // as it is taken.
    m_timings = everyBudget(QStringLiteral("PerAddress"), 1) + QStringLiteral(",connectionPerAddress=2");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    const QHostAddress third(QStringLiteral("127.0.0.149"));
    QCOMPARE(
        rawExchange(sampleOf(RequestKind::Connection, QByteArray(), Device()), false, third), QByteArray("\"fail\""));
    QCOMPARE(rawExchange(sampleOf(RequestKind::Unknown, QByteArray(), Device()), false, third), QByteArray("<closed>"));
    // Closed as it is taken: the request may not even have left.
    const QByteArray closedAtOnce =
        rawExchange(sampleOf(RequestKind::Connection, QByteArray(), Device()), false, third);
    QVERIFY2(closedAtOnce == "<closed>" || closedAtOnce == "<not sent>", closedAtOnce.constData());
    for (int k = 0; k < kv::platform::requestKindCount; ++k) {
        const RequestKind kind = RequestKind(k);
        if (kind == RequestKind::Connection)
            continue;
        const kv::platform::RequestKindRow &row = kv::platform::requestKindRow(kind);
        const QHostAddress from(QStringLiteral("127.0.0.%1").arg(150 + k));
        // A registration's second request names another login.
        const QByteArray request = kind == RequestKind::Registration
            ? sampleOf(kind, "first-" + accounts.at(k).first, accounts.at(k).second)
            : sampleOf(kind, accounts.at(k).first, accounts.at(k).second);
        const QByteArray second = kind == RequestKind::Registration
            ? sampleOf(kind, "second-" + accounts.at(k).first, accounts.at(k).second)
            : request;
        const QByteArray first = rawExchange(request, false, from);
        QVERIFY2(!isHeld(first) && first != "<closed>", qPrintable(row.name + QStringLiteral(": ") + first));
        const QByteArray held = rawExchange(second, false, from);
        // A request naming a device is charged to its address as what it
        // names before its credential is read: held back there, it is told so.
        const bool answered = row.answeredWhenHeld || kind == RequestKind::UnprovenDevice;
        QVERIFY2(answered ? isHeld(held) && heldOf(held) == QLatin1String("address") : held == "<closed>",
            qPrintable(row.name + QStringLiteral(": ") + held));
    }
    stopServer();
    const QByteArray out = m_server.readAllStandardOutput();
    QVERIFY2(out.contains("refused 127.0.0.149:"), out.constData());
    QVERIFY2(out.contains("held back: too many connections for its address"), out.constData());
    QVERIFY(startServer());
}

void TestAccountServer::limitsWhatARightPasswordCosts()
{
    // A right password is stretched as a wrong one is, and a login with
    // "type" writes a device: logins that proved the account are counted
    // for it, new devices too, and an account keeps at most mostDevices.
    m_timings = QStringLiteral("loginPerAccount=3,loginPerAccountRefill=100000000,newDevicePerAccount=2,"
                               "newDevicePerAccountRefill=100000000,mostDevices=4");
    stopServer();
    QVERIFY(startServer());
    const QHostAddress home(QStringLiteral("127.0.0.90"));
    const auto registers = [&](const QByteArray &user) {
        return Device::of(rawExchange(registration(user, md5(QStringLiteral("pw")).toLatin1()), false, home));
    };
    registers("counted@example.com");
    for (int i = 0; i < 3; ++i)
        QVERIFY(rawExchange(loginOf("counted@example.com", QStringLiteral("pw")), false, home).contains("\"uid\""));
    const QByteArray fourth = rawExchange(loginOf("counted@example.com", QStringLiteral("pw")), false, home);
    QVERIFY2(isHeld(fourth) && heldOf(fourth) == QLatin1String("account"), fourth.constData());

    // New devices: two, then the account's are spent.
    registers("devices@example.com");
    const QByteArray newDevice = loginOf("devices@example.com", QStringLiteral("pw"), R"(, "type":0, "ver":"1 1")");
    QVERIFY(rawExchange(newDevice, false, home).contains("\"key\""));
    QVERIFY(rawExchange(newDevice, false, home).contains("\"key\""));
    const QByteArray third = rawExchange(newDevice, false, home);
    QVERIFY2(isHeld(third) && heldOf(third) == QLatin1String("devices"), third.constData());

    // At most four devices an account, whatever the rate.
    m_timings = QStringLiteral("mostDevices=4");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    const Device many = registers("many@example.com");
    const QByteArray another = loginOf("many@example.com", QStringLiteral("pw"), R"(, "type":0, "ver":"1 1")");
    for (int i = 0; i < 3; ++i)
        QVERIFY(rawExchange(another, false, home).contains("\"key\""));
    QCOMPARE(rawExchange(another, false, home), QByteArray(R"({"full":"devices","most":4})"));
    // A device id the account never used is a new device too.
    QCOMPARE(rawExchange(loginOf("many@example.com", QStringLiteral("pw"), R"(, "pid":1999999)"), false, home),
        QByteArray(R"({"full":"devices","most":4})"));
    kv::test::SqlConnection store(m_database);
    QCOMPARE(store.value(QStringLiteral("SELECT COUNT(*) FROM device_users WHERE uid = ?"), { many.uid.toLongLong() })
                 .toInt(),
        4);
    // Its program list holds those four; its devices still log in.
    QCOMPARE(QJsonDocument::fromJson(rawExchange(many.request(R"("proglist":null)"))).array().size(), 4);
    QVERIFY(rawExchange(loginOf("many@example.com", QStringLiteral("pw"), R"(, "pid":)" + many.pid), false, home)
                .contains("\"key\""));
}

void TestAccountServer::dropsWorkWhoseClientLeft()
{
    // One hashing thread, and registrations of one address queued behind
    // which its own next one waits its turn (a second or more).
    m_timings = QStringLiteral("hashingThreads=1,workWait=60000");
    stopServer();
    QVERIFY(startServer(
        QStringLiteral("sync.test"), { QStringLiteral("--connections-per-address"), QStringLiteral("400") }));
    const QHostAddress from(QStringLiteral("127.0.0.95"));
    const auto queue = [&](const QByteArray &tag, int count) {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket &socket = *sockets.back();
            if (!socket.bind(from))
                return sockets;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            socket.waitForConnected(5000);
            socket.write(kv::FramedMessage::encode(
                registration(tag + QByteArray::number(i) + "@example.com", md5(QStringLiteral("pw")).toLatin1())));
            socket.flush();
        }
        return sockets;
    };
    const auto replies = [](std::vector<std::unique_ptr<QTcpSocket>> &sockets) {
        QList<QByteArray> all;
        for (const auto &socket : sockets) {
            FrameReader reader;
            const bool ended = QTest::qWaitFor(
                [&] {
                    return reader.readFrom(socket.get()) == FrameReader::Complete
                        || socket->state() != QAbstractSocket::ConnectedState;
                },
                30000);
            if (!ended)
                all << QByteArray("<no reply>");
            else
                all << (reader.status() == FrameReader::Complete ? reader.takeMessage() : QByteArray("<closed>"));
        }
        return all;
    };

    // A client that gave up (its connection reset) while its registration
    // waited: the registration is not stored.
    auto queued = queue("queued", 40);
    QTcpSocket gone;
    QVERIFY(gone.bind(from));
    gone.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(gone.waitForConnected(5000));
    gone.write(kv::FramedMessage::encode(registration("gone@example.com", md5(QStringLiteral("pw")).toLatin1())));
    QVERIFY(gone.waitForBytesWritten(5000));
    const linger reset { 1, 0 };
    QCOMPARE(::setsockopt(int(gone.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    gone.abort();
    for (const QByteArray &reply : replies(queued))
        QVERIFY2(reply.contains("\"key\""), reply.constData());
    kv::test::SqlConnection store(m_database);
    QCOMPARE(store.value(QStringLiteral("SELECT COUNT(*) FROM users WHERE login LIKE 'queued%'")).toInt(), 40);
    QCOMPARE(store.value(QStringLiteral("SELECT COUNT(*) FROM users WHERE login = 'gone@example.com'")).toInt(), 0);

    // Work not started within workWait is not done: its client is told to
    // try again, and nothing of it is stored.
    m_timings = QStringLiteral("hashingThreads=1,workWait=200");
    stopServer();
    QVERIFY(startServer(
        QStringLiteral("sync.test"), { QStringLiteral("--connections-per-address"), QStringLiteral("400") }));
    m_timings.clear();
    auto late = queue("late", 150);
    int told = 0;
    const QList<QByteArray> answers = replies(late);
    for (int i = 0; i < answers.size(); ++i) {
        const QByteArray &reply = answers.at(i);
        QVERIFY2(reply.contains("\"key\"") || (isHeld(reply) && heldOf(reply) == QLatin1String("server")),
            reply.constData());
        if (isHeld(reply)) {
            ++told;
            QCOMPARE(store
                         .value(QStringLiteral("SELECT COUNT(*) FROM users WHERE login = ?"),
                             { QStringLiteral("late%1@example.com").arg(i) })
                         .toInt(),
                0);
        }
    }
    QVERIFY2(told > 0, "every registration was stretched within 200 ms");
    stopServer();
    QVERIFY(startServer());
}

void TestAccountServer::keepsItsLogToAFewLines()
{
    // Every confirmation letter asked for is a line; 50 clients ask 500 of
    // them. The log keeps the lines of the server's start, and of that
    // kind of line at most as many as the throttle lets through a minute.
    registerOnce(QStringLiteral("letters@example.com"), QStringLiteral("pw"));
    const Device device =
        Device::of(rawExchange(loginOf("letters@example.com", QStringLiteral("pw"), R"(, "type":0, "ver":"1")")));
    const QByteArray letter = device.request(R"("sendconfirm":null)");
    for (int i = 0; i < 500; ++i)
        QCOMPARE(rawExchange(letter, false, QHostAddress(QStringLiteral("127.0.1.%1").arg(1 + i % 50))),
            QByteArray("\"fail\""));
    stopServer();
    QFile log(m_dir.filePath(QStringLiteral("Logs/accountserver.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    const QByteArray run = logged.mid(logged.lastIndexOf("listening on"));
    QVERIFY2(run.startsWith("listening on"), logged.right(2000).constData());
    QVERIFY2(run.count("confirmation letter requested") <= kv::LogThrottle::defaultClientsPerKind, run.constData());
    QVERIFY2(run.count('\n') < 40, run.constData());
    const QByteArray out = m_server.readAllStandardOutput();
    QVERIFY2(out.count("confirmation letter requested") <= kv::LogThrottle::defaultClientsPerKind, out.constData());

    // And an account asks a few letters.
    m_timings = QStringLiteral("letterPerAccount=3,letterPerAccountRefill=600000");
    QVERIFY(startServer());
    m_timings.clear();
    for (int i = 0; i < 3; ++i)
        QCOMPARE(rawExchange(letter), QByteArray("\"fail\""));
    const QByteArray fourth = rawExchange(letter);
    QVERIFY2(isHeld(fourth) && heldOf(fourth) == QLatin1String("account"), fourth.constData());
}

void TestAccountServer::boundsWhatAProgramListHolds()
{
    // An account with 300 devices, from before the bound or kept by hand.
    registerOnce(QStringLiteral("crowded@example.com"), QStringLiteral("pw"));
    const Device device =
        Device::of(rawExchange(loginOf("crowded@example.com", QStringLiteral("pw"), R"(, "type":0, "ver":"1")")));
    stopServer();
    {
        kv::platform::AccountStore store(m_database);
        QVERIFY(store.open());
        QVERIFY(store.transaction([&] {
            for (int i = 0; i < 300; ++i) {
                if (store.addDevice(device.uid.toLongLong(), 0, QString(60, QLatin1Char('v'))) <= 0)
                    return false;
            }
            return true;
        }));
    }
    m_timings = QStringLiteral("mostDevices=100");
    m_measuresMemory = true;
    QVERIFY(startServer());
    m_measuresMemory = false;
    m_timings.clear();
    const QByteArray list = device.request(R"("proglist":null)");
    QCOMPARE(QJsonDocument::fromJson(rawExchange(list)).array().size(), 100);

    // A client writes 20,000 of them on one connection and reads none: the
    // server answers one at a time, as the client takes its replies, and
    // holds no pile of replies (about 8 KB each) unread.
    const long before = ProcessMemory::ofProcess(QString::number(m_server.processId())).residentKiB;
    QTcpSocket greedy;
    greedy.setReadBufferSize(4096); // what the system holds for it, it leaves there
    greedy.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(greedy.waitForConnected(5000));
    const QByteArray frame = kv::FramedMessage::encode(list);
    for (int i = 0; i < 20000; ++i)
        greedy.write(frame);
    QTest::qWait(3000);
    const long after = ProcessMemory::ofProcess(QString::number(m_server.processId())).residentKiB;
    QVERIFY2(before > 0 && after - before < 30 * 1024,
        qPrintable(QStringLiteral("%1 KiB before, %2 KiB after").arg(before).arg(after)));
    // Another client is served meanwhile.
    QCOMPARE(
        QJsonDocument::fromJson(rawExchange(list, false, QHostAddress(QStringLiteral("127.0.0.98")))).array().size(),
        100);
    greedy.abort();
}

void TestAccountServer::answersDeviceChecksOnlyToItsSyncServers()
{
    registerOnce(QStringLiteral("checked@example.com"), QStringLiteral("pw"));
    const Device device =
        Device::of(rawExchange(loginOf("checked@example.com", QStringLiteral("pw"), R"(, "type":0, "ver":"1")")));
    const QByteArray check = sampleOf(RequestKind::DeviceCheck, QByteArray(), device);
    const QByteArray replaced = sampleOf(RequestKind::ReplacedSince, QByteArray(), device);
    const QHostAddress sync(QStringLiteral("127.0.0.9"));
    const QHostAddress other(QStringLiteral("127.0.0.10"));
    // Any loopback client by default, as the synchronisation server of
    // this machine asks.
    QVERIFY(rawExchange(check, false, other).contains("\"dev\":1"));
    stopServer();
    QVERIFY(startServer(QStringLiteral("sync.test"), { QStringLiteral("--sync-servers"), sync.toString() }));
    QVERIFY(rawExchange(check, false, sync).contains("\"dev\":1"));
    QVERIFY(rawExchange(replaced, false, sync).contains("\"run\""));
    // Another client is answered as for a request the server does not know.
    QCOMPARE(rawExchange(check, false, other), QByteArray("\"fail\""));
    QCOMPARE(rawExchange(replaced, false, other), QByteArray("\"fail\""));
    // Strangers' connections spent (two in all here, and one newcomer): the
    // synchronisation server's still come in, as its devices' passes wait
    // for them.
    stopServer();
    m_timings = QStringLiteral("connectionForStrangers=2,connectionForStrangersRefill=100000000");
    QVERIFY(startServer(QStringLiteral("sync.test"), { QStringLiteral("--sync-servers"), sync.toString() }));
    m_timings.clear();
    QCOMPARE(rawExchange(check, false, other), QByteArray("\"fail\""));
    QCOMPARE(rawExchange(check, false, QHostAddress(QStringLiteral("127.0.0.11"))), QByteArray("\"fail\""));
    QCOMPARE(rawExchange(check, false, QHostAddress(QStringLiteral("127.0.0.12"))), QByteArray("\"fail\""));
    QCOMPARE(rawExchange(check, false, QHostAddress(QStringLiteral("127.0.0.13"))), QByteArray("<closed>"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(rawExchange(check, false, sync).contains("\"dev\":1"));
    stopServer();
    QVERIFY(startServer());
}

void TestAccountServer::limitsEachIPv6NetworkAndTheWhole_data()
{
    // The budget whose limit the row sets, the scope, and the request; three
    // requests are served, and the fourth, from one more /64 of the same
    // /48 (or, for the whole server, of one more /48), is held back, while a
    // request from another /48 is served (not for the whole server).
    QTest::addColumn<QString>("budget");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<int>("kind");
    QTest::newRow("registrations of a /48")
        << QStringLiteral("registration") << QStringLiteral("PerNetwork") << int(RequestKind::Registration);
    QTest::newRow("wrong passwords from a /48")
        << QStringLiteral("login") << QStringLiteral("PerNetwork") << int(RequestKind::Login);
    QTest::newRow("unknown requests of a /48")
        << QStringLiteral("unknown") << QStringLiteral("PerNetwork") << int(RequestKind::Unknown);
    QTest::newRow("unknown requests of every network")
        << QStringLiteral("unknown") << QStringLiteral("InTotal") << int(RequestKind::Unknown);
    QTest::newRow("wrong passwords of clients without a history")
        << QStringLiteral("login") << QStringLiteral("ForStrangers") << int(RequestKind::Login);
}

void TestAccountServer::limitsEachIPv6NetworkAndTheWhole()
{
    QFETCH(QString, budget);
    QFETCH(QString, scope);
    QFETCH(int, kind);
    const QString why = kv::test::TestNetwork::unavailable();
    if (!why.isEmpty())
        KV_SKIP(qPrintable(why));
    registerOnce(QStringLiteral("v6@example.com"), QStringLiteral("pw"));
    kv::test::TestNetwork network;
    QVERIFY2(network.addHost(QStringLiteral("accounts"), {}), qPrintable(network.errorString()));
    QVERIFY2(network.addLocalRoute(QStringLiteral("accounts"), QStringLiteral("fd00::/16")),
        qPrintable(network.errorString()));
    m_launcher = network.launcher(QStringLiteral("accounts"));
    m_namespace = network.namespaceOf(QStringLiteral("accounts"));
    m_timings = QStringLiteral("%1%2=3,%1%2Refill=100000000").arg(budget, scope);
    stopServer();
    const bool started =
        startServer(QStringLiteral("sync.test"), { QStringLiteral("--address"), QStringLiteral("::1") });
    m_timings.clear();
    const auto cleanUp = qScopeGuard([this] {
        stopServer();
        m_launcher.clear();
        m_namespace.clear();
        QVERIFY(startServer());
    });
    QVERIFY(started);
    const bool whole = scope != QLatin1String("PerNetwork");
    int n = 0;
    const auto send = [&](const QString &from) {
        const QByteArray request = RequestKind(kind) == RequestKind::Registration
            ? registration("v6-" + QByteArray::number(++n) + "@example.com", md5(QStringLiteral("pw")).toLatin1())
            : RequestKind(kind) == RequestKind::Login ? loginOf("v6@example.com", QStringLiteral("wrong"))
                                                      : QByteArray(R"({"x":1})");
        return rawExchange(request, false, QHostAddress(from));
    };
    // Three clients: /64s of one /48, or (for the whole server) three /48s.
    for (int i = 1; i <= 3; ++i) {
        const QByteArray reply =
            send(whole ? QStringLiteral("fd00:%1:1:1::5").arg(i) : QStringLiteral("fd00:1:1:%1::5").arg(i));
        QVERIFY2(!isHeld(reply) && reply != "<closed>", reply.constData());
    }
    // Beyond the strangers' limit one more network passes as a newcomer.
    if (scope == QLatin1String("ForStrangers")) {
        const QByteArray newcomer = send(QStringLiteral("fd00:5:1:1::5"));
        QVERIFY2(!isHeld(newcomer) && newcomer != "<closed>", newcomer.constData());
    }
    const QByteArray fourth = send(whole ? QStringLiteral("fd00:4:1:1::5") : QStringLiteral("fd00:1:1:4::5"));
    const bool answered = kv::platform::requestKindRow(RequestKind(kind)).answeredWhenHeld;
    QVERIFY2(answered ? isHeld(fourth) && heldOf(fourth) == (whole ? QLatin1String("server") : QLatin1String("network"))
                      : fourth == "<closed>",
        fourth.constData());
    if (!whole) {
        const QByteArray elsewhere = send(QStringLiteral("fd00:2:1:1::5"));
        QVERIFY2(!isHeld(elsewhere) && elsewhere != "<closed>", elsewhere.constData());
    }
}

void TestAccountServer::givesWayOnceItsRequestIsAnswered()
{
    // Room for one connection: a client that had its reply and stays
    // connected waits for its next request, and gives way to a new client.
    stopServer();
    QVERIFY(startServer(QStringLiteral("sync.test"), { QStringLiteral("--max-connections"), QStringLiteral("1") }));
    const QByteArray request = R"({"x":1})";
    QTcpSocket first;
    QVERIFY(first.bind(QHostAddress(QStringLiteral("127.0.0.101"))));
    first.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(first.waitForConnected(5000));
    first.write(kv::FramedMessage::encode(request));
    FrameReader reader;
    QVERIFY(QTest::qWaitFor(
        [&] {
            return reader.readFrom(&first) == FrameReader::Complete;
        },
        5000));
    QCOMPARE(rawExchange(request, false, QHostAddress(QStringLiteral("127.0.0.102"))), QByteArray("\"fail\""));
    QTRY_COMPARE(first.state(), QAbstractSocket::UnconnectedState);
    stopServer();
    QVERIFY(startServer());
}

void TestAccountServer::waitsBeforeReadingAfterAHeldReply()
{
    // One user information a second for the address, and a pause of 400 ms
    // after a held reply: requests sent all at once on one connection are
    // answered, held back, and then read no faster than the pause.
    m_timings = QStringLiteral("readPerAddress=1,readPerAddressRefill=100000000,heldPause=400");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    const QHostAddress from(QStringLiteral("127.0.0.103"));
    const Device device =
        Device::of(rawExchange(registration("paused@example.com", md5(QStringLiteral("pw")).toLatin1()), false, from));
    const QByteArray frame = kv::FramedMessage::encode(device.request(R"("userinf":null)"));
    QTcpSocket socket;
    QVERIFY(socket.bind(from));
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(socket.waitForConnected(5000));
    socket.write(frame + frame + frame + frame);
    FrameReader reader;
    QElapsedTimer clock;
    clock.start();
    QList<qint64> at;
    QList<QByteArray> replies;
    QVERIFY(QTest::qWaitFor(
        [&] {
            while (reader.readFrom(&socket) == FrameReader::Complete) {
                at << clock.elapsed();
                replies << reader.takeMessage();
            }
            return replies.size() == 4;
        },
        10000));
    QVERIFY2(replies.at(0).startsWith("[\"paused@example.com\""), replies.at(0).constData());
    for (int i = 1; i < 4; ++i) {
        QVERIFY2(isHeld(replies.at(i)) && heldOf(replies.at(i)) == QLatin1String("address"), replies.at(i).constData());
        if (i > 1)
            QVERIFY2(at.at(i) - at.at(i - 1) >= 380, qPrintable(QStringLiteral("%1 ms").arg(at.at(i) - at.at(i - 1))));
    }
    stopServer();
    QVERIFY(startServer());
}

void TestAccountServer::keepsGoodHistoryOverARestart()
{
    // A user registered at an address; the server starts again with two
    // connections for strangers in all and none back: strangers are closed
    // as they come (one more passes as a newcomer), and the user's address
    // is no stranger's, before any login of this run.
    const QHostAddress home(QStringLiteral("127.0.0.104"));
    const QByteArray user = "restarted@example.com";
    QVERIFY(rawExchange(registration(user, md5(QStringLiteral("pw")).toLatin1()), false, home).contains("\"key\""));
    stopServer();
    // (Loopback clients are the synchronisation servers unless others are
    // named.)
    m_timings = QStringLiteral("connectionForStrangers=2,connectionForStrangersRefill=100000000");
    QVERIFY(
        startServer(QStringLiteral("sync.test"), { QStringLiteral("--sync-servers"), QStringLiteral("127.0.0.9") }));
    m_timings.clear();
    const QByteArray request = R"({"x":1})";
    QStringList strangers;
    for (int i = 0; i < 6; ++i)
        strangers << QString::fromLatin1(
            rawExchange(request, false, QHostAddress(QStringLiteral("127.0.0.%1").arg(110 + i))));
    QCOMPARE(strangers.count(QStringLiteral("\"fail\"")), 3);
    QVERIFY2(strangers.endsWith(QStringLiteral("<closed>")), qPrintable(strangers.join(QLatin1Char(' '))));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(rawExchange(request, false, home), QByteArray("\"fail\""));
    stopServer();
    QVERIFY(startServer());
}

void TestAccountServer::raisesItsOpenFileLimitToTheHardOne()
{
    // A soft limit below the hard one, as a login shell sets it: the server
    // takes the hard one, and says so.
    m_launcher = QStringList { QStringLiteral("prlimit"), QStringLiteral("--nofile=256:1024"), QStringLiteral("--") };
    stopServer();
    QVERIFY(startServer());
    m_launcher.clear();
    stopServer();
    QFile log(m_dir.filePath(QStringLiteral("Logs/accountserver.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    const QByteArray run = logged.mid(logged.lastIndexOf("listening on"));
    QVERIFY2(run.contains("connections at once (1024 open files)"), run.left(300).constData());
    QVERIFY(startServer());
}

void TestAccountServer::closesWhatItCouldNotStore()
{
    // Another program holds the store's write lock past the server's wait:
    // a registration and a right password's login of a new device are
    // closed unanswered, never "fail" (a taken login, a wrong password),
    // and nothing of them is kept.
    const auto unstored = [this](const QByteArray &request, const QHostAddress &from) {
        kv::test::LockHolder lock(m_database, kv::test::LockHolder::Lock::Write);
        if (!lock.isHolding())
            return QByteArray("<not locked>");
        QTcpSocket socket;
        if (!socket.bind(from))
            return QByteArray("<no address>");
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (!socket.waitForConnected(5000))
            return QByteArray("<no connection>");
        socket.write(kv::FramedMessage::encode(request));
        FrameReader reader;
        const bool ended = QTest::qWaitFor(
            [&] {
                return reader.readFrom(&socket) == FrameReader::Complete
                    || socket.state() != QAbstractSocket::ConnectedState;
            },
            20000);
        if (!ended)
            return QByteArray("<no reply>");
        return reader.status() == FrameReader::Complete ? reader.takeMessage() : QByteArray("<closed>");
    };
    const QByteArray user = "unstored@example.com";
    const QByteArray newDevice = loginOf(user, QStringLiteral("pw"), R"(, "type":0, "ver":"3 b7")");
    const QHostAddress first(QStringLiteral("127.0.0.106"));
    const QHostAddress second(QStringLiteral("127.0.0.107"));

    const QByteArray request = registration(user, md5(QStringLiteral("pw")).toLatin1());
    QCOMPARE(unstored(request, first), QByteArray("<closed>"));
    const QByteArray made = rawExchange(request, false, first);
    QVERIFY2(made.contains("\"key\""), made.constData()); // not taken: nothing was kept
    kv::test::SqlConnection store(m_database);
    const QVariant uid =
        store.value(QStringLiteral("SELECT uid FROM users WHERE login = ?"), { QString::fromLatin1(user) });
    const QString devices = QStringLiteral("SELECT count(*) FROM device_users WHERE uid = ?");
    const int before = store.value(devices, { uid }).toInt();

    QCOMPARE(unstored(newDevice, second), QByteArray("<closed>"));
    QCOMPARE(store.value(devices, { uid }).toInt(), before);
    const QByteArray loggedIn = rawExchange(newDevice, false, second);
    QVERIFY2(loggedIn.contains("\"key\""), loggedIn.constData());
    QCOMPARE(store.value(devices, { uid }).toInt(), before + 1);

    // (The log is written a moment after.)
    const QString path = m_dir.filePath(QStringLiteral("Logs/accountserver.log"));
    for (const QByteArray &line :
        { QByteArray("closed a registration of 127.0.0.106 unanswered: the store could not be written"),
            QByteArray("closed a login of a new device of 127.0.0.107 unanswered: the store could not be written") })
        QTRY_VERIFY2(kv::test::readFile(path).toUtf8().contains(line), line.constData());
}
