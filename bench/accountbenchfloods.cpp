// bench_accountserver's flood rows: one for each kind of request of the
// server's table, and the silent connections. See runRow() in accountbench.h.
//
// Beside every flood, from addresses of their own (each row has a server of
// its own, started for it):
//   - a trusted user logs in as kv_tray does (its login, password and
//     device) every second from the address where it logged in before;
//   - a new user registers every 3 s, each from an address of its own;
//   - a synchronisation server the account server is told of checks a
//     device every 500 ms.
// They start once the flood has run for 5 s, go on for a window of 12 s,
// and the flood goes on until their replies came. The reference row is the
// same without a flood.
//
// One row for each kind of request of the server's table (requestKinds()):
// its flood from 16 IPv4 addresses (64 connections each), from 64 IPv6 /64s
// of one /48 (16 each) and from 256 IPv6 /48s (4 each), each connection
// sending its request as soon as the one before is answered, one request a
// connection. Kinds whose requests stretch no password also come on held
// connections (the next request on the same connection, no handshake
// between), and kinds whose reply grows with what the server stores come
// pipelined, 40 requests at a time on connections that never read. The
// synchronisation servers' questions come from addresses the server is
// told are synchronisation servers. Each row says:
//   - the flood: requests answered a second, served, held back, "fail",
//     closed without a reply, and connections that failed;
//   - what each request beside it was told: logged in (made, yes), held
//     back (and whose limit held it: "of"), "fail", or nothing;
//   - the trusted user's logins: median and p99, and both against the
//     reference, with the p99 of their TLS handshakes (the part before the
//     server reads the request); the registrations made (or held back,
//     during a flood that spends the registrations' own budget) and the
//     slowest answer; the device checks' p99; and the "fail" answers that
//     were false (a right password, a valid registration, a device that is
//     the user's);
//   - the growth of account.db3 (its rows: the file with its write-ahead
//     log checked in, over the server's run), the largest its WAL was,
//     the growth of Logs/accountserver.log and of what the server printed
//     (from its start), each as much a minute; and its resident memory
//     before the flood, at most and at the end, and how fast it grew over
//     the second half of the window (the slope of a sample every 250 ms:
//     what the flood's connections take as they open is no growth, and a
//     longer --window tells a memory that levels off from one that grows).
// Targets: the trusted user's logins all logged in, p99 < 1 s; every
// registration answered within 5 s; device checks p99 < 0.5 s; no false
// "fail"; the database, the log and the printed output each grow by less than
// 2 MB a minute, the WAL stays within what SQLite's automatic checkpoint
// keeps it to, and the memory grows by less than 100 MB a minute.
//
//
// The silent connections: silent TLS connections, 64 from each of 100
// addresses, opened again whenever the server closes them, on a server bound
// to 4,000 connections, beside the same.

#include <atomic>
#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>

#include "bench/accountbench.h"
#include "bench/loadaverage.h"

