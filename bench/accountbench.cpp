/*
 * Builds what the bench rows share: loopback client addresses of either family, the users and
 * devices put into the account store before any row, fresh device credentials before each row, the
 * database's size with its write-ahead log folded in, the JSON texts of the requests, the tests on
 * replies, a wait for outstanding exchanges, and percentiles. makeAccounts fills an Accounts once.
 * renewKeys then rewrites the keys inside that same Accounts, which the flood slots copy when a
 * row starts, so it has to run before the row's floods are made.
 */
#include "bench/accountbench.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "common/clientaddress.h"

namespace kv::accountbench {

// ---- the addresses

QHostAddress ipv4(quint32 a, quint32 b, quint32 c, quint32 d)
{
    // Packs the octets with the first one highest: ipv4(127, 0, 1, 3) gives 0x7F000103, which is
    // 127.0.1.3.
    return QHostAddress((a << 24) | (b << 16) | (c << 8) | d);
}

// fd00:<second>:<third>:<fourth>:<interface>.
QHostAddress ipv6(quint16 second, quint16 third, quint16 fourth, quint64 interface)
{
    Q_IPV6ADDR bytes {};
    const quint16 groups[] = { 0xfd00, second, third, fourth };
    // Each 16-bit group is written high byte first into bytes 0..7, so second = 0x64 puts 0x00 in
    // byte 2 and 0x64 in byte 3.
    for (int i = 0; i < 4; ++i) {
        bytes.c[2 * i] = quint8(groups[i] >> 8);
        bytes.c[2 * i + 1] = quint8(groups[i]);
    }
    // The interface id fills bytes 8..15, its most significant byte first.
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
    // A loopback server address of the client's own family, because the socket is bound to `from`
    // before it connects.
    return from.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
}

// ---- the users and devices, made in the database before the run

bool makeAccounts(const QString &database, Accounts *accounts, QString *error)
{
    AccountStore store(database);
    if (!store.open(error))
        return false;
    // One stretched password for all: making them stays quick.
    const AccountStore::PasswordHash password = AccountStore::hashPassword(rightDigest);
    // Makes one user and then its devices; it returns false when there is no uid, a pid is not
    // positive or a key comes back empty, and that false ends the transaction's lambda early.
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
    // The lambda stops at the first failure, and its result is what `made` holds.
    const bool made = store.transaction([&] {
        if (!add("trusted@example.com", 2, &accounts->trusted) || !add("checked@example.com", 1, &accounts->checked))
            return false;
        // The trusted user logged in from its address before.
        if (!store.trust(
                accounts->trusted.uid, kv::clientAddressKey(trustedAddress), QDateTime::currentMSecsSinceEpoch()))
            return false;
        // Sized before filling, so that at() finds each slot; 256 accounts of 64 devices each make
        // 16,384 devices.
        accounts->flood.resize(floodAccounts);
        for (int i = 0; i < floodAccounts; ++i) {
            if (!add("flood" + QByteArray::number(i) + "@example.com", devicesEach, &accounts->flood.at(size_t(i))))
                return false;
        }
        // These users have no devices; only their logins are kept.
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
    // `error` is optional; when open() fails, its own message is left as it is.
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
            // Bounded by the devices the account has: the trusted account asks for 2 and has 2,
            // and a flood account renews `connections` keys, for example 4 of its 64 for sites().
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
        // Only the first `clients` flood accounts are renewed; with null clients (a row with no
        // flood) only the trusted user's keys are. The bound c < floodAccounts keeps at() in
        // range.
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
        // A connection name of its own, opened in an inner scope so that no handle to it is left
        // when removeDatabase runs.
        QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("size"));
        connection.setDatabaseName(database);
        // TRUNCATE copies the log's pages into the main file and leaves the -wal file empty. If
        // open fails, the file's size is taken as it stands.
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
    // Leaves the object open: each caller appends its own member and the closing brace, as in
    // {"uid":5,"pid":7,"key":"k".
    return R"({"uid":)" + QByteArray::number(account.uid) + R"(,"pid":)" + QByteArray::number(device.pid) + R"(,"key":)"
        + quoted(key);
}

QByteArray loginRequest(const QByteArray &login, const QString &digest, const QByteArray &more)
{
    // `more` has to start with a comma, because it is placed inside the auth object.
    return R"({"auth":{"login":)" + quoted(login) + R"(,"pass":)" + quoted(digest.toLatin1()) + more + "}}";
}

QByteArray registrationRequest(const QByteArray &login)
{
    return R"({"reg":{"login":)" + quoted(login) + R"(,"pass":)" + quoted(rightDigest.toLatin1())
        + R"(,"lang":"en","name":"New","type":0,"ver":)" + quoted(version) + "}}";
}

bool isHeld(const QByteArray &reply)
{
    // A prefix test only; the member's value is not read.
    return reply.startsWith("{\"held\"");
}

bool isFail(const QByteArray &reply)
{
    // Only the whole reply "fail", quotes included, matches.
    return reply == "\"fail\"";
}

// Runs the event loop until every exchange is done, so that none tells what
// it was told to a row that is over.
void drainExchanges()
{
    QElapsedTimer clock;
    clock.start();
    // Waits in steps of at most 100 ms and gives up after replyWaitMs + 2000 = 17 s, even with
    // exchanges still pending.
    while (Exchange::pending() > 0 && clock.elapsed() < replyWaitMs + 2000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
}

qint64 percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    // Index floor(p·n), capped at n−1. With 10 values, p = 0.99 gives index 9 (the largest) and p
    // = 0.5 gives index 5 (the sixth smallest). The vector comes by value, so the caller's order
    // is untouched.
    return values.at(std::min(values.size() - 1, size_t(p * double(values.size()))));
}

QStringList syncServersArgument(const QStringList &more)
{
    return { QStringLiteral("--sync-servers"),
        (QStringList { syncServerAddress.toString() } + more).join(QLatin1Char(',')) };
}

} // namespace kv::accountbench
