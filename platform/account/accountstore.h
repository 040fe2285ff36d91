#pragma once

#include <optional>

#include <QList>
#include <QString>

class QSqlDatabase;

namespace kv::platform {

// The account server's users and devices, in one SQLite file. A user may use
// several devices, and one device (an installation) may serve several users.
// Of each password digest only a salted, stretched hash is stored.
class AccountStore
{
    Q_DISABLE_COPY_MOVE(AccountStore)

public:
    struct User
    {
        int uid = 0;
        QString login;
        QString lang;
        QString name;
        bool confirmed = false;
    };
    struct Device
    {
        int pid = 0;
        int type = 0;
        QString version;
    };

    explicit AccountStore(const QString &fileName);
    ~AccountStore();

    // Opens the file, creating it (owner-only) and its tables when missing.
    bool open(QString *error = nullptr);

    // A new user; nullopt when the login is taken or the values are unusable.
    std::optional<int> addUser(const QString &login, const QString &digest, const QString &lang, const QString &name);
    // The user id when login and digest match, else nullopt.
    std::optional<int> checkPassword(const QString &login, const QString &digest);

    // A new device of the user; 0 on failure.
    int addDevice(int uid, int type, const QString &version);
    // Lets the user use the device, which is created under that id when the
    // server does not know it yet (its database may have been replaced).
    bool attachDevice(int uid, int pid);
    bool usesDevice(int uid, int pid);
    QList<Device> devices(int uid);

    std::optional<User> user(int uid);
    // Changes the profile; an empty digest keeps the password. False when the
    // new login belongs to another user.
    bool updateUser(int uid, const QString &login, const QString &digest, const QString &lang, const QString &name);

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
