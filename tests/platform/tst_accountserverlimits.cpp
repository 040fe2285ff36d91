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

// What a login attempt is told.
enum class Told
{
    LoggedIn,
    Fail, // its password was checked and is wrong
    HeldBack, // not checked: {"held":S,"of":W}
    NotLoggedIn, // "fail" or held back, as side-by-side attempts race
};

// One login attempt of a guessing table: from which of the table's addresses,
// for which login, with which password, after how long a wait, and what it
// is told. An attempt may be sent several times side by side: `copies` times
// from each of `spread` addresses from `from` on, all at once. One
// `withCredential` names the guessed login's device and its credential (that
// of its last login), as a device that logged in before does.
struct Attempt
{
    int from;
    bool victim; // the login guessed, or another one
    bool right; // the right password
    int waitMs;
    Told told;
    int spread = 1;
    int copies = 1;
    bool withCredential = false;
};

const QString guessed = QStringLiteral("guessed@example.com");

QByteArray loginRequest(const QString &user, const QString &password)
{
    return R"({"auth":{"login":")" + user.toLatin1() + R"(", "pass":")" + md5(password).toLatin1() + R"("}})";
}

QByteArray credentialLogin(const QString &user, const QString &password, const QByteArray &pid, const QByteArray &key)
{
    return R"({"auth":{"login":")" + user.toLatin1() + R"(", "pass":")" + md5(password).toLatin1() + R"(", "pid":)"
        + pid + R"(, "key":")" + key + R"("}})";
}

bool isHeldBack(const QByteArray &reply)
{
    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    return object.value(QStringLiteral("held")).toInt() >= 1
        && !object.value(QStringLiteral("of")).toString().isEmpty();
}

} // namespace

Q_DECLARE_METATYPE(QList<Attempt>)

void TestAccountServer::limitsPasswordGuessing_data()
{
    // Limits of the table's servers: an address has 3 failed logins in hand
    // and one more back every 3 s; a login that failed 4 times waits 1 s,
    // then 2 s, at most 3 s; a device that proves itself has 2 failed
    // logins of its own.
    QTest::addColumn<QList<Attempt>>("attempts");
    constexpr bool victim = true;
    constexpr bool other = false;
    constexpr bool right = true;
    constexpr bool wrong = false;
    constexpr Told in = Told::LoggedIn;
    constexpr Told fails = Told::Fail;
    constexpr Told held = Told::HeldBack;
    QTest::newRow("wrong passwords from one address") << QList<Attempt> { { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        // Its budget spent, even the right password is not checked, and is
        // told so rather than "fail".
        { 1, victim, right, 0, held },
        // From elsewhere the login is not held back.
        { 2, victim, right, 0, in },
        // One failed login back after the wait.
        { 1, victim, right, 3200, in } };
    QTest::newRow("one login guessed from many addresses") << QList<Attempt> { { 1, victim, wrong, 0, fails },
        { 2, victim, wrong, 0, fails },
        { 3, victim, wrong, 0, fails },
        { 4, victim, wrong, 0, fails },
        // The login waits 1 s: not checked, from any address.
        { 5, victim, right, 0, held },
        // After the wait a guess is checked, and the next wait is 2 s.
        { 5, victim, wrong, 1200, fails },
        { 6, victim, right, 600, held },
        // Its user logs in once it is over.
        { 6, victim, right, 1600, in } };
    QTest::newRow("a user who has not failed, on another login") << QList<Attempt> { { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 2, victim, wrong, 0, fails },
        { 3, other, right, 0, in },
        // Another address's failures on the guessed login do not count.
        { 2, other, right, 0, in } };
    QTest::newRow("the user's own address during a steady guesser") << QList<Attempt> { { 1, victim, right, 0, in },
        { 2, victim, wrong, 0, fails },
        { 3, victim, wrong, 0, fails },
        { 4, victim, wrong, 0, fails },
        { 5, victim, wrong, 0, fails },
        // The login waits: not from a new address,
        { 6, victim, right, 0, held },
        // but from the one where it logged in before, at once.
        { 1, victim, right, 0, in },
        // The guessers go on, and the wait grows to its limit.
        { 2, victim, wrong, 0, fails },
        { 3, victim, wrong, 0, fails },
        { 4, victim, wrong, 0, fails },
        { 5, victim, wrong, 0, fails },
        { 2, victim, wrong, 1100, fails },
        { 3, victim, wrong, 2100, fails },
        { 1, victim, right, 0, in },
        // A wrong password there is still counted against that address.
        { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 1, victim, right, 0, held } };
    // Twelve wrong guesses at once from four addresses: only as many are
    // checked as make the login wait (4), so it waits 1 s and not 3.
    QTest::newRow("guesses side by side")
        << QList<Attempt> { { 1, victim, wrong, 0, Told::NotLoggedIn, 4, 3 }, { 6, victim, right, 1200, in } };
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
        { 6, victim, right, 0, in } };
    // More logins at once than the address has failed logins in hand: those
    // beyond wait for the first ones' checks rather than being held back
    // with the right password.
    QTest::newRow("the right password side by side from one address")
        << QList<Attempt> { { 1, victim, right, 0, in, 1, 8 } };
    // Guessers at many addresses keep the login waiting, and a new address
    // of the user's is held back (told so); the user's device that logged
    // in before proves itself with its credential and is checked at once,
    // from an address it never used, on failed logins of its own.
    QTest::newRow("a device that logged in before, during guessers") << QList<Attempt> { { 2, victim, wrong, 0, fails },
        { 3, victim, wrong, 0, fails },
        { 4, victim, wrong, 0, fails },
        { 5, victim, wrong, 0, fails },
        { 6, victim, right, 0, held },
        { 7, victim, right, 0, in, 1, 1, true },
        { 7, victim, right, 0, in, 1, 1, true },
        // A thief with the credential but not the password: two guesses,
        // then the device is held back, and the login's other users not.
        { 8, victim, wrong, 0, fails, 1, 1, true },
        { 8, victim, wrong, 0, fails, 1, 1, true },
        { 8, victim, right, 0, held, 1, 1, true },
        { 9, other, right, 0, in } };
}

