// kv_account_server facing the network: password guessing from one address
// and from many, a real user's login during a flood, limits on registrations
// and password changes, trust that stays with the user, refused connections
// in the log, silent connections that hold every open file, and the deadline
// of each request.

#include <algorithm>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>

#include "common/clienttls.h"
#include "common/framedmessage.h"
#include "common/inisettings.h"
#include "common/tlssocket.h"
#include "tests/platform/accountservertest.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tlshello.h"

using kv::FrameReader;
using kv::tray::serverProcessing;
using namespace kv::test::accountserver;

namespace {

// One login attempt of a guessing table: from which of the table's addresses,
// for which login, with which password, after how long a wait, and whether it
// logs in. An attempt may be sent several times side by side: `copies` times
// from each of `spread` addresses from `from` on, all at once.
struct Attempt
{
    int from;
    bool victim; // the login guessed, or another one
    bool right; // the right password
    int waitMs;
    bool logsIn;
    int spread = 1;
    int copies = 1;
};

const QString guessed = QStringLiteral("guessed@example.com");

QByteArray loginRequest(const QString &user, const QString &password)
{
    return R"({"auth":{"login":")" + user.toLatin1() + R"(", "pass":")" + md5(password).toLatin1() + R"("}})";
}

} // namespace

Q_DECLARE_METATYPE(QList<Attempt>)

