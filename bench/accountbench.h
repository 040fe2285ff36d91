#pragma once

// What the rows of bench_accountserver share: the targets, the addresses the
// clients come from, the users and devices made before the run, the requests,
// an exchange on a connection of its own, the server a row starts and what it
// grows by, and a row's setup and findings.

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "bench/processmemory.h"
#include "common/clienttls.h"
#include "common/framedmessage.h"
#include "common/tlssocket.h"
#include "platform/account/accountservertimings.h"
#include "platform/account/accountstore.h"
#include "platform/account/requestkinds.h"
#include "tests/support/accountstandin.h"

namespace kv::accountbench {

using kv::FrameReader;
using kv::platform::AccountBudget;
using kv::platform::AccountStore;
using kv::platform::RequestKind;
namespace FramedMessage = kv::FramedMessage;

// The targets.
inline constexpr qint64 loginP99TargetUs = 1000000;
inline constexpr qint64 registrationTargetUs = 5000000;
inline constexpr qint64 deviceCheckP99TargetUs = 500000;
inline constexpr double fileGrowthTargetMB = 2.0; // a minute
inline constexpr double memoryGrowthTargetMB = 100.0; // a minute
// SQLite checks the WAL in once it holds 1,000 pages of 4 KiB (each with a
// header of 24 bytes), and writes it from the start again; the commits under
// way meanwhile may take it a little beyond.
inline constexpr qint64 walBoundBytes = 32 + 1250LL * (4096 + 24);

// A row's course: the flood alone for warmUpMs, then the requests beside it
// for windowMs, then the flood goes on until their last replies came (at
// most replyWaitMs, kv_tray's wait for a reply).
inline constexpr int warmUpMs = 5000;
inline int windowMs = 12000; // --window SECONDS sets another
inline constexpr int replyWaitMs = 15000;

inline constexpr int floodAccounts = 256;
inline constexpr int devicesEach = 64; // of each flood account: one for each connection of its client
inline constexpr int otherUsers = 320;
inline constexpr int newAddressUsers = 5;

inline const QString rightDigest = QStringLiteral("0123456789abcdef0123456789abcdef");
inline const QByteArray version = QByteArrayLiteral("3 b7");

// The addresses of the requests beside the floods.
inline const QHostAddress syncServerAddress(QStringLiteral("127.0.0.2"));
inline const QHostAddress trustedAddress(QStringLiteral("127.0.0.20"));

QHostAddress ipv4(quint32 a, quint32 b, quint32 c, quint32 d);
// fd00:<second>:<third>:<fourth>:<interface>.
QHostAddress ipv6(quint16 second, quint16 third, quint16 fourth, quint64 interface);
quint64 randomInterface();
// The server's address for a client of the address's family.
QString serverHost(const QHostAddress &from);

// The clients of a flood: how many, with how many connections each, and the
// address of each connection. `fixed`: the same address for every connection
// of a client (the one the server is told of as a synchronisation server).
struct ClientSet
{
    QString name;
    int clients = 0;
    int connections = 0;
    std::function<QHostAddress(int client, bool fixed)> address;
};

// The clients of the flood rows (see accountbenchfloods.cpp).
ClientSet ipv4Addresses();
ClientSet networksOfOneSite();
ClientSet sites();

// ---- the users and devices, made in the database before the run

struct Device
{
    qint64 pid = 0;
    QByteArray key;
};

struct Account
{
    QByteArray login;
    qint64 uid = 0;
    std::vector<Device> devices;
};

struct Accounts
{
    // Its device 0 logs in as kv_tray does; device 1 is the device that
    // logged in before, at a new address beside the guesser.
    Account trusted;
    // Its device is the one the synchronisation server checks.
    Account checked;
    // One for each client of a flood, a device for each of its connections.
    std::vector<Account> flood;
    std::vector<QByteArray> others; // logins the guesser tries
    std::vector<QByteArray> newAddress; // users at new addresses
};

bool makeAccounts(const QString &database, Accounts *accounts, QString *error);
// New credentials for the devices a row uses (a flood's logins replace
// them, and one cut short may have been replaced unseen).
bool renewKeys(const QString &database, Accounts *accounts, const ClientSet *clients);
// The size of the database file once everything of its write-ahead log is in
// it: what its rows take, without the log's pages, which it reuses.
qint64 databaseBytes(const QString &database);

// ---- the requests

QByteArray quoted(const QByteArray &text);
QByteArray deviceHead(const Account &account, const Device &device, const QByteArray &key);
QByteArray loginRequest(const QByteArray &login, const QString &digest, const QByteArray &more = QByteArray());
QByteArray registrationRequest(const QByteArray &login);

// What a flood connection knows when it makes its next request.
struct Slot
{
    int client = 0;
    int index = 0; // of the client's connections
    qint64 n = 0; // requests it made before
    QByteArray key; // the credential of its device, as last issued to it
    QByteArray last; // the last reply it read
};
using RequestMaker = std::function<QByteArray(Slot &slot)>;

struct FloodKind
{
    RequestMaker make;
    // Each request has a password stretched: a connection held for the next
    // request adds nothing to what the flood costs.
    bool stretches = false;
    // The reply grows with what the server stores: also sent pipelined, to
    // a client that never reads.
    bool growingReply = false;
};

// The flood of each kind of request of the server's table; `rowTag` makes
// the logins of a row's registrations its own (see accountbenchfloods.cpp).
FloodKind floodOf(RequestKind kind, const Accounts &accounts, const QByteArray &rowTag);

bool isHeld(const QByteArray &reply);
bool isFail(const QByteArray &reply);

// ---- one request on a connection of its own

// One request from `from` over TLS: the reply, then `done` with the reply
// (empty when none came within replyWaitMs), the time it took, and the part
// of it until the TLS handshake was done (-1: it was not).
class Exchange : public QObject
{
public:
    using Done = std::function<void(const QByteArray &reply, qint64 us, qint64 handshakeUs)>;

