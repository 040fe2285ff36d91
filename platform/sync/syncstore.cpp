#include "platform/sync/syncstore.h"

#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

namespace kv::platform {

namespace {

// One statement of the schema: the same on both back ends unless `postgres`
// is given.
struct SchemaStatement
{
    const char *sqlite;
    const char *postgres = nullptr;
};

// item: the current state of every item but read marks. "body" is the item as
// a reply carries it (for a removal, the removed key); "channel" the server id
// of the channel it refers to; "number" a block's key; "arrived" when it was
// first stored.
// mark: the read marks. held: since when a device holds a link it did not
// send first (0: it sent the link too); stores of version 1 also hold here the
// links each device received. markSent: the read marks each device has
// (received or sent).
// Times are milliseconds since the epoch; BIGINT is an integer of either kind
// in SQLite.
const SchemaStatement tables[] = {
    { "CREATE TABLE IF NOT EXISTS syncUser(uid INTEGER PRIMARY KEY, lastChange BIGINT NOT NULL DEFAULT 0)" },
    { "CREATE TABLE IF NOT EXISTS device(uid INTEGER NOT NULL, pid INTEGER NOT NULL, cursor BIGINT NOT NULL DEFAULT 0,"
      " lastPass BIGINT NOT NULL DEFAULT 0, PRIMARY KEY(uid, pid))" },
    { "CREATE TABLE IF NOT EXISTS channel(id INTEGER PRIMARY KEY AUTOINCREMENT, uid INTEGER NOT NULL,"
      " name TEXT NOT NULL, UNIQUE(uid, name))",
        "CREATE TABLE IF NOT EXISTS channel(id BIGSERIAL PRIMARY KEY, uid INTEGER NOT NULL,"
        " name TEXT NOT NULL, UNIQUE(uid, name))" },
    { "CREATE TABLE IF NOT EXISTS item(uid INTEGER NOT NULL, kind INTEGER NOT NULL, key TEXT NOT NULL,"
      " change BIGINT NOT NULL, device INTEGER NOT NULL, arrived BIGINT NOT NULL,"
      " removed INTEGER NOT NULL DEFAULT 0, channel BIGINT NOT NULL DEFAULT 0, number BIGINT NOT NULL DEFAULT 0,"
      " body TEXT NOT NULL, PRIMARY KEY(uid, kind, key))" },
    { "CREATE INDEX IF NOT EXISTS itemChange ON item(uid, change)" },
    // Not (uid, kind, ...): a planner without statistics, as in a user's
    // first large pass, would take it for the primary key's lookups.
    { "CREATE INDEX IF NOT EXISTS itemNumber ON item(uid, number)" },
    { "CREATE TABLE IF NOT EXISTS mark(uid INTEGER NOT NULL, hash TEXT NOT NULL, change BIGINT NOT NULL,"
      " device INTEGER NOT NULL, arrived BIGINT NOT NULL, PRIMARY KEY(uid, hash))" },
    { "CREATE INDEX IF NOT EXISTS markChange ON mark(uid, change)" },
    { "CREATE TABLE IF NOT EXISTS held(uid INTEGER NOT NULL, pid INTEGER NOT NULL, hash TEXT NOT NULL,"
      " since BIGINT NOT NULL, recorded BIGINT NOT NULL, PRIMARY KEY(uid, pid, hash))" },
    { "CREATE TABLE IF NOT EXISTS markSent(uid INTEGER NOT NULL, pid INTEGER NOT NULL, hash TEXT NOT NULL,"
      " recorded BIGINT NOT NULL, PRIMARY KEY(uid, pid, hash))" },
};

// Added by version 2. acknowledgement: each device's cursor as each
// acknowledgement left it, and when: a device holds every link of its user up
// to the cursor it acknowledged. Kept from the last one older than the
// hold-back on.
constexpr const char *acknowledgementTable =
    "CREATE TABLE IF NOT EXISTS acknowledgement(uid INTEGER NOT NULL, pid INTEGER NOT NULL,"
    " recorded BIGINT NOT NULL, cursor BIGINT NOT NULL, PRIMARY KEY(uid, pid, recorded))";

// The schema's version, kept in storeVersion. A store of an older version is
// upgraded at start; one of a newer version is refused.
constexpr int schemaVersion = 2;

// Attempts of one transaction that PostgreSQL asked to run again.
constexpr int transactionAttempts = 5;

QString blockIdentity(const QString &url, const QString &path)
{
    return url + QLatin1Char(' ') + path; // base64 holds no blank
}

} // namespace

SyncStore::SyncStore(const QString &database)
    : m_database(database)
    , m_backend(isPostgresAddress(database) ? Backend::PostgreSQL : Backend::SQLite)
    , m_connection(QStringLiteral("syncstore-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{ }

SyncStore::~SyncStore()
{
    close();
}

bool SyncStore::isPostgresAddress(const QString &database)
{
    return database.startsWith(QLatin1String("postgresql://")) || database.startsWith(QLatin1String("postgres://"));
}

QString SyncStore::database() const
{
    if (m_backend == Backend::SQLite)
        return m_database;
    QUrl url(m_database);
    url.setPassword(QString());
    return url.toString();
}

QSqlDatabase SyncStore::db() const
{
    return QSqlDatabase::database(m_connection, false);
}

bool SyncStore::open(int busyWaitMs, QString *error)
{
    m_busyWaitMs = busyWaitMs;
    const bool opened = m_backend == Backend::SQLite ? openSqlite(busyWaitMs, error) : openPostgres(error);
    if (!opened || !createSchema(error)) {
        close();
        return false;
    }
    return true;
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
    for (const char *pragma : { "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL" }) {
        if (!query.exec(QString::fromLatin1(pragma))) {
            *error = query.lastError().text();
            return false;
        }
    }
    return true;
}

bool SyncStore::openPostgres(QString *error)
{
    const QUrl url(m_database, QUrl::StrictMode);
    const QString name = url.path().mid(1);
    if (!url.isValid() || url.host().isEmpty() || name.isEmpty() || name.contains(QLatin1Char('/'))) {
        *error = QStringLiteral("not a PostgreSQL address: postgresql://USER@HOST[:PORT]/DATABASE");
        return false;
    }
    if (!url.password().isEmpty()) {
        *error = QStringLiteral("the address holds a password; give it in PGPASSWORD or ~/.pgpass instead");
        return false;
    }
    // Options of the connection that an address may carry, passed to the
    // client library as they stand.
    static const QStringList allowed { QStringLiteral("sslmode"),
        QStringLiteral("sslrootcert"),
        QStringLiteral("sslcert"),
        QStringLiteral("sslkey"),
        QStringLiteral("connect_timeout") };
    static const QRegularExpression plainValue(QStringLiteral("^[A-Za-z0-9_./-]+$"));
    QStringList options { QStringLiteral("application_name=kv_sync_server") };
    const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        if (!allowed.contains(item.first) || !plainValue.match(item.second).hasMatch()) {
            *error = QStringLiteral("unknown or malformed option in the address: ") + item.first;
            return false;
        }
        options.append(item.first + QLatin1Char('=') + item.second);
    }

    QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    if (!connection.isValid()) {
        *error = QStringLiteral("Qt's PostgreSQL driver is missing");
        return false;
    }
    connection.setHostName(url.host());
    connection.setPort(url.port(5432));
    connection.setUserName(url.userName(QUrl::FullyDecoded));
    connection.setDatabaseName(name);
    connection.setConnectOptions(options.join(QLatin1Char(';')));
    if (!connection.open()) {
        *error = connection.lastError().text();
        return false;
    }
    if (!setUpSession()) {
        *error = m_error;
        return false;
    }
    return true;
}

bool SyncStore::setUpSession()
{
    QSqlQuery query(db());
    // A statement waits this long for a row another process holds. Each
    // statement is planned for the tables as they are when it runs: a plan
    // kept from when they were nearly empty would read them whole.
    for (const QString &setting : { QStringLiteral("SET lock_timeout = %1").arg(m_busyWaitMs),
             QStringLiteral("SET plan_cache_mode = force_custom_plan") }) {
        if (!query.exec(setting)) {
            m_error = query.lastError().text();
            return false;
        }
    }
    return true;
}

bool SyncStore::createSchema(QString *error)
{
    return transaction(false, error, [this] {
        // Processes that start together create the schema one after the other.
        if (m_backend == Backend::PostgreSQL)
            run("SELECT pg_advisory_xact_lock(7102683)");
        run("CREATE TABLE IF NOT EXISTS storeVersion(version INTEGER NOT NULL)");
        const QList<QVariantList> found = rows("SELECT max(version) FROM storeVersion", {});
        if (!m_ok)
            return;
        const int version = found.isEmpty() ? 0 : found.first().at(0).toInt();
        if (version > schemaVersion) {
            m_ok = false;
            m_error = QStringLiteral("the store was made by a newer kv_sync_server (version %1)").arg(version);
            return;
        }
        if (version < 1) {
            for (const SchemaStatement &statement : tables)
                run(dialect(statement.sqlite, statement.postgres ? statement.postgres : statement.sqlite));
        }
        // Version 1's held rows of received links stay valid; later
        // deliveries are recorded by acknowledgement.
        if (version < 2)
            run(acknowledgementTable);
        // Later versions add their steps here.
        if (version < schemaVersion) {
            run("DELETE FROM storeVersion");
            exec("INSERT INTO storeVersion(version) VALUES (?)", { schemaVersion });
        }
    });
}

void SyncStore::close()
{
    qDeleteAll(m_statements);
    m_statements.clear();
    if (QSqlDatabase::contains(m_connection)) {
        db().close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool SyncStore::isConnected()
{
    QSqlQuery probe(db());
    return probe.exec(QStringLiteral("SELECT 1"));
}

bool SyncStore::reconnect()
{
    qDeleteAll(m_statements);
    m_statements.clear();
    QSqlDatabase connection = db();
    connection.close();
    return connection.open() && setUpSession();
}

void SyncStore::fail(const QSqlError &error)
{
    m_ok = false;
    m_error = error.text();
    // Deadlock and serialization failure: the transaction may simply run again.
    const QString state = error.nativeErrorCode();
    m_retry = m_retry
        || (m_backend == Backend::PostgreSQL && (state == QLatin1String("40001") || state == QLatin1String("40P01")));
}

QSqlQuery *SyncStore::exec(const char *sql, const QVariantList &values)
{
    return exec(QByteArray::fromRawData(sql, int(qstrlen(sql))), values);
}

QSqlQuery *SyncStore::exec(const QByteArray &sql, const QVariantList &values)
{
    if (!m_ok)
        return nullptr;
    QSqlQuery *query = m_statements.value(sql);
    if (!query) {
        query = new QSqlQuery(db());
        if (!query->prepare(QString::fromLatin1(sql))) {
            fail(query->lastError());
            delete query;
            return nullptr;
        }
        // A deep copy: the key may be the caller's bytes.
        m_statements.insert(QByteArray(sql.constData(), sql.size()), query);
    }
    for (int i = 0; i < values.size(); ++i)
        query->bindValue(i, values.at(i));
    if (!query->exec()) {
        fail(query->lastError());
        return nullptr;
    }
    return query;
}

void SyncStore::run(const char *sql)
{
    if (!m_ok)
        return;
    QSqlQuery query(db());
    if (!query.exec(QString::fromLatin1(sql)))
        fail(query.lastError());
}

QList<QVariantList> SyncStore::rows(const char *sql, const QVariantList &values)
{
    QList<QVariantList> result;
    QSqlQuery *query = exec(sql, values);
    if (!query)
        return result;
    const int columns = query->record().count();
    while (query->next()) {
        QVariantList row;
        for (int i = 0; i < columns; ++i)
            row.append(query->value(i));
        result.append(row);
    }
    query->finish();
    return result;
}

bool SyncStore::begin(bool readOnly)
{
    m_ok = true;
    m_retry = false;
    m_error.clear();
    // SQLite: a writer takes the write lock at once, so that two never
    // deadlock on upgrading their read locks. PostgreSQL: a reader reads one
    // snapshot; writers lock the rows they change.
    const char *statement = readOnly ? dialect("BEGIN", "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
                                     : dialect("BEGIN IMMEDIATE", "BEGIN");
    QSqlQuery query(db());
    if (!query.exec(QString::fromLatin1(statement)))
        fail(query.lastError());
    return m_ok;
}

bool SyncStore::finish()
{
    QSqlQuery query(db());
    if (m_ok && !query.exec(QStringLiteral("COMMIT")))
        fail(query.lastError());
    if (!m_ok)
        query.exec(QStringLiteral("ROLLBACK"));
    return m_ok;
}

bool SyncStore::transaction(bool readOnly, QString *error, const std::function<void()> &work)
{
    for (int attempt = 1;; ++attempt) {
        if (begin(readOnly)) {
            work();
            if (finish())
                return true;
        }
        if (m_backend == Backend::PostgreSQL && attempt < transactionAttempts) {
            if (m_retry)
                continue;
            // A server that restarted, or a connection that broke: one more
            // try on a new connection.
            if (!isConnected() && reconnect())
                continue;
        }
        *error = m_error;
        return false;
    }
}

QList<QVariantList> SyncStore::insertRows(const char *head, const char *tail, const QList<QVariantList> &rowValues)
{
    QList<QVariantList> returned;
    // Rows per statement: a few round trips to a database server instead of
    // one per row.
    constexpr int rowsPerStatement = 100;
    for (int first = 0; first < rowValues.size() && m_ok; first += rowsPerStatement) {
        const int count = qMin(rowsPerStatement, rowValues.size() - first);
        const int columns = rowValues.at(first).size();
        QByteArray row = "(?";
        for (int c = 1; c < columns; ++c)
            row += ", ?";
        row += ')';
        QByteArray sql = QByteArray(head) + " VALUES " + row;
        QVariantList values = rowValues.at(first);
        for (int r = 1; r < count; ++r) {
            sql += ", " + row;
            values += rowValues.at(first + r);
        }
        sql += ' ';
        sql += tail;
        QSqlQuery *query = exec(sql, values);
        if (!query || !query->isSelect())
            continue;
        const int columnCount = query->record().count();
        while (query->next()) {
            QVariantList row;
            for (int c = 0; c < columnCount; ++c)
                row.append(query->value(c));
            returned.append(row);
        }
        query->finish();
    }
    return returned;
}

void SyncStore::put(
    Kind kind, const QString &key, const QByteArray &body, qint64 channel, qint64 number, bool removed, bool onlyNew)
{
    if (!removed) {
        // One statement: inserted when new; otherwise updated when it differs
        // from what is stored, unless only new items count. The change number
        // is given back when nothing changed.
        const QVariantList values {
            m_uid, int(kind), key, nextChange(), m_pid, m_now, channel, number, QString::fromLatin1(body)
        };
        const QSqlQuery *query = onlyNew
            ? exec("INSERT INTO item(uid, kind, key, change, device, arrived, removed, channel, number, body)"
                   " VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?) ON CONFLICT DO NOTHING",
                values)
            : exec("INSERT INTO item(uid, kind, key, change, device, arrived, removed, channel, number, body)"
                   " VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?) ON CONFLICT(uid, kind, key) DO UPDATE SET"
                   " change=excluded.change, device=excluded.device, removed=0, channel=excluded.channel,"
                   " number=excluded.number, body=excluded.body WHERE item.removed<>0 OR item.body<>excluded.body",
                values);
        if (query && query->numRowsAffected() == 0)
            --m_lastChange;
        return;
    }
    const QList<QVariantList> found =
        rows(dialect("SELECT body, removed FROM item WHERE uid=? AND kind=? AND key=?",
                 "SELECT body, removed FROM item WHERE uid=? AND kind=? AND key=? FOR UPDATE"),
            { m_uid, int(kind), key });
    if (!m_ok)
        return;
    if (found.isEmpty())
        return; // nothing to remove
    const QVariantList &stored = found.first();
    if (onlyNew || (stored.at(0).toString().toLatin1() == body && stored.at(1).toBool() == removed))
        return;
    exec("UPDATE item SET change=?, device=?, removed=?, channel=?, number=?, body=? WHERE uid=? AND kind=? AND key=?",
        { nextChange(), m_pid, int(removed), channel, number, QString::fromLatin1(body), m_uid, int(kind), key });
}

bool SyncStore::holdDevice(int uid, int pid, bool *held, QString *error)
{
    *held = true;
    if (m_backend == Backend::SQLite)
        return true;
    // A lock of this connection's session, outside any transaction, never
    // waited for. A connection that broke is opened again once.
    for (int attempt = 1;; ++attempt) {
        m_ok = true;
        const QList<QVariantList> answer = rows("SELECT pg_try_advisory_lock(?, ?)", { uid, pid });
        if (m_ok) {
            *held = !answer.isEmpty() && answer.first().at(0).toBool();
            return true;
        }
        if (attempt > 1 || isConnected() || !reconnect()) {
            *error = m_error;
            return false;
        }
    }
}

void SyncStore::releaseDevice(int uid, int pid)
{
    if (m_backend == Backend::SQLite)
        return;
    m_ok = true;
    rows("SELECT pg_advisory_unlock(?, ?)", { uid, pid });
}

bool SyncStore::store(const PassRequest &request, qint64 now, QByteArrayList *channelIds, QString *error)
{
    const bool stored = transaction(false, error, [&] {
        channelIds->clear();
        m_uid = request.uid;
        m_pid = request.pid;
        m_now = now;
        // The user's row is locked until the commit: the user's requests are
        // stored one at a time, whichever process serves them.
        exec("INSERT INTO syncUser(uid, lastChange) VALUES (?, 0) ON CONFLICT(uid) DO NOTHING", { m_uid });
        const QList<QVariantList> user = rows(dialect("SELECT lastChange FROM syncUser WHERE uid=?",
                                                  "SELECT lastChange FROM syncUser WHERE uid=? FOR UPDATE"),
            { m_uid });
        m_lastChange = user.isEmpty() ? 0 : user.first().at(0).toLongLong();
        m_channels.clear();
        for (const QVariantList &row : rows("SELECT id FROM channel WHERE uid=?", { m_uid }))
            m_channels.insert(row.at(0).toLongLong());
        exec("INSERT INTO device(uid, pid, cursor, lastPass) VALUES (?, ?, 0, ?)"
             " ON CONFLICT(uid, pid) DO UPDATE SET lastPass=excluded.lastPass",
            { m_uid, m_pid, now });

        // Channels first: the items after them may refer to a channel numbered now.
        storeChannels(request, channelIds);
        storeLinks(request);
        storeReadMarks(request);
        for (const QString &url : request.pages)
            put(Page, url, ReplyItem::page(url));
        storeBlocks(request);
        storeFavorites(request);
        for (const GroupItem &group : request.groups)
            put(Group, QString::number(group.key), ReplyItem::group(group));
        for (const QString &address : request.emails)
            put(Address, address, ReplyItem::text(address), 0, 0, false, true);

        exec("UPDATE syncUser SET lastChange=? WHERE uid=?", { m_lastChange, m_uid });
    });
    if (!stored)
        channelIds->clear();
    return stored;
}

void SyncStore::storeChannels(const PassRequest &request, QByteArrayList *channelIds)
{
    const auto idOf = [this](const QString &name) -> qint64 {
        const QList<QVariantList> found = rows("SELECT id FROM channel WHERE uid=? AND name=?", { m_uid, name });
        return found.isEmpty() ? 0 : found.first().at(0).toLongLong();
    };
    for (const QString &name : request.newChannels) {
        qint64 id = idOf(name);
        if (id == 0) {
            const QList<QVariantList> inserted =
                rows("INSERT INTO channel(uid, name) VALUES (?, ?) RETURNING id", { m_uid, name });
            if (inserted.isEmpty())
                return;
            id = inserted.first().at(0).toLongLong();
            m_channels.insert(id);
            put(Channel, QString::number(id), ReplyItem::channel(id, name));
        }
        channelIds->append(ReplyItem::channel(id, name));
    }
    for (const ChannelItem &renamed : request.renamedChannels) {
        if (!m_channels.contains(renamed.id) || idOf(renamed.name) != 0)
            continue; // not this user's, or the name is taken (possibly by this very channel)
        exec("UPDATE channel SET name=? WHERE id=? AND uid=?", { renamed.name, renamed.id, m_uid });
        put(Channel, QString::number(renamed.id), ReplyItem::channel(renamed.id, renamed.name));
    }
}

void SyncStore::storeLinks(const PassRequest &request)
{
    // A link is only ever added. Each row of the request gets the next
    // change number; the numbers of links that were stored before stay
    // unused, a gap in the user's sequence that changes nothing (only the
    // order counts).
    QList<QVariantList> items;
    for (LinkItem link : request.links) {
        link.channel = ownChannel(link.channel);
        items.append({ m_uid,
            int(Link),
            link.hash,
            m_lastChange + 1 + items.size(),
            m_pid,
            m_now,
            0,
            link.channel,
            0,
            QString::fromLatin1(ReplyItem::link(link)) });
    }
    const QList<QVariantList> stored =
        insertRows("INSERT INTO item(uid, kind, key, change, device, arrived, removed, channel, number, body)",
            "ON CONFLICT DO NOTHING RETURNING change, key",
            items);
    QSet<QString> seen;
    for (const QVariantList &row : stored) {
        m_lastChange = qMax(m_lastChange, row.at(0).toLongLong());
        seen.insert(row.at(1).toString());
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

void SyncStore::storeReadMarks(const PassRequest &request)
{
    QList<QVariantList> sent;
    for (const QString &hash : request.readMarks) {
        QSqlQuery *inserted =
            exec("INSERT INTO mark(uid, hash, change, device, arrived) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                { m_uid, hash, m_lastChange + 1, m_pid, m_now });
        if (inserted && inserted->numRowsAffected() > 0)
            nextChange();
        // Never sent back to the device that has it.
        sent.append({ m_uid, m_pid, hash, m_now });
    }
    insertRows("INSERT INTO markSent(uid, pid, hash, recorded)", "ON CONFLICT DO NOTHING", sent);
}

void SyncStore::storeBlocks(const PassRequest &request)
{
    const QSet<qint64> removed(request.removedBlocks.cbegin(), request.removedBlocks.cend());
    for (BlockItem block : request.blocks) {
        if (removed.contains(block.key))
            continue; // added and removed in one pass: nothing to pass on
        block.channel = ownChannel(block.channel);
        put(Block, blockIdentity(block.url, block.path), ReplyItem::block(block), block.channel, block.key);
    }
    for (const qint64 key : request.removedBlocks) {
        const QList<QVariantList> found =
            rows("SELECT key FROM item WHERE uid=? AND kind=? AND number=? AND removed=0", { m_uid, int(Block), key });
        for (const QVariantList &row : found)
            put(Block, row.at(0).toString(), QByteArray::number(key), 0, key, true);
    }
}

void SyncStore::storeFavorites(const PassRequest &request)
{
    for (const FavoriteItem &favorite : request.favorites)
        put(Favorite, favorite.key, ReplyItem::favorite(favorite));
    for (const QString &key : request.removedFavorites)
        put(Favorite, key, ReplyItem::text(key), 0, 0, true);
}

bool SyncStore::deliver(
    int uid, int pid, qint64 now, const DeliveryRules &rules, PassReply *reply, Delivery *delivery, QString *error)
{
    const QByteArrayList channelIds = reply->channelIds;
    // One snapshot: the cursor the reply moves to never passes a change that
    // another process committed while the reply was read.
    return transaction(true, error, [&] {
        *reply = PassReply();
        reply->channelIds = channelIds;
        *delivery = Delivery();
        deliverIn(uid, pid, now, rules, reply, delivery);
    });
}

void SyncStore::deliverIn(
    int uid, int pid, qint64 now, const DeliveryRules &rules, PassReply *reply, Delivery *delivery)
{
    const qint64 keepFrom = now - rules.keepMs;
    const QList<QVariantList> user = rows("SELECT lastChange FROM syncUser WHERE uid=?", { uid });
    const QList<QVariantList> device = rows("SELECT cursor FROM device WHERE uid=? AND pid=?", { uid, pid });
    const qint64 lastChange = user.isEmpty() ? 0 : user.first().at(0).toLongLong();
    const qint64 cursor = device.isEmpty() ? 0 : device.first().at(0).toLongLong();
    const QList<QVariantList> changes =
        rows("SELECT kind, removed, channel, body, change, key FROM item"
             " WHERE uid=? AND change>? AND device<>? AND NOT (kind=? AND arrived<?) ORDER BY change LIMIT ?",
            { uid, cursor, pid, int(Link), keepFrom, rules.replyLimit + 1 });

    delivery->uid = uid;
    delivery->pid = pid;
    delivery->cursor = qMax(cursor, lastChange);
    QSet<qint64> channelsSent;
    QSet<qint64> channelsNamed;
    for (int i = 0; i < changes.size(); ++i) {
        const QVariantList &row = changes.at(i);
        if (i == rules.replyLimit) {
            reply->more = true;
            delivery->cursor = changes.at(i - 1).at(4).toLongLong();
            break;
        }
        const bool removed = row.at(1).toBool();
        const qint64 channel = row.at(2).toLongLong();
        const QByteArray body = row.at(3).toString().toLatin1();
        switch (row.at(0).toInt()) {
        case Channel:
            reply->channels.append(body);
            channelsSent.insert(row.at(5).toLongLong());
            break;
        case Link:
            reply->links.append(body);
            channelsNamed.insert(channel);
            break;
        case Page:
            reply->blocks.append(body);
            break;
        case Block:
            (removed ? reply->removedBlocks : reply->blocks).append(body);
            if (!removed)
                channelsNamed.insert(channel);
            break;
        case Favorite:
            (removed ? reply->removedFavorites : reply->favorites).append(body);
            break;
        case Group:
            reply->groups.append(body);
            break;
        case Address:
            reply->emails.append(body);
            break;
        }
    }
    // Every channel a link or block names goes with it, so that the device
    // can resolve it even when it never had the channel.
    channelsNamed.remove(0);
    for (const qint64 id : qAsConst(channelsNamed)) {
        if (channelsSent.contains(id))
            continue;
        const QList<QVariantList> found =
            rows("SELECT body FROM item WHERE uid=? AND kind=? AND key=?", { uid, int(Channel), QString::number(id) });
        if (!found.isEmpty())
            reply->channels.append(found.first().at(0).toString().toLatin1());
    }

    // A read mark waits until the device can hold its link: the device sent
    // the link, or received it at least the hold-back ago (its change is at or
    // below a cursor the device acknowledged that long ago), or the link is
    // unknown here.
    const qint64 heldUntil = now - rules.holdBackMs;
    const QList<QVariantList> acknowledged =
        rows("SELECT max(cursor) FROM acknowledgement WHERE uid=? AND pid=? AND recorded<=?", { uid, pid, heldUntil });
    const qint64 heldCursor = acknowledged.isEmpty() ? 0 : acknowledged.first().at(0).toLongLong();
    const QList<QVariantList> marks =
        rows("SELECT m.hash FROM mark m WHERE m.uid=? AND m.device<>? AND m.arrived>=?"
             " AND NOT EXISTS (SELECT 1 FROM markSent s WHERE s.uid=m.uid AND s.pid=? AND s.hash=m.hash)"
             " AND (NOT EXISTS (SELECT 1 FROM item i WHERE i.uid=m.uid AND i.kind=? AND i.key=m.hash AND i.arrived>=?"
             " AND i.device<>? AND i.change>?)"
             " OR EXISTS (SELECT 1 FROM held h WHERE h.uid=m.uid AND h.pid=? AND h.hash=m.hash AND h.since<=?))"
             " ORDER BY m.change LIMIT ?",
            { uid, pid, keepFrom, pid, int(Link), keepFrom, pid, heldCursor, pid, heldUntil, readMarkLimit + 1 });
    for (int i = 0; i < marks.size(); ++i) {
        if (i == readMarkLimit) {
            reply->more = true;
            break;
        }
        const QString hash = marks.at(i).at(0).toString();
        reply->readMarks.append(ReplyItem::text(hash));
        delivery->marks.append(hash);
    }
}

bool SyncStore::acknowledge(const Delivery &delivery, qint64 now, QString *error)
{
    return transaction(false, error, [&] {
        exec(dialect("UPDATE device SET cursor=max(cursor, ?) WHERE uid=? AND pid=?",
                 "UPDATE device SET cursor=GREATEST(cursor, ?) WHERE uid=? AND pid=?"),
            { delivery.cursor, delivery.uid, delivery.pid });
        // One row whatever the reply carried: the device holds every link up
        // to its cursor from now on.
        exec(dialect("INSERT INTO acknowledgement(uid, pid, recorded, cursor) SELECT uid, pid, ?, cursor FROM device"
                     " WHERE uid=? AND pid=? ON CONFLICT(uid, pid, recorded) DO UPDATE"
                     " SET cursor=max(acknowledgement.cursor, excluded.cursor)",
                 "INSERT INTO acknowledgement(uid, pid, recorded, cursor) SELECT uid, pid, ?, cursor FROM device"
                 " WHERE uid=? AND pid=? ON CONFLICT(uid, pid, recorded) DO UPDATE"
                 " SET cursor=GREATEST(acknowledgement.cursor, excluded.cursor)"),
            { now, delivery.uid, delivery.pid });
        QList<QVariantList> sent;
        for (const QString &hash : delivery.marks)
            sent.append({ delivery.uid, delivery.pid, hash, now });
        insertRows("INSERT INTO markSent(uid, pid, hash, recorded)", "ON CONFLICT DO NOTHING", sent);
    });
}

bool SyncStore::prune(qint64 now, const DeliveryRules &rules, QString *error)
{
    return transaction(false, error, [&] {
        const qint64 keepFrom = now - rules.keepMs;
        exec("DELETE FROM item WHERE kind=? AND arrived<?", { int(Link), keepFrom });
        exec("DELETE FROM mark WHERE arrived<?", { keepFrom });
        // A device's records are never older than the link or mark they concern.
        exec("DELETE FROM held WHERE recorded<?", { keepFrom });
        // Of the acknowledgements older than the hold-back, the last one
        // (the highest cursor) is all a read mark asks for.
        exec("DELETE FROM acknowledgement WHERE recorded<(SELECT max(a.recorded) FROM acknowledgement a"
             " WHERE a.uid=acknowledgement.uid AND a.pid=acknowledgement.pid AND a.recorded<=?)",
            { now - rules.holdBackMs });
        exec("DELETE FROM markSent WHERE recorded<?", { keepFrom });
        // A removal goes once every device of its user that passed lately has
        // acknowledged past it; while no device passed lately, it stays.
        exec("DELETE FROM item WHERE removed=1 AND change<=(SELECT min(d.cursor) FROM device d"
             " WHERE d.uid=item.uid AND d.lastPass>=?)",
            { now - removalWindowMs });
    });
}

} // namespace kv::platform