void TestAccountServer::limitsPasswordGuessing_data()
{
    // Limits of the table's servers: an address has 3 failed logins in hand
    // and one more back every 3 s; a login that failed 4 times waits 1 s,
    // then 2 s, at most 3 s.
    QTest::addColumn<QList<Attempt>>("attempts");
    constexpr bool victim = true;
    constexpr bool other = false;
    constexpr bool right = true;
    constexpr bool wrong = false;
    constexpr bool logsIn = true;
    constexpr bool fails = false;
    QTest::newRow("wrong passwords from one address") << QList<Attempt> { { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        // Its budget spent, even the right password is not checked.
        { 1, victim, right, 0, fails },
        // From elsewhere the login is not held back.
        { 2, victim, right, 0, logsIn },
        // One failed login back after the wait.
        { 1, victim, right, 3200, logsIn } };
    QTest::newRow("one login guessed from many addresses") << QList<Attempt> { { 1, victim, wrong, 0, fails },
        { 2, victim, wrong, 0, fails },
        { 3, victim, wrong, 0, fails },
        { 4, victim, wrong, 0, fails },
        // The login waits 1 s: not checked, from any address.
        { 5, victim, right, 0, fails },
        // After the wait a guess is checked, and the next wait is 2 s.
        { 5, victim, wrong, 1200, fails },
        { 6, victim, right, 600, fails },
        // Its user logs in once it is over.
        { 6, victim, right, 1600, logsIn } };
    QTest::newRow("a user who has not failed, on another login") << QList<Attempt> { { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 2, victim, wrong, 0, fails },
        { 3, other, right, 0, logsIn },
        // Another address's failures on the guessed login do not count.
        { 2, other, right, 0, logsIn } };
    QTest::newRow("the user's own address during a steady guesser") << QList<Attempt> { { 1, victim, right, 0, logsIn },
        { 2, victim, wrong, 0, fails },
        { 3, victim, wrong, 0, fails },
        { 4, victim, wrong, 0, fails },
        { 5, victim, wrong, 0, fails },
        // The login waits: not from a new address,
        { 6, victim, right, 0, fails },
        // but from the one where it logged in before, at once.
        { 1, victim, right, 0, logsIn },
        // The guessers go on, and the wait grows to its limit.
        { 2, victim, wrong, 0, fails },
        { 3, victim, wrong, 0, fails },
        { 4, victim, wrong, 0, fails },
        { 5, victim, wrong, 0, fails },
        { 2, victim, wrong, 1100, fails },
        { 3, victim, wrong, 2100, fails },
        { 1, victim, right, 0, logsIn },
        // A wrong password there is still counted against that address.
        { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 1, victim, right, 0, fails } };
    // Twelve wrong guesses at once from four addresses: only as many are
    // checked as make the login wait (4), so it waits 1 s and not 3.
    QTest::newRow("guesses side by side")
        << QList<Attempt> { { 1, victim, wrong, 0, fails, 4, 3 }, { 6, victim, right, 1200, logsIn } };
    // Guessers drove the login to its longest wait, and one of them is
    // checked after each: the user, at an address where nothing failed, is
    // checked at once rather than after the guesser's next check (which,
    // before, came first after every wait and kept the user out).
    QTest::newRow("a user at a new address during a steady guesser") << QList<Attempt> { { 2, victim, wrong, 0, fails },
        { 3, victim, wrong, 0, fails },
        { 4, victim, wrong, 0, fails },
        { 5, victim, wrong, 0, fails },
        { 2, victim, wrong, 1100, fails },
        { 3, victim, wrong, 2100, fails },
        { 2, victim, wrong, 3100, fails },
        { 6, victim, right, 0, logsIn } };
    // More logins at once than the address has failed logins in hand: those
    // beyond wait for the first ones' checks rather than being answered
    // "fail" with the right password.
    QTest::newRow("the right password side by side from one address")
        << QList<Attempt> { { 1, victim, right, 0, logsIn, 1, 8 } };
}

void TestAccountServer::limitsPasswordGuessing()
{
    QFETCH(QList<Attempt>, attempts);
    m_timings = QStringLiteral("addressBudget=3,addressRefill=3000,loginFailures=4,loginDelay=1000,"
                               "loginDelayLimit=3000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    registerOnce(guessed, QStringLiteral("right"));
    registerOnce(bystander, QStringLiteral("right"));

    for (int i = 0; i < attempts.size(); ++i) {
        const Attempt &attempt = attempts.at(i);
        QTest::qWait(attempt.waitMs);
        const QByteArray request = loginRequest(
            attempt.victim ? guessed : bystander, attempt.right ? QStringLiteral("right") : QStringLiteral("guess"));
        QList<QByteArray> replies;
        if (attempt.spread * attempt.copies == 1) {
            replies << rawExchange(request, false, QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + attempt.from)));
        } else {
            // Every copy connected and written before any reply is read.
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            for (int a = 0; a < attempt.spread; ++a) {
                for (int c = 0; c < attempt.copies; ++c) {
                    sockets.push_back(std::make_unique<QTcpSocket>());
                    QVERIFY(
                        sockets.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + attempt.from + a))));
                    sockets.back()->connectToHost(QHostAddress::LocalHost, m_port);
                    QVERIFY(sockets.back()->waitForConnected(5000));
                }
            }
            for (const auto &socket : sockets)
                socket->write(kv::FramedMessage::encode(request));
            for (const auto &socket : sockets) {
                FrameReader reader;
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        return reader.readFrom(socket.get()) == FrameReader::Complete;
                    },
                    10000));
                replies << reader.takeMessage();
            }
        }
        for (const QByteArray &reply : qAsConst(replies)) {
            const QString context = QStringLiteral("attempt %1: %2").arg(i + 1).arg(QString::fromLatin1(reply));
            if (attempt.logsIn)
                QVERIFY2(QJsonDocument::fromJson(reply).object().value(QStringLiteral("uid")).toInt() > 0,
                    qPrintable(context));
            else
                QVERIFY2(reply == "\"fail\"", qPrintable(context));
        }
    }
    stopServer();
    // One line for each address held back, however often it was.
    const QByteArray out = m_server.readAllStandardOutput();
    QVERIFY2(out.count("logins from 127.0.0.21 answered \"fail\" unchecked") <= 1, out.constData());
    QVERIFY(startServer());
}

void TestAccountServer::answersARealLoginDuringAFlood_data()
{
    // What the flood sends: password guesses, registrations of new users, or
    // new passwords of its own users' profiles.
    QTest::addColumn<QString>("kind");
    QTest::newRow("password guesses") << QStringLiteral("guesses");
    QTest::newRow("registrations") << QStringLiteral("registrations");
    QTest::newRow("password changes") << QStringLiteral("changes");
}