namespace kv::accountbench {

namespace {

// Every second; in a longer window no more logins than the account's
// budget has in hand (30).
int trustedEveryMs()
{
    return std::max(1000, windowMs / 24);
}
constexpr int registrationEveryMs = 3000;
constexpr int deviceCheckEveryMs = 500;
// A connection that failed is made again after this long, so that a flood
// that ran out of ports or connections does not spin.
constexpr int againMs = 20;
constexpr int pipelined = 40;

// The address of a new user's registration: each its own.
QHostAddress registrationAddress()
{
    static int next = 0;
    const int n = next++;
    return ipv4(127, 1, quint32(n / 250), quint32(1 + n % 250));
}

ClientSet silentAddresses()
{
    return { QStringLiteral("100 IPv4 addresses x 64"), 100, 64, [](int client, bool) {
                return ipv4(127, 0, 9, quint32(1 + client));
            } };
}

// The request of a flood that only connects: each connection is closed once
// its handshake is done, and another one opened.
const QByteArray noRequest;

} // namespace

// ---- the clients and the requests of each kind

ClientSet ipv4Addresses()
{
    return { QStringLiteral("16 IPv4 addresses x 64"), 16, 64, [](int client, bool) {
                return ipv4(127, 0, 1, quint32(1 + client));
            } };
}

ClientSet networksOfOneSite()
{
    return { QStringLiteral("64 /64s of one /48 x 16"), 64, 16, [](int client, bool fixed) {
                return ipv6(0x64, 1, quint16(1 + client), fixed ? 1 : randomInterface());
            } };
}

ClientSet sites()
{
    return { QStringLiteral("256 /48s x 4"), 256, 4, [](int client, bool fixed) {
                return ipv6(0x48,
                    quint16(1 + client),
                    fixed ? 0 : quint16(QRandomGenerator::global()->generate()),
                    fixed ? 1 : randomInterface());
            } };
}

// The flood of each kind: every kind of the table needs one here (a kind
// without one does not compile).
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
FloodKind floodOf(RequestKind kind, const Accounts &accounts, const QByteArray &rowTag)
{
    const Accounts *const a = &accounts;
    const auto account = [a](const Slot &slot) -> const Account & {
        return a->flood.at(size_t(slot.client % floodAccounts));
    };
    const auto device = [a](const Slot &slot) -> const Device & {
        return a->flood.at(size_t(slot.client % floodAccounts)).devices.at(size_t(slot.index % devicesEach));
    };
    switch (kind) {
    case RequestKind::Connection:
        // New connections, nothing asked on them: the handshakes are the
        // flood.
        return { [](Slot &) -> QByteArray {
                    return noRequest;
                },
            true };
    case RequestKind::Registration:
        return { [rowTag](Slot &slot) -> QByteArray {
                    return registrationRequest(rowTag + '-' + QByteArray::number(slot.client) + '-'
                        + QByteArray::number(slot.index) + '-' + QByteArray::number(slot.n) + "@example.com");
                },
            true };
    case RequestKind::Login:
        // Each client logs in to an account of its own, with its password.
        return { [account](Slot &slot) -> QByteArray {
                    return loginRequest(account(slot).login, rightDigest);
                },
            true };
    case RequestKind::LoginOfDevice:
        return { [account, device](Slot &slot) -> QByteArray {
                    return loginRequest(
                        account(slot).login, rightDigest, R"(,"pid":)" + QByteArray::number(device(slot).pid));
                },
            true };
    case RequestKind::LoginWithCredential:
        return { [account, device](Slot &slot) -> QByteArray {
                    return loginRequest(account(slot).login,
                        rightDigest,
                        R"(,"pid":)" + QByteArray::number(device(slot).pid) + R"(,"key":)" + quoted(slot.key));
                },
            true };
    case RequestKind::LoginOfNewDevice:
        return { [account](Slot &slot) -> QByteArray {
                    return loginRequest(account(slot).login, rightDigest, R"(,"type":0,"ver":)" + quoted(version));
                },
            true };
    case RequestKind::UserInformation:
        return { [account, device](Slot &slot) -> QByteArray {
            return deviceHead(account(slot), device(slot), slot.key) + R"(,"userinf":null})";
        } };
    case RequestKind::ProfileUpdate:
        // A new name each time, the password kept.
        return { [account, device](Slot &slot) -> QByteArray {
            return deviceHead(account(slot), device(slot), slot.key) + R"(,"userinf":{"login":)"
                + quoted(account(slot).login) + R"(,"pass":"","lang":"en","name":"Name )" + QByteArray::number(slot.n)
                + R"("}})";
        } };
    case RequestKind::PasswordChange:
        // The same password again: stretched and written all the same, and
        // the account's other rows keep logging in.
        return { [account, device](Slot &slot) -> QByteArray {
                    return deviceHead(account(slot), device(slot), slot.key) + R"(,"userinf":{"login":)"
                        + quoted(account(slot).login) + R"(,"pass":)" + quoted(rightDigest.toLatin1())
                        + R"(,"lang":"en","name":"Bench"}})";
                },
            true };
    case RequestKind::ProgramList:
        return { [account, device](Slot &slot) -> QByteArray {
                    return deviceHead(account(slot), device(slot), slot.key) + R"(,"proglist":null})";
                },
            false,
            true };
    case RequestKind::ConfirmationLetter:
        return { [account, device](Slot &slot) -> QByteArray {
            return deviceHead(account(slot), device(slot), slot.key) + R"(,"sendconfirm":null})";
        } };
    case RequestKind::DeviceCheck:
        return { [account, device](Slot &slot) -> QByteArray {
            return R"({"devcheck":)" + deviceHead(account(slot), device(slot), slot.key) + "}}";
        } };
    case RequestKind::ReplacedSince:
        // Every credential replaced in this run of the server: its name
        // comes with the first answer.
        return { [](Slot &slot) -> QByteArray {
                    const QByteArray run =
                        QJsonDocument::fromJson(slot.last).object().value(QStringLiteral("run")).toString().toLatin1();
                    return R"({"replaced":{"run":)" + quoted(run.isEmpty() ? QByteArrayLiteral("x") : run)
                        + R"(,"since":0}})";
                },
            false,
            true };
    case RequestKind::UnprovenDevice:
        // A credential of the right form that is not the device's.
        return { [account, device](Slot &slot) -> QByteArray {
            return deviceHead(account(slot), device(slot), QByteArray(64, 'a')) + R"(,"userinf":null})";
        } };
    case RequestKind::ProgramRegistration:
        return { [account](Slot &slot) -> QByteArray {
            return R"({"op_type":5,"data":{"user_id":")" + QByteArray::number(account(slot).uid)
                + R"(","prog_type":"0","version":)" + quoted(version) + "}}";
        } };
    case RequestKind::Unknown:
        // What the server does not serve: a member it does not know, the
        // synchronisation servers' questions from others, and no JSON.
        return { [account, device](Slot &slot) -> QByteArray {
            switch (slot.n % 4) {
            case 0:
                return QByteArrayLiteral(R"({"x":1})");
            case 1:
                return R"({"devcheck":)" + deviceHead(account(slot), device(slot), slot.key) + "}}";
            case 2:
                return QByteArrayLiteral(R"({"replaced":{"run":"x","since":0}})");
            default:
                return QByteArrayLiteral("no JSON at all");
            }
        } };
    }
    return {};
}
#pragma GCC diagnostic pop

