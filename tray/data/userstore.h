#pragma once

#include <memory>

#include <QDomDocument>
#include <QList>
#include <QString>

namespace kv {
class IniSettings;
}

namespace kv::tray {

// One remembered login of "users.xml".
struct StoredUser
{
    int number = 0; // the entry's number; "user/lastUserId" names the entry to preselect
    QString login; // as typed (for registered users the e-mail address)
    int store = 0; // 1: the password digest is kept and offered again
    QString pass; // with store 1, the MD5 hex digest of the password; otherwise empty
    int suid = -1; // the account server's user id; 0 or less: none known

    bool operator==(const StoredUser &other) const
    {
        return number == other.number && login == other.login && store == other.store && pass == other.pass
            && suid == other.suid;
    }
    bool operator!=(const StoredUser &other) const { return !(*this == other); }
};

// The installation's memory of its users and of itself: the logins used in the
// login dialog ("users.xml"), the device id the account server gave this
// installation ("pid.dat"), a user folder's "uid.dat", and the configs.ini keys
// "user/lastUserId" and "user/autoLogin". Every file is addressed inside the program
// folder given at construction (empty: the working directory).
//
// The login dialog drives it in two steps. At each login click, rememberUser()
// puts the typed login in the list; nothing from the typed password is kept yet.
// Only when the account server has accepted the login (or the user is admitted
// offline) does acceptUser() store the server's user id and, with "Remember me",
// the password digest.
class UserStore
{
public:
    explicit UserStore(const QString &programFolder = QString());
    ~UserStore();

    // Reads "users.xml" afresh. False when the file cannot be opened (the login
    // dialog cannot go on then); a file that is not XML reads as an empty list.
    bool load(QString *error = nullptr);
    // Appends one entry per `user` element below `root`. Comments and other nodes
    // are skipped, and each entry starts from the defaults of StoredUser.
    void readUser(const QDomNode &root);

    const QList<StoredUser> &users() const { return m_users; }
    // Index of the first entry with exactly this login, or -1.
    int findUser(const QString &login) const;

    // The login click: a new login is appended with the next number and no user
    // id; without "Remember me" the login's stored digest is dropped. Then the
    // list is saved.
    bool rememberUser(const QString &login, bool remember, QString *error = nullptr);
    // A login that was admitted (or a registration that succeeded) with the user id
    // `userId`, which must be positive. Every entry of the login takes the id (a
    // new login is appended first). With "Remember me" and a digest, the first
    // entry of the login stores that digest, replacing an older one; an empty
    // digest (an offline login, where no password was checked) leaves the stored
    // one. Without "Remember me" the stored digest is dropped. Then the list is
    // saved.
    bool acceptUser(
        const QString &login, int userId, bool remember, const QString &passwordDigest, QString *error = nullptr);

    // A password changed while the user works: every entry of the login that
    // keeps a digest ("Remember me") takes the new one; entries without a
    // stored digest stay without. The list is saved only when an entry
    // changed; false when that save failed.
    bool replaceStoredDigest(const QString &login, const QString &passwordDigest, QString *error = nullptr);

    // Writes the whole list to "users.xml". An empty list leaves the file as it is.
    bool saveUsers(QString *error = nullptr);
    // The document saveUsers() writes.
    QString toXml() const;

    static QDomElement createUserElement(QDomDocument &doc, const StoredUser &user);
    // An element `tag` with the attribute "number" when numberText is not empty and
    // a text child when text is not empty.
    static QDomElement createElement(
        QDomDocument &doc, const QString &tag, const QString &numberText, const QString &text);

    // MD5 of the password's Latin-1 bytes (other characters become "?") as 32
    // lower-case hexadecimal digits: the form the account server knows.
    static QString passwordHash(const QString &password);

    // configs.ini "user/lastUserId": the number of the entry to preselect, 1 when absent.
    int lastUserId();
    void saveLastUserId(int number);
    // configs.ini "user/autoLogin".
    bool autoLogin();
    void setAutoLogin(bool on);

    // The device id of "pid.dat"; 0 when the file is missing, unreadable or short.
    int readPid() const;
    // Stores the device id the account server gave; only a positive id is stored.
    bool writePid(int id, QString *error = nullptr);
    // "uid.dat" of the user's folder, read the same way.
    int readUid(int userId) const;

    QString filePath(const QString &relative) const;

private:
    StoredUser &appendUser(const QString &login);

    QString m_folder;
    QList<StoredUser> m_users;
    std::unique_ptr<IniSettings> m_configs;
};

} // namespace kv::tray
