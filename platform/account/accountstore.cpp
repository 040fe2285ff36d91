/*
 * Keeps the account server's users, devices, device credentials and trusted addresses in one
 * SQLite file through Qt's SQL module. Each store uses a connection name of its own, so several
 * stores can be open on one file at once. open() creates the file, limits it to its owner,
 * switches to WAL and runs the schema; every other call needs it to have succeeded. begin, commit
 * and rollback make several calls one transaction. Passwords arrive as client digests and are kept
 * only stretched with PBKDF2 and a random salt; credentials are kept only as SHA-256, and both are
 * compared with sameBytes.
 */
#include "platform/account/accountstore.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include "common/devicekey.h"
#include "common/protocolid.h"

namespace kv::platform {

namespace {

// PBKDF2 over SHA-256 with a 16-byte salt, 10000 rounds and a 32-byte key; matches() stretches
// with these constants and only the stored salt, so changing any of them makes every stored hash
// fail to match.
constexpr int saltBytes = 16;
constexpr int iterations = 10000;
constexpr int keyBytes = 32;
constexpr int maxLoginLength = 254; // the longest e-mail address
constexpr int maxNameLength = 200;
// A device's version text is its program's version and build, a few
// characters; a longer one is kept cut, not refused, so that no login fails
// for it.
constexpr int maxVersionLength = 64;

// Example: a 70-unit text keeps 64 units, or 63 when its 64th unit is the first half of a
// surrogate pair.
QString cutVersion(const QString &version)
{
    if (version.size() <= maxVersionLength)
        return version;
    // Never half of a character that takes two UTF-16 units.
    const int end = version.at(maxVersionLength - 1).isHighSurrogate() ? maxVersionLength - 1 : maxVersionLength;
    return version.left(end);
}

// The client's digest, as UTF-8, is the PBKDF2 password; the result is what the users table keeps
// in hash.
QByteArray stretch(const QString &digest, const QByteArray &salt)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, digest.toUtf8(), salt, iterations, keyBytes);
}

// Fills the bytes as saltBytes / 4 words of 32 bits from the system generator, so saltBytes must
// stay a multiple of 4 or its last bytes stay zero.
QByteArray newSalt()
{
    QByteArray salt(saltBytes, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(salt.data()), saltBytes / 4);
    return salt;
}

// ORs every byte's difference instead of stopping at the first mismatch, so the time spent does
// not depend on where two values of one length differ; only a difference in length returns early.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

// open() runs these in order on every start; IF NOT EXISTS and INSERT OR IGNORE leave a file that
// has them unchanged. login is unique without regard to ASCII case. The last statement seeds
// nextDevice only when it is absent: 1 when there is no device 1, else one past the first run of
// ids from 1; devices 1, 2, 3 and 7 give 4.
const char *const schema[] = {
    "CREATE TABLE IF NOT EXISTS users ("
    " uid INTEGER PRIMARY KEY AUTOINCREMENT,"
    " login TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " salt BLOB NOT NULL,"
    " hash BLOB NOT NULL,"
    " lang TEXT NOT NULL DEFAULT '',"
    " name TEXT NOT NULL DEFAULT '',"
    " confirmed INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS devices ("
    " pid INTEGER PRIMARY KEY AUTOINCREMENT,"
    " type INTEGER NOT NULL DEFAULT 0,"
    " version TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS device_users ("
    " pid INTEGER NOT NULL REFERENCES devices(pid),"
    " uid INTEGER NOT NULL REFERENCES users(uid),"
    " PRIMARY KEY (pid, uid))",
    // The SHA-256 of each device's current credential for a user.
    "CREATE TABLE IF NOT EXISTS device_keys ("
    " uid INTEGER NOT NULL REFERENCES users(uid),"
    " pid INTEGER NOT NULL REFERENCES devices(pid),"
    " hash BLOB NOT NULL,"
    " PRIMARY KEY (uid, pid))",
    // The next device id the server hands out ("nextDevice"): its own count,
    // which an id a client names never moves.
    "CREATE TABLE IF NOT EXISTS counters ("
    " name TEXT PRIMARY KEY,"
    " value INTEGER NOT NULL)",
    // The client addresses where each user logged in lately: their logins
    // there are not held back by others' failed attempts.
    "CREATE TABLE IF NOT EXISTS trusted_addresses ("
    " uid INTEGER NOT NULL REFERENCES users(uid),"
    " address TEXT NOT NULL,"
    " at INTEGER NOT NULL,"
    " PRIMARY KEY (uid, address))",
    // A file of before the count: its ids were handed out one after the
    // other from 1, and those clients named lie beyond the first gap.
    "INSERT OR IGNORE INTO counters (name, value) SELECT 'nextDevice',"
    " CASE WHEN NOT EXISTS (SELECT 1 FROM devices WHERE pid = 1) THEN 1"
    " ELSE (SELECT d.pid + 1 FROM devices d WHERE NOT EXISTS (SELECT 1 FROM devices e WHERE e.pid = d.pid + 1)"
    " ORDER BY d.pid LIMIT 1) END",
};

} // namespace