    Exchange(const QHostAddress &from,
        quint16 port,
        const QString &caFile,
        const QByteArray &request,
        Done done,
        QObject *parent)
        : QObject(parent)
        , m_request(request)
        , m_done(std::move(done))
    {
        ++s_pending;
        m_clock.start();
        m_socket.setParent(this);
        connect(&m_socket, &kv::TlsSocket::encrypted, this, [this] {
            m_handshakeUs = m_clock.nsecsElapsed() / 1000;
            m_socket.write(FramedMessage::encode(m_request));
        });
        connect(&m_socket, &kv::TlsSocket::readyRead, this, [this] {
            if (m_reader.readFrom(&m_socket) != FrameReader::Complete)
                return;
            m_socket.close();
            end(m_reader.message());
        });
        connect(&m_socket, &kv::TlsSocket::errorOccurred, this, [this] {
            end(QByteArray());
        });
        QTimer::singleShot(replyWaitMs, this, [this] {
            end(QByteArray());
        });
        QString error;
        if (!m_socket.bind(from) || !kv::ClientTls(kv::ClientTls::Mode::On, caFile).prepare(&m_socket, &error)) {
            QTimer::singleShot(0, this, [this] {
                end(QByteArray());
            });
            return;
        }
        m_socket.connectToHostEncrypted(serverHost(from), port);
    }

    // Exchanges whose `done` has not run yet (on the main thread).
    static int pending() { return s_pending; }

private:
    void end(const QByteArray &reply)
    {
        if (!m_done)
            return;
        --s_pending;
        const Done done = std::move(m_done);
        m_done = nullptr;
        m_socket.disconnect(this);
        m_socket.abort();
        done(reply, m_clock.nsecsElapsed() / 1000, m_handshakeUs);
        deleteLater();
    }

