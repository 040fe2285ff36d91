// kv_account_server under a password-guessing flood, as it meets one when it
// faces other computers.
//
// First one address (127.0.0.16) guesses one user's password, one guess after
// the other, for 15 s, on a server of its own: how many of its guesses had
// their password checked. A checked guess waits for the password's
// stretching; one held back is answered at once, and the server (its log
// interval shortened) says which those were.
//
// Then a steady guesser of that login (127.0.0.18, one guess after the other
// for 60 s) beside its user, who logs in every 2 s from the address where
// they logged in before (127.0.0.19): how many of the user's logins were
// refused. Before the login's waits spared such an address, all of them were.
//
// Then the floods: over TLS (a certificate of a test authority made for the
// run), five addresses (127.0.0.11 to .15) guess that password on 64
// connections each, a connection per guess, for 20 s, from a few threads of
// this process. Meanwhile, from other addresses, a user of another login logs
// in every 100 ms as kv_tray does (127.0.0.20), and a new device makes its
// first pass every 100 ms through a kv_sync_server over TLS (127.0.0.21),
// which asks the account server about it. The same five addresses then
// register new users on 64 connections each for 20 s, beside the same real
// logins. Targets: real logins p99 < 1 s during either flood, first passes
// p99 < 0.5 s. Before these limits one address had 62 to 67 guesses per
// second checked, a real login during such a flood took 12.8 to 17.5 s, and
// one during such a registration flood more than 14 s.
//
// Then the same five addresses, each with an account of its own, send new
// passwords for it (user information) on 64 connections each for 20 s,
// beside the same real logins: before password changes were limited and
// stretched after the logins, 7 of 20 such logins were answered "fail" and
// most others took seconds.
//
// Then users at new addresses while steady guessers (one for each user, ten
// guesses a second) keep their logins at their longest wait, on a server
// whose waits are a tenth of the defaults (at most 6 s): how long each user,
// trying every 200 ms, takes to be logged in. Target: within one wait. With
// the defaults, before, the median was 192 s and some users waited 30 min.
//
// Then silent TLS connections, 64 from each of 100 addresses, held until the
// server closes them and then opened again, beside the real logins, on a
// server bound to 4,000 connections: the real logins' p99 (target < 1 s,
// none failed), and the server's memory with them. Before the bound, such
// connections held every open file and a login was closed unanswered.
//
// Last, one address (127.0.0.17) registers new users on 64 connections for
// 60 s: how many accounts it made, and how much the database grew. Before
// registrations were limited, one address made 11,860 accounts a minute, and
// the database grew by 733 MB.
//
// Ends with 3 when a target is missed, with 1 when the run failed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "bench/loadaverage.h"
#include "bench/processmemory.h"
#include "common/clienttls.h"
#include "common/framedmessage.h"
#include "common/serverlistener.h"
#include "common/tlssocket.h"
#include "platform/account/accountservertimings.h"
#include "platform/account/accountstore.h"
#include "tests/support/accountstandin.h"
#include "tests/support/testcertificates.h"

namespace {

using kv::FrameReader;
using kv::platform::AccountStore;
namespace FramedMessage = kv::FramedMessage;

const QString guessedLogin = QStringLiteral("guessed@example.com");
const QString realLogin = QStringLiteral("real@example.com");
const QString rightDigest = QStringLiteral("0123456789abcdef0123456789abcdef");
constexpr int firstPasses = 400; // new devices, at most one pass each
constexpr int lockoutMs = 60000;
constexpr int userEveryMs = 2000; // between the user's logins beside the steady guesser
constexpr int diskMs = 60000;
constexpr int floodAddresses = 5;
constexpr int floodConnections = 64; // of each address: the server's limit
constexpr int floodMs = 20000;
constexpr int singleMs = 15000;
constexpr int everyMs = 100; // between real logins, and between first passes
constexpr int newAddressUsers = 5;
constexpr int newAddressAfterMs = 15000; // the guessers' head start: their logins are at the longest wait then
constexpr int newAddressEveryMs = 200;
constexpr int newAddressLongestWaitMs = 6000;
constexpr int silentAddresses = 100;
constexpr int silentBound = 4000;

QByteArray loginRequest(const QString &login, const QString &digest)
{
    return R"({"auth":{"login":")" + login.toLatin1() + R"(", "pass":")" + digest.toLatin1() + R"("}})";
}

QString guess(int n)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Md5).toHex());
}

