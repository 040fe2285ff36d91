#pragma once

#include <memory>

#include <QMutex>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace kv {

// One INI settings file ("configs.ini" or a user's "u_settings.ini"), read and
// written so that several processes holding it open at once see each other's
// changes: every read synchronises with the file first, every write synchronises
// right after. A missing or unreadable file reads as a file without keys. One
// object may be shared by several threads.
class IniSettings
{
    Q_DISABLE_COPY_MOVE(IniSettings)

public:
    // "configs.ini" in the working directory (the program folder).
    IniSettings();
    explicit IniSettings(const QString &fileName);

    // The same files of a given program folder; an empty folder means the working
    // directory.
    static std::unique_ptr<IniSettings> configs(const QString &programFolder = QString());
    // "users/<10 digits>/u_settings.ini" of the program folder.
    static std::unique_ptr<IniSettings> userSettings(qint64 userId, const QString &programFolder = QString());

    int readServerPort(); // "network/serverPort", 9963 when missing
    QString readServerIp(); // "network/serverIp", the default host when missing
    unsigned int readProxyPort(); // "network/proxyPort", 0 when missing or not a number
    QString readBuild(); // "about/build"
    int readVersion(); // "about/version"
    void writeSyncServer(const QString &host); // "network/syncSrv"
    // The host kv_sync connects to: "network/syncSrv", the default when missing.
    QString readSyncServer();

    // Any key, one at a time, with the same synchronisation.
    QVariant value(const QString &key, const QVariant &defaultValue = QVariant());
    bool contains(const QString &key);
    void setValue(const QString &key, const QVariant &value);

    void sync();
    QString fileName() const;

    // Creates `fileName` empty and readable by its owner alone, unless it
    // exists; its folder is made when missing. False when it neither exists
    // nor can be made. Both files can hold the proxy password, so a write
    // never lets QSettings create one with the process umask.
    static bool createPrivateFile(const QString &fileName);
    QSettings::Status status();

private:
    QMutex m_mutex; // a sync and the read after it belong together
    QSettings m_settings;
};

} // namespace kv
