#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "platform/sync/syncstore.h"

// The SQLite back end: one server process's own file.

namespace kv::platform {

bool SyncStore::openSqlite(int busyWaitMs, QString *error)
{
    if (!QFile::exists(m_database)) {
        QFile file(m_database);
        if (!file.open(QIODevice::WriteOnly)) {
            *error = file.errorString();
            return false;
        }
    }
    // The users' links, favourites and addresses: for the owner only.
    QFile::setPermissions(m_database, QFile::ReadOwner | QFile::WriteOwner);

    QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    connection.setDatabaseName(m_database);
    connection.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyWaitMs));
    if (!connection.open()) {
        *error = connection.lastError().text();
        return false;
    }
    QSqlQuery query(connection);
    // The pages a pass touches (the items' indexes take each new link at a
    // place of its own) stay in the connection's cache rather than being
    // read back from the file on every pass, and the undo record of a
    // statement that stores many rows stays in memory rather than going to
    // a temporary file.
    for (const char *pragma : { "PRAGMA journal_mode=WAL",
             "PRAGMA synchronous=NORMAL",
             "PRAGMA cache_size=-16384",
             "PRAGMA temp_store=MEMORY" }) {
        if (!query.exec(QString::fromLatin1(pragma))) {
            *error = query.lastError().text();
            return false;
        }
    }
    // The log is copied into the file on a thread of its own: a pass waits
    // for neither the copy nor its syncs to the disk.
    sqlite3 *handle = sqliteHandle();
    if (!handle) {
        *error = QStringLiteral("the SQLite connection is not open");
        return false;
    }
    return m_checkpointer.start(handle, m_database, busyWaitMs, error);
}

} // namespace kv::platform