// A registration of a new user whose login tells the request's number.
QByteArray registrationRequest(const QString &tag, int n)
{
    return R"({"reg":{"login":"flood)" + tag.toLatin1() + '-' + QByteArray::number(n) + R"(@example.com", "pass":")"
        + rightDigest.toLatin1() + R"(", "lang":"en", "name":"F", "type":0, "ver":"3 b7"}})";
}

// The request number n of one of the flood's connections.
using RequestMaker = std::function<QByteArray(int n)>;

// The size of the database file once everything of its write-ahead log is in
// it: what its rows take, without the log's pages, which it reuses.
qint64 databaseBytes(const QString &database)
{
    {
        QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("size"));
        connection.setDatabaseName(database);
        if (connection.open())
            QSqlQuery(connection).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        connection.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("size"));
    return QFileInfo(database).size();
}

// One request on a connection of its own, from `from`, over TLS when a file
// of authorities is given: the reply (and, after a pass's reply, the
// acknowledgement and the close), then `done` with the reply (empty when
// none came) and the time it took. Without a request the connection stays
// silent until the server closes it.
class Exchange : public QObject
{
public:
    using Done = std::function<void(const QByteArray &reply, qint64 us)>;

    Exchange(const QHostAddress &from,
        quint16 port,
        const QString &caFile,
        const QByteArray &request,
        bool acknowledge,
        Done done,
        QObject *parent)
        : QObject(parent)
        , m_request(request)
        , m_acknowledge(acknowledge)
        , m_done(std::move(done))
    {
        m_clock.start();
        m_socket.setParent(this);
        connect(&m_socket, caFile.isEmpty() ? &kv::TlsSocket::connected : &kv::TlsSocket::encrypted, this, [this] {
            if (!m_request.isEmpty())
                m_socket.write(FramedMessage::encode(m_request));
        });
        connect(&m_socket, &kv::TlsSocket::readyRead, this, [this] {
            if (m_reader.readFrom(&m_socket) != FrameReader::Complete)
                return;
            if (m_acknowledge)
                m_socket.write(FramedMessage::encode("{\"ok\":null}"));
            m_socket.close();
            end(m_reader.message());
        });
        connect(&m_socket, &kv::TlsSocket::errorOccurred, this, [this] {
            end(QByteArray());
        });
        QString error;
        if (!m_socket.bind(from)
            || (!caFile.isEmpty() && !kv::ClientTls(kv::ClientTls::Mode::On, caFile).prepare(&m_socket, &error))) {
            QTimer::singleShot(0, this, [this] {
                end(QByteArray());
            });
            return;
        }
        if (caFile.isEmpty())
            m_socket.connectToHost(QHostAddress::LocalHost, port);
        else
            m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }

private:
    void end(const QByteArray &reply)
    {
        if (!m_done)
            return;
        const Done done = std::move(m_done);
        m_done = nullptr;
        m_socket.disconnect(this);
        done(reply, m_clock.nsecsElapsed() / 1000);
        deleteLater();
    }

    kv::TlsSocket m_socket;
    QByteArray m_request;
    bool m_acknowledge;
    Done m_done;
    FrameReader m_reader;
    QElapsedTimer m_clock;
};

qint64 percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(std::min(values.size() - 1, size_t(p * double(values.size()))));
}

// The next request of a guesser that sends one after the other: at once,
// or, after a connection that failed, a little later. A guesser of one
// address uses up its ports for a while (each closed connection keeps its
// port a minute): it would otherwise spin on failed connections, and hold
// up everything else of this thread.
void againAfter(const QByteArray &reply, const std::function<void()> &next)
{
    if (reply.isEmpty())
        QTimer::singleShot(20, next);
    else
        next();
}

// Guesses one after the other from one address for singleMs: how many were
// answered, and how many of those had their password checked. The server
// (started with a log interval of 1 ms) says which it held back: a line for
// each, or lines that count those held back since the line before.
struct Single
{
    int answered = 0;
    int checked = 0;
};