// Opens nothing: the UUID gives each store its own QSqlDatabase entry, which open() creates.
AccountStore::AccountStore(const QString &fileName)
    : m_fileName(fileName)
    , m_connection(QStringLiteral("account-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{ }

// The inner scope lets the local handle go before removeDatabase, which expects no handle to the
// connection to be left.
AccountStore::~AccountStore()
{
    {
        QSqlDatabase connection = QSqlDatabase::database(m_connection, false);
        connection.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

// false: the connection is looked up, never opened here, so before open() succeeds every query
// fails.
QSqlDatabase AccountStore::db() const
{
    return QSqlDatabase::database(m_connection, false);
}

// Creates an empty file first, so that its permissions are set before SQLite writes to it; any
// step that fails puts its reason in *error, when given, and returns false.
bool AccountStore::open(QString *error)
{
    if (!QFile::exists(m_fileName)) {
        QFile file(m_fileName);
        if (!file.open(QIODevice::WriteOnly)) {
            if (error)
                *error = file.errorString();
            return false;
        }
    }
    // Password hashes: for the owner only.
    QFile::setPermissions(m_fileName, QFile::ReadOwner | QFile::WriteOwner);

    QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    connection.setDatabaseName(m_fileName);
    if (!connection.open()) {
        if (error)
            *error = connection.lastError().text();
        return false;
    }
    QSqlQuery query(connection);
    // The admin commands and an online backup read beside the running
    // server.
    if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL"))) {
        if (error)
            *error = query.lastError().text();
        return false;
    }
    // Run one by one in the array's order; the counter seed comes last because it reads devices.
    for (const char *statement : schema) {
        if (!query.exec(QString::fromLatin1(statement))) {
            if (error)
                *error = query.lastError().text();
            return false;
        }
    }
    return true;
}

// Without begin each query commits by itself; begin and commit make the calls between them one
// transaction, and rollback undoes them.
bool AccountStore::begin()
{
    return db().transaction();
}

bool AccountStore::commit()
{
    return db().commit();
}

void AccountStore::rollback()
{
    db().rollback();
}

bool AccountStore::isValidLogin(const QString &login)
{
    // One "@" between a local part and a domain with a dot; no blanks or
    // control characters anywhere.
    static const QRegularExpression address(QStringLiteral("^[^@\\s\\p{Cc}]+@[^@\\s\\p{Cc}.]+(\\.[^@\\s\\p{Cc}.]+)+$"));
    return login.size() <= maxLoginLength && address.match(login).hasMatch();
}

// Exactly 32 hex digits in either case; the text is stretched as given, so one digest written in
// upper case and in lower case gives two different passwords.
bool AccountStore::isValidDigest(const QString &digest)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{32}$"));
    return hex.match(digest).hasMatch();
}

// Two to five ASCII letters, such as en; an empty language fails.
bool AccountStore::isValidLanguage(const QString &lang)
{
    static const QRegularExpression code(QStringLiteral("^[A-Za-z]{2,5}$"));
    return code.match(lang).hasMatch();
}

// Only the length, in UTF-16 units, is checked; an empty name passes.
bool AccountStore::isValidName(const QString &name)
{
    return name.size() <= maxNameLength;
}

// A new salt on each call, so one digest stored twice gives two different hashes; this is the slow
// step.
AccountStore::PasswordHash AccountStore::hashPassword(const QString &digest)
{
    const QByteArray salt = newSalt();
    return { salt, stretch(digest, salt) };
}

// Stretches the candidate with the salt kept beside the hash, then compares the two with
// sameBytes.
bool AccountStore::matches(const QString &digest, const PasswordHash &stored)
{
    return sameBytes(stretch(digest, stored.salt), stored.hash);
}

// Checks only the digest's form before the stretch; the login, language and name are checked by
// the overload it calls, after the stretch.
std::optional<qint64> AccountStore::addUser(
    const QString &login, const QString &digest, const QString &lang, const QString &name)
{
    if (!isValidDigest(digest))
        return std::nullopt;
    return addUser(login, hashPassword(digest), lang, name);
}

// Takes a password already stretched; nullopt for an invalid login, language or name or an empty
// hash.
std::optional<qint64> AccountStore::addUser(
    const QString &login, const PasswordHash &password, const QString &lang, const QString &name)
{
    if (!isValidLogin(login) || password.hash.isEmpty() || !isValidLanguage(lang) || !isValidName(name))
        return std::nullopt;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("INSERT INTO users (login, salt, hash, lang, name) VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(login);
    query.addBindValue(password.salt);
    query.addBindValue(password.hash);
    query.addBindValue(lang);
    query.addBindValue(name);
    if (!query.exec()) // the login is taken
        return std::nullopt;
    const qint64 uid = query.lastInsertId().toLongLong();
    // The row is already inserted when the id is refused; only a transaction the caller rolls back
    // removes it.
    if (uid <= 0 || uid > maxProtocolId)
        return std::nullopt;
    return uid;
}

// The uid with the salt and hash matches() needs; nullopt when no user has the login. The column's
// collation makes the lookup ignore ASCII case.
std::optional<AccountStore::StoredPassword> AccountStore::storedPassword(const QString &login)
{
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT uid, salt, hash FROM users WHERE login = ?"));
    query.addBindValue(login);
    if (!query.exec() || !query.next())
        return std::nullopt;
    return StoredPassword { query.value(0).toLongLong(),
        { query.value(1).toByteArray(), query.value(2).toByteArray() } };
}

// Ids come from the nextDevice counter, not AUTOINCREMENT, so an id a client names through
// attachDevice never moves the count. 0 means that a step failed; the steps done before it stay
// unless the caller's transaction is rolled back.
qint64 AccountStore::addDevice(qint64 uid, int type, const QString &version)
{
    QSqlQuery query(db());
    if (!query.exec(QStringLiteral("SELECT value FROM counters WHERE name = 'nextDevice'")) || !query.next())
        return 0;
    qint64 pid = qMax<qint64>(1, query.value(0).toLongLong());
    // Past the ids that clients named before the count got there: each is
    // passed over once, as the count goes on past it.
    query.prepare(QStringLiteral("SELECT 1 FROM devices WHERE pid = ?"));
    // Example: with the counter at 5 and devices 5 and 6 already present, 7 is used and the
    // counter becomes 8; past maxProtocolId it gives 0.
    for (;; ++pid) {
        if (pid > maxProtocolId)
            return 0;
        query.addBindValue(pid);
        if (!query.exec())
            return 0;
        if (!query.next())
            break;
    }
    query.prepare(QStringLiteral("INSERT INTO devices (pid, type, version) VALUES (?, ?, ?)"));
    query.addBindValue(pid);
    query.addBindValue(type);
    // The version is kept cut to 64 UTF-16 units, never refused.
    query.addBindValue(cutVersion(version));
    if (!query.exec())
        return 0;
    // One past the id just used, so the ids passed over are not looked at again.
    query.prepare(QStringLiteral("UPDATE counters SET value = ? WHERE name = 'nextDevice'"));
    query.addBindValue(pid + 1);
    if (!query.exec())
        return 0;
    return attachDevice(uid, pid) ? pid : 0;
}

// Ties a device to the user, making a device row with the default type and version when the id is
// new. Both inserts ignore duplicates, so attaching twice succeeds and changes nothing; a uid
// below 1 and a pid outside 1..maxProtocolId are refused.
bool AccountStore::attachDevice(qint64 uid, qint64 pid)
{
    if (uid <= 0 || pid <= 0 || pid > maxProtocolId)
        return false;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("INSERT OR IGNORE INTO devices (pid) VALUES (?)"));
    query.addBindValue(pid);
    if (!query.exec())
        return false;
    query.prepare(QStringLiteral("INSERT OR IGNORE INTO device_users (pid, uid) VALUES (?, ?)"));
    query.addBindValue(pid);
    query.addBindValue(uid);
    return query.exec();
}

bool AccountStore::usesDevice(qint64 uid, qint64 pid)
{
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT 1 FROM device_users WHERE pid = ? AND uid = ?"));
    query.addBindValue(pid);
    query.addBindValue(uid);
    return query.exec() && query.next();
}

// The SHA-256 of the credential's Latin-1 bytes is what device_keys keeps; the credential itself
// is not stored.
QByteArray AccountStore::keyHash(const QString &key)
{
    return QCryptographicHash::hash(key.toLatin1(), QCryptographicHash::Sha256);
}

// Gives the device a new credential for this user and returns it, or an empty text when a query
// fails. With `replaced`, the hash of the credential it replaces is read first and handed back:
// empty when the device had none.
QString AccountStore::issueDeviceKey(qint64 uid, qint64 pid, QByteArray *replaced)
{
    const QString key = DeviceKey::generate();
    QSqlQuery query(db());
    if (replaced) {
        query.prepare(QStringLiteral("SELECT hash FROM device_keys WHERE uid = ? AND pid = ?"));
        query.addBindValue(uid);
        query.addBindValue(pid);
        if (!query.exec())
            return QString();
        *replaced = query.next() ? query.value(0).toByteArray() : QByteArray();
    }
    // One row for each user and device, so the new credential makes the old one fail
    // checkDeviceKey from now on.
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO device_keys (uid, pid, hash) VALUES (?, ?, ?)"));
    query.addBindValue(uid);
    query.addBindValue(pid);
    query.addBindValue(keyHash(key));
    return query.exec() ? key : QString();
}

// False for a malformed credential before any query, for a device without a credential for this
// user, and for a mismatch.
bool AccountStore::checkDeviceKey(qint64 uid, qint64 pid, const QString &key)
{
    if (!DeviceKey::isWellFormed(key))
        return false;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT hash FROM device_keys WHERE uid = ? AND pid = ?"));
    query.addBindValue(uid);
    query.addBindValue(pid);
    if (!query.exec() || !query.next())
        return false;
    return sameBytes(keyHash(key), query.value(0).toByteArray());
}

// The user's devices by ascending id; `most` of 0 or below binds LIMIT -1, which SQLite takes as
// no limit.
QList<AccountStore::Device> AccountStore::devices(qint64 uid, int most)
{
    QList<Device> result;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT d.pid, d.type, d.version FROM devices d"
                                 " JOIN device_users u ON u.pid = d.pid WHERE u.uid = ? ORDER BY d.pid LIMIT ?"));
    query.addBindValue(uid);
    query.addBindValue(most > 0 ? most : -1);
    if (query.exec()) {
        while (query.next())
            result.append(Device { query.value(0).toLongLong(), query.value(1).toInt(), query.value(2).toString() });
    }
    return result;
}