void TestAccountServer::limitsPasswordGuessing()
{
    QFETCH(QList<Attempt>, attempts);
    m_timings = QStringLiteral("addressBudget=3,addressRefill=3000,loginFailures=4,loginDelay=1000,"
                               "loginDelayLimit=3000,deviceFailures=2,deviceFailureRefill=600000");
    stopServer();
    forgetTrustedAddresses();
    QVERIFY(startServer());
    m_timings.clear();
    registerOnce(guessed, QStringLiteral("right"));
    registerOnce(bystander, QStringLiteral("right"));
    // The guessed login's device, from this machine's address.
    const QJsonObject device =
        QJsonDocument::fromJson(rawExchange(R"({"auth":{"login":")" + guessed.toLatin1() + R"(", "pass":")"
                                    + md5(QStringLiteral("right")).toLatin1() + R"(", "type":0, "ver":"1 1"}})"))
            .object();
    const QByteArray pid = QByteArray::number(device.value(QStringLiteral("pid")).toInt());
    QByteArray key = device.value(QStringLiteral("key")).toString().toLatin1();
    QVERIFY(!key.isEmpty());

    for (int i = 0; i < attempts.size(); ++i) {
        const Attempt &attempt = attempts.at(i);
        QTest::qWait(attempt.waitMs);
        const QString user = attempt.victim ? guessed : bystander;
        const QString password = attempt.right ? QStringLiteral("right") : QStringLiteral("guess");
        const QByteArray request =
            attempt.withCredential ? credentialLogin(user, password, pid, key) : loginRequest(user, password);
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
            const bool loggedIn = QJsonDocument::fromJson(reply).object().value(QStringLiteral("uid")).toInt() > 0;
            switch (attempt.told) {
            case Told::LoggedIn:
                QVERIFY2(loggedIn, qPrintable(context));
                break;
            case Told::Fail:
                QVERIFY2(reply == "\"fail\"", qPrintable(context));
                break;
            case Told::HeldBack:
                QVERIFY2(isHeldBack(reply), qPrintable(context));
                break;
            case Told::NotLoggedIn:
                QVERIFY2(reply == "\"fail\"" || isHeldBack(reply), qPrintable(context));
                break;
            }
            // A device's login gives it a new credential, which it names next.
            if (loggedIn && attempt.withCredential)
                key = QJsonDocument::fromJson(reply).object().value(QStringLiteral("key")).toString().toLatin1();
        }
    }
    stopServer();
    // One line for each address held back, however often it was.
    const QByteArray out = m_server.readAllStandardOutput();
    QVERIFY2(out.count("held back a login of 127.0.0.21") <= 1, out.constData());
    QVERIFY(startServer());
}

