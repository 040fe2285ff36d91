/*
 * Upgrades the program's SQLite databases (the template, each user folder's non-empty copy and the
 * configured current one) from the installed version to the one an update names, by running
 * numbered SQL scripts. run reads each database's stamp, drops those already at the target, loads
 * the scripts from the lowest version up, backs every database up, then runs the scripts in one
 * open transaction per database and commits all of them. The template is upgraded on a work copy
 * that is renamed over it once the user databases have committed; user databases change in place.
 * A failure before commit rolls back every open transaction and removes the work copy, and the
 * destructor does the same.
 */
#include "installer/databaseupgrade.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include "common/filereplace.h"
#include "common/inisettings.h"
#include "common/log.h"
#include "common/programfolder.h"
#include "common/settingskeys.h"
#include "installer/temporaryfiles.h"

namespace kv::patcher {

namespace {

void log(const QString &message)
{
    Log::instance()->write(message);
}

void logDatabase(const QString &path, const QString &message)
{
    log(QStringLiteral("Database ") + path + QStringLiteral(": ") + message);
}

QString backupName()
{
    return QStringLiteral("scan_backup.db3");
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// QFile::rename refuses an existing target, so the C library's rename is used; on failure the
// reason is the errno text.
bool renameOver(const QString &from, const QString &to, QString *reason)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *reason = systemError();
    return false;
}

// An integer setting; `valid` tells whether it was there and a number.
int intValue(IniSettings &settings, const QString &key, bool *valid)
{
    // A missing key gives an empty string, hence 0 with valid false; " 7 " gives 7.
    return settings.value(key).toString().trimmed().toInt(valid);
}

} // namespace

// "--" is a separator, not a comment marker: "A;\n--\nB;\n--\n" becomes "A; -- B; -- ", which
// splits into "A; ", " B; " and " ", and the last one is dropped.
QStringList cutStatements(const QByteArray &script)
{
    const int end = script.indexOf('\0');
    QString text = QString::fromLatin1(end < 0 ? script : script.left(end));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QStringList statements;
    const QStringList parts = text.split(QStringLiteral("--"), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        // Blanks alone are no statement: run, they would fail every upgrade
        // whose script ends in "--" and a line break.
        if (!part.trimmed().isEmpty())
            statements << part;
    }
    return statements;
}

// Made absolute so every path built from it later is independent of the working folder.
DatabaseUpgrade::DatabaseUpgrade(const QString &folder, int busyTimeoutMs)
    : m_folder(QDir(folder).absolutePath())
    , m_busyTimeout(busyTimeoutMs)
{ }

// After a successful commit m_databases is empty, so this does nothing; otherwise it closes
// connections and rolls back open transactions left by an early return.
DatabaseUpgrade::~DatabaseUpgrade()
{
    rollBack();
}

bool DatabaseUpgrade::run()
{
    IniSettings configs(QDir(m_folder).absoluteFilePath(ProgramFolder::configsFile()));
    bool valid = false;
    // valid is not consulted: a missing or non-numeric version reads as 0.
    const int installed = intValue(configs, ConfigKeys::dbVersion(), &valid);
    const int to = targetVersion(installed);
    // A negative target means there is nothing to upgrade, which counts as success.
    if (to < 0)
        return true;
    log(QStringLiteral("Upgrading the databases from version %1 to %2").arg(installed).arg(to));

    m_databases = findDatabases();
    for (Database &database : m_databases) {
        // A failure here returns before anything changed; the connections opened so far stay in
        // m_databases and the destructor closes them.
        if (!open(database, database.path) || !readVersion(database, installed))
            return false;
    }
    // One that an earlier run upgraded stays as it is.
    for (auto it = m_databases.begin(); it != m_databases.end();) {
        if (it->version >= to) {
            logDatabase(it->path, QStringLiteral("already at version %1").arg(it->version));
            close(*it);
            it = m_databases.erase(it);
        } else {
            ++it;
        }
    }

    // The lowest stamp picks the first script. With stamps 3 and 5 and target 7, scripts 4 to 7
    // are loaded, and upgrade makes the database at 5 skip 4 and 5.
    int from = to;
    for (const Database &database : qAsConst(m_databases))
        from = qMin(from, database.version);
    if (!loadScripts(from + 1, to))
        return false;
    for (Database &database : m_databases) {
        if (!backUp(database))
            return false;
    }
    for (Database &database : m_databases) {
        if (!upgrade(database, to)) {
            // Undoes every database upgraded in this loop, not only the one that failed.
            rollBack();
            return false;
        }
    }
    if (!commit(to))
        return false;

    // Written only after every commit. If the write fails, the next run finds each database
    // stamped at the target and drops it as already upgraded.
    configs.setValue(ConfigKeys::dbVersion(), to);
    if (configs.status() != QSettings::NoError) {
        log(QStringLiteral("Error of writing about/dbVersion into ") + configs.fileName());
        return false;
    }
    log(QStringLiteral("The databases are at version %1").arg(to));
    return true;
}

// Returns -1 when there is nothing to do: no updates/config.ini, no readable version in it, or a
// version not above the installed one; otherwise it returns the update's version.
int DatabaseUpgrade::targetVersion(int installed)
{
    const QString file = QDir(m_folder).absoluteFilePath(QStringLiteral("updates/config.ini"));
    if (!QFileInfo(file).isFile()) {
        log(QStringLiteral("No update description: the databases stay at version %1").arg(installed));
        return -1;
    }
    IniSettings description(file);
    bool valid = false;
    const int to = intValue(description, QStringLiteral("config/dbVersion"), &valid);
    if (!valid) {
        log(QStringLiteral("The update names no database version: the databases stay at version %1").arg(installed));
        return -1;
    }
    if (to < installed) {
        log(QStringLiteral("The update's database version %1 is below the installed %2: the databases stay as they are")
                .arg(to)
                .arg(installed));
        return -1;
    }
    return to == installed ? -1 : to;
}

// Candidates are ordered template first, then user copies, then the configured current database.
// Only a missing template is logged. Canonical paths remove duplicates, so a current path that
// names a user copy is upgraded once. Only the template works on a separate file.
QList<DatabaseUpgrade::Database> DatabaseUpgrade::findDatabases() const
{
    const QDir folder(m_folder);
    QStringList candidates;
    candidates << folder.absoluteFilePath(ProgramFolder::templateDatabase());
    // A user without a database, or with an empty one, gets the upgraded
    // template at the next login.
    const QDir users(folder.absoluteFilePath(ProgramFolder::usersFolder()));
    const QStringList userFolders = users.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString &user : userFolders) {
        const QString file = users.absoluteFilePath(user + QLatin1Char('/') + ProgramFolder::templateDatabase());
        // QFileInfo::size is 0 for a missing file too, so both missing and empty copies are left
        // out.
        if (QFileInfo(file).size() > 0)
            candidates << file;
    }
    IniSettings configs(folder.absoluteFilePath(ProgramFolder::configsFile()));
    const QString current = configs.value(ConfigKeys::dbPath()).toString();
    if (!current.isEmpty() && QFileInfo(folder.absoluteFilePath(current)).size() > 0)
        candidates << folder.absoluteFilePath(current);