// 0 also when the query fails.
int AccountStore::deviceCount(qint64 uid)
{
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM device_users WHERE uid = ?"));
    query.addBindValue(uid);
    return query.exec() && query.next() ? query.value(0).toInt() : 0;
}

// True only when the pair was trusted less than forMs before now: trusted at 1000 with forMs 500,
// it holds at 1499 and not at 1500. now must be on the clock the stored time was taken on.
bool AccountStore::isTrusted(qint64 uid, const QString &address, qint64 now, qint64 forMs)
{
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT at FROM trusted_addresses WHERE uid = ? AND address = ?"));
    query.addBindValue(uid);
    query.addBindValue(address);
    return query.exec() && query.next() && now - query.value(0).toLongLong() < forMs;
}

// Records or refreshes the address's time, then deletes all but the user's mostTrusted newest
// addresses, so no user keeps more than mostTrusted rows.
bool AccountStore::trust(qint64 uid, const QString &address, qint64 now)
{
    QSqlQuery query(db());
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO trusted_addresses (uid, address, at) VALUES (?, ?, ?)"));
    query.addBindValue(uid);
    query.addBindValue(address);
    query.addBindValue(now);
    if (!query.exec())
        return false;
    query.prepare(QStringLiteral("DELETE FROM trusted_addresses WHERE uid = ? AND address NOT IN"
                                 " (SELECT address FROM trusted_addresses WHERE uid = ? ORDER BY at DESC LIMIT ?)"));
    query.addBindValue(uid);
    query.addBindValue(uid);
    query.addBindValue(mostTrusted);
    return query.exec();
}