Single guessFromOneAddress(quint16 port, QProcess &accounts)
{
    Single single;
    int heldBack = 0;
    QByteArray out;
    const QRegularExpression more(QStringLiteral(R"(\((\d+) more since the last line\))"));
    const QRegularExpression later(QStringLiteral(R"(: (\d+) more logins from )"));
    const auto readOut = [&] {
        out += accounts.readAllStandardOutput();
        int end = 0;
        while ((end = out.indexOf('\n')) >= 0) {
            const QString line = QString::fromLatin1(out.left(end));
            out.remove(0, end + 1);
            if (!line.contains(QLatin1String("answered \"fail\" unchecked")))
                continue;
            const QRegularExpressionMatch told = later.match(line);
            const QRegularExpressionMatch held = more.match(line);
            if (told.hasMatch())
                heldBack += told.captured(1).toInt();
            else
                heldBack += 1 + (held.hasMatch() ? held.captured(1).toInt() : 0);
        }
    };
    const QMetaObject::Connection reading = QObject::connect(&accounts, &QProcess::readyReadStandardOutput, readOut);
    QElapsedTimer clock;
    clock.start();
    int n = 0;
    std::function<void()> next = [&] {
        if (clock.hasExpired(singleMs)) {
            // The lines of the last replies reach the bench.
            QTimer::singleShot(500, [] {
                QCoreApplication::exit(0);
            });
            return;
        }
        new Exchange(
            QHostAddress(QStringLiteral("127.0.0.16")),
            port,
            QString(),
            loginRequest(guessedLogin, guess(++n)),
            false,
            [&](const QByteArray &reply, qint64) {
                if (reply == "\"fail\"")
                    ++single.answered;
                againAfter(reply, next);
            },
            QCoreApplication::instance());
    };
    QTimer::singleShot(0, next);
    QCoreApplication::exec();
    readOut();
    QObject::disconnect(reading);
    single.checked = single.answered - heldBack;
    return single;
}

// The flood's connections (64 of each address from `firstAddress` on, a
// request after each answer) on a few threads of their own, until the object
// goes.
class Flood
{
public:
    // `firstAddress` counts from 127.0.0.0, and on into 127.0.1.0 and beyond.
    Flood(quint16 port, const QString &caFile, int addresses, int firstAddress, RequestMaker request)
        : m_request(std::move(request))
    {
        const int threadCount = qBound(1, QThread::idealThreadCount() / 2, 3);
        for (int t = 0; t < threadCount; ++t) {
            m_threads.push_back(std::make_unique<QThread>());
            m_owners.push_back(std::make_unique<QObject>());
            m_owners.back()->moveToThread(m_threads.back().get());
            m_threads.back()->start();
        }
        for (int a = 0; a < addresses; ++a) {
            for (int c = 0; c < floodConnections; ++c) {
                const int index = a * floodConnections + c;
                QObject *owner = m_owners.at(size_t(index) % m_owners.size()).get();
                const QHostAddress from(
                    QHostAddress(QStringLiteral("127.0.0.0")).toIPv4Address() + quint32(firstAddress + a));
                QMetaObject::invokeMethod(owner, [this, owner, from, port, caFile, index] {
                    guessOn(owner, from, port, caFile, index * 1000000);
                });
            }
        }
    }
    ~Flood()
    {
        m_stop = true;
        for (size_t t = 0; t < m_threads.size(); ++t) {
            QObject *owner = m_owners.at(t).get();
            QMetaObject::invokeMethod(
                owner,
                [owner] {
                    qDeleteAll(owner->children());
                },
                Qt::BlockingQueuedConnection);
            m_threads.at(t)->quit();
            m_threads.at(t)->wait();
        }
    }

    int answered() const { return m_answered; }
    int failed() const { return m_failed; }
    // Answers other than "fail": accounts made, for a registration flood.
    int accepted() const { return m_accepted; }

private:
    void guessOn(QObject *owner, const QHostAddress &from, quint16 port, const QString &caFile, int n)
    {
        if (m_stop)
            return;
        new Exchange(
            from,
            port,
            caFile,
            m_request(n),
            false,
            [this, owner, from, port, caFile, n](const QByteArray &reply, qint64) {
                if (reply.isEmpty()) {
                    ++m_failed; // refused, or closed: again a little later
                    QTimer::singleShot(20, owner, [this, owner, from, port, caFile, n] {
                        guessOn(owner, from, port, caFile, n + 1);
                    });
                    return;
                }
                ++m_answered;
                if (reply != "\"fail\"")
                    ++m_accepted;
                guessOn(owner, from, port, caFile, n + 1);
            },
            owner);
    }

    RequestMaker m_request;
    std::vector<std::unique_ptr<QThread>> m_threads;
    std::vector<std::unique_ptr<QObject>> m_owners;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_answered { 0 };
    std::atomic<int> m_failed { 0 };
    std::atomic<int> m_accepted { 0 };
};

