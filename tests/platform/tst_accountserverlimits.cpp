// kv_account_server facing the network: password guessing from one address
// and from many, a real user's login during a flood, refused connections in
// the log, and the deadline of each request.

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <sys/socket.h>

#include "common/framedmessage.h"
#include "tests/platform/accountservertest.h"
#include "tests/support/tlshello.h"

using kv::FrameReader;
using kv::tray::serverProcessing;
using namespace kv::test::accountserver;

namespace {

// One login attempt of a guessing table: from which of the table's addresses,
// for which login, with which password, after how long a wait, and whether it
// logs in.
struct Attempt
{
    int from;
    bool victim; // the login guessed, or another one
    bool right; // the right password
    int waitMs;
    bool logsIn;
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
        const QByteArray reply = rawExchange(loginRequest(attempt.victim ? guessed : bystander,
                                                 attempt.right ? QStringLiteral("right") : QStringLiteral("guess")),
            false,
            QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + attempt.from)));
        const QString context = QStringLiteral("attempt %1: %2").arg(i + 1).arg(QString::fromLatin1(reply));
        if (attempt.logsIn)
            QVERIFY2(
                QJsonDocument::fromJson(reply).object().value(QStringLiteral("uid")).toInt() > 0, qPrintable(context));
        else
            QVERIFY2(reply == "\"fail\"", qPrintable(context));
    }
    stopServer();
    // One line for each address held back, however often it was.
    const QByteArray out = m_server.readAllStandardOutput();
    QVERIFY2(out.count("logins from 127.0.0.21 answered \"fail\" unchecked") <= 1, out.constData());
    QVERIFY(startServer());
}

void TestAccountServer::answersARealLoginDuringAGuessingFlood()
{
    registerOnce(guessed, QStringLiteral("right"));
    registerOnce(bystander, QStringLiteral("right"));
    // The real user's login on a quiet server. During the flood it must not
    // wait behind the guesses' hashing: within 1 s, or ten quiet logins in
    // a build that runs several times slower (sanitizers), still far less
    // than waiting behind the hashing of one guess per connection.
    const auto realLogin = [this] {
        QElapsedTimer login;
        login.start();
        auto client = exchange([](serverProcessing &c) {
            c.sendAuth(bystander, md5(QStringLiteral("right")), -1);
        });
        return client->parseLoginAnswer().uid > 0 ? login.elapsed() : -1;
    };
    const qint64 quiet = realLogin();
    QVERIFY(quiet >= 0);
    const qint64 bound = qMax<qint64>(1000, 10 * quiet);

    // Four addresses guess the one login on 16 connections each, as fast as
    // the server answers, for 4 s and 20,000 guesses at most.
    struct Guesser
    {
        QHostAddress from;
        QTcpSocket *socket = nullptr;
        FrameReader reader;
    };
    std::vector<Guesser> guessers(64);
    QObject flood; // what the guessers left behind goes with it
    int guesses = 0;
    QElapsedTimer clock;
    clock.start();
    // Each answer, or a connection that failed, starts the guesser's next guess.
    std::function<void(Guesser *)> guess = [&](Guesser *guesser) {
        if (guesser->socket) {
            guesser->socket->disconnect();
            guesser->socket->abort();
            guesser->socket->deleteLater();
            guesser->socket = nullptr;
        }
        if (clock.hasExpired(4000) || guesses >= 20000)
            return;
        auto *socket = new QTcpSocket(&flood);
        guesser->socket = socket;
        guesser->reader = FrameReader();
        connect(socket, &QTcpSocket::connected, socket, [socket] {
            socket->write(kv::FramedMessage::encode(loginRequest(guessed, QStringLiteral("guess"))));
        });
        connect(socket, &QTcpSocket::readyRead, socket, [&, guesser, socket] {
            if (guesser->reader.readFrom(socket) != FrameReader::Complete)
                return;
            ++guesses;
            guess(guesser);
        });
        connect(socket, &QTcpSocket::errorOccurred, socket, [&, guesser] {
            QTimer::singleShot(20, &flood, [&, guesser] {
                guess(guesser);
            });
        });
        if (socket->bind(guesser->from))
            socket->connectToHost(QHostAddress::LocalHost, m_port);
    };
    for (int i = 0; i < int(guessers.size()); ++i) {
        guessers.at(i).from = QHostAddress(QStringLiteral("127.0.0.%1").arg(31 + i / 16));
        guess(&guessers.at(i));
    }

    // The real user of another login, from this machine's address, with
    // kv_tray's own client.
    QList<qint64> logins;
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(700);
        logins.append(realLogin());
        QVERIFY(logins.last() >= 0);
    }
    const int during = guesses;
    QTRY_VERIFY_WITH_TIMEOUT(clock.hasExpired(4000), 10000);
    for (Guesser &guesser : guessers) {
        if (guesser.socket) {
            guesser.socket->disconnect();
            delete guesser.socket;
            guesser.socket = nullptr;
        }
    }
    qInfo("real logins took %lld, %lld and %lld ms during a flood of %d guesses (%lld ms on the quiet server)",
        logins.at(0),
        logins.at(1),
        logins.at(2),
        during,
        quiet);
    QVERIFY2(during >= 200, qPrintable(QString::number(during))); // there was a flood
    for (const qint64 ms : qAsConst(logins))
        QVERIFY2(ms < bound, qPrintable(QStringLiteral("%1 ms, more than %2").arg(ms).arg(bound)));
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
