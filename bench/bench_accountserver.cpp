// kv_account_server under floods of every kind of request it reads, as it
// meets them when it faces other computers. Needs root: the whole run takes
// place in a network namespace of its own, whose loopback holds 127.0.0.0/8
// and, through a local route, fd00::/16, so that its clients can come from
// many IPv4 addresses and IPv6 networks; the servers it starts share it.
// Every server listens on [::] over TLS (a certificate of a test authority
// made for the run), the default limits and waits, its users and devices in
// one database made before the run (AccountStore).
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
// Then:
//   - silent TLS connections, 64 from each of 100 addresses, opened again
//     whenever the server closes them, on a server bound to 4,000
//     connections, beside the same;
//   - the many-address guesser: wrong passwords for 320 other users' logins
//     and for the trusted user's from 2,048 /64s of one /48 (a connection
//     each) and 256 IPv4 addresses (two each); after a 10 s head start the trusted
//     user's device that logged in before logs in with its credential from
//     a new address, and a new device of the user from another: how long
//     each took to be logged in and what each was told meanwhile (held back
//     is true; "fail" to the right password is not). Targets: the known
//     device logged in at its first try, within 1 s; no false "fail". The
//     trusted user's logins beside it are those of a user whose password is
//     guessed while they log in where they did before;
//   - users at new addresses while steady guessers (one for each user, ten
//     guesses a second, each from an address of its own) keep their logins
//     at their longest wait, on a server whose waits are a tenth of the
//     defaults (at most 6 s): how long each user, trying every 200 ms, takes
//     to be logged in. Target: within one wait, no false "fail".
//
// Each flood row takes about 20 s (more when the requests beside it wait
// for their replies), the whole run about 22 minutes. Arguments are words:
// only the rows whose title ("kind, clients, way", as printed) holds one of
// them run, beside the reference, e.g. `bench_accountserver "program list"
// guesser`; `--window SECONDS` makes each row's window longer than 12 s.
// Ends with 3 when a target is missed, with 1 when the run failed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include "bench/loadaverage.h"
#include "bench/processmemory.h"
#include "common/clientaddress.h"
#include "common/clienttls.h"
#include "common/devicekey.h"
#include "common/framedmessage.h"
#include "common/serverlistener.h"
#include "common/tlssocket.h"
#include "platform/account/accountservertimings.h"
#include "platform/account/accountstore.h"
#include "platform/account/requestkinds.h"
#include "tests/support/accountstandin.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testnetwork.h"