    kv::TlsSocket m_socket;
    QByteArray m_request;
    Done m_done;
    FrameReader m_reader;
    QElapsedTimer m_clock;
    qint64 m_handshakeUs = -1;
    static inline int s_pending = 0;
};

// Runs the event loop until every exchange is done, so that none tells what
// it was told to a row that is over.
void drainExchanges();

// The value below which the share p (0..1) of the values lie; -1 when there
// are none.
qint64 percentile(std::vector<qint64> values, double p);

// ---- the floods

enum class Mode
{
    EachOnItsOwn, // a connection for each request
    Held, // the next request on the same connection once the last is answered
    Pipelined, // 40 requests at a time, more once they are sent, never a reply read
    Silent, // no request: held until the server closes it
};

QString modeName(Mode mode);

struct FloodPlan
{
    quint16 port = 0;
    QString caFile;
    ClientSet clients;
    Mode mode = Mode::EachOnItsOwn;
    bool fixedAddresses = false;
    RequestMaker make;
    const Accounts *accounts = nullptr;
};

// ---- the server of a row

// A kv_account_server started for one row, and what it grows by.
class ServerRun
{
public:
    ServerRun(const QString &database, const QStringList &arguments, const QString &timings)
        : m_database(database)
        , m_log(QFileInfo(database).absolutePath() + QStringLiteral("/Logs/accountserver.log"))
    {
        if (!timings.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(kv::platform::AccountServerTimings::environmentName()), timings);
            m_process.setProcessEnvironment(environment);
        }
        m_port = kv::test::startAccountStandIn(m_process, database, arguments);
        m_clock.start();
        m_logSeen = QFileInfo(m_log).size();
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            m_output += m_process.readAllStandardOutput().size();
        });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] {
            m_output += m_process.readAllStandardError().size();
        });
        QObject::connect(&m_sampler, &QTimer::timeout, [this] {
            sample();
        });
        m_sampler.start(250);
    }
    ~ServerRun() { stop(); }
    ServerRun(const ServerRun &) = delete;
    ServerRun &operator=(const ServerRun &) = delete;

    quint16 port() const { return m_port; }
    long residentKiB() const { return ProcessMemory::ofProcess(QString::number(m_process.processId())).residentKiB; }
    qint64 runMs() const { return m_clock.elapsed(); }
    // Since it listened: what its log grew by (also across its being
    // emptied at 10 MiB) and what it printed.
    qint64 logGrowth()
    {
        sample();
        return m_logGrowth;
    }
    qint64 outputBytes() const { return m_output; }
    qint64 largestWal() const { return m_largestWal; }
    long largestResidentKiB() const { return m_largestResident; }
    // How fast its resident memory grew from `fromMs` to `toMs` of its run
    // (the slope of its samples), in MB a minute.
    double memoryGrowth(qint64 fromMs, qint64 toMs) const
    {
        double n = 0, t = 0, m = 0, tt = 0, tm = 0;
        for (const auto &[at, kiB] : m_resident) {
            if (at < fromMs || at > toMs)
                continue;
            const double x = double(at) / 60000.0;
            const double y = double(kiB) * 1024 / 1e6;
            n += 1;
            t += x;
            m += y;
            tt += x * x;
            tm += x * y;
        }
        const double spread = n * tt - t * t;
        return n >= 3 && spread > 0 ? (n * tm - t * m) / spread : 0;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_sampler.stop();
        sample();
        m_process.terminate();
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    void sample()
    {
        const qint64 size = QFileInfo(m_log).size();
        m_logGrowth += size >= m_logSeen ? size - m_logSeen : size;
        m_logSeen = size;
        m_largestWal = std::max(m_largestWal, QFileInfo(m_database + QStringLiteral("-wal")).size());
        const long resident = residentKiB();
        if (resident > 0) {
            m_resident.emplace_back(m_clock.elapsed(), resident);
            m_largestResident = std::max(m_largestResident, resident);
        }
    }

    QString m_database;
    QString m_log;
    QProcess m_process;
    quint16 m_port = 0;
    QElapsedTimer m_clock;
    QTimer m_sampler;
    qint64 m_logSeen = 0;
    qint64 m_logGrowth = 0;
    qint64 m_output = 0;
    qint64 m_largestWal = 0;
    long m_largestResident = 0;
    std::vector<std::pair<qint64, long>> m_resident; // ms of its run, KiB
};

// ---- the requests beside a flood

// What one kind of request beside a flood was told.
struct Probe
{
    int sent = 0;
    int done = 0; // did what was asked
    int held = 0; // told it was held back, or that the account has all its devices
    int falseFail = 0; // "fail" to a right request
    int unanswered = 0; // no reply within replyWaitMs, or the connection closed
    std::vector<qint64> doneUs;
    std::vector<qint64> handshakesUs; // until the TLS handshake was done, of those that got so far
    qint64 slowestAnswerUs = 0; // of those answered
    QMap<QString, int> heldBy; // whose limit held them back ("of"), or "full"