    QList<Database> databases;
    QSet<QString> seen;
    for (int i = 0; i < candidates.size(); ++i) {
        const QFileInfo file(candidates.at(i));
        if (!file.isFile()) {
            if (i == 0)
                logDatabase(file.absoluteFilePath(), QStringLiteral("missing, not upgraded"));
            continue;
        }
        const QString canonical = file.canonicalFilePath();
        if (seen.contains(canonical))
            continue;
        seen.insert(canonical);
        Database database;
        database.path = file.absoluteFilePath();
        database.isTemplate = i == 0;
        database.work = database.isTemplate ? temporaryName(database.path) : database.path;
        databases << database;
    }
    return databases;
}

bool DatabaseUpgrade::open(Database &database, const QString &file)
{
    // A fresh unique name per open, so reopening the template on its work copy never collides with
    // an earlier connection.
    database.connection = QUuid::createUuid().toString();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), database.connection);
    // Read-write, never created: a file that went missing is an error, not a
    // new empty database. As a URI, "?" and "#" in a folder name stay part of
    // the path.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(m_busyTimeout));
    db.setDatabaseName(QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw"));
    if (db.open())
        return true;
    log(QStringLiteral("DataBase: ") + db.lastError().text());
    logDatabase(file, QStringLiteral("cannot be opened"));
    return false;
}