namespace {

using kv::FrameReader;
using kv::platform::AccountBudget;
using kv::platform::AccountStore;
using kv::platform::RequestKind;
namespace FramedMessage = kv::FramedMessage;

// The targets.
constexpr qint64 loginP99TargetUs = 1000000;
constexpr qint64 registrationTargetUs = 5000000;
constexpr qint64 deviceCheckP99TargetUs = 500000;
constexpr double fileGrowthTargetMB = 2.0; // a minute
constexpr double memoryGrowthTargetMB = 100.0; // a minute
// SQLite checks the WAL in once it holds 1,000 pages of 4 KiB (each with a
// header of 24 bytes), and writes it from the start again; the commits under
// way meanwhile may take it a little beyond.
constexpr qint64 walBoundBytes = 32 + 1250LL * (4096 + 24);

// A row's course: the flood alone for warmUpMs, then the requests beside it
// for windowMs, then the flood goes on until their last replies came (at
// most replyWaitMs, kv_tray's wait for a reply).
constexpr int warmUpMs = 5000;
int windowMs = 12000; // --window SECONDS sets another
constexpr int replyWaitMs = 15000;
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

constexpr int floodAccounts = 256;
constexpr int devicesEach = 64; // of each flood account: one for each connection of its client
constexpr int otherUsers = 320;
constexpr int newAddressUsers = 5;
constexpr int newAddressAfterMs = 15000; // the guessers' head start: their logins are at the longest wait then
constexpr int newAddressEveryMs = 200;
constexpr int newAddressLongestWaitMs = 6000;
constexpr int guesserHeadStartMs = 10000;
constexpr int guesserWindowMs = 20000;
constexpr int arrivalEveryMs = 1000;

const QString rightDigest = QStringLiteral("0123456789abcdef0123456789abcdef");
const QByteArray version = QByteArrayLiteral("3 b7");

// The addresses of the requests beside the floods.
const QHostAddress syncServerAddress(QStringLiteral("127.0.0.2"));
const QHostAddress trustedAddress(QStringLiteral("127.0.0.20"));
const QHostAddress knownDeviceAddress(QStringLiteral("127.0.0.61"));
const QHostAddress newDeviceAddress(QStringLiteral("127.0.0.62"));

QHostAddress ipv4(quint32 a, quint32 b, quint32 c, quint32 d)
{
    return QHostAddress((a << 24) | (b << 16) | (c << 8) | d);
}

// fd00:<second>:<third>:<fourth>:<interface>.
QHostAddress ipv6(quint16 second, quint16 third, quint16 fourth, quint64 interface)
{
    Q_IPV6ADDR bytes {};
    const quint16 groups[] = { 0xfd00, second, third, fourth };
    for (int i = 0; i < 4; ++i) {
        bytes.c[2 * i] = quint8(groups[i] >> 8);
        bytes.c[2 * i + 1] = quint8(groups[i]);
    }
    for (int i = 0; i < 8; ++i)
        bytes.c[8 + i] = quint8(interface >> (56 - 8 * i));
    return QHostAddress(bytes);
}

quint64 randomInterface()
{
    return QRandomGenerator::global()->generate64() | 2; // never ::0 or ::1
}

// The server's address for a client of the address's family.
QString serverHost(const QHostAddress &from)
{
    return from.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
}

// The address of a new user's registration: each its own.
QHostAddress registrationAddress()
{
    static int next = 0;
    const int n = next++;
    return ipv4(127, 1, quint32(n / 250), quint32(1 + n % 250));
}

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

ClientSet guessingNetworks()
{
    return { QStringLiteral("2,048 /64s of one /48"), 2048, 1, [](int client, bool) {
                return ipv6(0x2048, 1, quint16(1 + client), randomInterface());
            } };
}

ClientSet guessingAddresses()
{
    return { QStringLiteral("256 IPv4 addresses x 2"), 256, 2, [](int client, bool) {
                return ipv4(127, 0, 8, quint32(client));
            } };
}

ClientSet silentAddresses()
{
    return { QStringLiteral("100 IPv4 addresses x 64"), 100, 64, [](int client, bool) {
                return ipv4(127, 0, 9, quint32(1 + client));
            } };
}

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

bool makeAccounts(const QString &database, Accounts *accounts, QString *error)
{
    AccountStore store(database);
    if (!store.open(error))
        return false;
    // One stretched password for all: making them stays quick.
    const AccountStore::PasswordHash password = AccountStore::hashPassword(rightDigest);
    const auto add = [&](const QByteArray &login, int devices, Account *account) {
        const std::optional<qint64> uid =
            store.addUser(QString::fromLatin1(login), password, QStringLiteral("en"), QStringLiteral("Bench"));
        if (!uid)
            return false;
        account->login = login;
        account->uid = *uid;
        for (int i = 0; i < devices; ++i) {
            const qint64 pid = store.addDevice(*uid, 0, QString::fromLatin1(version));
            const QString key = pid > 0 ? store.issueDeviceKey(*uid, pid) : QString();
            if (key.isEmpty())
                return false;
            account->devices.push_back({ pid, key.toLatin1() });
        }
        return true;
    };
    const bool made = store.transaction([&] {
        if (!add("trusted@example.com", 2, &accounts->trusted) || !add("checked@example.com", 1, &accounts->checked))
            return false;
        // The trusted user logged in from its address before.
        if (!store.trust(
                accounts->trusted.uid, kv::clientAddressKey(trustedAddress), QDateTime::currentMSecsSinceEpoch()))
            return false;
        accounts->flood.resize(floodAccounts);
        for (int i = 0; i < floodAccounts; ++i) {
            if (!add("flood" + QByteArray::number(i) + "@example.com", devicesEach, &accounts->flood.at(size_t(i))))
                return false;
        }
        for (int i = 0; i < otherUsers; ++i) {
            Account other;
            if (!add("other" + QByteArray::number(i) + "@example.com", 0, &other))
                return false;
            accounts->others.push_back(other.login);
        }
        for (int i = 0; i < newAddressUsers; ++i) {
            Account user;
            if (!add("newaddress" + QByteArray::number(i) + "@example.com", 0, &user))
                return false;
            accounts->newAddress.push_back(user.login);
        }
        return true;
    });
    if (!made && error)
        *error = QStringLiteral("the users and devices could not be made");
    return made;
}

// New credentials for the devices a row uses (a flood's logins replace
// them, and one cut short may have been replaced unseen).
bool renewKeys(const QString &database, Accounts *accounts, const ClientSet *clients)
{
    AccountStore store(database);
    if (!store.open())
        return false;
    return store.transaction([&] {
        const auto renew = [&](Account &account, int devices) {
            for (int i = 0; i < devices && i < int(account.devices.size()); ++i) {
                Device &device = account.devices.at(size_t(i));
                const QString key = store.issueDeviceKey(account.uid, device.pid);
                if (key.isEmpty())
                    return false;
                device.key = key.toLatin1();
            }
            return true;
        };
        if (!renew(accounts->trusted, 2))
            return false;
        for (int c = 0; clients && c < clients->clients && c < floodAccounts; ++c) {
            if (!renew(accounts->flood.at(size_t(c)), clients->connections))
                return false;
        }
        return true;
    });
}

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

// ---- the requests

QByteArray quoted(const QByteArray &text)
{
    return '"' + text + '"';
}

QByteArray deviceHead(const Account &account, const Device &device, const QByteArray &key)
{
    return R"({"uid":)" + QByteArray::number(account.uid) + R"(,"pid":)" + QByteArray::number(device.pid) + R"(,"key":)"
        + quoted(key);
}

QByteArray loginRequest(const QByteArray &login, const QString &digest, const QByteArray &more = QByteArray())
{
    return R"({"auth":{"login":)" + quoted(login) + R"(,"pass":)" + quoted(digest.toLatin1()) + more + "}}";
}

QByteArray registrationRequest(const QByteArray &login)
{
    return R"({"reg":{"login":)" + quoted(login) + R"(,"pass":)" + quoted(rightDigest.toLatin1())
        + R"(,"lang":"en","name":"New","type":0,"ver":)" + quoted(version) + "}}";
}

QString guess(qint64 n)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Md5).toHex());
}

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

