#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include "platform/sync/syncstore.h"

// The SQLite back end: one server process's own file.

namespace kv::platform {

namespace {

void hashOfKey(sqlite3_context *context, int, sqlite3_value **values)
{
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The text first, then its size: the order SQLite asks for.
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(values[0]));
    const int size = sqlite3_value_bytes(values[0]);
    sqlite3_result_int64(context, SyncStore::keyHash(QByteArray::fromRawData(text, size)));
}

} // namespace

qint64 SyncStore::keyHash(const QByteArray &key)
{
    // FNV-1a over the bytes, 64 bits.
    quint64 hash = 14695981039346656037ULL;
    for (const char byte : key) {
        hash ^= quint8(byte);
        hash *= 1099511628211ULL;
    }
    return qint64(hash);
}

bool SyncStore::addKeyHashFunction(QString *error)
{
    sqlite3 *handle = sqliteHandle();
    const int added = handle ? sqlite3_create_function_v2(handle,
                          "hashOfKey",
                          1,
                          SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                          nullptr,
                          hashOfKey,
                          nullptr,
                          nullptr,
                          nullptr)
                             : SQLITE_MISUSE;
    if (added != SQLITE_OK)
        *error = QStringLiteral("hashOfKey() was not added to the SQLite connection: %1")
                     .arg(QString::fromUtf8(sqlite3_errstr(added)));
    return added == SQLITE_OK;
}

int SyncStore::insertItem(
    Kind kind, const QByteArray &key, qint64 hash, qint64 change, qint64 channel, qint64 number, const QByteArray &body)
{
    // Looked for first, in a statement of its own: an insert that reads its
    // own table would set what it read aside in a temporary table first.
    SqliteStatement *find = sqlite(m_findItem, "SELECT 1 FROM item WHERE uid=? AND kind=?+0 AND keyHash=? AND key=?");
    if (!find)
        return -1;
    find->bind(1, m_uid);
    find->bind(2, kind);
    find->bind(3, hash);
    find->bindText(4, key);
    const bool found = find->next();
    const bool read = find->ok();
    if (!read)
        fail(*find);
    find->reset();
    if (!read)
        return -1;
    if (found)
        return 0;
    SqliteStatement *insert = sqlite(m_insertItem,
        "INSERT INTO item(uid, kind, key, keyHash, change, device, arrived, removed, channel, number, body)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)");
    if (!insert)
        return -1;
    insert->bind(1, m_uid);
    insert->bind(2, kind);
    insert->bindText(3, key);
    insert->bind(4, hash);
    insert->bind(5, change);
    insert->bind(6, m_pid);
    insert->bind(7, m_now);
    insert->bind(8, channel);
    insert->bind(9, number);
    insert->bindText(10, body);
    return execute(insert) ? 1 : -1;
}

void SyncStore::putSqlite(
    Kind kind, const QString &key, const QByteArray &body, qint64 channel, qint64 number, bool removed, bool onlyNew)
{
    if (removed && onlyNew)
        return;
    const QByteArray keyBytes = key.toUtf8();
    const qint64 hash = keyHash(keyBytes);
    const qint64 change = nextChange();
    // Inserted when new, unless it is a removal.
    if (!removed) {
        const int inserted = insertItem(kind, keyBytes, hash, change, channel, number, body);
        if (inserted != 0)
            return; // stored, or failed
        if (onlyNew) {
            --m_lastChange;
            return;
        }
    }
    // Otherwise updated when it differs from what is stored; the change
    // number is given back when nothing changed.
    SqliteStatement *update = sqlite(m_updateItem,
        "UPDATE item SET change=?1, device=?2, removed=?3, channel=?4, number=?5, body=?6"
        " WHERE uid=?7 AND kind=?8+0 AND keyHash=?9 AND key=?10 AND (removed<>?3 OR body<>?6)");
    if (!update)
        return;
    update->bind(1, change);
    update->bind(2, m_pid);
    update->bind(3, removed ? 1 : 0);
    update->bind(4, channel);
    update->bind(5, number);
    update->bindText(6, body);
    update->bind(7, m_uid);
    update->bind(8, kind);
    update->bind(9, hash);
    update->bindText(10, keyBytes);
    if (execute(update) && update->changes() == 0)
        --m_lastChange;
}

void SyncStore::acknowledgeSqlite(const Delivery &delivery, qint64 now)
{
    SqliteStatement *move = sqlite(m_moveCursor, "UPDATE device SET cursor=max(cursor, ?) WHERE uid=? AND pid=?");
    if (!move)
        return;
    move->bind(1, delivery.cursor);
    move->bind(2, delivery.uid);
    move->bind(3, delivery.pid);
    if (!execute(move))
        return;
    SqliteStatement *record = sqlite(m_recordCursor,
        "INSERT INTO acknowledgement(uid, pid, recorded, cursor) SELECT uid, pid, ?, cursor FROM device"
        " WHERE uid=? AND pid=? ON CONFLICT(uid, pid, recorded) DO UPDATE"
        " SET cursor=max(acknowledgement.cursor, excluded.cursor)");
    if (!record)
        return;
    record->bind(1, now);
    record->bind(2, delivery.uid);
    record->bind(3, delivery.pid);
    execute(record);
}

void SyncStore::tuneSqliteForServer()
{
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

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
    if (!addKeyHashFunction(error))
        return false;
    if (m_first) {
        m_first->m_checkpointer.watch(handle);
        return true;
    }
    return m_checkpointer.start(handle, m_database, busyWaitMs, error);
}

} // namespace kv::platform