// One address guesses one login, one guess after the other, while the
// login's user logs in every userEveryMs from an address where they logged
// in before: how many of the user's logins were refused.
struct Lockout
{
    int guesses = 0;
    int logins = 0;
    int refused = 0;
};

Lockout guessBesideItsUser(quint16 port)
{
    Lockout lockout;
    const QHostAddress user(QStringLiteral("127.0.0.19"));
    const QHostAddress guesser(QStringLiteral("127.0.0.18"));
    QElapsedTimer clock;
    int n = 0;
    std::function<void()> nextGuess = [&] {
        if (clock.hasExpired(lockoutMs))
            return;
        new Exchange(
            guesser,
            port,
            QString(),
            loginRequest(guessedLogin, guess(++n)),
            false,
            [&](const QByteArray &reply, qint64) {
                if (!reply.isEmpty())
                    ++lockout.guesses;
                againAfter(reply, nextGuess);
            },
            QCoreApplication::instance());
    };
    QTimer every;
    QObject::connect(&every, &QTimer::timeout, [&] {
        if (clock.hasExpired(lockoutMs)) {
            every.stop();
            QTimer::singleShot(2000, [] {
                QCoreApplication::exit(0);
            });
            return;
        }
        new Exchange(
            user,
            port,
            QString(),
            loginRequest(guessedLogin, rightDigest),
            false,
            [&](const QByteArray &reply, qint64) {
                ++lockout.logins;
                if (!reply.contains("\"uid\""))
                    ++lockout.refused;
            },
            QCoreApplication::instance());
    });
    // The user logs in once before the guesser starts.
    new Exchange(
        user,
        port,
        QString(),
        loginRequest(guessedLogin, rightDigest),
        false,
        [&](const QByteArray &reply, qint64) {
            if (!reply.contains("\"uid\"")) {
                std::fprintf(stderr, "the user's first login failed\n");
                QCoreApplication::exit(1);
                return;
            }
            clock.start();
            nextGuess();
            every.start(userEveryMs);
        },
        QCoreApplication::instance());
    if (QCoreApplication::exec() != 0)
        lockout.logins = -1;
    return lockout;
}

// The real logins (and first passes of new devices) beside a flood, and the
// account server's memory at the flood's end.
struct Beside
{
    std::vector<qint64> logins;
    std::vector<qint64> passes;
    int loginsFailed = 0;
    int passesFailed = 0;
    int floodAnswered = 0;
    int floodFailed = 0;
    int floodAccepted = 0;
    long serverKiB = -1;
};

// The flood comes from `addresses` addresses from 127.0.0.`firstAddress` on.
Beside floodBesideRealUsers(quint16 accountsPort,
    quint16 syncPort,
    const QString &caFile,
    RequestMaker request,
    qint64 owner,
    const QList<QPair<int, QByteArray>> &devices,
    qint64 serverPid = 0,
    int addresses = floodAddresses,
    int firstAddress = 11)
{
    Beside beside;
    Flood flood(accountsPort, caFile, addresses, firstAddress, std::move(request));
    QElapsedTimer clock;
    clock.start();
    QTimer every;
    int sent = 0;
    QObject::connect(&every, &QTimer::timeout, [&] {
        if (clock.hasExpired(floodMs) || (syncPort != 0 && sent >= devices.size())) {
            every.stop();
            if (serverPid > 0)
                beside.serverKiB = ProcessMemory::ofProcess(QString::number(serverPid)).residentKiB;
            QTimer::singleShot(5000, [] {
                QCoreApplication::exit(0);
            });
            return;
        }
        new Exchange(
            QHostAddress(QStringLiteral("127.0.0.20")),
            accountsPort,
            caFile,
            loginRequest(realLogin, rightDigest),
            false,
            [&](const QByteArray &reply, qint64 us) {
                if (reply.contains("\"uid\""))
                    beside.logins.push_back(us);
                else
                    ++beside.loginsFailed;
            },
            QCoreApplication::instance());
        if (syncPort == 0)
            return;
        const QPair<int, QByteArray> &device = devices.at(sent++);
        new Exchange(
            QHostAddress(QStringLiteral("127.0.0.21")),
            syncPort,
            caFile,
            "{\"uid\":" + QByteArray::number(owner) + ",\"pid\":" + QByteArray::number(device.first) + ",\"key\":\""
                + device.second + "\"}",
            true,
            [&](const QByteArray &reply, qint64 us) {
                if (reply.isEmpty())
                    ++beside.passesFailed;
                else
                    beside.passes.push_back(us);
            },
            QCoreApplication::instance());
    });
    // The flood under way first.
    QTimer::singleShot(1000, [&] {
        every.start(everyMs);
    });
    QCoreApplication::exec();
    beside.floodAnswered = flood.answered();
    beside.floodFailed = flood.failed();
    beside.floodAccepted = flood.accepted();
    return beside;
}