// The request of a flood that only connects: each connection is closed once
// its handshake is done, and another one opened.
const QByteArray noRequest;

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

bool isHeld(const QByteArray &reply)
{
    return reply.startsWith("{\"held\"");
}

bool isFail(const QByteArray &reply)
{
    return reply == "\"fail\"";
}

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
void drainExchanges()
{
    QElapsedTimer clock;
    clock.start();
    while (Exchange::pending() > 0 && clock.elapsed() < replyWaitMs + 2000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
}

qint64 percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(std::min(values.size() - 1, size_t(p * double(values.size()))));
}

// ---- the floods

enum class Mode
{
    EachOnItsOwn, // a connection for each request
    Held, // the next request on the same connection once the last is answered
    Pipelined, // 40 requests at a time, more once they are sent, never a reply read
    Silent, // no request: held until the server closes it
};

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

double perMinuteMB(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1e6 * 60000.0 / double(ms) : 0;
}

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

// ---- the rows of their own

// A device of the trusted user logging in from a new address during the
// guesser, every arrivalEveryMs until it is logged in.
struct Arrival
{
    QString what;
    QHostAddress from;
    std::function<QByteArray()> request;
    Probe told;
    qint64 loggedInAfterMs = -1;
    QTimer timer;
    QElapsedTimer clock;

