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
    for (const char *pragma : { "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL" }) {
        if (!query.exec(QString::fromLatin1(pragma))) {
            *error = query.lastError().text();
            return false;
        }
    }
    return true;
}

} // namespace kv::platform