void DatabaseUpgrade::close(Database &database)
{
    // An empty name means the database is already closed, so close can be called again without
    // effect.
    if (database.connection.isEmpty())
        return;
    {
        // The scope ends the QSqlDatabase handle before removeDatabase; Qt warns when a connection
        // is removed while a handle to it is still alive.
        QSqlDatabase db = QSqlDatabase::database(database.connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(database.connection);
    database.connection.clear();
    // Closing a connection ends any open transaction without committing it, so the flag is cleared
    // with it.
    database.inTransaction = false;
}

bool DatabaseUpgrade::readVersion(Database &database, int installed)
{
    QString stamp;
    const QString error = exec(database, QStringLiteral("PRAGMA user_version"), &stamp);
    if (!error.isEmpty()) {
        log(QStringLiteral("DataBase: ") + error);
        logDatabase(database.path, QStringLiteral("cannot be read"));
        return false;
    }
    // A stamp of 0 means the database was never stamped, and it is taken to be at the installed
    // version: with installed 4 and stamp 0, the version is 4.
    database.version = stamp.toInt() == 0 ? installed : stamp.toInt();
    return true;
}

bool DatabaseUpgrade::backUp(Database &database)
{
    return database.isTemplate ? backUpTemplate(database) : backUpUserDatabase(database);
}

bool DatabaseUpgrade::backUpTemplate(Database &database)
{
    // kv_tray may have used the template itself and left it in WAL mode; once
    // its log is written into it, the file alone holds the whole database and
    // can be copied byte for byte.
    QString busy;
    // The checkpoint's first result column is 0 only when it was not blocked; any other value
    // means the log could not be fully written back.
    QString error = exec(database, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"), &busy);
    if (error.isEmpty() && busy != QLatin1String("0"))
        error = QStringLiteral("its write-ahead log could not be written into it");
    if (!error.isEmpty()) {
        log(QStringLiteral("DataBase: ") + error);
        logDatabase(database.path, QStringLiteral("no backup, the upgrade stops"));
        return false;
    }
    const QString backup = QFileInfo(database.path).absoluteDir().absoluteFilePath(backupName());
    QString reason;
    // An existing backup is kept and not overwritten by the current state.
    if (QFileInfo::exists(backup)) {
        logDatabase(database.path, QStringLiteral("the backup %1 of an earlier update stays").arg(backup));
    } else if (copyOver(database.path, backup, &reason, temporaryName(backup))) {
        logDatabase(database.path, QStringLiteral("backup ") + backup);
    } else {
        log(QStringLiteral("DataBase: ") + reason);
        logDatabase(database.path, QStringLiteral("no backup, the upgrade stops"));
        return false;
    }
    // The scripts run on a copy, renamed over the template once every
    // database has committed.
    close(database);
    // Removes a work file left by an interrupted run, since QFile::copy does not overwrite.
    QFile::remove(database.work);
    if (!QFile::copy(database.path, database.work)) {
        log(QStringLiteral("DataBase: ") + QStringLiteral("the copy %1 cannot be made").arg(database.work));
        return false;
    }
    return true;
}

bool DatabaseUpgrade::backUpUserDatabase(Database &database)
{
    // VACUUM INTO reads through the connection, so rows that only the
    // write-ahead log holds are in the copy too; the copy is in rollback-
    // journal mode and whole by itself.
    const QString backup = QFileInfo(database.path).absoluteDir().absoluteFilePath(backupName());
    const QString copy = temporaryName(backup);
    // SQLite's VACUUM INTO fails when its target already holds data, so a leftover copy is removed
    // first.
    QFile::remove(copy);
    QString error;
    {
        QSqlQuery query(QSqlDatabase::database(database.connection, false));
        query.prepare(QStringLiteral("VACUUM INTO ?"));
        query.addBindValue(copy);
        if (!query.exec())
            error = query.lastError().text();
    }
    // Each step runs only when the ones before it succeeded, so the first error is the one
    // reported; the backup name appears only through the final rename.
    if (error.isEmpty() && !syncToDisk(copy))
        error = QStringLiteral("%1 cannot be written to disk: %2").arg(copy, systemError());
    if (error.isEmpty() && !QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner))
        error = QStringLiteral("%1 cannot be made owner-only").arg(copy);
    if (error.isEmpty())
        renameOver(copy, backup, &error);
    if (!error.isEmpty()) {
        QFile::remove(copy);
        log(QStringLiteral("DataBase: ") + error);
        logDatabase(database.path, QStringLiteral("no backup, the upgrade stops"));
        return false;
    }
    logDatabase(database.path, QStringLiteral("backup ") + backup);
    return true;
}

bool DatabaseUpgrade::loadScripts(int from, int to)
{
    const QDir scripts(QDir(m_folder).absoluteFilePath(QStringLiteral("updates/dbsync")));
    // Script n is the file n.txt; a number without a file is skipped, not an error.
    for (int n = from; n <= to; ++n) {
        QFile script(scripts.absoluteFilePath(QString::number(n) + QStringLiteral(".txt")));
        if (!script.exists())
            continue; // a number the update leaves out
        if (!script.open(QIODevice::ReadOnly)) {
            log(QStringLiteral("Error of reading script ") + script.fileName() + QStringLiteral(": ")
                + script.errorString());
            return false;
        }
        m_scripts.insert(n, cutStatements(script.readAll()));
    }
    return true;
}

bool DatabaseUpgrade::upgrade(Database &database, int to)
{
    logDatabase(database.path, QStringLiteral("upgrade from version %1 to %2").arg(database.version).arg(to));
    // Set before anything can fail, so rollBack logs "rolled back" even when the open below fails.
    database.begun = true;
    if (database.isTemplate) {
        // In rollback-journal mode the commit lands in the copy itself, which
        // the rename then carries over whole; a WAL commit would stay behind
        // in the copy's "-wal" file.
        QString mode;
        // The template's own connection was closed in backUpTemplate; from here on the database
        // works on the copy.
        if (!open(database, database.work))
            return false;
        const QString error = exec(database, QStringLiteral("PRAGMA journal_mode=DELETE"), &mode);
        if (!error.isEmpty() || mode != QLatin1String("delete")) {
            log(QStringLiteral("DataBase: ") + (error.isEmpty() ? QStringLiteral("journal mode ") + mode : error));
            logDatabase(database.work, QStringLiteral("cannot leave WAL mode"));
            return false;
        }
    }
    // The write lock comes first: a database that another program still
    // holds fails here, after the busy time, before any script runs.
    QString error = exec(database, QStringLiteral("BEGIN IMMEDIATE"));
    // Set only when BEGIN succeeded, so rollBack sends ROLLBACK only where a transaction is open.
    if (error.isEmpty())
        database.inTransaction = true;
    for (auto script = m_scripts.constBegin(); error.isEmpty() && script != m_scripts.constEnd(); ++script) {
        // Skips scripts the database already has: at version 5, of scripts 4 to 7 only 6 and 7
        // run.
        if (script.key() <= database.version)
            continue;
        const QStringList &statements = script.value();
        for (int i = 0; error.isEmpty() && i < statements.size(); ++i) {
            error = exec(database, statements.at(i));
            if (!error.isEmpty()) {
                log(queryLabel(database) + error);
                logDatabase(database.path,
                    QStringLiteral("statement %1 of script %2 failed: %3")
                        .arg(i + 1)
                        .arg(script.key())
                        .arg(statements.at(i).trimmed()));
                return false;
            }
        }
    }
    if (error.isEmpty())
        error = exec(database, QStringLiteral("PRAGMA user_version = %1").arg(to));
    if (!error.isEmpty()) {
        log(queryLabel(database) + error);
        logDatabase(database.path, QStringLiteral("cannot be upgraded"));
        return false;
    }
    return true;
}

bool DatabaseUpgrade::commit(int to)
{
    // The template's copy is private until its rename: committing it first
    // changes nothing anyone sees.
    for (Database &database : m_databases) {
        if (!database.isTemplate)
            continue;
        // The copy is committed, closed and synced before any user database commits.
        QString error = exec(database, QStringLiteral("COMMIT"));
        if (error.isEmpty()) {
            database.inTransaction = false;
            close(database);
            if (!syncToDisk(database.work))
                error = QStringLiteral("%1 cannot be written to disk: %2").arg(database.work, systemError());
        }
        if (!error.isEmpty()) {
            log(queryLabel(database) + error);
            rollBack();
            return false;
        }
    }
    for (Database &database : m_databases) {
        if (database.isTemplate)
            continue;
        // A failure here rolls back only the databases not yet committed; committed ones are
        // closed and marked, so rollBack leaves them alone.
        const QString error = exec(database, QStringLiteral("COMMIT"));
        if (!error.isEmpty()) {
            // Those committed before stay upgraded, with their new stamp; the
            // next run upgrades the rest.
            log(queryLabel(database) + error);
            rollBack();
            return false;
        }
        database.inTransaction = false;
        database.committed = true;
        close(database);
        logDatabase(database.path, QStringLiteral("committed at version %1").arg(to));
    }
    for (Database &database : m_databases) {
        if (!database.isTemplate)
            continue;
        QString error;
        // The rename runs only after every user database has committed; if it fails, rollBack
        // removes the work copy and the template keeps its old contents.
        if (!renameOver(database.work, database.path, &error)) {
            log(QStringLiteral("DataBase: ") + error);
            rollBack();
            return false;
        }
        database.committed = true;
        syncToDisk(QFileInfo(database.path).absolutePath());
        logDatabase(database.path, QStringLiteral("committed at version %1").arg(to));
    }
    // Emptied so that neither the destructor nor a later rollBack touches these databases again.
    m_databases.clear();
    return true;
}

void DatabaseUpgrade::rollBack()
{
    // For each database: ROLLBACK if a transaction is open, close the connection, remove the
    // template's work copy, and log those begun but not committed.
    for (Database &database : m_databases) {
        if (database.inTransaction)
            exec(database, QStringLiteral("ROLLBACK"));
        close(database);
        if (database.isTemplate && database.work != database.path)
            QFile::remove(database.work);
        if (database.begun && !database.committed)
            logDatabase(database.path, QStringLiteral("rolled back"));
    }
    m_databases.clear();
}

QString DatabaseUpgrade::exec(const Database &database, const QString &statement, QString *value) const
{
    // false asks for the existing connection without opening it again.
    QSqlQuery query(QSqlDatabase::database(database.connection, false));
    if (!query.exec(statement))
        return query.lastError().text();
    if (value)
        *value = query.next() ? query.value(0).toString() : QString();
    return QString();
}

QString DatabaseUpgrade::queryLabel(const Database &database) const
{
    // Log prefix that tells the template apart from the user databases.
    return database.isTemplate ? QStringLiteral("Query(db): ") : QStringLiteral("Query(db1): ");
}

} // namespace kv::patcher