// ---- the floods

QString modeName(Mode mode)
{
    switch (mode) {
    case Mode::EachOnItsOwn:
        return QStringLiteral("a connection each");
    case Mode::Held:
        return QStringLiteral("held connections");
    case Mode::Pipelined:
        return QStringLiteral("pipelined %1, never read").arg(pipelined);
    case Mode::Silent:
        return QStringLiteral("silent");
    }
    return {};
}

namespace {

struct FloodCounts
{
    std::atomic<int> sent { 0 };
    std::atomic<int> served { 0 }; // answered with anything but "fail" or held back
    std::atomic<int> held { 0 };
    std::atomic<int> failed { 0 };
    std::atomic<int> closed { 0 }; // closed without a reply after its request
    std::atomic<int> refused { 0 }; // connections that failed before a request went
    std::atomic<int> connections { 0 };

    int answered() const { return served + held + failed; }
};

// One connection of a flood (and the ones after it), on a thread of the flood.
class FloodConnection : public QObject
{
public:
    FloodConnection(
        const FloodPlan &plan, FloodCounts &counts, const std::atomic<bool> &stop, Slot slot, QObject *parent)
        : QObject(parent)
        , m_plan(plan)
        , m_counts(counts)
        , m_stop(stop)
        , m_slot(std::move(slot))
    { }