void TestAccountServer::answersARealLoginDuringAFlood()
{
    QFETCH(QString, kind);
    registerOnce(guessed, QStringLiteral("right"));
    registerOnce(bystander, QStringLiteral("right"));
    // Limits so high that every request of the flood has its password
    // stretched: the real login must still not wait behind them.
    m_timings = QStringLiteral("addressBudget=1000000,loginFailures=1000000,registrationBudget=1000000,"
                               "passwordChangeBudget=1000000,addressChangeBudget=1000000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    // The profile of a user of each flooding address, as its device names it.
    QList<QByteArray> profiles;
    for (int i = 0; i < 4 && kind == QLatin1String("changes"); ++i) {
        const QByteArray user = "flooder" + QByteArray::number(i) + "@example.com";
        const QByteArray reply = rawExchange(registration(user, md5(QStringLiteral("x")).toLatin1()));
        const QJsonObject identity = QJsonDocument::fromJson(reply).object();
        QVERIFY2(identity.contains(QStringLiteral("key")), reply.constData());
        profiles << R"({"uid":)" + QByteArray::number(identity.value(QStringLiteral("uid")).toInt()) + R"(,"pid":)"
                + QByteArray::number(identity.value(QStringLiteral("pid")).toInt()) + R"(,"key":")"
                + identity.value(QStringLiteral("key")).toString().toLatin1() + R"(","userinf":{"login":")" + user
                + R"(","pass":"%PASS%","lang":"en","name":"F"}})";
    }
    // The real user's login, from this machine's address, with kv_tray's own
    // client. During the flood it must not wait behind the flood's hashing:
    // most requests of the flood that were waiting when it was sent are
    // still waiting when it is answered. (Measured against the flood on the
    // same machine, build and load: a slow run slows both.)
    QElapsedTimer clock;
    clock.start();
    struct Login
    {
        qint64 sent = 0;
        qint64 answered = -1;
    };
    const auto realLogin = [&] {
        Login login;
        login.sent = clock.elapsed();
        auto client = exchange([](serverProcessing &c) {
            c.sendAuth(bystander, md5(QStringLiteral("right")), -1);
        });
        if (client->parseLoginAnswer().uid > 0)
            login.answered = clock.elapsed();
        return login;
    };
    const Login quiet = realLogin();
    QVERIFY(quiet.answered >= 0);

    // Four addresses on 64 connections each (the most an address may
    // have), a request after each answer, for 4 s and 20,000 requests at
    // most. Each request's times: written, and answered (-1: not while the
    // flood lasted); one whose connection failed is left out.
    struct Request
    {
        qint64 written = 0;
        qint64 answered = -1;
        bool failed = false;
    };
    std::vector<Request> requests;
    struct Flooder
    {
        QHostAddress from;
        QTcpSocket *socket = nullptr;
        FrameReader reader;
        int request = -1; // written and not yet answered
    };
    std::vector<Flooder> flooders(256);
    QObject flood; // what the flooders left behind goes with it
    int sent = 0;
    const qint64 floodStart = clock.elapsed();
    const auto floodOver = [&] {
        return clock.elapsed() - floodStart >= 4000;
    };
    // Each answer, or a connection that failed, starts the flooder's next request.
    std::function<void(Flooder *)> next = [&](Flooder *flooder) {
        if (flooder->socket) {
            flooder->socket->disconnect();
            flooder->socket->abort();
            flooder->socket->deleteLater();
            flooder->socket = nullptr;
        }
        if (floodOver() || sent >= 20000)
            return;
        ++sent;
        QByteArray request;
        if (kind == QLatin1String("registrations"))
            request =
                registration("flood" + QByteArray::number(sent) + "@example.com", md5(QStringLiteral("x")).toLatin1());
        else if (kind == QLatin1String("changes"))
            request = QByteArray(profiles.at(int(flooder - flooders.data()) / 64))
                          .replace("%PASS%", md5(QString::number(sent)).toLatin1());
        else
            request = loginRequest(guessed, QStringLiteral("guess"));
        auto *socket = new QTcpSocket(&flood);
        flooder->socket = socket;
        flooder->reader = FrameReader();
        connect(socket, &QTcpSocket::connected, socket, [&, flooder, socket, request] {
            socket->write(kv::FramedMessage::encode(request));
            flooder->request = int(requests.size());
            requests.push_back(Request { clock.elapsed() });
        });
        connect(socket, &QTcpSocket::readyRead, socket, [&, flooder, socket] {
            if (flooder->reader.readFrom(socket) != FrameReader::Complete)
                return;
            requests.at(size_t(flooder->request)).answered = clock.elapsed();
            flooder->request = -1;
            next(flooder);
        });
        connect(socket, &QTcpSocket::errorOccurred, socket, [&, flooder] {
            if (flooder->request >= 0)
                requests.at(size_t(flooder->request)).failed = true;
            flooder->request = -1;
            QTimer::singleShot(20, &flood, [&, flooder] {
                next(flooder);
            });
        });
        if (socket->bind(flooder->from))
            socket->connectToHost(QHostAddress::LocalHost, m_port);
    };
    for (int i = 0; i < int(flooders.size()); ++i) {
        flooders.at(i).from = QHostAddress(QStringLiteral("127.0.0.%1").arg(31 + i / 64));
        next(&flooders.at(i));
    }

    QList<Login> logins;
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(700);
        logins.append(realLogin());
        QVERIFY(logins.last().answered >= 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(floodOver(), 10000);
    for (Flooder &flooder : flooders) {
        if (flooder.socket) {
            flooder.socket->disconnect();
            delete flooder.socket;
            flooder.socket = nullptr;
        }
    }
    stopServer();
    QVERIFY(startServer());

    // For each login: the requests of the flood waiting when it was sent,
    // and how many of them it overtook.
    const auto answered = int(std::count_if(requests.cbegin(), requests.cend(), [](const Request &request) {
        return request.answered >= 0;
    }));
    QString told = QStringLiteral("a flood of %1 requests, %2 answered; quiet login %3 ms")
                       .arg(requests.size())
                       .arg(answered)
                       .arg(quiet.answered - quiet.sent);
    bool overtook = true;
    for (const Login &login : qAsConst(logins)) {
        int waiting = 0;
        int overtaken = 0;
        for (const Request &request : requests) {
            if (request.failed || request.written >= login.sent
                || (request.answered >= 0 && request.answered < login.sent))
                continue;
            ++waiting;
            if (request.answered < 0 || request.answered > login.answered)
                ++overtaken;
        }
        told += QStringLiteral("; a login of %1 ms overtook %2 of %3 waiting")
                    .arg(login.answered - login.sent)
                    .arg(overtaken)
                    .arg(waiting);
        // There was a flood: most connections had a request waiting.
        overtook = overtook && waiting >= 128 && overtaken * 2 >= waiting;
    }
    qInfo("%s", qPrintable(told));
    QVERIFY2(answered > 0 && overtook, qPrintable(told));
}

