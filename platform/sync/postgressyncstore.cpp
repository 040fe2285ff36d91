#include "platform/sync/postgressyncstore.h"

#include <vector>

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include <libpq-fe.h>

#include "platform/sync/storeschema.h"

namespace kv::platform {

namespace {

// Attempts of one transaction that PostgreSQL asked to run again.
constexpr int transactionAttempts = 5;

// An array of texts as one value, "{"a","b\"c"}", that a statement casts to
// text[]: each element quoted, its quotes and backslashes escaped.
QString textArray(const QStringList &texts)
{
    QString array;
    int size = 2;
    for (const QString &text : texts)
        size += text.size() + 3;
    array.reserve(size);
    array += QLatin1Char('{');
    for (const QString &text : texts) {
        if (array.size() > 1)
            array += QLatin1Char(',');
        array += QLatin1Char('"');
        for (const QChar c : text) {
            if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
                array += QLatin1Char('\\');
            array += c;
        }
        array += QLatin1Char('"');
    }
    array += QLatin1Char('}');
    return array;
}

// A request's links as the statements of links take them: each column one
// array, whatever their number, each link's channel as `channelOf` gives it.
struct LinkArrays
{
    QString keys;
    QString channels;
    QString bodies;
};

template<typename ChannelOf> LinkArrays linkArrays(const QList<LinkItem> &links, ChannelOf channelOf)
{
    QStringList keys;
    QStringList channels;
    QStringList bodies;
    keys.reserve(links.size());
    channels.reserve(links.size());
    bodies.reserve(links.size());
    for (LinkItem link : links) {
        link.channel = channelOf(link.channel);
        keys.append(link.hash);
        channels.append(QString::number(link.channel));
        bodies.append(QString::fromLatin1(ReplyItem::link(link)));
    }
    return {
        textArray(keys), QLatin1Char('{') + channels.join(QLatin1Char(',')) + QLatin1Char('}'), textArray(bodies)
    };
}

} // namespace

PostgresSyncStore::PostgresSyncStore(const QString &address)
    : SqlSyncStore(address)
{ }

PostgresSyncStore::~PostgresSyncStore()
{
    close();
}

QString PostgresSyncStore::database() const
{
    QUrl url(m_database);
    url.setPassword(QString());
    return url.toString();
}

// The connection

bool PostgresSyncStore::open(int busyWaitMs, QString *error)
{
    m_busyWaitMs = busyWaitMs;
    if (!openConnection(error) || !createSchema(StoreSchema::postgres(), error)) {
        close();
        return false;
    }
    return true;
}

std::unique_ptr<SyncStore> PostgresSyncStore::openBeside(QString *error)
{
    auto store = std::make_unique<PostgresSyncStore>(m_database);
    store->m_busyWaitMs = m_busyWaitMs;
    if (!store->openConnection(error))
        return nullptr;
    return store;
}

bool PostgresSyncStore::openConnection(QString *error)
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

    QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName());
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

bool PostgresSyncStore::setUpSession()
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

bool PostgresSyncStore::isConnected()
{
    QSqlQuery probe(db());
    return probe.exec(QStringLiteral("SELECT 1"));
}

bool PostgresSyncStore::reconnect()
{
    forgetStatements();
    m_prepared.clear();
    QSqlDatabase connection = db();
    connection.close();
    return connection.open() && setUpSession();
}

void PostgresSyncStore::close()
{
    m_prepared.clear();
    closeConnection();
}

// Transactions

bool PostgresSyncStore::begin(Scope scope)
{
    m_ok = true;
    m_retry = false;
    m_error.clear();
    // One statement is a transaction of its own; so is the reply's, which
    // reads it whole.
    if (scope == Scope::Statement || scope == Scope::Reply)
        return true;
    // A reader reads one snapshot; writers lock the rows they change.
    QSqlQuery query(db());
    if (!query.exec(scope == Scope::Snapshot ? QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
                                             : QStringLiteral("BEGIN")))
        fail(query.lastError());
    return m_ok;
}

bool PostgresSyncStore::finish(Scope scope)
{
    if (scope == Scope::Statement || scope == Scope::Reply)
        return m_ok;
    QSqlQuery query(db());
    if (m_ok && !query.exec(QStringLiteral("COMMIT")))
        fail(query.lastError());
    if (!m_ok)
        query.exec(QStringLiteral("ROLLBACK"));
    return m_ok;
}

