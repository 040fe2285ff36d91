#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace kv::patcher {

// The statements of an upgrade script "updates/dbsync/<n>.txt": its bytes up
// to the first zero byte, each byte one character; every line feed becomes a
// blank (a carriage return stays); the text is cut at every "--", and parts
// that are empty or hold only blanks are dropped. "--" therefore only
// separates: the scripts hold no SQL comments.
QStringList cutStatements(const QByteArray &script);

// Brings every database of the program folder to the schema version of an
// update, by its numbered scripts, so that no run, failed or killed at any
// point, loses or corrupts a database, and a later run finishes what a killed
// one began.
//
// The databases: the template "scan.db3", every user's "users/<folder>/scan.db3"
// that is not empty, and the file "about/dbPath" names; each file once. Each
// database carries its schema version in SQLite's user_version (0, from before
// the stamp existed, reads as "about/dbVersion") and runs the scripts above it.
//
//   1. Backups, before anything changes: each user database is copied whole,
//      write-ahead log included, into "scan_backup.db3" beside it (owner-only,
//      renewed at every upgrade); the template's write-ahead log is written
//      into it, and the first upgrade keeps a copy as "scan_backup.db3" of the
//      program folder.
//   2. Scripts: each user database runs its scripts and its new stamp in one
//      transaction; the template is upgraded as a copy in rollback-journal mode.
//      The transactions stay open until every database has run every script.
//   3. Commits: the template's copy first (it is private), then the user
//      databases one by one, and at last the template's copy is renamed over
//      "scan.db3", which therefore is always a whole database, old or new.
//   4. "about/dbVersion" records the new version.
// A failure anywhere before the commits rolls every database back. Temporary
// files carry the patcher's temporary suffix; the next run removes them.
class DatabaseUpgrade
{
    Q_DISABLE_COPY_MOVE(DatabaseUpgrade)

public:
    // `folder`: the program folder; `busyTimeoutMs`: how long a database that
    // another program has locked is waited for.
    DatabaseUpgrade(const QString &folder, int busyTimeoutMs);
    ~DatabaseUpgrade();

    // True when every database is at the update's version and that version is
    // recorded, or when the update asks for no upgrade; false when the
    // databases were left as they were (or, after a failed commit, some of
    // them upgraded), which keeps the update from being installed.
    bool run();

private:
    struct Database
    {
        QString path; // the database file, absolute
        bool isTemplate = false;
        QString connection; // its open connection, empty when none
        QString work; // the file the scripts run on: the template's copy, or path
        int version = 0;
        bool begun = false; // its upgrade has begun
        bool inTransaction = false;
        bool committed = false;
    };

    // The version the update asks for, or -1 when there is no upgrade.
    int targetVersion(int installed);
    QList<Database> findDatabases() const;
    bool open(Database &database, const QString &file);
    void close(Database &database);
    bool readVersion(Database &database, int installed);
    bool backUp(Database &database);
    bool backUpTemplate(Database &database);
    bool backUpUserDatabase(Database &database);
    bool loadScripts(int from, int to);
    bool upgrade(Database &database, int to);
    bool commit(int to);
    void rollBack();

    // Runs one statement on the database's connection: the error text, empty
    // when it ran; `value` gets the first column of its first row.
    QString exec(const Database &database, const QString &statement, QString *value = nullptr) const;
    QString queryLabel(const Database &database) const;

    QString m_folder;
    int m_busyTimeout;
    QList<Database> m_databases;
    QMap<int, QStringList> m_scripts;
};

} // namespace kv::patcher