void TestAccountServer::limitsRegistrationsPerAddress()
{
    // Two registrations in hand for each address, and one more back after
    // a minute.
    m_timings = QStringLiteral("registrationBudget=2,registrationRefill=60000,logInterval=60000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    const auto registers = [this](const QByteArray &user, const QHostAddress &address) {
        return rawExchange(registration(user, md5(QStringLiteral("pw")).toLatin1()), false, address);
    };
    QVERIFY(registers("first@example.com", QHostAddress::LocalHost).contains("\"uid\""));
    QVERIFY(registers("second@example.com", QHostAddress::LocalHost).contains("\"uid\""));
    // The third is refused at once, and kv_tray says what it says of a
    // refused registration.
    QElapsedTimer answered;
    answered.start();
    auto third = exchange([](serverProcessing &c) {
        c.sendRegistration(QStringLiteral("third@example.com"),
            md5(QStringLiteral("pw")),
            QStringLiteral("en"),
            QStringLiteral("T"),
            0,
            ver,
            -1);
    });
    QVERIFY2(answered.elapsed() < 1000, qPrintable(QString::number(answered.elapsed())));
    QSignalSpy errors(third.get(), &serverProcessing::serverError);
    QCOMPARE(third->parseRegAnswer().uid, -1);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(),
        QStringLiteral("Registration failed. Probably, there is a user with such username."));
    // Another address still registers.
    QVERIFY(registers("other@example.net", QHostAddress(QStringLiteral("127.0.0.61"))).contains("\"uid\""));
    stopServer();
    const QByteArray out = m_server.readAllStandardOutput();
    QVERIFY2(
        out.contains("registrations from 127.0.0.1 answered \"fail\": too many from the address"), out.constData());
    kv::test::SqlConnection store(m_database);
    QCOMPARE(store.value(QStringLiteral("SELECT COUNT(*) FROM users WHERE login = 'third@example.com'")).toInt(), 0);
    QVERIFY(startServer());
}

namespace {

// The credential of a user's device, as its registration or login gave it,
// and a request of that device.
struct Device
{
    QByteArray uid;
    QByteArray pid;
    QByteArray key;