    void tell(const QByteArray &reply, qint64 us, qint64 handshakeUs, bool isDone)
    {
        if (handshakeUs >= 0)
            handshakesUs.push_back(handshakeUs);
        if (reply.isEmpty()) {
            ++unanswered;
            return;
        }
        slowestAnswerUs = std::max(slowestAnswerUs, us);
        if (isDone) {
            ++done;
            doneUs.push_back(us);
        } else if (isHeld(reply) || reply.startsWith("{\"full\"")) {
            ++held;
            const QJsonObject told = QJsonDocument::fromJson(reply).object();
            ++heldBy[told.contains(QStringLiteral("full")) ? QStringLiteral("full")
                                                           : told.value(QStringLiteral("of")).toString()];
        } else {
            ++falseFail; // "fail", or anything else that is not what a right request is owed
        }
    }
    QString toldText() const
    {
        QStringList by;
        for (auto it = heldBy.cbegin(); it != heldBy.cend(); ++it)
            by << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
        return QStringLiteral("%1 held back%2, %3 false \"fail\", %4 unanswered")
            .arg(held)
            .arg(by.isEmpty() ? QString() : QStringLiteral(" (") + by.join(QStringLiteral(", ")) + QLatin1Char(')'))
            .arg(falseFail)
            .arg(unanswered);
    }
};

// The trusted user's logins, the new users' registrations and the device
// checks beside a flood, for windowMs.
struct Beside
{
    Probe trusted;
    Probe registrations;
    Probe checks;
};
// ---- rows

// What a row measured.
struct RowResult
{
    QString title;
    QString from;
    bool ran = false;
    qint64 floodMs = 0;
    int floodSent = 0;
    int floodServed = 0;
    int floodHeld = 0;
    int floodFailed = 0;
    int floodClosed = 0;
    int floodRefused = 0;
    int floodConnections = 0;
    Mode floodMode = Mode::EachOnItsOwn;
    Beside beside;
    double databaseMB = 0; // a minute
    qint64 largestWal = 0;
    double logMB = 0; // a minute
    double outputMB = 0; // a minute
    double memoryMB = 0; // a minute
    long residentBeforeKiB = 0; // before the flood
    long residentKiB = 0; // at the end
    long largestResidentKiB = 0;
    QString load;
    QStringList extra; // what a row of its own measured
    QStringList missed;
};

// What a row floods with and what it measures besides.
struct RowSetup
{
    QString title;
    QString from;
    QStringList serverArguments;
    QString timings;
    std::vector<FloodPlan> floods; // their ports set once the server listens
    int warmUp = warmUpMs;
    // Budgets whose being spent by the flood makes a request beside it held
    // back truly: the registrations', the synchronisation servers' questions.
    AccountBudget floodBudget = AccountBudget::Unknown;
    // Started with the requests beside; its findings and the targets it
    // missed are asked for at the end.
    std::function<void(quint16 port)> startExtra;
    std::function<void(RowResult *result)> endExtra;
};

struct Context
{
    QString database;
    QString caFile;
    QStringList tls;
    Accounts accounts;
    Beside reference;
    qint64 referenceMedianUs = 0;
    qint64 referenceP99Us = 0;
};

// Runs a row on a server of its own: its floods, the requests beside them,
// then what the server grew by, against the targets (accountbenchfloods.cpp).
RowResult runRow(Context &context, RowSetup setup, int rowNumber);
void printRow(const RowResult &row, const Context &context);

// The server's arguments that tell it the synchronisation servers: the one
// that checks devices beside every flood, and `more`.
QStringList syncServersArgument(const QStringList &more = {});

// ---- the rows of their own

// Connections that send nothing, on a server bound to 4,000
// (accountbenchfloods.cpp).
RowSetup silentConnectionsRow(const Context &context);
// The many-address guesser, and users at new addresses beside steady
// guessers on a server of its own, which prints its findings
// (accountbenchguessers.cpp).
RowSetup guesserRow(const Context &context);
RowResult usersAtNewAddressesRow(const Context &context);

} // namespace kv::accountbench
