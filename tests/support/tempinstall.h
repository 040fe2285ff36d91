#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace kv::test {

// A complete program folder in a temporary directory, laid out from the built
// template: configs.ini, u_settings.ini, scan.db3, users.xml, users/, html/,
// sadvs.txt and ladvs. Child processes started in it get a private TMPDIR
// inside it, so their named segments and "KorvelTemp" meet no other test's.
class TempInstall
{
public:
    TempInstall();
    // Before the folder goes: removes the segments and semaphores that its
    // programs left behind (see removeOrphanSegments()).
    ~TempInstall();

    bool isValid() const { return m_valid; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &relative) const;

    // The journal of a user's database: the template's rollback journal, or
    // the write-ahead log kv_tray switches every user database to.
    enum class Journal
    {
        Rollback,
        Wal,
    };

    // Prepares "users/<10 digits>/" with a copy of the template database and
    // settings, and points "about/dbPath" at it. Returns the database's path.
    QString addUser(qint64 userId = 1, Journal journal = Journal::Rollback);
    QString databasePath() const { return m_databasePath; }

    // A device credential as the account server issues them, for tests that
    // need one and no account server.
    static QString testDeviceKey() { return QStringLiteral("0123456789abcdef").repeated(4); }
    // Keeps `key` as the user's device credential ("users/<10 digits>/device.key",
    // owner-only), as kv_tray does after a login.
    bool setDeviceKey(qint64 userId, const QString &key = testDeviceKey());

    // Writes one key of configs.ini (or another INI file of the folder); an
    // invalid value removes the key.
    void setSetting(const QString &key, const QVariant &value, const QString &file = QStringLiteral("configs.ini"));
    QVariant setting(const QString &key, const QString &file = QStringLiteral("configs.ini")) const;

    // The private temporary folder of this installation's child processes.
    QString tempPath() const;
    // The environment for a child process: the caller's plus TMPDIR = tempPath().
    QProcessEnvironment environment() const;

    // Starts a program in this folder as kv_tray starts its companions: the
    // folder as working directory, the environment given (environment() when
    // empty), standard output dropped and error output kept in
    // "<program's file name>.err" here. false when it did not start.
    bool startProgram(QProcess &process, const QString &program, QProcessEnvironment env = {}) const;

private:
    QTemporaryDir m_dir;
    QString m_databasePath;
    bool m_valid = false;
};

// Copies a folder tree; false when anything could not be copied.
bool copyTree(const QString &from, const QString &to);

// Path of a built program of the suite (next to the other executables).
QString programPath(const QString &name);

// A port that is free on 127.0.0.1 and 127.0.0.2 alike (the account server
// and the synchronisation server of a program folder share it); 0 when none
// was found.
quint16 freeSuitePort();

// Puts a built program at `to`, in a folder of the test's own: a hard link
// when the file system allows one (the program then finds its siblings
// there), else an executable copy.
bool placeProgram(const QString &from, const QString &to);

} // namespace kv::test