    static Device of(const QByteArray &reply)
    {
        const QJsonObject identity = QJsonDocument::fromJson(reply).object();
        return { QByteArray::number(identity.value(QStringLiteral("uid")).toInt()),
            QByteArray::number(identity.value(QStringLiteral("pid")).toInt()),
            identity.value(QStringLiteral("key")).toString().toLatin1() };
    }
    QByteArray profile(const QByteArray &login, const QString &password) const
    {
        return R"({"uid":)" + uid + R"(,"pid":)" + pid + R"(,"key":")" + key + R"(","userinf":{"login":")" + login
            + R"(","pass":")" + (password.isEmpty() ? QByteArray() : md5(password).toLatin1())
            + R"(","lang":"en","name":"N"}})";
    }
};

// A step of a trust table: a registration (whose device the later steps of
// `account` use), a change of the account's login or password through its
// device, or a login, each from one of the table's addresses.
struct TrustStep
{
    enum Kind
    {
        Register,
        Rename,
        ChangePassword,
        LogIn,
    };
    Kind kind;
    QString account; // whose device registered, renamed or changed the password
    QByteArray login; // registered, the new login, or logged in with
    QString password; // registered with, the new one, or given at the login
    int from;
    bool succeeds = true;
    int times = 1; // a login sent one after the other
};

QHostAddress trustAddress(int from)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(70 + from));
}

} // namespace

Q_DECLARE_METATYPE(QList<TrustStep>)