bool AccountStore::forgetTrust(qint64 uid)
{
    QSqlQuery query(db());
    query.prepare(QStringLiteral("DELETE FROM trusted_addresses WHERE uid = ?"));
    query.addBindValue(uid);
    return query.exec();
}

// Each address once, with its newest time across all users, newest first, at most `most` of them
// and none older than `since`; an empty list also when the query fails.
QList<QPair<QString, qint64>> AccountStore::trustedAddresses(qint64 since, int most)
{
    QList<QPair<QString, qint64>> addresses;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT address, MAX(at) AS last FROM trusted_addresses WHERE at >= ?"
                                 " GROUP BY address ORDER BY last DESC LIMIT ?"));
    query.addBindValue(since);
    query.addBindValue(most);
    if (query.exec()) {
        while (query.next())
            addresses.append({ query.value(0).toString(), query.value(1).toLongLong() });
    }
    return addresses;
}

// Drops the pairs older than `before` for every user; the outcome of the query is not reported.
void AccountStore::forgetTrustBefore(qint64 before)
{
    QSqlQuery query(db());
    query.prepare(QStringLiteral("DELETE FROM trusted_addresses WHERE at < ?"));
    query.addBindValue(before);
    query.exec();
}

std::optional<AccountStore::User> AccountStore::user(qint64 uid)
{
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT login, lang, name, confirmed FROM users WHERE uid = ?"));
    query.addBindValue(uid);
    if (!query.exec() || !query.next())
        return std::nullopt;
    return User {
        uid, query.value(0).toString(), query.value(1).toString(), query.value(2).toString(), query.value(3).toBool()
    };
}