// Users at addresses their logins never failed at, while a steady guesser
// of each login (ten guesses a second, each from an address of its own) has
// kept it at its longest wait: how long each user, trying every
// newAddressEveryMs from newAddressAfterMs on, took from the first try to be
// logged in (-1: not within a minute).
std::vector<qint64> usersAtNewAddresses(quint16 port)
{
    std::vector<qint64> took(newAddressUsers, -1);
    std::vector<qint64> firstTry(newAddressUsers, -1);
    QElapsedTimer clock;
    clock.start();
    bool over = false;
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 0; i < newAddressUsers; ++i) {
        const QString login = QStringLiteral("newaddress%1@example.com").arg(i);
        auto guesser = std::make_unique<QTimer>();
        QObject::connect(guesser.get(), &QTimer::timeout, [port, login, i] {
            new Exchange(
                QHostAddress(QStringLiteral("127.0.0.%1").arg(40 + i)),
                port,
                QString(),
                loginRequest(login, guess(i)),
                false,
                [](const QByteArray &, qint64) {},
                QCoreApplication::instance());
        });
        guesser->start(100);
        auto user = std::make_unique<QTimer>();
        QObject::connect(user.get(), &QTimer::timeout, [&, port, login, i, timer = user.get()] {
            if (over || took.at(size_t(i)) >= 0) {
                timer->stop();
                return;
            }
            if (firstTry.at(size_t(i)) < 0)
                firstTry.at(size_t(i)) = clock.elapsed();
            new Exchange(
                QHostAddress(QStringLiteral("127.0.0.%1").arg(50 + i)),
                port,
                QString(),
                loginRequest(login, rightDigest),
                false,
                [&, i](const QByteArray &reply, qint64) {
                    if (reply.contains("\"uid\"") && took.at(size_t(i)) < 0)
                        took.at(size_t(i)) = clock.elapsed() - firstTry.at(size_t(i));
                    if (std::all_of(took.cbegin(), took.cend(), [](qint64 ms) {
                            return ms >= 0;
                        }))
                        QCoreApplication::exit(0);
                },
                QCoreApplication::instance());
        });
        QTimer::singleShot(newAddressAfterMs, Qt::PreciseTimer, user.get(), [timer = user.get()] {
            timer->start(newAddressEveryMs);
        });
        timers.push_back(std::move(guesser));
        timers.push_back(std::move(user));
    }
    QTimer::singleShot(newAddressAfterMs + 60000, [] {
        QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
    over = true;
    timers.clear();
    return took;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Thousands of silent connections of its own.
    kv::ListenerOptions::raiseOpenFileLimit();
    QTemporaryDir dir;
    kv::test::TestCertificates certificates;
    const kv::test::TestCertificates::Pair pair = certificates.server(QStringLiteral("bench"));
    if (!dir.isValid() || pair.certificate.isEmpty()) {
        std::fprintf(stderr, "no temporary folder or no test certificate\n");
        return 1;
    }
    const QString database = dir.filePath(QStringLiteral("account.db3"));
    // The guessed user, the real one, and a user whose new devices make
    // their first passes, each with its credential.
    QList<QPair<int, QByteArray>> devices;
    qint64 owner = 0;
    // The flooding addresses' own accounts: uid, pid and credential.
    QList<QByteArray> profiles;
    {
        AccountStore store(database);
        QString error;
        if (!store.open(&error)) {
            std::fprintf(stderr, "the account store did not open: %s\n", qPrintable(error));
            return 1;
        }
        const bool made = store.transaction([&] {
            if (!store.addUser(guessedLogin, rightDigest, QStringLiteral("en"), QStringLiteral("G"))
                || !store.addUser(realLogin, rightDigest, QStringLiteral("en"), QStringLiteral("R")))
                return false;
            const std::optional<qint64> uid = store.addUser(
                QStringLiteral("devices@example.com"), rightDigest, QStringLiteral("en"), QStringLiteral("D"));
            if (!uid)
                return false;
            owner = *uid;
            for (int i = 0; i < firstPasses; ++i) {
                const qint64 pid = store.addDevice(owner, 0, QStringLiteral("1 1"));
                if (pid <= 0)
                    return false;
                devices.append({ int(pid), store.issueDeviceKey(owner, pid).toLatin1() });
            }
            for (int i = 0; i < floodAddresses; ++i) {
                const QString login = QStringLiteral("changes%1@example.com").arg(i);
                const std::optional<qint64> flooder =
                    store.addUser(login, rightDigest, QStringLiteral("en"), QStringLiteral("C"));
                const qint64 pid = flooder ? store.addDevice(*flooder, 0, QStringLiteral("1 1")) : 0;
                if (pid <= 0)
                    return false;
                profiles.append(R"({"uid":)" + QByteArray::number(*flooder) + R"(,"pid":)" + QByteArray::number(pid)
                    + R"(,"key":")" + store.issueDeviceKey(*flooder, pid).toLatin1() + R"(","userinf":{"login":")"
                    + login.toLatin1() + R"(","pass":"%PASS%","lang":"en","name":"C"}})");
            }
            for (int i = 0; i < newAddressUsers; ++i) {
                if (!store.addUser(QStringLiteral("newaddress%1@example.com").arg(i),
                        rightDigest,
                        QStringLiteral("en"),
                        QStringLiteral("N")))
                    return false;
            }
            return true;
        });
        if (!made) {
            std::fprintf(stderr, "the bench's users and devices could not be made\n");
            return 1;
        }
    }
    // The trusted authorities read before any clock starts.
    {
        kv::TlsSocket first;
        QString error;
        kv::ClientTls(kv::ClientTls::Mode::On, certificates.caFile()).prepare(&first, &error);
    }
    QElapsedTimer stretching;
    stretching.start();
    for (int i = 0; i < 5; ++i)
        AccountStore::matches(rightDigest, AccountStore::hashPassword(rightDigest));
    const qint64 hashUs = stretching.nsecsElapsed() / 1000 / 10;

    std::printf("machine load (1, 5, 15 min): %s; %d cores\n", qPrintable(loadAverage()), QThread::idealThreadCount());
    std::printf("a password stretched here in %.1f ms\n", hashUs / 1000.0);

    // One address, one login, on a plain server of its own.
    Single single;
    {
        QProcess accounts;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kv::platform::AccountServerTimings::environmentName()),
            QStringLiteral("logInterval=1"));
        accounts.setProcessEnvironment(environment);
        const quint16 port = kv::test::startAccountStandIn(accounts, database);
        if (port == 0) {
            std::fprintf(stderr, "the account server did not start\n");
            return 1;
        }
        single = guessFromOneAddress(port, accounts);
        accounts.kill();
        accounts.waitForFinished(5000);
    }
    std::printf("one address, one login, one guess after the other for %d s: %d answered, %d checked: "
                "%.2f guesses per second checked (62 to 67 before the limits)\n",
        singleMs / 1000,
        single.answered,
        single.checked,
        single.checked * 1000.0 / singleMs);

    // A steady guesser beside the login's user, on a plain server of its own.
    Lockout lockout;
    {
        QProcess accounts;
        const quint16 port = kv::test::startAccountStandIn(accounts, database);
        if (port == 0) {
            std::fprintf(stderr, "the account server did not start\n");
            return 1;
        }
        lockout = guessBesideItsUser(port);
        accounts.terminate();
        accounts.waitForFinished(10000);
    }
    if (lockout.logins < 0)
        return 1;
    std::printf("one address guessing one login for %d s (%d guesses answered) while its user logs in every %d s "
                "where they logged in before: %d of %d of the user's logins refused (all before)\n",
        lockoutMs / 1000,
        lockout.guesses,
        userEveryMs / 1000,
        lockout.refused,
        lockout.logins);

    // The floods, over TLS.
    const QStringList tls = { QStringLiteral("--tls-cert"), pair.certificate, QStringLiteral("--tls-key"), pair.key };
    QProcess accounts;
    const quint16 accountsPort = kv::test::startAccountStandIn(accounts, database, tls);
    QProcess sync;
    sync.setWorkingDirectory(dir.path());
    const kv::test::Listening syncListening = kv::test::startSyncServerStandIn(sync,
        accountsPort,
        dir.filePath(QStringLiteral("syncserver.db3")),
        tls + QStringList { QStringLiteral("--accounts-tls"), QStringLiteral("--accounts-ca"), certificates.caFile() });
    if (accountsPort == 0 || syncListening.port == 0) {
        std::fprintf(stderr, "the servers did not start\n");
        return 1;
    }
    const Beside guesses = floodBesideRealUsers(
        accountsPort,
        syncListening.port,
        certificates.caFile(),
        [](int n) {
            return loginRequest(guessedLogin, guess(n));
        },
        owner,
        devices);
    const Beside registrations = floodBesideRealUsers(
        accountsPort,
        0,
        certificates.caFile(),
        [](int n) {
            return registrationRequest(QStringLiteral("tls"), n);
        },
        owner,
        devices);
    const qint64 beforeChanges = databaseBytes(database);
    const Beside changes = floodBesideRealUsers(
        accountsPort,
        0,
        certificates.caFile(),
        [&profiles](int n) {
            // n counts from a million times the flood's connection.
            return QByteArray(profiles.at(n / 1000000 / floodConnections)).replace("%PASS%", guess(n).toLatin1());
        },
        owner,
        devices);
    sync.terminate();
    sync.waitForFinished(10000);
    accounts.terminate();
    accounts.waitForFinished(10000);
    const qint64 changesGrew = databaseBytes(database) - beforeChanges;

    // Users at new addresses beside steady guessers, on a plain server of
    // its own with a tenth of the default waits.
    std::vector<qint64> newAddress;
    {
        QProcess plain;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kv::platform::AccountServerTimings::environmentName()),
            QStringLiteral("loginDelay=100,loginDelayLimit=%1,addressRefill=600").arg(newAddressLongestWaitMs));
        plain.setProcessEnvironment(environment);
        const quint16 port = kv::test::startAccountStandIn(plain, database);
        if (port == 0) {
            std::fprintf(stderr, "the account server did not start\n");
            return 1;
        }
        newAddress = usersAtNewAddresses(port);
        plain.terminate();
        plain.waitForFinished(10000);
    }

    // Silent connections beside the real logins, on a TLS server bound to
    // silentBound connections.
    Beside silent;
    long quietKiB = -1;
    {
        QProcess bound;
        const quint16 port = kv::test::startAccountStandIn(
            bound, database, tls + QStringList { QStringLiteral("--max-connections"), QString::number(silentBound) });
        if (port == 0) {
            std::fprintf(stderr, "the account server did not start\n");
            return 1;
        }
        quietKiB = ProcessMemory::ofProcess(QString::number(bound.processId())).residentKiB;
        silent = floodBesideRealUsers(
            port,
            0,
            certificates.caFile(),
            [](int) {
                return QByteArray();
            },
            owner,
            devices,
            bound.processId(),
            silentAddresses,
            256);
        bound.terminate();
        bound.waitForFinished(10000);
    }

    // One address registering as fast as it is answered, on a plain server.
    const qint64 before = databaseBytes(database);
    int accountsMade = 0;
    {
        QProcess plain;
        const quint16 port = kv::test::startAccountStandIn(plain, database);
        if (port == 0) {
            std::fprintf(stderr, "the account server did not start\n");
            return 1;
        }
        {
            Flood flood(port, QString(), 1, 17, [](int n) {
                return registrationRequest(QStringLiteral("one"), n);
            });
            QTimer::singleShot(diskMs, [] {
                QCoreApplication::exit(0);
            });
            app.exec();
            accountsMade = flood.accepted();
        }
        plain.terminate();
        plain.waitForFinished(10000);
    }
    const qint64 grown = databaseBytes(database) - before;

    const auto loginLine = [](const char *what, const Beside &beside) {
        std::printf("real logins during the %s: %d, median %.1f ms, p99 %.1f ms, %d failed\n",
            what,
            int(beside.logins.size()),
            percentile(beside.logins, 0.5) / 1000.0,
            percentile(beside.logins, 0.99) / 1000.0,
            beside.loginsFailed);
    };
    std::printf("guessing flood: %d addresses x %d connections over TLS, %d s: %d guesses answered (%.0f per second), "
                "%d connections refused or failed\n",
        floodAddresses,
        floodConnections,
        floodMs / 1000,
        guesses.floodAnswered,
        guesses.floodAnswered * 1000.0 / (floodMs + 6000),
        guesses.floodFailed);
    loginLine("guessing flood (12.8 to 17.5 s before)", guesses);
    std::printf("first passes of new devices during it: %d, median %.1f ms, p99 %.1f ms, %d failed\n",
        int(guesses.passes.size()),
        percentile(guesses.passes, 0.5) / 1000.0,
        percentile(guesses.passes, 0.99) / 1000.0,
        guesses.passesFailed);
    std::printf("registration flood: %d addresses x %d connections over TLS, %d s: %d answered, %d accounts made, "
                "%d connections refused or failed\n",
        floodAddresses,
        floodConnections,
        floodMs / 1000,
        registrations.floodAnswered,
        registrations.floodAccepted,
        registrations.floodFailed);
    loginLine("registration flood (more than 14 s before)", registrations);
    std::printf("password-change flood: %d addresses x %d connections over TLS, %d s: %d answered, %d changed, "
                "%d connections refused or failed; the database grew by %.1f KiB\n",
        floodAddresses,
        floodConnections,
        floodMs / 1000,
        changes.floodAnswered,
        changes.floodAccepted,
        changes.floodFailed,
        changesGrew / 1024.0);
    loginLine("password-change flood (3.8 to 19.7 s before, 7 of 20 answered \"fail\", 3 unanswered)", changes);
    std::vector<qint64> sortedNewAddress = newAddress;
    std::sort(sortedNewAddress.begin(), sortedNewAddress.end());
    QStringList newAddressTimes;
    for (const qint64 ms : sortedNewAddress)
        newAddressTimes << (ms < 0 ? QStringLiteral("not within a minute")
                                   : QString::number(ms) + QStringLiteral(" ms"));
    std::printf("users at new addresses beside steady guessers (waits at most %d s): logged in after %s "
                "(with the defaults before: median 192 s, up to 30 min)\n",
        newAddressLongestWaitMs / 1000,
        qPrintable(newAddressTimes.join(QStringLiteral(", "))));
    std::printf("silent connections: %d addresses x %d over TLS, held until closed and opened again, on a server "
                "bound to %d: %d closed to make room or failed; the server's memory %.1f MiB, %.1f MiB before\n",
        silentAddresses,
        floodConnections,
        silentBound,
        silent.floodFailed,
        silent.serverKiB / 1024.0,
        quietKiB / 1024.0);
    loginLine("silent connections (before: closed unanswered once the files ran out)", silent);
    std::printf("one address registering on %d connections for %d s: %d accounts made, the database grew by %.1f KiB "
                "(%.2f MB an hour; 11,860 accounts and 733 MB a minute before)\n",
        floodConnections,
        diskMs / 1000,
        accountsMade,
        grown / 1024.0,
        grown * (3600000.0 / diskMs) / 1e6);
    std::printf("machine load (1, 5, 15 min) at the end: %s\n", qPrintable(loadAverage()));
    const auto loginsMet = [](const Beside &beside) {
        return !beside.logins.empty() && beside.loginsFailed == 0 && percentile(beside.logins, 0.99) < 1000000;
    };
    const bool passesMet =
        !guesses.passes.empty() && guesses.passesFailed == 0 && percentile(guesses.passes, 0.99) < 500000;
    const bool lockoutMet = lockout.logins > 0 && lockout.refused == 0;
    const bool diskMet = grown * (3600000.0 / diskMs) < 4e6;
    const bool newAddressMet = !sortedNewAddress.empty() && sortedNewAddress.front() >= 0
        && sortedNewAddress.back() <= newAddressLongestWaitMs + newAddressEveryMs;
    std::printf("targets: real logins p99 < 1 s during the guessing flood %s, the registration flood %s, the "
                "password-change flood %s and the silent connections %s, first passes p99 < 0.5 s %s, no login of "
                "the user refused beside the guesser %s, users at new addresses logged in within one wait %s, one "
                "address grows the database by less than 4 MB an hour %s\n",
        loginsMet(guesses) ? "met" : "MISSED",
        loginsMet(registrations) ? "met" : "MISSED",
        loginsMet(changes) ? "met" : "MISSED",
        loginsMet(silent) ? "met" : "MISSED",
        passesMet ? "met" : "MISSED",
        lockoutMet ? "met" : "MISSED",
        newAddressMet ? "met" : "MISSED",
        diskMet ? "met" : "MISSED");
    return loginsMet(guesses) && loginsMet(registrations) && loginsMet(changes) && loginsMet(silent) && passesMet
            && lockoutMet && newAddressMet && diskMet
        ? 0
        : 3;
}
