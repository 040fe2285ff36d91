#include "platform/sync/sqlitesyncstore.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include "platform/sync/storeschema.h"

namespace kv::platform {

namespace {

// Notes the device's pass: its last pass counts for how long removals are kept.
constexpr const char *deviceUpsert = "INSERT INTO device(uid, pid, cursor, lastPass) VALUES (?, ?, 0, ?)"
                                     " ON CONFLICT(uid, pid) DO UPDATE SET lastPass=excluded.lastPass";

void hashOfKey(sqlite3_context *context, int, sqlite3_value **values)
{
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The text first, then its size: the order SQLite asks for.
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(values[0]));
    const int size = sqlite3_value_bytes(values[0]);
    sqlite3_result_int64(context, SqliteSyncStore::keyHash(QByteArray::fromRawData(text, size)));
}

} // namespace

SqliteSyncStore::SqliteSyncStore(const QString &file)
    : SqlSyncStore(file)
{ }

SqliteSyncStore::~SqliteSyncStore()
{
    close();
}

qint64 SqliteSyncStore::keyHash(const QByteArray &key)
{
    // FNV-1a over the bytes, 64 bits.
    quint64 hash = 14695981039346656037ULL;
    for (const char byte : key) {
        hash ^= quint8(byte);
        hash *= 1099511628211ULL;
    }
    return qint64(hash);
}

void SqliteSyncStore::tuneForServer()
{
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

// The connection

bool SqliteSyncStore::open(int busyWaitMs, QString *error)
{
    m_busyWaitMs = busyWaitMs;
    if (!openConnection(error) || !createSchema(StoreSchema::sqlite(), error)) {
        close();
        return false;
    }
    return true;
}

std::unique_ptr<SyncStore> SqliteSyncStore::openBeside(QString *error)
{
    auto store = std::make_unique<SqliteSyncStore>(m_database);
    store->m_busyWaitMs = m_busyWaitMs;
    store->m_first = this;
    store->m_writeLock = m_writeLock;
    if (!store->openConnection(error))
        return nullptr;
    return store;
}

bool SqliteSyncStore::openConnection(QString *error)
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

    QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName());
    connection.setDatabaseName(m_database);
    connection.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_busyWaitMs));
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
    sqlite3 *connectionHandle = handle();
    if (!connectionHandle) {
        *error = QStringLiteral("the SQLite connection is not open");
        return false;
    }
    if (!addKeyHashFunction(error))
        return false;
    if (m_first) {
        m_first->m_checkpointer.watch(connectionHandle);
        return true;
    }
    return m_checkpointer.start(connectionHandle, m_database, m_busyWaitMs, error);
}

