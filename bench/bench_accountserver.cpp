// kv_account_server under a password-guessing flood, as it meets one when it
// faces other computers.
//
// First one address (127.0.0.16) guesses one user's password, one guess after
// the other, for 15 s, on a server of its own: how many of its guesses had
// their password checked. A checked guess waits for the password's
// stretching; one held back is answered at once, and the server (its log
// interval shortened) says which those were.
//
// Then the flood: over TLS (a certificate of a test authority made for the
// run), five addresses (127.0.0.11 to .15) guess that password on 64
// connections each, a connection per guess, for 20 s, from a few threads of
// this process. Meanwhile, from other addresses, a user of another login logs
// in every 100 ms as kv_tray does (127.0.0.20), and a new device makes its
// first pass every 100 ms through a kv_sync_server over TLS (127.0.0.21),
// which asks the account server about it. Targets: real logins p99 < 1 s,
// first passes p99 < 0.5 s. Before these limits one address had 62 to 67
// guesses per second checked, and a real login during such a flood took 12.8
// to 17.5 s.
//
// Ends with 3 when a target is missed, with 1 when the run failed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "bench/loadaverage.h"
#include "common/clienttls.h"
#include "common/framedmessage.h"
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
constexpr int floodAddresses = 5;
constexpr int floodConnections = 64; // of each address: the server's limit
constexpr int floodMs = 20000;
constexpr int singleMs = 15000;
constexpr int everyMs = 100; // between real logins, and between first passes

QByteArray loginRequest(const QString &login, const QString &digest)
{
    return R"({"auth":{"login":")" + login.toLatin1() + R"(", "pass":")" + digest.toLatin1() + R"("}})";
}

QString guess(int n)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Md5).toHex());
}

// One request on a connection of its own, from `from`, over TLS when a file
// of authorities is given: the reply (and, after a pass's reply, the
// acknowledgement and the close), then `done` with the reply (empty when
// none came) and the time it took.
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
                next();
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

// The flood's guessers on a thread of their own each, until `stop`.
class Flood
{
public:
    Flood(quint16 port, const QString &caFile)
    {
        const int threadCount = qBound(1, QThread::idealThreadCount() / 2, 3);
        for (int t = 0; t < threadCount; ++t) {
            m_threads.push_back(std::make_unique<QThread>());
            m_owners.push_back(std::make_unique<QObject>());
            m_owners.back()->moveToThread(m_threads.back().get());
            m_threads.back()->start();
        }
        for (int a = 0; a < floodAddresses; ++a) {
            for (int c = 0; c < floodConnections; ++c) {
                const int index = a * floodConnections + c;
                QObject *owner = m_owners.at(size_t(index) % m_owners.size()).get();
                const QHostAddress from(QStringLiteral("127.0.0.%1").arg(11 + a));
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

private:
    void guessOn(QObject *owner, const QHostAddress &from, quint16 port, const QString &caFile, int n)
    {
        if (m_stop)
            return;
        new Exchange(
            from,
            port,
            caFile,
            loginRequest(guessedLogin, guess(n)),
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
                guessOn(owner, from, port, caFile, n + 1);
            },
            owner);
    }

    std::vector<std::unique_ptr<QThread>> m_threads;
    std::vector<std::unique_ptr<QObject>> m_owners;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_answered { 0 };
    std::atomic<int> m_failed { 0 };
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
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

    // The flood, over TLS.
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
    std::vector<qint64> logins;
    std::vector<qint64> passes;
    int loginsFailed = 0;
    int passesFailed = 0;
    int floodAnswered = 0;
    int floodFailed = 0;
    {
        Flood flood(accountsPort, certificates.caFile());
        QElapsedTimer clock;
        clock.start();
        QTimer every;
        int sent = 0;
        QObject::connect(&every, &QTimer::timeout, &app, [&] {
            if (clock.hasExpired(floodMs) || sent >= firstPasses) {
                every.stop();
                QTimer::singleShot(5000, &app, [] {
                    QCoreApplication::exit(0);
                });
                return;
            }
            new Exchange(
                QHostAddress(QStringLiteral("127.0.0.20")),
                accountsPort,
                certificates.caFile(),
                loginRequest(realLogin, rightDigest),
                false,
                [&](const QByteArray &reply, qint64 us) {
                    if (reply.contains("\"uid\""))
                        logins.push_back(us);
                    else
                        ++loginsFailed;
                },
                &app);
            const QPair<int, QByteArray> &device = devices.at(sent++);
            new Exchange(
                QHostAddress(QStringLiteral("127.0.0.21")),
                syncListening.port,
                certificates.caFile(),
                "{\"uid\":" + QByteArray::number(owner) + ",\"pid\":" + QByteArray::number(device.first) + ",\"key\":\""
                    + device.second + "\"}",
                true,
                [&](const QByteArray &reply, qint64 us) {
                    if (reply.isEmpty())
                        ++passesFailed;
                    else
                        passes.push_back(us);
                },
                &app);
        });
        // The flood under way first.
        QTimer::singleShot(1000, &app, [&] {
            every.start(everyMs);
        });
        app.exec();
        floodAnswered = flood.answered();
        floodFailed = flood.failed();
    }
    sync.terminate();
    sync.waitForFinished(10000);
    accounts.terminate();
    accounts.waitForFinished(10000);

    const double loginP99 = percentile(logins, 0.99) / 1000.0;
    const double passP99 = percentile(passes, 0.99) / 1000.0;
    std::printf("flood: %d addresses x %d connections over TLS, %d s: %d guesses answered (%.0f per second), "
                "%d connections refused or failed\n",
        floodAddresses,
        floodConnections,
        floodMs / 1000,
        floodAnswered,
        floodAnswered * 1000.0 / (floodMs + 6000),
        floodFailed);
    std::printf("real logins during it: %d, median %.1f ms, p99 %.1f ms, %d failed (12.8 to 17.5 s before)\n",
        int(logins.size()),
        percentile(logins, 0.5) / 1000.0,
        loginP99,
        loginsFailed);
    std::printf("first passes of new devices during it: %d, median %.1f ms, p99 %.1f ms, %d failed\n",
        int(passes.size()),
        percentile(passes, 0.5) / 1000.0,
        passP99,
        passesFailed);
    std::printf("machine load (1, 5, 15 min) at the end: %s\n", qPrintable(loadAverage()));
    const bool loginsMet = !logins.empty() && loginsFailed == 0 && loginP99 < 1000;
    const bool passesMet = !passes.empty() && passesFailed == 0 && passP99 < 500;
    std::printf("targets: real logins p99 < 1 s %s, first passes p99 < 0.5 s %s\n",
        loginsMet ? "met" : "MISSED",
        passesMet ? "met" : "MISSED");
    return loginsMet && passesMet ? 0 : 3;
}