bool PostgresSyncStore::again(int attempt)
{
    if (attempt >= transactionAttempts)
        return false;
    // A server that restarted, or a connection that broke: one more try on
    // a new connection.
    return m_retry || (!isConnected() && reconnect());
}

void PostgresSyncStore::fail(const QString &text, const QString &state)
{
    SqlSyncStore::fail(text, state);
    // Deadlock and serialization failure: the transaction may simply run again.
    m_retry = m_retry || state == QLatin1String("40001") || state == QLatin1String("40P01");
}

// Statements read without QtSql

pg_conn *PostgresSyncStore::handle() const
{
    const QVariant driverHandle = db().driver()->handle();
    if (!driverHandle.isValid() || qstrcmp(driverHandle.typeName(), "PGconn*") != 0)
        return nullptr;
    return *static_cast<pg_conn *const *>(driverHandle.constData());
}

void PostgresSyncStore::ResultFree::operator()(pg_result *result) const
{
    PQclear(result);
}

pg_conn *PostgresSyncStore::preparedOn(const char *name, const char *sql)
{
    if (!m_ok)
        return nullptr;
    pg_conn *connection = handle();
    if (!connection) {
        m_ok = false;
        m_error = QStringLiteral("the PostgreSQL connection is not open");
        return nullptr;
    }
    const QByteArray key(name);
    if (!m_prepared.contains(key)) {
        if (!succeeded(Result(PQprepare(connection, name, numbered(sql).constData(), 0, nullptr)), PGRES_COMMAND_OK))
            return nullptr;
        m_prepared.insert(key);
    }
    return connection;
}

PostgresSyncStore::Result PostgresSyncStore::execWith(
    const char *settings, const char *name, const char *sql, const QList<qint64> &values)
{
    pg_conn *connection = preparedOn(name, sql);
    if (!connection)
        return {};
    QByteArray call = QByteArray(settings) + " EXECUTE " + name + '(';
    for (int i = 0; i < values.size(); ++i) {
        if (i > 0)
            call += ',';
        call += QByteArray::number(values.at(i));
    }
    call += ')';
    return succeeded(Result(PQexec(connection, call.constData())), PGRES_TUPLES_OK);
}

PostgresSyncStore::Result PostgresSyncStore::execParams(const char *name, const char *sql, const QByteArrayList &values)
{
    pg_conn *connection = preparedOn(name, sql);
    if (!connection)
        return {};
    std::vector<const char *> texts;
    std::vector<int> lengths;
    texts.reserve(size_t(values.size()));
    lengths.reserve(size_t(values.size()));
    for (const QByteArray &value : values) {
        texts.push_back(value.constData());
        lengths.push_back(value.size());
    }
    return succeeded(
        Result(PQexecPrepared(connection, name, int(values.size()), texts.data(), lengths.data(), nullptr, 0)),
        PGRES_TUPLES_OK);
}

QByteArray PostgresSyncStore::numbered(const char *sql)
{
    // The statement holds no quoted question mark.
    QByteArray text;
    int parameter = 0;
    for (const char *c = sql; *c; ++c) {
        if (*c == '?')
            text += '$' + QByteArray::number(++parameter);
        else
            text += *c;
    }
    return text;
}

PostgresSyncStore::Result PostgresSyncStore::succeeded(Result result, int expected)
{
    if (result && PQresultStatus(result.get()) == expected)
        return result;
    if (!result) {
        fail(QString::fromUtf8(PQerrorMessage(handle())).trimmed(), QString());
    } else {
        fail(QString::fromUtf8(PQresultErrorMessage(result.get())).trimmed(),
            QString::fromLatin1(PQresultErrorField(result.get(), PG_DIAG_SQLSTATE)));
    }
    return {};
}

// The devices' locks