    void start(quint16 port, const QString &caFile)
    {
        clock.start();
        const auto tryOnce = [this, port, caFile] {
            if (loggedInAfterMs >= 0 || clock.elapsed() >= guesserWindowMs) {
                timer.stop();
                return;
            }
            const qint64 sentAt = clock.elapsed();
            ++told.sent;
            new Exchange(
                from,
                port,
                caFile,
                request(),
                [this, sentAt](const QByteArray &reply, qint64 us, qint64 handshakeUs) {
                    const bool in = reply.contains("\"uid\"");
                    told.tell(reply, us, handshakeUs, in);
                    if (in && loggedInAfterMs < 0)
                        loggedInAfterMs = sentAt + us / 1000;
                },
                QCoreApplication::instance());
        };
        QObject::connect(&timer, &QTimer::timeout, tryOnce);
        timer.start(arrivalEveryMs);
        tryOnce();
    }
    QString text() const
    {
        return QStringLiteral("%1: %2 after %3 tries; told %4")
            .arg(what,
                loggedInAfterMs < 0 ? QStringLiteral("not logged in within %1 s").arg(guesserWindowMs / 1000)
                                    : QStringLiteral("logged in %1 ms after its first try").arg(loggedInAfterMs))
            .arg(told.sent)
            .arg(told.toldText());
    }
};

// Users at addresses their logins never failed at, while a steady guesser
// of each login (ten guesses a second, each from an address of its own) has
// kept it at its longest wait: how long each user, trying every
// newAddressEveryMs from newAddressAfterMs on, took from the first try to be
// logged in (-1: not within a minute), and what they were told meanwhile.
struct NewAddresses
{
    std::vector<qint64> took;
    Probe told;
};