void TestAccountServer::answersARealLoginDuringAFlood_data()
{
    // What the flood sends: password guesses, registrations of new users,
    // new passwords of its own users' profiles, or logins of new devices
    // with its own users' right passwords: each a password stretched. (The
    // writer's order, a login's writes before a flood of profiles', is
    // WorkQueue's, tested on its own.)
    QTest::addColumn<QString>("kind");
    QTest::newRow("password guesses") << QStringLiteral("guesses");
    QTest::newRow("registrations") << QStringLiteral("registrations");
    QTest::newRow("password changes") << QStringLiteral("changes");
    QTest::newRow("right passwords") << QStringLiteral("logins");
}

void TestAccountServer::answersARealLoginDuringAFlood()
{
    QFETCH(QString, kind);
    registerOnce(guessed, QStringLiteral("right"));
    registerOnce(bystander, QStringLiteral("right"));
    // The real user's device, which logged in before from this machine.
    const int pid =
        QJsonDocument::fromJson(rawExchange(R"({"auth":{"login":")" + bystander.toLatin1() + R"(", "pass":")"
                                    + md5(QStringLiteral("right")).toLatin1() + R"(", "type":0, "ver":"1 1"}})"))
            .object()
            .value(QStringLiteral("pid"))
            .toInt();
    QVERIFY(pid > 0);
    // Limits so high that every request of the flood has its password
    // stretched or its row written: the real login (and its write) must
    // still not wait behind them.
    m_timings = QStringLiteral("addressBudget=1000000,loginFailures=1000000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    // A user of each flooding address, and the request of the flood for it.
    QList<QByteArray> requestsOf;
    for (int i = 0; i < 4 && kind != QLatin1String("guesses") && kind != QLatin1String("registrations"); ++i) {
        const QByteArray user = "flooder-" + kind.toLatin1() + QByteArray::number(i) + "@example.com";
        const Device device = Device::of(rawExchange(registration(user, md5(QStringLiteral("x")).toLatin1())));
        QVERIFY(!device.key.isEmpty());
        if (kind == QLatin1String("logins"))
            requestsOf << R"({"auth":{"login":")" + user + R"(", "pass":")" + md5(QStringLiteral("x")).toLatin1()
                    + R"(", "type":0, "ver":"1 1"}})";
        else
            requestsOf << R"({"uid":)" + device.uid + R"(,"pid":)" + device.pid + R"(,"key":")" + device.key
                    + R"(","userinf":{"login":")" + user + R"(","pass":"%PASS%","lang":"en","name":"%NAME%"}})";
    }
    // The real user's login, from this machine's address, with kv_tray's own
    // client, and a new user's registration beside it. During the flood
    // neither waits behind the flood's work: of the requests of the flood
    // that were waiting when each was sent, most are still waiting when it
    // is answered, over the six together (on a machine loaded enough, one
    // alone can wait for the processor while the flood's hashing goes on).
    // Measured against the flood on the same machine, build and load: a
    // slow run slows both.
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
        auto client = exchange([pid](serverProcessing &c) {
            c.sendAuth(bystander, md5(QStringLiteral("right")), pid);
        });
        if (client->parseLoginAnswer().uid > 0)
            login.answered = clock.elapsed();
        return login;
    };
    int registered = 0;
    const auto realRegistration = [&] {
        Login registration;
        registration.sent = clock.elapsed();
        auto client = exchange([&](serverProcessing &c) {
            c.sendRegistration(QStringLiteral("beside-%1-%2@example.com").arg(kind).arg(++registered),
                md5(QStringLiteral("pw")),
                QStringLiteral("en"),
                QStringLiteral("N"),
                0,
                ver,
                -1);
        });
        if (client->parseRegAnswer().uid > 0)
            registration.answered = clock.elapsed();
        return registration;
    };
    const Login quiet = realLogin();
    QVERIFY(quiet.answered >= 0);

    // Four addresses on 64 connections each (the most an address may
    // have), a request after each answer, until the real requests below
    // are answered, and for 20,000 requests at most: each of them is sent
    // into a flood however slow the machine. Each request's times:
    // written, and answered (-1: not while the flood lasted); one whose
    // connection failed is left out.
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
    bool realOnesAnswered = false;
    // Each answer, or a connection that failed, starts the flooder's next request.
    std::function<void(Flooder *)> next = [&](Flooder *flooder) {
        if (flooder->socket) {
            flooder->socket->disconnect();
            flooder->socket->abort();
            flooder->socket->deleteLater();
            flooder->socket = nullptr;
        }
        if (realOnesAnswered || sent >= 20000)
            return;
        ++sent;
        QByteArray request;
        if (kind == QLatin1String("registrations"))
            request =
                registration("flood" + QByteArray::number(sent) + "@example.com", md5(QStringLiteral("x")).toLatin1());
        else if (!requestsOf.isEmpty())
            request = QByteArray(requestsOf.at(int(flooder - flooders.data()) / 64))
                          .replace("%PASS%", md5(QString::number(sent)).toLatin1())
                          .replace("%NAME%", QByteArray::number(sent));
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
        QTest::qWait(500);
        logins.append(realLogin());
        QVERIFY(logins.last().answered >= 0);
        logins.append(realRegistration());
        QVERIFY(logins.last().answered >= 0);
    }
    realOnesAnswered = true;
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
    bool flooded = true;
    int allWaiting = 0;
    int allOvertaken = 0;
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
        told += QStringLiteral("; a login or registration of %1 ms overtook %2 of %3 waiting")
                    .arg(login.answered - login.sent)
                    .arg(overtaken)
                    .arg(waiting);
        // There was a flood: most connections had a request waiting.
        flooded = flooded && waiting >= 128;
        allWaiting += waiting;
        allOvertaken += overtaken;
    }
    qInfo("%s", qPrintable(told));
    QVERIFY2(answered > 0 && flooded && allOvertaken * 2 >= allWaiting, qPrintable(told));
}