// Finds the id by login, without regard to ASCII case, then reads the row by that id.
std::optional<AccountStore::User> AccountStore::user(const QString &login)
{
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT uid FROM users WHERE login = ?"));
    query.addBindValue(login);
    if (!query.exec() || !query.next())
        return std::nullopt;
    return user(query.value(0).toLongLong());
}

// Every user by ascending id; an empty list also when the query fails.
QList<AccountStore::User> AccountStore::users()
{
    QList<User> result;
    QSqlQuery query(db());
    if (query.exec(QStringLiteral("SELECT uid, login, lang, name, confirmed FROM users ORDER BY uid"))) {
        while (query.next()) {
            result.append(User { query.value(0).toLongLong(),
                query.value(1).toString(),
                query.value(2).toString(),
                query.value(3).toString(),
                query.value(4).toBool() });
        }
    }
    return result;
}

// True only when one row was updated, so an unknown login gives false.
bool AccountStore::confirm(const QString &login)
{
    QSqlQuery query(db());
    query.prepare(QStringLiteral("UPDATE users SET confirmed = 1 WHERE login = ?"));
    query.addBindValue(login);
    return query.exec() && query.numRowsAffected() == 1;
}

// A password of nullopt keeps the stored salt and hash; a given one must have a hash. Every field
// is checked before any query, and false also when no user has the uid.
bool AccountStore::updateUser(qint64 uid,
    const QString &login,
    const std::optional<PasswordHash> &password,
    const QString &lang,
    const QString &name)
{
    if (!isValidLogin(login) || (password && password->hash.isEmpty()) || !isValidLanguage(lang) || !isValidName(name))
        return false;
    QSqlQuery query(db());
    // Both statements have the same order after the login, so lang, name and uid are bound once
    // below for either.
    if (!password) {
        query.prepare(QStringLiteral("UPDATE users SET login = ?, lang = ?, name = ? WHERE uid = ?"));
        query.addBindValue(login);
    } else {
        query.prepare(
            QStringLiteral("UPDATE users SET login = ?, salt = ?, hash = ?, lang = ?, name = ? WHERE uid = ?"));
        query.addBindValue(login);
        query.addBindValue(password->salt);
        query.addBindValue(password->hash);
    }
    query.addBindValue(lang);
    query.addBindValue(name);
    query.addBindValue(uid);
    // Fails on a login of another user (unique).
    return query.exec() && query.numRowsAffected() == 1;
}

} // namespace kv::platform