bool PostgresSyncStore::holdDevice(int uid, int pid, bool *held, QString *error)
{
    *held = true;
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

void PostgresSyncStore::releaseDevice(int uid, int pid)
{
    m_ok = true;
    rows("SELECT pg_advisory_unlock(?, ?)", { uid, pid });
}

// A request's items

bool PostgresSyncStore::store(const PassRequest &request,
    qint64 now,
    const StorageQuota &quota,
    QByteArrayList *channelIds,
    bool *full,
    QString *error)
{
    channelIds->clear();
    *full = false;
    // A request that carries nothing changes nothing of its user's, and its
    // device's pass is noted by the statement that reads its reply.
    if (request.itemCount() == 0)
        return true;
    // The pass of new links alone: one statement, one round trip.
    if (request.itemCount() == request.links.size()) {
        bool stored = false;
        if (!transaction(Scope::Statement, error, [&] {
                m_uid = request.uid;
                m_pid = request.pid;
                m_now = now;
                stored = storeLinksAlone(request, quota);
            }))
            return false;
        if (stored)
            return true;
    }
    return storeItems(request, now, quota, channelIds, full, error);
}

void PostgresSyncStore::startStore()
{
    // The channels are read from the statement's snapshot, taken before the
    // user's lock may have been waited for: a channel another device of the
    // user adds meanwhile is not among them, and no item of this request can
    // name it (its id reaches a device only in the reply of the pass that
    // added it, after its commit). The user's last change number is that of
    // the row as locked, whatever committed meanwhile. (The device's pass is
    // noted with its reply.)
    static const QByteArray lockAndRead = QByteArray("WITH locked AS (") + lockUser
        + ") SELECT channel.id, locked.* FROM locked LEFT JOIN channel ON channel.uid=?";
    const QList<QVariantList> found = rows(lockAndRead.constData(), { m_uid, m_uid });
    if (found.isEmpty())
        return; // failed
    readUser(found.first(), 1);
    for (const QVariantList &row : found) {
        if (!row.at(0).isNull())
            m_channels.insert(row.at(0).toLongLong());
    }
}

bool PostgresSyncStore::storeLinksAlone(const PassRequest &request, const StorageQuota &quota)
{
    // As storeLinks() does after startStore(), in one statement, a
    // transaction of its own: the user's row is locked before any link is
    // stored (the links wait for the lock, whose row they read), and read as
    // it is then, whatever committed meanwhile; its count takes the links
    // stored. A link names its channel as sent, which must be one of the
    // user's (any channel another device adds meanwhile is not among them:
    // see startStore()). When the user has no row yet, its count has reached
    // the quota (the long way counts it, or leaves the links out), or a link
    // names a channel that is not the user's, nothing is stored.
    const LinkArrays links = linkArrays(request.links, [](qint64 channel) {
        return channel;
    });
    // Prepared and sent apart from its values: the links' texts go as they
    // stand, with nothing to escape or to read as SQL on either side.
    // Each value once, by its number: $1 the user, $2 to $4 the links'
    // columns, $5 the kind, $6 the device, $7 the time, $8 and $9 the quota's
    // rows and bytes.
    const Result stored = execParams("kv_links_alone",
        "WITH locked AS (SELECT lastChange, usedRows, usedBytes FROM syncUser WHERE uid=$1 FOR UPDATE),"
        " link AS (SELECT key, channel, body, n"
        " FROM unnest($2::text[], $3::bigint[], $4::text[]) WITH ORDINALITY AS l(key, channel, body, n)),"
        " fit AS (SELECT lastChange FROM locked WHERE ($8::bigint=0 OR usedRows<$8::bigint)"
        " AND ($9::bigint=0 OR usedBytes<$9::bigint) AND NOT EXISTS (SELECT 1 FROM link WHERE channel<>0"
        " AND NOT EXISTS (SELECT 1 FROM channel c WHERE c.id=link.channel AND c.uid=$1))),"
        " stored AS (INSERT INTO item(uid, kind, key, change, device, arrived, removed, channel, number, body)"
        " SELECT $1::integer, $5::integer, key, (SELECT lastChange FROM fit) + n, $6::integer, $7::bigint, 0,"
        " channel, 0, body FROM link WHERE EXISTS (SELECT 1 FROM fit)"
        " ORDER BY n ON CONFLICT DO NOTHING RETURNING change, key, length(key)+length(body) AS size),"
        " noted AS (INSERT INTO held(uid, pid, hash, since, recorded)"
        " SELECT DISTINCT $1::integer, $6::integer, key, 0, $7::bigint FROM link"
        " WHERE EXISTS (SELECT 1 FROM fit) AND key NOT IN (SELECT key FROM stored)"
        " ON CONFLICT(uid, pid, hash) DO UPDATE SET since=0, recorded=excluded.recorded),"
        " moved AS (UPDATE syncUser SET lastChange=(SELECT max(change) FROM stored),"
        " usedRows=usedRows+(SELECT count(*) FROM stored), usedBytes=usedBytes+(SELECT sum(size) FROM stored)"
        " WHERE uid=$1 AND EXISTS (SELECT 1 FROM stored))"
        " SELECT EXISTS (SELECT 1 FROM fit)",
        { QByteArray::number(m_uid),
            links.keys.toUtf8(),
            links.channels.toUtf8(),
            links.bodies.toUtf8(),
            QByteArray::number(int(Link)),
            QByteArray::number(m_pid),
            QByteArray::number(m_now),
            QByteArray::number(quota.rows),
            QByteArray::number(quota.bytes) });
    return stored && PQntuples(stored.get()) == 1 && qstrcmp(PQgetvalue(stored.get(), 0, 0), "t") == 0;
}

void PostgresSyncStore::storeLinks(const PassRequest &request)
{
    if (request.links.isEmpty())
        return;
    // The request's links in one statement of a few values, whatever their
    // number. Each row gets the next change number in the request's order;
    // the numbers of links stored before stay unused, a gap in the user's
    // sequence that changes nothing (only the order counts). The device holds
    // its own links, so read marks for them need not wait: a link it stored
    // first says so itself, one another device stored first is noted in the
    // same statement. The user's row takes the last number stored and counts
    // the links, as the store's last statement would.
    const LinkArrays links = linkArrays(request.links, [this](qint64 channel) {
        return ownChannel(channel);
    });
    const QList<QVariantList> stored =
        rows("WITH link AS (SELECT key, channel, body, n"
             " FROM unnest(?::text[], ?::bigint[], ?::text[]) WITH ORDINALITY AS l(key, channel, body, n)),"
             " stored AS (INSERT INTO item(uid, kind, key, change, device, arrived, removed, channel, number, body)"
             " SELECT ?::integer, ?::integer, key, ?::bigint + n, ?::integer, ?::bigint, 0, channel, 0, body"
             " FROM link ORDER BY n ON CONFLICT DO NOTHING RETURNING change, key, length(key)+length(body) AS size),"
             " noted AS (INSERT INTO held(uid, pid, hash, since, recorded)"
             " SELECT DISTINCT ?::integer, ?::integer, key, 0, ?::bigint FROM link"
             " WHERE key NOT IN (SELECT key FROM stored)"
             " ON CONFLICT(uid, pid, hash) DO UPDATE SET since=0, recorded=excluded.recorded),"
             " moved AS (UPDATE syncUser SET lastChange=(SELECT max(change) FROM stored),"
             " usedRows=usedRows+(SELECT count(*) FROM stored), usedBytes=usedBytes+(SELECT sum(size) FROM stored)"
             " WHERE uid=? AND EXISTS (SELECT 1 FROM stored))"
             " SELECT max(change), count(*), coalesce(sum(size), 0) FROM stored",
            { links.keys,
                links.channels,
                links.bodies,
                m_uid,
                int(Link),
                m_lastChange,
                m_pid,
                m_now,
                m_uid,
                m_pid,
                m_now,
                m_uid });
    if (!stored.isEmpty() && !stored.first().at(0).isNull()) {
        m_lastChange = qMax(m_lastChange, stored.first().at(0).toLongLong());
        m_savedChange = m_lastChange;
        const qint64 rowsStored = stored.first().at(1).toLongLong();
        const qint64 bytesStored = stored.first().at(2).toLongLong();
        count(rowsStored, bytesStored);
        m_savedUsage.rows += rowsStored;
        m_savedUsage.bytes += bytesStored;
    }
}

void PostgresSyncStore::aboutToPut(const QList<QPair<int, QString>> &items)
{
    m_storedSizes.clear();
    if (items.isEmpty())
        return;
    QStringList kinds;
    QStringList keys;
    for (const auto &item : items) {
        kinds.append(QString::number(item.first));
        keys.append(item.second);
    }
    // Each found by its key; each answered by its place in the list.
    QSqlQuery *stored = exec("SELECT wanted.n, length(i.body)"
                             " FROM unnest(?::integer[], ?::text[]) WITH ORDINALITY AS wanted(kind, key, n)"
                             " JOIN item i ON i.uid=? AND i.kind=wanted.kind AND i.key=wanted.key",
        { QString(QLatin1Char('{') + kinds.join(QLatin1Char(',')) + QLatin1Char('}')), textArray(keys), m_uid });
    if (!stored)
        return;
    while (stored->next()) {
        const int at = stored->value(0).toInt() - 1;
        if (at >= 0 && at < items.size())
            m_storedSizes.insert(items.at(at), stored->value(1).toLongLong());
    }
    stored->finish();
}

void PostgresSyncStore::put(
    Kind kind, const QString &key, const QByteArray &body, qint64 channel, qint64 number, bool removed, bool onlyNew)
{
    if (!removed) {
        // One statement: inserted when new; otherwise updated when it differs
        // from what is stored, unless only new items count. The change number
        // is given back when nothing changed. What it adds to the user's
        // count: a new item whole, a change the difference from the body
        // aboutToPut() read (the user's lock keeps every other store of the
        // user from it meanwhile).
        const QVariantList values {
            m_uid, int(kind), key, nextChange(), m_pid, m_now, channel, number, QString::fromLatin1(body)
        };
        if (onlyNew) {
            const QSqlQuery *query =
                exec("INSERT INTO item(uid, kind, key, change, device, arrived, removed, channel, number, body)"
                     " VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?) ON CONFLICT DO NOTHING",
                    values);
            if (query && query->numRowsAffected() == 0)
                --m_lastChange;
            else if (query)
                count(1, key.size() + body.size());
            return;
        }
        // An inserted row has no xmax; an updated one has the updater's (a
        // row the prune deleted meanwhile is inserted again).
        QSqlQuery *query =
            exec("INSERT INTO item(uid, kind, key, change, device, arrived, removed, channel, number, body)"
                 " VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?) ON CONFLICT(uid, kind, key) DO UPDATE SET"
                 " change=excluded.change, device=excluded.device, removed=0, channel=excluded.channel,"
                 " number=excluded.number, body=excluded.body WHERE item.removed<>0 OR item.body<>excluded.body"
                 " RETURNING xmax=0",
                values);
        if (!query)
            return;
        if (!query->next()) {
            --m_lastChange;
            return;
        }
        const bool inserted = query->value(0).toBool();
        query->finish();
        const QPair<int, QString> item { kind, key };
        if (inserted) {
            count(1, key.size() + body.size());
        } else if (m_storedSizes.contains(item)) {
            count(0, body.size() - m_storedSizes.value(item));
        } else {
            // Not read before: counted whole, and so perhaps high.
            count(0, body.size());
            m_usage.exact = false;
        }
        m_storedSizes.insert(item, body.size());
        return;
    }
    const QList<QVariantList> found =
        rows("SELECT body, removed FROM item WHERE uid=? AND kind=? AND key=? FOR UPDATE", { m_uid, int(kind), key });
    if (!m_ok)
        return;
    if (found.isEmpty())
        return; // nothing to remove
    const QVariantList &stored = found.first();
    const QString storedBody = stored.at(0).toString();
    if (onlyNew || (storedBody.toLatin1() == body && stored.at(1).toBool() == removed))
        return;
    if (exec("UPDATE item SET change=?, device=?, removed=?, channel=?, number=?, body=?"
             " WHERE uid=? AND kind=? AND key=?",
            { nextChange(), m_pid, int(removed), channel, number, QString::fromLatin1(body), m_uid, int(kind), key })) {
        count(0, body.size() - storedBody.size());
        m_storedSizes.insert({ kind, key }, body.size());
    }
}

// An acknowledgement

bool PostgresSyncStore::acknowledge(const Delivery &delivery, qint64 now, QString *error)
{
    // The cursor moved and recorded in one statement: a transaction of its
    // own unless the reply carried read marks.
    const Scope scope = delivery.marks.isEmpty() ? Scope::Statement : Scope::Write;
    return transaction(scope, error, [&] {
        // One row whatever the reply carried: the device holds every link up
        // to its cursor from now on.
        exec("WITH moved AS (UPDATE device SET cursor=GREATEST(cursor, ?) WHERE uid=? AND pid=?"
             " RETURNING uid, pid, cursor)"
             " INSERT INTO acknowledgement(uid, pid, recorded, cursor) SELECT uid, pid, ?, cursor FROM moved"
             " ON CONFLICT(uid, pid, recorded) DO UPDATE SET cursor=GREATEST(acknowledgement.cursor, "
             "excluded.cursor)",
            { delivery.cursor, delivery.uid, delivery.pid, now });
        noteMarksSent(delivery.uid, delivery.pid, delivery.marks, now);
    });
}

} // namespace kv::platform