    void start() { connectAgain(); }

private:
    void connectAgain()
    {
        if (m_stop)
            return;
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
            m_socket->deleteLater();
        }
        ++m_connection;
        m_waiting = false;
        m_reader.reset();
        m_socket = new kv::TlsSocket(this);
        const quint64 connection = m_connection;
        connect(m_socket, &kv::TlsSocket::encrypted, this, [this] {
            ++m_counts.connections;
            onEncrypted();
        });
        connect(m_socket, &kv::TlsSocket::readyRead, this, [this] {
            onReadyRead();
        });
        connect(m_socket, &kv::TlsSocket::errorOccurred, this, [this, connection] {
            if (connection == m_connection)
                lost();
        });
        const QHostAddress from = m_plan.clients.address(m_slot.client, m_plan.fixedAddresses);
        QString error;
        if (!m_socket->bind(from) || !kv::ClientTls(kv::ClientTls::Mode::On, m_plan.caFile).prepare(m_socket, &error)) {
            lost();
            return;
        }
        m_socket->connectToHostEncrypted(serverHost(from), m_plan.port);
    }

    void onEncrypted()
    {
        switch (m_plan.mode) {
        case Mode::Silent:
            return;
        case Mode::Pipelined:
            neverRead();
            return;
        case Mode::EachOnItsOwn:
        case Mode::Held:
            send();
            return;
        }
    }

    void send()
    {
        ++m_counts.sent;
        const QByteArray request = m_plan.make(m_slot);
        ++m_slot.n;
        if (request.isEmpty()) {
            // Its handshake was all it came for.
            ++m_counts.served;
            m_socket->close();
            if (!m_stop)
                connectAgain();
            return;
        }
        m_waiting = true;
        m_socket->write(FramedMessage::encode(request));
    }

    void onReadyRead()
    {
        while (m_waiting && m_reader.readFrom(m_socket) == FrameReader::Complete) {
            const QByteArray reply = m_reader.takeMessage();
            m_waiting = false;
            if (isHeld(reply))
                ++m_counts.held;
            else if (isFail(reply))
                ++m_counts.failed;
            else
                ++m_counts.served;
            m_slot.last = reply;
            if (reply.contains("\"key\"")) {
                const QByteArray key =
                    QJsonDocument::fromJson(reply).object().value(QStringLiteral("key")).toString().toLatin1();
                if (!key.isEmpty())
                    m_slot.key = key;
            }
            if (m_stop)
                return;
            if (m_plan.mode == Mode::Held) {
                send();
                continue;
            }
            m_socket->close();
            connectAgain();
            return;
        }
    }

    // Its requests go, and no byte of the replies is taken from the
    // connection: the server's replies wait in the system's buffers, then
    // in the server.
    void neverRead()
    {
        auto *tcp = m_socket->findChild<QTcpSocket *>();
        if (!tcp) {
            lost();
            return;
        }
        tcp->setReadBufferSize(1);
        tcp->blockSignals(true);
        // The first 40 at once; 40 more whenever the system took those
        // before.
        const auto more = [this, tcp](bool first) {
            if (m_stop || tcp->state() != QAbstractSocket::ConnectedState || (!first && tcp->bytesToWrite() > 0))
                return;
            QByteArray frames;
            for (int i = 0; i < pipelined; ++i) {
                frames += FramedMessage::encode(m_plan.make(m_slot));
                ++m_slot.n;
            }
            m_counts.sent += pipelined;
            m_socket->write(frames);
        };
        more(true);
        auto *timer = new QTimer(m_socket);
        connect(timer, &QTimer::timeout, m_socket, [more] {
            more(false);
        });
        timer->start(1000);
    }

    void lost()
    {
        if (m_waiting)
            ++m_counts.closed;
        else if (m_plan.mode != Mode::Silent || !m_socket || !m_socket->isEncrypted())
            ++m_counts.refused;
        else
            ++m_counts.closed; // a silent connection the server closed
        m_waiting = false;
        ++m_connection;
        QTimer::singleShot(againMs, this, [this] {
            connectAgain();
        });
    }