void TestAccountServer::limitsRegistrationsPerAddress()
{
    // Two registrations in hand for each address, and one more back after
    // a minute.
    m_timings = QStringLiteral("registrationPerAddress=2,registrationPerAddressRefill=60000,logInterval=60000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    const auto registers = [this](const QByteArray &user, const QHostAddress &address) {
        return rawExchange(registration(user, md5(QStringLiteral("pw")).toLatin1()), false, address);
    };
    QVERIFY(registers("first@example.com", QHostAddress::LocalHost).contains("\"uid\""));
    QVERIFY(registers("second@example.com", QHostAddress::LocalHost).contains("\"uid\""));
    // The third is held back at once, and told so: not "fail", which
    // kv_tray shows as a taken login.
    QElapsedTimer answered;
    answered.start();
    const QJsonObject third = QJsonDocument::fromJson(registers("third@example.com", QHostAddress::LocalHost)).object();
    QVERIFY2(answered.elapsed() < 1000, qPrintable(QString::number(answered.elapsed())));
    QCOMPARE(third.value(QStringLiteral("of")).toString(), QStringLiteral("address"));
    QVERIFY(third.value(QStringLiteral("held")).toInt() >= 59);
    // Another address still registers.
    QVERIFY(registers("other@example.net", QHostAddress(QStringLiteral("127.0.0.61"))).contains("\"uid\""));
    stopServer();
    const QByteArray out = m_server.readAllStandardOutput();
    QVERIFY2(
        out.contains("held back a registration of 127.0.0.1: too many of its kind for its address"), out.constData());
    kv::test::SqlConnection store(m_database);
    QCOMPARE(store.value(QStringLiteral("SELECT COUNT(*) FROM users WHERE login = 'third@example.com'")).toInt(), 0);
    QVERIFY(startServer());
}