NewAddresses usersAtNewAddresses(quint16 port, const QString &caFile, const Accounts &accounts)
{
    NewAddresses result;
    result.took.assign(newAddressUsers, -1);
    std::vector<qint64> firstTry(newAddressUsers, -1);
    QElapsedTimer clock;
    clock.start();
    bool over = false;
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 0; i < newAddressUsers; ++i) {
        const QByteArray login = accounts.newAddress.at(size_t(i));
        auto guesser = std::make_unique<QTimer>();
        QObject::connect(guesser.get(), &QTimer::timeout, [port, caFile, login, i] {
            new Exchange(
                ipv4(127, 0, 0, quint32(40 + i)),
                port,
                caFile,
                loginRequest(login, guess(i)),
                [](const QByteArray &, qint64, qint64) {},
                QCoreApplication::instance());
        });
        guesser->start(100);
        auto user = std::make_unique<QTimer>();
        QObject::connect(user.get(), &QTimer::timeout, [&, port, caFile, login, i, timer = user.get()] {
            if (over || result.took.at(size_t(i)) >= 0) {
                timer->stop();
                return;
            }
            if (firstTry.at(size_t(i)) < 0)
                firstTry.at(size_t(i)) = clock.elapsed();
            ++result.told.sent;
            new Exchange(
                ipv4(127, 0, 0, quint32(50 + i)),
                port,
                caFile,
                loginRequest(login, rightDigest),
                [&, i](const QByteArray &reply, qint64 us, qint64 handshakeUs) {
                    if (over)
                        return;
                    const bool in = reply.contains("\"uid\"");
                    result.told.tell(reply, us, handshakeUs, in);
                    if (in && result.took.at(size_t(i)) < 0)
                        result.took.at(size_t(i)) = clock.elapsed() - firstTry.at(size_t(i));
                    if (std::all_of(result.took.cbegin(), result.took.cend(), [](qint64 took) {
                            return took >= 0;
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
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] {
        QCoreApplication::exit(0);
    });
    deadline.start(newAddressAfterMs + 60000);
    QCoreApplication::exec();
    over = true;
    timers.clear();
    drainExchanges();
    return result;
}

// ---- the run

bool wanted(const QStringList &words, const QString &title)
{
    if (words.isEmpty())
        return true;
    return std::any_of(words.cbegin(), words.cend(), [&title](const QString &word) {
        return title.contains(word, Qt::CaseInsensitive);
    });
}

QStringList syncServersArgument(const QStringList &more = {})
{
    return { QStringLiteral("--sync-servers"),
        (QStringList { syncServerAddress.toString() } + more).join(QLatin1Char(',')) };
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList words = app.arguments().mid(1);
    const int window = int(words.indexOf(QStringLiteral("--window")));
    if (window >= 0) {
        windowMs = words.value(window + 1).toInt() * 1000;
        words.erase(words.begin() + window, words.begin() + std::min(window + 2, int(words.size())));
        if (windowMs < 4000) {
            std::fprintf(stderr, "--window needs a number of seconds, at least 4\n");
            return 1;
        }
    }
    const QString unavailable = kv::test::TestNetwork::unavailable();
    if (!unavailable.isEmpty()) {
        std::fprintf(stderr,
            "bench_accountserver runs in a network namespace of its own, for the addresses of its clients: %s "
            "(run it as root)\n",
            qPrintable(unavailable));
        return 1;
    }
    // Thousands of connections of its own.
    kv::ListenerOptions::raiseOpenFileLimit();

    // The network of the run: one host whose loopback holds every address
    // the clients come from; this thread, the flood threads it starts and the
    // servers it starts are in it.
    kv::test::TestNetwork network;
    const QString host = QStringLiteral("bench");
    if (!network.addHost(host, {})
        || !network.addLocalRoute(host, QStringLiteral("fd00::/16"))
        // Connections one after the other from one address: every port, and
        // those of closed connections again.
        || !network.setSysctl(host, QStringLiteral("net.ipv4.ip_local_port_range"), QStringLiteral("1024 65535"))
        || !network.setSysctl(host, QStringLiteral("net.ipv4.tcp_tw_reuse"), QStringLiteral("1"))) {
        std::fprintf(stderr, "the bench's network could not be made: %s\n", qPrintable(network.errorString()));
        return 1;
    }
    kv::test::NamespaceScope inNetwork(network.namespaceOf(host));
    if (!inNetwork.isEntered())
        return 1;

    QTemporaryDir dir;
    kv::test::TestCertificates certificates;
    const kv::test::TestCertificates::Pair pair = certificates.server(QStringLiteral("bench"));
    if (!dir.isValid() || pair.certificate.isEmpty()) {
        std::fprintf(stderr, "no temporary folder or no test certificate\n");
        return 1;
    }
    Context context;
    context.database = dir.filePath(QStringLiteral("account.db3"));
    context.caFile = certificates.caFile();
    context.tls = QStringList { QStringLiteral("--address"),
        QStringLiteral("::"),
        QStringLiteral("--tls-cert"),
        pair.certificate,
        QStringLiteral("--tls-key"),
        pair.key };
    QString error;
    if (!makeAccounts(context.database, &context.accounts, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // The trusted authorities read before any clock starts.
    {
        kv::TlsSocket first;
        kv::ClientTls(kv::ClientTls::Mode::On, context.caFile).prepare(&first, &error);
    }
    QElapsedTimer stretching;
    stretching.start();
    for (int i = 0; i < 5; ++i)
        AccountStore::matches(rightDigest, AccountStore::hashPassword(rightDigest));
    const qint64 hashUs = stretching.nsecsElapsed() / 1000 / 10;
    QElapsedTimer run;
    run.start();

    std::printf("machine load (1, 5, 15 min): %s; %d cores\n", qPrintable(loadAverage()), QThread::idealThreadCount());
    std::printf("a password stretched here in %.1f ms\n", hashUs / 1000.0);
    std::printf("targets of every row: the trusted user's logins all logged in, p99 < %.0f s; registrations answered "
                "within %.0f s; device checks p99 < %.1f s; no false \"fail\"; database, log and printed output "
                "< %.0f MB a minute, the WAL within %.1f MB; memory < %.0f MB a minute\n",
        loginP99TargetUs / 1e6,
        registrationTargetUs / 1e6,
        deviceCheckP99TargetUs / 1e6,
        fileGrowthTargetMB,
        walBoundBytes / 1e6,
        memoryGrowthTargetMB);
    std::fflush(stdout);

    std::vector<RowResult> results;
    int rowNumber = 0;
    const auto runAndPrint = [&](RowSetup setup) {
        RowResult result = runRow(context, std::move(setup), ++rowNumber);
        printRow(result, context);
        results.push_back(result);
        return results.back();
    };

    // The reference: the same requests, no flood.
    {
        RowSetup setup;
        setup.title = QStringLiteral("reference");
        setup.from = QStringLiteral("no flood");
        setup.serverArguments = context.tls + syncServersArgument();
        const RowResult reference = runAndPrint(setup);
        if (!reference.ran || reference.beside.trusted.doneUs.empty()) {
            std::fprintf(stderr, "the reference did not run\n");
            return 1;
        }
        context.referenceMedianUs = percentile(reference.beside.trusted.doneUs, 0.5);
        context.referenceP99Us = percentile(reference.beside.trusted.doneUs, 0.99);
    }

    // A row for each kind of request and each way of flooding.
    const std::vector<ClientSet> clientSets = { ipv4Addresses(), networksOfOneSite(), sites() };
    for (const kv::platform::RequestKindRow &kind : kv::platform::requestKinds()) {
        const bool syncQuestion = kind.budget == AccountBudget::SyncQuestion;
        std::vector<std::pair<ClientSet, Mode>> ways;
        for (const ClientSet &clients : clientSets)
            ways.emplace_back(clients, Mode::EachOnItsOwn);
        const FloodKind probe = floodOf(kind.kind, context.accounts, QByteArray());
        if (!probe.stretches)
            ways.emplace_back(ipv4Addresses(), Mode::Held);
        if (probe.growingReply)
            ways.emplace_back(ipv4Addresses(), Mode::Pipelined);
        for (const auto &[clients, mode] : ways) {
            const QString title = kind.name;
            const QString from = clients.name + QStringLiteral(", ") + modeName(mode);
            if (!wanted(words, title + QStringLiteral(", ") + from))
                continue;
            RowSetup setup;
            setup.title = title;
            setup.from = from;
            setup.floodBudget = kind.budget;
            QStringList named;
            if (syncQuestion) {
                for (int c = 0; c < clients.clients; ++c)
                    named << clients.address(c, true).toString();
            }
            setup.serverArguments = context.tls + syncServersArgument(named);
            FloodPlan plan;
            plan.clients = clients;
            plan.mode = mode;
            plan.fixedAddresses = syncQuestion;
            plan.make = floodOf(kind.kind, context.accounts, "r" + QByteArray::number(rowNumber + 1)).make;
            setup.floods.push_back(plan);
            runAndPrint(setup);
        }
    }

    // Connections that send nothing, on a server bound to 4,000.
    if (wanted(words, QStringLiteral("silent connections"))) {
        RowSetup setup;
        setup.title = QStringLiteral("silent connections");
        setup.from = silentAddresses().name + QStringLiteral(", opened again when closed, on a server bound to 4,000");
        setup.serverArguments = context.tls + syncServersArgument()
            + QStringList { QStringLiteral("--max-connections"), QStringLiteral("4000") };
        FloodPlan plan;
        plan.clients = silentAddresses();
        plan.mode = Mode::Silent;
        setup.floods.push_back(plan);
        runAndPrint(setup);
    }

    // The many-address guesser.
    if (wanted(words, QStringLiteral("guesser"))) {
        RowSetup setup;
        setup.title = QStringLiteral("the many-address guesser");
        setup.from =
            QStringLiteral("wrong passwords for %1 other users' logins and the trusted user's, from %2 and %3, "
                           "one request a connection")
                .arg(otherUsers)
                .arg(guessingNetworks().name, guessingAddresses().name);
        setup.serverArguments = context.tls + syncServersArgument();
        setup.warmUp = guesserHeadStartMs;
        const Accounts *accounts = &context.accounts;
        const RequestMaker guesses = [accounts](Slot &slot) -> QByteArray {
            // Every eighth guess for the trusted user.
            const qint64 n = qint64(slot.client) * 1000003 + slot.n;
            const QByteArray &login =
                n % 8 == 0 ? accounts->trusted.login : accounts->others.at(size_t(n % otherUsers));
            return loginRequest(login, guess(n));
        };
        for (const ClientSet &clients : { guessingNetworks(), guessingAddresses() }) {
            FloodPlan plan;
            plan.clients = clients;
            plan.make = guesses;
            setup.floods.push_back(plan);
        }
        auto known = std::make_shared<Arrival>();
        known->what = QStringLiteral("its device that logged in before, with its credential, at a new address");
        known->from = knownDeviceAddress;
        known->request = [accounts, known] {
            const Device &device = accounts->trusted.devices.at(1);
            return loginRequest(accounts->trusted.login,
                rightDigest,
                R"(,"pid":)" + QByteArray::number(device.pid) + R"(,"key":)" + quoted(device.key));
        };
        auto newDevice = std::make_shared<Arrival>();
        newDevice->what = QStringLiteral("a new device at a new address");
        newDevice->from = newDeviceAddress;
        newDevice->request = [accounts] {
            return loginRequest(accounts->trusted.login, rightDigest, R"(,"type":0,"ver":)" + quoted(version));
        };
        const QString caFile = context.caFile;
        setup.startExtra = [known, newDevice, caFile](quint16 port) {
            known->start(port, caFile);
            newDevice->start(port, caFile);
        };
        setup.endExtra = [known, newDevice](RowResult *result) {
            // Both have had their window, and their last tries their replies.
            if (known->clock.elapsed() < guesserWindowMs) {
                QTimer::singleShot(guesserWindowMs - known->clock.elapsed() + 100, [] {
                    QCoreApplication::exit(0);
                });
                QCoreApplication::exec();
            }
            drainExchanges();
            result->extra << known->text() << newDevice->text();
            if (known->loggedInAfterMs < 0 || known->loggedInAfterMs >= 1000 || known->told.sent != 1)
                result->missed << QStringLiteral("the known device was not logged in at its first try within 1 s");
            if (known->told.falseFail + newDevice->told.falseFail > 0)
                result->missed << QStringLiteral("%1 false \"fail\" to the arriving devices")
                                      .arg(known->told.falseFail + newDevice->told.falseFail);
        };
        runAndPrint(setup);
    }

    // Users at new addresses beside steady guessers, on a server of its own
    // with a tenth of the default waits.
    if (wanted(words, QStringLiteral("users at new addresses"))) {
        RowResult result;
        result.title = QStringLiteral("users at new addresses");
        result.from = QStringLiteral("%1 users, each beside a steady guesser of its login (waits at most %2 s)")
                          .arg(newAddressUsers)
                          .arg(newAddressLongestWaitMs / 1000);
        ServerRun server(context.database,
            context.tls + syncServersArgument(),
            QStringLiteral("loginDelay=100,loginDelayLimit=%1,addressRefill=600").arg(newAddressLongestWaitMs));
        std::printf("\n%s, %s\n", qPrintable(result.title), qPrintable(result.from));
        if (server.port() == 0) {
            std::printf("    did not run: the server did not start\n");
            result.missed << QStringLiteral("the server did not start");
        } else {
            const NewAddresses users = usersAtNewAddresses(server.port(), context.caFile, context.accounts);
            std::vector<qint64> took = users.took;
            std::sort(took.begin(), took.end());
            QStringList times;
            for (const qint64 t : took)
                times << (t < 0 ? QStringLiteral("not within a minute") : QString::number(t) + QStringLiteral(" ms"));
            std::printf("    logged in after %s (with the default waits, two rounds before: median 192 s, up to 30 "
                        "min); their tries told %s\n",
                qPrintable(times.join(QStringLiteral(", "))),
                qPrintable(users.told.toldText()));
            if (took.empty() || took.front() < 0 || took.back() > newAddressLongestWaitMs + newAddressEveryMs)
                result.missed << QStringLiteral("users at new addresses not logged in within one wait");
            if (users.told.falseFail > 0)
                result.missed << QStringLiteral("%1 false \"fail\"").arg(users.told.falseFail);
            std::printf("    targets: %s\n",
                result.missed.isEmpty()
                    ? "met"
                    : qPrintable(QStringLiteral("MISSED: ") + result.missed.join(QStringLiteral("; "))));
        }
        std::fflush(stdout);
        results.push_back(result);
    }

    QStringList missedRows;
    for (const RowResult &row : results) {
        if (!row.missed.isEmpty())
            missedRows << QStringLiteral("%1, %2: %3").arg(row.title, row.from, row.missed.join(QStringLiteral("; ")));
    }
    std::printf("\nmachine load (1, 5, 15 min) at the end: %s; the run took %.1f min\n",
        qPrintable(loadAverage()),
        run.elapsed() / 60000.0);
    if (missedRows.isEmpty()) {
        std::printf("every target met in %d rows\n", int(results.size()));
        return 0;
    }
    std::printf("targets missed in %d of %d rows:\n", int(missedRows.size()), int(results.size()));
    for (const QString &line : missedRows)
        std::printf("  %s\n", qPrintable(line));
    return 3;
}
