#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

class QSqlDatabase;

namespace kv::platform {

// The account server's users and devices, in one SQLite file. A user may use
// several devices, and one device (an installation) may serve several users.
// Of each password digest only a salted, stretched hash is stored. Ids are
// 64-bit here; those handed out stay within what the protocol carries.
// A user's values must be well-formed: the login an e-mail address of at most
// 254 characters, the digest 32 hexadecimal digits, the language code two to
// five letters, the name at most 200 characters.
class AccountStore
{
    Q_DISABLE_COPY_MOVE(AccountStore)

public:
    struct User
    {
        qint64 uid = 0;
        QString login;
        QString lang;
        QString name;
        bool confirmed = false;
    };
    struct Device
    {
        qint64 pid = 0;
        int type = 0;
        QString version;
    };
    // What is kept of a password: a salted, stretched hash of its digest.
    struct PasswordHash
    {
        QByteArray salt;
        QByteArray hash;
    };
    struct StoredPassword
    {
        qint64 uid = 0;
        PasswordHash password;
    };

    explicit AccountStore(const QString &fileName);
    ~AccountStore();

    // Opens the file, creating it (owner-only) and its tables when missing.
    // The store is used on the thread that opened it.
    bool open(QString *error = nullptr);
    QString fileName() const { return m_fileName; }

    // Stretching a digest takes tens of milliseconds on purpose: these two
    // run on any thread, without the store.
    static PasswordHash hashPassword(const QString &digest);
    static bool matches(const QString &digest, const PasswordHash &stored);

    // A new user; nullopt when the login is taken or the values are unusable.
    std::optional<qint64> addUser(
        const QString &login, const QString &digest, const QString &lang, const QString &name);
    // The same with the digest hashed already (hashPassword(), of a digest
    // that isValidDigest()).
    std::optional<qint64> addUser(
        const QString &login, const PasswordHash &password, const QString &lang, const QString &name);
    // The user of the login and what is kept of their password; nullopt when
    // there is no such user.
    std::optional<StoredPassword> storedPassword(const QString &login);

    // A new device of the user (a version text longer than 64 characters is
    // kept cut); 0 on failure. Call inside a transaction, so
    // that a device is never left without its user. The id is the store's
    // own count of the ids it handed out, past any id a client named
    // (attachDevice()) that the count has reached.
    qint64 addDevice(qint64 uid, int type, const QString &version);
    // Lets the user use the device, which is created under that id when the
    // server does not know it yet (its database may have been replaced).
    // Call inside a transaction.
    bool attachDevice(qint64 uid, qint64 pid);
    bool usesDevice(qint64 uid, qint64 pid);
    // A new credential of the user's device: returned once, kept only as a
    // hash, replacing the one it had (whose hash goes to `replaced`, when
    // there was one). Empty on failure. Call inside a transaction, with the
    // device already the user's.
    QString issueDeviceKey(qint64 uid, qint64 pid, QByteArray *replaced = nullptr);
    // The hash every credential is kept as.
    static QByteArray keyHash(const QString &key);
    // Whether `key` is the device's current credential for the user.
    bool checkDeviceKey(qint64 uid, qint64 pid, const QString &key);
    // The user's devices, the lowest ids first, at most `most` of them
    // (0: all).
    QList<Device> devices(qint64 uid, int most = 0);
    int deviceCount(qint64 uid);

    // The client addresses (kv::clientAddressKey()) where a user logged in
    // or registered are the user's for a while: kept with the user, at most
    // mostTrusted of each (the latest), with the wall-clock time in ms.
    static constexpr int mostTrusted = 8;
    // Whether the user logged in from the address within `forMs` of `now`.
    bool isTrusted(qint64 uid, const QString &address, qint64 now, qint64 forMs);
    // The user logged in from the address now. Call inside a transaction.
    bool trust(qint64 uid, const QString &address, qint64 now);
    // The user's addresses are the user's no more (the password changed).
    bool forgetTrust(qint64 uid);
    // Forgets what was trusted before `before`.
    void forgetTrustBefore(qint64 before);
    // The addresses some user logged in from since `since`, the latest
    // first, at most `most`: each with when it was last.
    QList<QPair<QString, qint64>> trustedAddresses(qint64 since, int most);

    std::optional<User> user(qint64 uid);
    std::optional<User> user(const QString &login);
    // Every user, by id.
    QList<User> users();
    // Marks the user's e-mail address confirmed; false when there is no such user.
    bool confirm(const QString &login);
    // Changes the profile; without a password it keeps the one it has. False
    // when the values are unusable or the new login belongs to another user.
    bool updateUser(qint64 uid,
        const QString &login,
        const std::optional<PasswordHash> &password,
        const QString &lang,
        const QString &name);

    static bool isValidLogin(const QString &login);
    static bool isValidDigest(const QString &digest);
    static bool isValidLanguage(const QString &lang);
    static bool isValidName(const QString &name);

    // Runs fn inside one transaction; rolls back when it returns false.
    template<typename Fn> bool transaction(Fn fn)
    {
        if (!begin())
            return false;
        if (fn())
            return commit();
        rollback();
        return false;
    }

private:
    QSqlDatabase db() const;
    bool begin();
    bool commit();
    void rollback();

    QString m_fileName;
    QString m_connection;
};

} // namespace kv::platform