    const FloodPlan &m_plan;
    FloodCounts &m_counts;
    const std::atomic<bool> &m_stop;
    Slot m_slot;
    kv::TlsSocket *m_socket = nullptr;
    FrameReader m_reader;
    quint64 m_connection = 0;
    bool m_waiting = false; // a request was sent, its reply not yet read
};

// A flood's connections on a few threads of their own, until the object goes.
class Flood
{
public:
    explicit Flood(FloodPlan plan)
        : m_plan(std::move(plan))
    {
        const int threadCount = qBound(1, QThread::idealThreadCount() / 2, 3);
        for (int t = 0; t < threadCount; ++t) {
            m_threads.push_back(std::make_unique<QThread>());
            m_owners.push_back(std::make_unique<QObject>());
            m_owners.back()->moveToThread(m_threads.back().get());
            m_threads.back()->start();
        }
        for (int c = 0; c < m_plan.clients.clients; ++c) {
            for (int i = 0; i < m_plan.clients.connections; ++i) {
                Slot slot;
                slot.client = c;
                slot.index = i;
                if (m_plan.accounts) {
                    slot.key =
                        m_plan.accounts->flood.at(size_t(c % floodAccounts)).devices.at(size_t(i % devicesEach)).key;
                }
                QObject *owner = m_owners.at(size_t(c * m_plan.clients.connections + i) % m_owners.size()).get();
                QMetaObject::invokeMethod(owner, [this, owner, slot] {
                    (new FloodConnection(m_plan, m_counts, m_stop, slot, owner))->start();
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
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

    const FloodCounts &counts() const { return m_counts; }
    const FloodPlan &plan() const { return m_plan; }

private:
    FloodPlan m_plan;
    FloodCounts m_counts;
    std::atomic<bool> m_stop { false };
    std::vector<std::unique_ptr<QThread>> m_threads;
    std::vector<std::unique_ptr<QObject>> m_owners;
};

// ---- the requests beside a flood

// Sends the requests beside the flood from now on for windowMs, then waits
// for their replies; runs the event loop meanwhile. `windowOver` runs once
// the last of them is sent.
Beside besideTheFlood(quint16 port,
    const QString &caFile,
    const Accounts &accounts,
    int rowNumber,
    const std::function<void()> &windowOver)
{
    Beside beside;
    int pending = 0;
    QElapsedTimer clock;
    clock.start();
    bool over = false;
    const auto finishIfDone = [&] {
        if (over && pending == 0)
            QCoreApplication::exit(0);
    };
    const auto exchange = [&](const QHostAddress &from,
                              const QByteArray &request,
                              Probe *probe,
                              std::function<bool(const QByteArray &)> isDone) {
        ++pending;
        ++probe->sent;
        new Exchange(
            from,
            port,
            caFile,
            request,
            [&, probe, isDone](const QByteArray &reply, qint64 us, qint64 handshakeUs) {
                probe->tell(reply, us, handshakeUs, isDone(reply));
                --pending;
                finishIfDone();
            },
            QCoreApplication::instance());
    };
    const auto loggedIn = [](const QByteArray &reply) {
        return reply.contains("\"uid\"");
    };
    const std::function<void()> trustedLogin = [&] {
        exchange(trustedAddress,
            loginRequest(accounts.trusted.login,
                rightDigest,
                R"(,"pid":)" + QByteArray::number(accounts.trusted.devices.at(0).pid)),
            &beside.trusted,
            loggedIn);
    };
    int registered = 0;
    const std::function<void()> registration = [&] {
        exchange(registrationAddress(),
            registrationRequest(
                "new" + QByteArray::number(rowNumber) + '-' + QByteArray::number(registered++) + "@example.com"),
            &beside.registrations,
            loggedIn);
    };
    const std::function<void()> check = [&] {
        const Device &device = accounts.checked.devices.at(0);
        exchange(syncServerAddress,
            R"({"devcheck":)" + deviceHead(accounts.checked, device, device.key) + "}}",
            &beside.checks,
            [](const QByteArray &reply) {
                return reply.contains("\"dev\":1");
            });
    };
    QTimer trusted;
    QTimer registrations;
    QTimer checks;
    const std::pair<QTimer *, int> timers[] = {
        { &trusted, trustedEveryMs() }, { &registrations, registrationEveryMs }, { &checks, deviceCheckEveryMs }
    };
    QObject::connect(&trusted, &QTimer::timeout, trustedLogin);
    QObject::connect(&registrations, &QTimer::timeout, registration);
    QObject::connect(&checks, &QTimer::timeout, check);
    for (const auto &[timer, every] : timers) {
        timer->setTimerType(Qt::PreciseTimer);
        timer->start(every);
    }
    // The first of each at once.
    trustedLogin();
    registration();
    check();
    QTimer::singleShot(windowMs, Qt::PreciseTimer, [&] {
        for (const auto &[timer, every] : timers)
            timer->stop();
        over = true;
        windowOver();
        finishIfDone();
    });
    QCoreApplication::exec();
    return beside;
}

// ---- rows

double perMinuteMB(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1e6 * 60000.0 / double(ms) : 0;
}

QString ms(qint64 us)
{
    return us < 0 ? QStringLiteral("-") : QString::number(us / 1000.0, 'f', 1) + QStringLiteral(" ms");
}

QString ratio(qint64 us, qint64 referenceUs)
{
    if (us < 0 || referenceUs <= 0)
        return QStringLiteral("-");
    return QStringLiteral("x%1").arg(double(us) / double(referenceUs), 0, 'f', 1);
}

} // namespace

RowResult runRow(Context &context, RowSetup setup, int rowNumber)
{
    RowResult result;
    result.title = setup.title;
    result.from = setup.from;
    const ClientSet *clients = setup.floods.empty() ? nullptr : &setup.floods.front().clients;
    if (!renewKeys(context.database, &context.accounts, clients)) {
        result.missed << QStringLiteral("the devices' credentials could not be renewed");
        return result;
    }
    const qint64 databaseBefore = databaseBytes(context.database);
    ServerRun server(context.database, setup.serverArguments, setup.timings);
    if (server.port() == 0) {
        result.missed << QStringLiteral("the server did not start");
        return result;
    }
    const long residentBefore = server.residentKiB();
    std::vector<std::unique_ptr<Flood>> floods;
    for (FloodPlan &plan : setup.floods) {
        plan.port = server.port();
        plan.caFile = context.caFile;
        plan.accounts = &context.accounts;
        floods.push_back(std::make_unique<Flood>(plan));
    }
    QElapsedTimer floodClock;
    floodClock.start();
    {
        QTimer::singleShot(setup.warmUp, [] {
            QCoreApplication::exit(0);
        });
        QCoreApplication::exec();
    }
    QElapsedTimer window;
    window.start();
    if (setup.startExtra)
        setup.startExtra(server.port());
    const qint64 windowStart = server.runMs();
    qint64 logGrowth = 0;
    qint64 output = 0;
    qint64 untilWindowEnd = 0;
    qint64 windowSpan = 0;
    result.beside = besideTheFlood(server.port(), context.caFile, context.accounts, rowNumber, [&] {
        // The growth over the window, taken at its end.
        windowSpan = window.elapsed();
        logGrowth = server.logGrowth();
        output = server.outputBytes();
        untilWindowEnd = server.runMs();
    });
    if (setup.endExtra)
        setup.endExtra(&result);
    result.floodMs = floodClock.elapsed();
    for (const std::unique_ptr<Flood> &flood : floods) {
        result.floodMode = flood->plan().mode;
        const FloodCounts &counts = flood->counts();
        result.floodSent += counts.sent;
        result.floodServed += counts.served;
        result.floodHeld += counts.held;
        result.floodFailed += counts.failed;
        result.floodClosed += counts.closed;
        result.floodRefused += counts.refused;
        result.floodConnections += counts.connections;
    }
    floods.clear();
    result.residentKiB = server.residentKiB();
    const qint64 runMs = server.runMs();
    server.stop();
    result.ran = true;
    result.load = loadAverage().section(QLatin1Char(' '), 0, 0);
    result.databaseMB = perMinuteMB(databaseBytes(context.database) - databaseBefore, runMs);
    result.largestWal = server.largestWal();
    result.logMB = perMinuteMB(logGrowth, untilWindowEnd);
    result.outputMB = perMinuteMB(output, untilWindowEnd);
    // Over the second half of the window: the flood's connections are all
    // open by then, and what they take is no growth.
    result.memoryMB = server.memoryGrowth(windowStart + windowSpan / 2, windowStart + windowSpan);
    result.residentBeforeKiB = residentBefore;
    result.largestResidentKiB = server.largestResidentKiB();

    // The targets.
    const Beside &b = result.beside;
    const qint64 p99 = percentile(b.trusted.doneUs, 0.99);
    if (b.trusted.done != b.trusted.sent || p99 >= loginP99TargetUs)
        result.missed << QStringLiteral("trusted logins (%1 of %2 logged in, p99 %3 ms)")
                             .arg(b.trusted.done)
                             .arg(b.trusted.sent)
                             .arg(p99 / 1000.0, 0, 'f', 1);
    const bool registrationsHeldTruly = setup.floodBudget == AccountBudget::Registration;
    if (b.registrations.unanswered > 0 || b.registrations.slowestAnswerUs >= registrationTargetUs
        || (!registrationsHeldTruly && b.registrations.held > 0))
        result.missed << QStringLiteral("registrations (%1 of %2 made, %3 held back, slowest answer %4 s)")
                             .arg(b.registrations.done)
                             .arg(b.registrations.sent)
                             .arg(b.registrations.held)
                             .arg(b.registrations.slowestAnswerUs / 1e6, 0, 'f', 1);
    const qint64 checksP99 = percentile(b.checks.doneUs, 0.99);
    const bool checksHeldTruly = setup.floodBudget == AccountBudget::SyncQuestion;
    if (b.checks.unanswered > 0 || (!checksHeldTruly && b.checks.done != b.checks.sent)
        || checksP99 >= deviceCheckP99TargetUs)
        result.missed << QStringLiteral("device checks (%1 of %2 answered yes, p99 %3 ms)")
                             .arg(b.checks.done)
                             .arg(b.checks.sent)
                             .arg(checksP99 / 1000.0, 0, 'f', 1);
    const int falseFails = b.trusted.falseFail + b.registrations.falseFail + b.checks.falseFail;
    if (falseFails > 0)
        result.missed << QStringLiteral("%1 false \"fail\"").arg(falseFails);
    if (result.databaseMB >= fileGrowthTargetMB || result.largestWal > walBoundBytes)
        result.missed << QStringLiteral("database (+%1 MB a minute, WAL %2 MB)")
                             .arg(result.databaseMB, 0, 'f', 2)
                             .arg(result.largestWal / 1e6, 0, 'f', 1);
    if (result.logMB >= fileGrowthTargetMB)
        result.missed << QStringLiteral("log (+%1 MB a minute)").arg(result.logMB, 0, 'f', 2);
    if (result.outputMB >= fileGrowthTargetMB)
        result.missed << QStringLiteral("printed output (+%1 MB a minute)").arg(result.outputMB, 0, 'f', 2);
    if (result.memoryMB >= memoryGrowthTargetMB)
        result.missed << QStringLiteral("memory (+%1 MB a minute)").arg(result.memoryMB, 0, 'f', 1);
    return result;
}

void printRow(const RowResult &row, const Context &context)
{
    std::printf("\n%s, %s\n", qPrintable(row.title), qPrintable(row.from));
    if (!row.ran) {
        std::printf("    did not run: %s\n", qPrintable(row.missed.join(QStringLiteral("; "))));
        std::fflush(stdout);
        return;
    }
    if (row.floodMode == Mode::Silent) {
        std::printf("    flood for %.1f s: %d connections made, %d closed by the server, %d failed\n",
            row.floodMs / 1000.0,
            row.floodConnections,
            row.floodClosed,
            row.floodRefused);
    } else if (row.floodMode == Mode::Pipelined) {
        std::printf("    flood for %.1f s: %d requests sent on %d connections, no reply read; %d connections failed\n",
            row.floodMs / 1000.0,
            row.floodSent,
            row.floodConnections,
            row.floodRefused);
    } else if (row.floodSent > 0) {
        const int answered = row.floodServed + row.floodHeld + row.floodFailed;
        std::printf("    flood for %.1f s: %d requests sent, %d answered (%.0f a second): %d served, %d held back, "
                    "%d \"fail\", %d closed without a reply; %d connections made, %d failed\n",
            row.floodMs / 1000.0,
            row.floodSent,
            answered,
            answered * 1000.0 / double(std::max<qint64>(1, row.floodMs)),
            row.floodServed,
            row.floodHeld,
            row.floodFailed,
            row.floodClosed,
            row.floodConnections,
            row.floodRefused);
    }
    const Beside &b = row.beside;
    const qint64 median = percentile(b.trusted.doneUs, 0.5);
    const qint64 p99 = percentile(b.trusted.doneUs, 0.99);
    std::printf(
        "    trusted logins: %d of %d logged in, median %s (%s), p99 %s (%s), of which the TLS handshake p99 %s; "
        "%s\n",
        b.trusted.done,
        b.trusted.sent,
        qPrintable(ms(median)),
        qPrintable(ratio(median, context.referenceMedianUs)),
        qPrintable(ms(p99)),
        qPrintable(ratio(p99, context.referenceP99Us)),
        qPrintable(ms(percentile(b.trusted.handshakesUs, 0.99))),
        qPrintable(b.trusted.toldText()));
    std::printf("    registrations: %d of %d made, slowest answer %s; %s\n",
        b.registrations.done,
        b.registrations.sent,
        qPrintable(ms(b.registrations.slowestAnswerUs)),
        qPrintable(b.registrations.toldText()));
    std::printf("    device checks: %d of %d yes, p99 %s, of which the TLS handshake p99 %s; %s\n",
        b.checks.done,
        b.checks.sent,
        qPrintable(ms(percentile(b.checks.doneUs, 0.99))),
        qPrintable(ms(percentile(b.checks.handshakesUs, 0.99))),
        qPrintable(b.checks.toldText()));
    for (const QString &line : row.extra)
        std::printf("    %s\n", qPrintable(line));
    std::printf(
        "    a minute: database +%.2f MB (WAL at most %.1f MB), log +%.3f MB, printed +%.3f MB, memory %+.1f MB "
        "(%.0f MiB before the flood, %.0f at most, %.0f at the end); load %s\n",
        row.databaseMB,
        row.largestWal / 1e6,
        row.logMB,
        row.outputMB,
        row.memoryMB,
        row.residentBeforeKiB / 1024.0,
        row.largestResidentKiB / 1024.0,
        row.residentKiB / 1024.0,
        qPrintable(row.load));
    std::printf("    targets: %s\n",
        row.missed.isEmpty() ? "met" : qPrintable(QStringLiteral("MISSED: ") + row.missed.join(QStringLiteral("; "))));
    std::fflush(stdout);
}

// ---- silent connections

RowSetup silentConnectionsRow(const Context &context)
{
    RowSetup setup;
    setup.title = QStringLiteral("silent connections");
    setup.from = silentAddresses().name + QStringLiteral(", opened again when closed, on a server bound to 4,000");
    setup.serverArguments = context.tls + syncServersArgument()
        + QStringList { QStringLiteral("--max-connections"), QStringLiteral("4000") };
    FloodPlan plan;
    plan.clients = silentAddresses();
    plan.mode = Mode::Silent;
    setup.floods.push_back(plan);
    return setup;
}

} // namespace kv::accountbench