void TestAccountServer::limitsPasswordChanges()
{
    // Two changes in hand for each user, three for each address, and none
    // back during the test.
    m_timings = QStringLiteral("passwordChangeBudget=2,passwordChangeRefill=600000,addressChangeBudget=3,"
                               "addressChangeRefill=600000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    const QHostAddress here(QStringLiteral("127.0.0.81"));
    const QHostAddress elsewhere(QStringLiteral("127.0.0.82"));
    const auto registers = [this](const QByteArray &user) {
        const QByteArray reply = rawExchange(registration(user, md5(QStringLiteral("pw")).toLatin1()));
        return Device::of(reply);
    };
    const Device one = registers("changes-one@example.com");
    const Device other = registers("changes-other@example.com");
    const auto change = [this](const Device &device, const QByteArray &login, const QHostAddress &from) {
        return rawExchange(device.profile(login, QStringLiteral("new")), false, from);
    };
    QCOMPARE(change(one, "changes-one@example.com", here), QByteArray("\"done\""));
    QCOMPARE(change(one, "changes-one@example.com", here), QByteArray("\"done\""));
    // The user's changes are spent, from any address.
    QCOMPARE(change(one, "changes-one@example.com", elsewhere), QByteArray("\"fail\""));
    // The address's third, by another user; then the address's are spent.
    QCOMPARE(change(other, "changes-other@example.com", here), QByteArray("\"done\""));
    QCOMPARE(change(other, "changes-other@example.com", here), QByteArray("\"fail\""));
    QCOMPARE(change(other, "changes-other@example.com", elsewhere), QByteArray("\"done\""));
    // A change of the profile without a password is not limited.
    QCOMPARE(rawExchange(one.profile("changes-one@example.com", QString()), false, here), QByteArray("\"done\""));
    stopServer();
    const QByteArray out = m_server.readAllStandardOutput();
    QVERIFY2(out.contains("password changes from 127.0.0.81 answered \"fail\": too many"), out.constData());
    QVERIFY(startServer());
}

void TestAccountServer::keepsTrustWithTheUser_data()
{
    // Limits of the table's servers: a login that failed 3 times waits 30 s,
    // longer than the test runs; addresses have failed logins to spare.
    QTest::addColumn<QList<TrustStep>>("steps");
    using S = TrustStep;
    const QString right = QStringLiteral("right");
    const QString wrong = QStringLiteral("wrong");
    // Someone registered the user's login first, from address 1, and moved
    // their own account to another login; the user then registered it.
    QTest::newRow("a login registered by another before") << QList<TrustStep> {
        { S::Register, QStringLiteral("other"), "taken@example.com", QStringLiteral("others"), 1 },
        { S::Rename, QStringLiteral("other"), "moved@example.com", QString(), 1 },
        { S::Register, QStringLiteral("user"), "taken@example.com", right, 2 },
        { S::LogIn, QString(), "taken@example.com", wrong, 3, false, 3 },
        // Address 1 is not one where this user logged in: held back, even
        // with the right password.
        { S::LogIn, QString(), "taken@example.com", right, 1, false },
        { S::LogIn, QString(), "taken@example.com", right, 2 },
    };
    // The user changed the login: the addresses where they logged in are
    // still theirs.
    QTest::newRow("a renamed login") << QList<TrustStep> {
        { S::Register, QStringLiteral("user"), "before@example.com", right, 4 },
        { S::Rename, QStringLiteral("user"), "after@example.com", QString(), 4 },
        { S::LogIn, QString(), "after@example.com", wrong, 5, false, 3 },
        { S::LogIn, QString(), "after@example.com", right, 4 },
    };
    // Someone logged in with the password from address 6; the user changed
    // it: address 6 is trusted no more, and the user's own address, where
    // the old password worked, neither.
    QTest::newRow("a changed password") << QList<TrustStep> {
        { S::Register, QStringLiteral("user"), "changed@example.com", right, 7 },
        { S::LogIn, QString(), "changed@example.com", right, 6 },
        { S::LogIn, QString(), "changed@example.com", wrong, 8, false, 3 },
        { S::LogIn, QString(), "changed@example.com", right, 6 },
        { S::ChangePassword, QStringLiteral("user"), "changed@example.com", QStringLiteral("renewed"), 7 },
        { S::LogIn, QString(), "changed@example.com", wrong, 8, false, 3 },
        { S::LogIn, QString(), "changed@example.com", QStringLiteral("renewed"), 7, false },
        { S::LogIn, QString(), "changed@example.com", QStringLiteral("renewed"), 6, false },
    };
}

void TestAccountServer::keepsTrustWithTheUser()
{
    QFETCH(QList<TrustStep>, steps);
    m_timings = QStringLiteral("addressBudget=100,loginFailures=3,loginDelay=30000,loginDelayLimit=30000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    QHash<QString, Device> devices;
    for (int i = 0; i < steps.size(); ++i) {
        const TrustStep &step = steps.at(i);
        for (int n = 0; n < step.times; ++n) {
            QByteArray reply;
            bool succeeded = false;
            switch (step.kind) {
            case TrustStep::Register:
                reply = rawExchange(
                    registration(step.login, md5(step.password).toLatin1()), false, trustAddress(step.from));
                devices.insert(step.account, Device::of(reply));
                succeeded = reply.contains("\"uid\"");
                break;
            case TrustStep::Rename:
            case TrustStep::ChangePassword:
                reply = rawExchange(
                    devices.value(step.account).profile(step.login, step.password), false, trustAddress(step.from));
                succeeded = reply == "\"done\"";
                break;
            case TrustStep::LogIn:
                reply = rawExchange(
                    R"({"auth":{"login":")" + step.login + R"(", "pass":")" + md5(step.password).toLatin1() + R"("}})",
                    false,
                    trustAddress(step.from));
                succeeded = reply.contains("\"uid\"");
                if (!succeeded)
                    QCOMPARE(reply, QByteArray("\"fail\""));
                break;
            }
            QVERIFY2(succeeded == step.succeeds,
                qPrintable(QStringLiteral("step %1: %2").arg(i + 1).arg(QString::fromLatin1(reply))));
        }
    }
}

void TestAccountServer::servesALoginWhenSilentConnectionsHoldEveryFile()
{
    // A limit of open files that the server cannot raise, lower than a login
    // shell's 1,024, and silent TLS connections from four addresses (64 each,
    // the most an address may have), which would hold three times as many
    // files as it has. Before the server had a bound of connections, its
    // files ran out: a login was closed unanswered, and the server stopped
    // accepting connections altogether.
    registerOnce(bystander, QStringLiteral("right"));
    kv::test::TestCertificates certificates;
    m_launcher = QStringList { QStringLiteral("prlimit"), QStringLiteral("--nofile=256:256"), QStringLiteral("--") };
    QVERIFY(restartOverTls(certificates));
    m_launcher.clear();

    std::vector<std::unique_ptr<kv::TlsSocket>> silent;
    QString error;
    for (int i = 0; i < 256; ++i) {
        auto socket = std::make_unique<kv::TlsSocket>();
        QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(90 + i / 64))));
        QVERIFY2(kv::ClientTls(kv::ClientTls::Mode::On, certificates.caFile()).prepare(socket.get(), &error),
            qPrintable(error));
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
        silent.push_back(std::move(socket));
    }
    // Every one of them had its handshake, or was closed to make room.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(silent.cbegin(),
                                 silent.cend(),
                                 [](const std::unique_ptr<kv::TlsSocket> &socket) {
                                     return socket->isEncrypted()
                                         || socket->state() == QAbstractSocket::UnconnectedState;
                                 }),
        60000);

    // kv_tray's login goes through.
    bystanderLogsInTwiceOverTls(certificates.caFile());
    silent.clear();
    stopServer();
    QFile log(m_dir.filePath(QStringLiteral("Logs/accountserver.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    const QByteArray run = logged.mid(logged.lastIndexOf("listening on"));
    QVERIFY2(run.contains("connections at once (256 open files)"), run.left(3000).constData());
    // The bound was reached (the silent addresses' later lines, of the
    // connections closed to make room among them, are held back).
    QVERIFY2(run.contains("48 connections open"), run.right(3000).constData());
    QVERIFY2(!run.contains("Too many open files"), run.right(3000).constData());
    QVERIFY(startServer());
}

void TestAccountServer::logsRefusedConnectionsOncePerAddress()
{
    // One connection of an address at most: an address that opens eleven
    // has ten refused. One line tells of the first, and once its interval
    // is over, another of the nine that came after it.
    stopServer();
    m_timings = QStringLiteral("logInterval=2000");
    QVERIFY(
        startServer(QStringLiteral("sync.test"), { QStringLiteral("--connections-per-address"), QStringLiteral("1") }));
    m_timings.clear();
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 11; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(sockets.back()->bind(QHostAddress(QStringLiteral("127.0.0.50"))));
        sockets.back()->connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(sockets.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(std::count_if(sockets.begin(),
                     sockets.end(),
                     [](const std::unique_ptr<QTcpSocket> &socket) {
                         return socket->state() != QAbstractSocket::ConnectedState;
                     }),
        10L);
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += m_server.readAllStandardOutput()).contains("refused 9 more connections of 127.0.0.50 "), 10000);
    stopServer();
    out += m_server.readAllStandardOutput();
    QCOMPARE(out.count("refused 127.0.0.50:"), 1);
    QCOMPARE(out.count("more connections of 127.0.0.50 "), 1);
    QVERIFY(startServer());
}

void TestAccountServer::givesEachRequestADeadline_data()
{
    // Servers of 1.5 s for a request and 4 s between requests.
    QTest::addColumn<int>("pieceMs"); // between the bytes of the first request (0: in one piece)
    QTest::addColumn<int>("pauseMs"); // after its reply, before a second request (-1: none)
    QTest::addColumn<int>("closedAfterMs"); // from the first byte; -1: not closed
    QTest::newRow("a request a byte at a time") << 300 << -1 << 1500;
    QTest::newRow("a second request after a pause") << 0 << 2500 << -1;
    QTest::newRow("nothing after the reply") << 0 << -1 << 4000;
}

void TestAccountServer::givesEachRequestADeadline()
{
    QFETCH(int, pieceMs);
    QFETCH(int, pauseMs);
    QFETCH(int, closedAfterMs);
    m_timings = QStringLiteral("requestWait=1500,idleWait=4000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();

    // The clock starts before the connection: the first request is due at once.
    QElapsedTimer clock;
    clock.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(socket.waitForConnected(5000));
    const QByteArray request = kv::FramedMessage::encode(R"({"devcheck":{"uid":1,"pid":1,"key":""}})");
    FrameReader reader;
    const auto replied = [&] {
        return QTest::qWaitFor(
                   [&] {
                       return reader.readFrom(&socket) == FrameReader::Complete
                           || socket.state() != QAbstractSocket::ConnectedState;
                   },
                   10000)
            && reader.status() == FrameReader::Complete;
    };
    if (pieceMs == 0) {
        socket.write(request);
        QVERIFY(replied());
        reader.takeMessage();
    } else {
        for (int i = 0; i < request.size() && socket.state() == QAbstractSocket::ConnectedState; ++i) {
            socket.write(request.mid(i, 1));
            QTest::qWait(pieceMs);
        }
    }
    if (pauseMs >= 0) {
        QTest::qWait(pauseMs);
        socket.write(request);
        QVERIFY2(replied(), "the second request got no reply");
        reader.takeMessage();
    }
    if (closedAfterMs < 0) {
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() != QAbstractSocket::ConnectedState, closedAfterMs + 5000);
    const qint64 closedAt = clock.elapsed();
    // The server's timers may fire 5 % early.
    QVERIFY2(
        closedAt >= closedAfterMs * 19 / 20 && closedAt < closedAfterMs + 2000, qPrintable(QString::number(closedAt)));
    QCOMPARE(reader.status(), FrameReader::Incomplete);
}