bool SqliteSyncStore::addKeyHashFunction(QString *error)
{
    sqlite3 *connection = handle();
    const int added = connection ? sqlite3_create_function_v2(connection,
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

void SqliteSyncStore::close()
{
    forgetStatements();
    // Before the connection closes: SQLite keeps a connection open while a
    // statement of it is.
    for (SqliteStatement *statement : { &m_findItem,
             &m_findItemSize,
             &m_insertItem,
             &m_updateItem,
             &m_readChanges,
             &m_findChannel,
             &m_moveCursor,
             &m_recordCursor })
        statement->clear();
    for (SqliteStatement *statement :
        { &m_beginRead, &m_beginWrite, &m_commit, &m_rollback, &m_savepoint, &m_release, &m_rollbackTo })
        statement->clear();
    if (m_first && QSqlDatabase::contains(connectionName())) {
        if (sqlite3 *connection = handle())
            m_first->m_checkpointer.forget(connection);
    }
    m_checkpointer.stop();
    closeConnection();
}

sqlite3 *SqliteSyncStore::handle() const
{
    const QVariant driverHandle = db().driver()->handle();
    if (!driverHandle.isValid() || qstrcmp(driverHandle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(driverHandle.constData());
}

// Statements that bypass QtSql

void SqliteSyncStore::fail(const SqliteStatement &statement)
{
    m_ok = false;
    m_error = statement.error();
}

bool SqliteSyncStore::prepare(SqliteStatement &statement, const char *sql)
{
    if (statement.isPrepared())
        return true;
    sqlite3 *connection = handle();
    if (!connection) {
        m_ok = false;
        m_error = QStringLiteral("the SQLite connection is not open");
        return false;
    }
    if (!statement.prepare(connection, sql)) {
        fail(statement);
        return false;
    }
    return true;
}

SqliteStatement *SqliteSyncStore::prepared(SqliteStatement &statement, const char *sql)
{
    return m_ok && prepare(statement, sql) ? &statement : nullptr;
}

bool SqliteSyncStore::execute(SqliteStatement *statement)
{
    const bool ran = statement->run();
    if (!ran)
        fail(*statement);
    statement->reset();
    return ran;
}

bool SqliteSyncStore::control(SqliteStatement &statement, const char *sql)
{
    return prepare(statement, sql) && execute(&statement);
}

// Transactions

bool SqliteSyncStore::transaction(Scope scope, QString *error, const std::function<void()> &work)
{
    // Writers (a statement of its own writes here too) take turns in the
    // process rather than waiting on the file's lock; writes that share a
    // transaction hold the turn for all of them.
    std::unique_lock<std::mutex> writing;
    if (!readsOnly(scope) && !m_sharing)
        writing = std::unique_lock<std::mutex>(*m_writeLock);
    return SqlSyncStore::transaction(scope, error, work);
}

bool SqliteSyncStore::begin(Scope scope)
{
    m_ok = true;
    m_error.clear();
    if (m_sharing) {
        if (m_writesLost) {
            m_ok = false;
            m_error = m_lostError;
            return false;
        }
        return control(m_savepoint, "SAVEPOINT pass");
    }
    if (scope == Scope::Statement)
        return true;
    // A writer takes the write lock at once, so that two never deadlock on
    // upgrading their read locks.
    return readsOnly(scope) ? control(m_beginRead, "BEGIN") : control(m_beginWrite, "BEGIN IMMEDIATE");
}

bool SqliteSyncStore::finish(Scope scope)
{
    if (m_sharing)
        return releaseSavepoint();
    if (scope == Scope::Statement)
        return m_ok;
    if (m_ok)
        control(m_commit, "COMMIT");
    if (!m_ok) {
        const QString error = m_error; // what failed, not the rollback
        control(m_rollback, "ROLLBACK");
        m_ok = false;
        m_error = error;
    }
    return m_ok;
}

bool SqliteSyncStore::releaseSavepoint()
{
    if (m_ok && control(m_release, "RELEASE pass"))
        return true;
    const QString error = m_error;
    // Undone alone while the shared transaction stands. A failure SQLite
    // does not confine to a statement (a full disk, a failed write) may have
    // undone the whole transaction, or one that is not undone alone leaves
    // its rows in it: then every write of it goes.
    sqlite3 *connection = handle();
    const bool standing = connection && !sqlite3_get_autocommit(connection);
    if (!(standing && control(m_rollbackTo, "ROLLBACK TO pass") && control(m_release, "RELEASE pass"))) {
        if (connection && !sqlite3_get_autocommit(connection))
            control(m_rollback, "ROLLBACK");
        m_writesLost = true;
        m_lostError = error;
    }
    m_ok = false;
    m_error = error;
    return false;
}

bool SqliteSyncStore::beginWrites(QString *error)
{
    m_sharedLock = std::unique_lock<std::mutex>(*m_writeLock);
    m_writesLost = false;
    m_lostError.clear();
    if (!begin(Scope::Write)) {
        *error = m_error;
        m_sharedLock.unlock();
        return false;
    }
    m_sharing = true;
    return true;
}

bool SqliteSyncStore::commitWrites(QString *error)
{
    m_sharing = false;
    m_ok = true;
    m_error.clear();
    const bool committed = !m_writesLost && finish(Scope::Write);
    if (!committed)
        *error = m_writesLost ? m_lostError : m_error;
    m_sharedLock.unlock();
    return committed;
}

// A request's items

bool SqliteSyncStore::store(const PassRequest &request,
    qint64 now,
    const StorageQuota &quota,
    QByteArrayList *channelIds,
    bool *full,
    QString *error)
{
    channelIds->clear();
    *full = false;
    // A request that carries nothing changes nothing of its user's: the
    // device's last pass is all there is to note, and its user is not locked.
    if (request.itemCount() == 0) {
        return transaction(Scope::Statement, error, [&] {
            exec(deviceUpsert, { request.uid, request.pid, now });
        });
    }
    return storeItems(request, now, quota, channelIds, full, error);
}

void SqliteSyncStore::startStore()
{
    const QList<QVariantList> user = rows(lockUser, { m_uid });
    if (user.isEmpty())
        return; // failed
    readUser(user.first());
    for (const QVariantList &row : rows("SELECT id FROM channel WHERE uid=?", { m_uid }))
        m_channels.insert(row.at(0).toLongLong());
    exec(deviceUpsert, { m_uid, m_pid, m_now });
}

void SqliteSyncStore::storeLinks(const PassRequest &request)
{
    QSet<QString> seen; // the links this request stored
    // One prepared row at a time, bound from the request's own bytes; a row
    // that was stored takes the next change number.
    for (const LinkItem &sent : request.links) {
        // Its body as made ahead, unless its channel is not the user's.
        const qint64 channel = ownChannel(sent.channel);
        QByteArray body = sent.body;
        if (body.isEmpty() || channel != sent.channel) {
            LinkItem link = sent;
            link.channel = channel;
            body = ReplyItem::link(link);
        }
        const QByteArray key = sent.hash.toUtf8();
        const int inserted = insertItem(Link, key, keyHash(key), m_lastChange + 1, channel, 0, body);
        if (inserted < 0)
            return;
        if (inserted > 0) {
            nextChange();
            seen.insert(sent.hash);
        }
    }
    // The device holds its own links: read marks for them need not wait. A
    // link it stored first says so itself; one another device stored first
    // is noted. (A row is named once per statement.)
    QList<QVariantList> held;
    for (const LinkItem &link : request.links) {
        if (!seen.contains(link.hash)) {
            seen.insert(link.hash);
            held.append({ m_uid, m_pid, link.hash, 0, m_now });
        }
    }
    insertRows("INSERT INTO held(uid, pid, hash, since, recorded)",
        "ON CONFLICT(uid, pid, hash) DO UPDATE SET since=0, recorded=excluded.recorded",
        held);
}

int SqliteSyncStore::insertItem(
    Kind kind, const QByteArray &key, qint64 hash, qint64 change, qint64 channel, qint64 number, const QByteArray &body)
{
    // Looked for first, in a statement of its own: an insert that reads its
    // own table would set what it read aside in a temporary table first.
    const qint64 found =
        lookUp(m_findItem, "SELECT 1 FROM item WHERE uid=? AND kind=?+0 AND keyHash=? AND key=?", kind, key, hash);
    if (found == lookupFailed)
        return -1;
    if (found != notStored)
        return 0;
    return insertNew(kind, key, hash, change, channel, number, body) ? 1 : -1;
}

qint64 SqliteSyncStore::lookUp(SqliteStatement &find, const char *sql, Kind kind, const QByteArray &key, qint64 hash)
{
    if (!prepared(find, sql))
        return lookupFailed;
    find.bind(1, m_uid);
    find.bind(2, kind);
    find.bind(3, hash);
    find.bindText(4, key);
    const bool found = find.next();
    const bool read = find.ok();
    const qint64 value = found ? find.integer(0) : notStored;
    if (!read)
        fail(find);
    find.reset();
    return read ? value : lookupFailed;
}

bool SqliteSyncStore::insertNew(
    Kind kind, const QByteArray &key, qint64 hash, qint64 change, qint64 channel, qint64 number, const QByteArray &body)
{
    SqliteStatement *insert = prepared(m_insertItem,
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
    if (!execute(insert))
        return false;
    count(1, key.size() + body.size());
    return true;
}

void SqliteSyncStore::put(
    Kind kind, const QString &key, const QByteArray &body, qint64 channel, qint64 number, bool removed, bool onlyNew)
{
    if (removed && onlyNew)
        return;
    const QByteArray keyBytes = key.toUtf8();
    const qint64 hash = keyHash(keyBytes);
    // Looked for first (see insertItem()), with its body's size: a change
    // counts the difference.
    const qint64 size = lookUp(m_findItemSize,
        "SELECT length(body) FROM item WHERE uid=? AND kind=?+0 AND keyHash=? AND key=?",
        kind,
        keyBytes,
        hash);
    if (size == lookupFailed)
        return;
    // Inserted when new, unless it is a removal.
    if (size == notStored) {
        if (!removed)
            insertNew(kind, keyBytes, hash, nextChange(), channel, number, body);
        return;
    }
    if (onlyNew)
        return;
    // Otherwise updated when it differs from what is stored; the change
    // number is given back when nothing changed.
    const qint64 change = nextChange();
    SqliteStatement *update = prepared(m_updateItem,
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
    if (!execute(update))
        return;
    if (update->changes() == 0)
        --m_lastChange;
    else
        count(0, body.size() - size);
}

// An acknowledgement

bool SqliteSyncStore::acknowledge(const Delivery &delivery, qint64 now, QString *error)
{
    return transaction(Scope::Write, error, [&] {
        // One row whatever the reply carried: the device holds every link up
        // to its cursor from now on.
        moveCursor(delivery, now);
        noteMarksSent(delivery.uid, delivery.pid, delivery.marks, now);
    });
}

void SqliteSyncStore::moveCursor(const Delivery &delivery, qint64 now)
{
    SqliteStatement *move = prepared(m_moveCursor, "UPDATE device SET cursor=max(cursor, ?) WHERE uid=? AND pid=?");
    if (!move)
        return;
    move->bind(1, delivery.cursor);
    move->bind(2, delivery.uid);
    move->bind(3, delivery.pid);
    if (!execute(move))
        return;
    SqliteStatement *record = prepared(m_recordCursor,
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

} // namespace kv::platform
