// kv_account_server facing the network: password guessing from one address
// and from many, a real user's login during a flood, refused connections in
// the log, and the deadline of each request.

#include <algorithm>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>

#include "common/framedmessage.h"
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
    QTest::addColumn<bool>("registrations"); // the flood registers new users rather than guessing
    QTest::newRow("password guesses") << false;
    QTest::newRow("registrations") << true;
}

void TestAccountServer::answersARealLoginDuringAFlood()
{
    QFETCH(bool, registrations);
    registerOnce(guessed, QStringLiteral("right"));
    registerOnce(bystander, QStringLiteral("right"));
    // Limits so high that every request of the flood has its password
    // stretched: the real login must still not wait behind them.
    m_timings = QStringLiteral("addressBudget=1000000,loginFailures=1000000,registrationBudget=1000000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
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
        const QByteArray request = registrations
            ? registration("flood" + QByteArray::number(++sent) + "@example.com", md5(QStringLiteral("x")).toLatin1())
            : (++sent, loginRequest(guessed, QStringLiteral("guess")));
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