namespace {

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
        Restart, // of the server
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

void TestAccountServer::limitsProfileChanges_data()
{
    // Each writes the user's row; a new password is stretched besides.
    QTest::addColumn<QString>("budget");
    QTest::addColumn<bool>("newPassword");
    QTest::newRow("password changes") << QStringLiteral("passwordChange") << true;
    QTest::newRow("profile updates without a password") << QStringLiteral("profileChange") << false;
}

void TestAccountServer::limitsProfileChanges()
{
    QFETCH(QString, budget);
    QFETCH(bool, newPassword);
    // Two changes in hand for each user, three for each address, and none
    // back during the test.
    m_timings =
        QStringLiteral("%1PerAccount=2,%1PerAccountRefill=600000,%1PerAddress=3,%1PerAddressRefill=600000").arg(budget);
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    const QHostAddress here(QStringLiteral("127.0.0.81"));
    const QHostAddress elsewhere(QStringLiteral("127.0.0.82"));
    const QByteArray tag = budget.toLatin1();
    const auto registers = [this, &tag](const QByteArray &user) {
        return Device::of(rawExchange(registration(tag + user, md5(QStringLiteral("pw")).toLatin1())));
    };
    const Device one = registers("-one@example.com");
    const Device other = registers("-other@example.com");
    const auto change = [&](const Device &device, const QByteArray &user, const QHostAddress &from) {
        const QByteArray reply =
            rawExchange(device.profile(tag + user, newPassword ? QStringLiteral("new") : QString()), false, from);
        const QJsonObject held = QJsonDocument::fromJson(reply).object();
        return held.contains(QStringLiteral("held")) ? held.value(QStringLiteral("of")).toString().toLatin1() : reply;
    };
    QCOMPARE(change(one, "-one@example.com", here), QByteArray("\"done\""));
    QCOMPARE(change(one, "-one@example.com", here), QByteArray("\"done\""));
    // The user's changes are spent, from any address.
    QCOMPARE(change(one, "-one@example.com", elsewhere), QByteArray("account"));
    // The address's third, by another user; then the address's are spent.
    QCOMPARE(change(other, "-other@example.com", here), QByteArray("\"done\""));
    QCOMPARE(change(other, "-other@example.com", here), QByteArray("address"));
    QCOMPARE(change(other, "-other@example.com", elsewhere), QByteArray("\"done\""));
    stopServer();
    const QByteArray out = m_server.readAllStandardOutput();
    QVERIFY2(out.contains("held back a " + QByteArray(newPassword ? "password change" : "profile update")
                 + " of 127.0.0.81: too many of its kind for its address"),
        out.constData());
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
    // The addresses of a user are kept with the user, not in what the
    // server holds of the logins at work, which others' requests could
    // push out (or a restart empties): guessers that hold the login back
    // after a restart hold back no address where the user logged in before.
    QTest::newRow("an address kept across a restart") << QList<TrustStep> {
        { S::Register, QStringLiteral("user"), "kept@example.com", right, 9 },
        { S::Restart, QString(), QByteArray(), QString(), 0 },
        { S::LogIn, QString(), "kept@example.com", wrong, 10, false, 3 },
        { S::LogIn, QString(), "kept@example.com", right, 11, false },
        { S::LogIn, QString(), "kept@example.com", right, 9 },
    };
}

void TestAccountServer::keepsTrustWithTheUser()
{
    QFETCH(QList<TrustStep>, steps);
    m_timings = QStringLiteral("addressBudget=100,loginFailures=3,loginDelay=30000,loginDelayLimit=30000");
    stopServer();
    QVERIFY(startServer());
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
                // A wrong password is "fail"; a password held back unchecked
                // is told so.
                if (!succeeded && step.password == QLatin1String("wrong"))
                    QCOMPARE(reply, QByteArray("\"fail\""));
                else if (!succeeded)
                    QVERIFY2(isHeldBack(reply), reply.constData());
                break;
            case TrustStep::Restart:
                stopServer();
                QVERIFY(startServer());
                succeeded = true;
                break;
            }
            QVERIFY2(succeeded == step.succeeds,
                qPrintable(QStringLiteral("step %1: %2").arg(i + 1).arg(QString::fromLatin1(reply))));
        }
    }
    m_timings.clear();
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
    const QByteArray summary = "9 more \"refused\" lines held back in 2 s, of 1 clients (127.0.0.50: 9)";
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += m_server.readAllStandardOutput()).contains(summary), 10000);
    stopServer();
    out += m_server.readAllStandardOutput();
    QCOMPARE(out.count("refused 127.0.0.50:"), 1);
    QCOMPARE(out.count("\"refused\" lines held back"), 1);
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
