#pragma once

#include <QString>

namespace kv::tray {

// The folder of one user, "users/" + the user id as 10 digits, inside the program
// folder given at construction (empty: the working directory). It holds the
// user's database "scan.db3" and settings "u_settings.ini", both copies of the
// program folder's templates, and "uid.dat". The login dialog calls
// checkPersonalData() each time a user is admitted and accepts only when it
// succeeds: a user never starts on a missing or empty database.
class UserFolder
{
public:
    explicit UserFolder(const QString &programFolder = QString());

    // Creates the folder (mode 0700) when missing and completes it: a missing or
    // empty "scan.db3", a missing "u_settings.ini" and a missing "uid.dat" are
    // made; files that exist are left as they are. Then configs.ini "about/dbPath"
    // names the user's database. False, with the first reason in `error`, when
    // anything could not be made; every other step is still tried, and
    // "about/dbPath" is left unchanged.
    bool checkPersonalData(int userId, QString *error = nullptr);

    // The single steps, each replacing its file.
    bool createUserDatabase(int userId, QString *error = nullptr);
    bool createUserSettings(int userId, QString *error = nullptr);
    bool writeUid(int userId, QString *error = nullptr);
    // Keeps the device's credential of the user's latest login in
    // "device.key", readable by its owner alone.
    bool writeDeviceKey(int userId, const QString &key, QString *error = nullptr);

    QString filePath(const QString &relative) const;

private:
    QString m_folder;
};

} // namespace kv::tray
