#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include <libpq-fe.h>

#include "platform/sync/syncstore.h"

// The PostgreSQL back end: a database that several server processes share,
// its session settings, its lost connections and the devices' session locks.

namespace kv::platform {

namespace {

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
bool SyncStore::isConnected()
{
    QSqlQuery probe(db());
    return probe.exec(QStringLiteral("SELECT 1"));
}

bool SyncStore::reconnect()
{
    qDeleteAll(m_statements);
    m_statements.clear();
    m_prepared.clear();
    QSqlDatabase connection = db();
    connection.close();
    return connection.open() && setUpSession();
}
bool SyncStore::holdDevice(int uid, int pid, bool *held, QString *error)
{
    *held = true;
    if (!asksForDevices())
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

void SyncStore::startPostgresStore()
{
    // The channels are read from the statement's snapshot, taken before the
    // user's lock may have been waited for: a channel another device of the
    // user adds meanwhile is not among them, and no item of this request can
    // name it (its id reaches a device only in the reply of the pass that
    // added it, after its commit). The user's last change number is that of
    // the row as locked, whatever committed meanwhile. (The device's pass is
    // noted with its reply.)
    const QList<QVariantList> found =
        rows("WITH locked AS (INSERT INTO syncUser(uid, lastChange) VALUES (?, 0)"
             " ON CONFLICT(uid) DO UPDATE SET lastChange=syncUser.lastChange RETURNING lastChange)"
             " SELECT locked.lastChange, channel.id FROM locked LEFT JOIN channel ON channel.uid=?",
            { m_uid, m_uid });
    m_lastChange = found.isEmpty() ? 0 : found.first().at(0).toLongLong();
    for (const QVariantList &row : found) {
        if (!row.at(1).isNull())
            m_channels.insert(row.at(1).toLongLong());
    }
}

bool SyncStore::storePostgresLinksAlone(const PassRequest &request)
{
    // As storePostgresLinks() does after startPostgresStore(), in one
    // statement, a transaction of its own: the user's row is locked before
    // any link is stored (the links wait for the lock, whose row they read),
    // and read as it is then, whatever committed meanwhile. A link names its
    // channel as sent, which must be one of the user's (any channel another
    // device adds meanwhile is not among them: see startPostgresStore()).
    // When the user has no row yet, or a link names a channel that is not
    // the user's, nothing is stored.
    const LinkArrays links = linkArrays(request.links, [](qint64 channel) {
        return channel;
    });
    // Prepared and sent apart from its values: the links' texts go as they
    // stand, with nothing to escape or to read as SQL on either side.
    // Each value once, by its number: $1 the user, $2 to $4 the links'
    // columns, $5 the kind, $6 the device, $7 the time.
    const PostgresResult stored = execParams("kv_links_alone",
        "WITH locked AS (SELECT lastChange FROM syncUser WHERE uid=$1 FOR UPDATE),"
        " link AS (SELECT key, channel, body, n"
        " FROM unnest($2::text[], $3::bigint[], $4::text[]) WITH ORDINALITY AS l(key, channel, body, n)),"
        " fit AS (SELECT lastChange FROM locked WHERE NOT EXISTS (SELECT 1 FROM link WHERE channel<>0"
        " AND NOT EXISTS (SELECT 1 FROM channel c WHERE c.id=link.channel AND c.uid=$1))),"
        " stored AS (INSERT INTO item(uid, kind, key, change, device, arrived, removed, channel, number, body)"
        " SELECT $1::integer, $5::integer, key, (SELECT lastChange FROM fit) + n, $6::integer, $7::bigint, 0,"
        " channel, 0, body FROM link WHERE EXISTS (SELECT 1 FROM fit)"
        " ORDER BY n ON CONFLICT DO NOTHING RETURNING change, key),"
        " noted AS (INSERT INTO held(uid, pid, hash, since, recorded)"
        " SELECT DISTINCT $1::integer, $6::integer, key, 0, $7::bigint FROM link"
        " WHERE EXISTS (SELECT 1 FROM fit) AND key NOT IN (SELECT key FROM stored)"
        " ON CONFLICT(uid, pid, hash) DO UPDATE SET since=0, recorded=excluded.recorded),"
        " moved AS (UPDATE syncUser SET lastChange=(SELECT max(change) FROM stored)"
        " WHERE uid=$1 AND EXISTS (SELECT 1 FROM stored))"
        " SELECT EXISTS (SELECT 1 FROM fit)",
        { QByteArray::number(m_uid),
            links.keys.toUtf8(),
            links.channels.toUtf8(),
            links.bodies.toUtf8(),
            QByteArray::number(int(Link)),
            QByteArray::number(m_pid),
            QByteArray::number(m_now) });
    return stored && PQntuples(stored.get()) == 1 && qstrcmp(PQgetvalue(stored.get(), 0, 0), "t") == 0;
}

void SyncStore::storePostgresLinks(const PassRequest &request)
{
    if (request.links.isEmpty())
        return;
    // The request's links in one statement of a few values, whatever their
    // number. Each row gets the next change number in the request's order;
    // the numbers of links stored before stay unused, a gap in the user's
    // sequence that changes nothing (only the order counts). The device holds
    // its own links, so read marks for them need not wait: a link it stored
    // first says so itself, one another device stored first is noted in the
    // same statement. The user's row takes the last number stored, as the
    // store's last statement would.
    const LinkArrays links = linkArrays(request.links, [this](qint64 channel) {
        return ownChannel(channel);
    });
    const QList<QVariantList> stored =
        rows("WITH link AS (SELECT key, channel, body, n"
             " FROM unnest(?::text[], ?::bigint[], ?::text[]) WITH ORDINALITY AS l(key, channel, body, n)),"
             " stored AS (INSERT INTO item(uid, kind, key, change, device, arrived, removed, channel, number, body)"
             " SELECT ?::integer, ?::integer, key, ?::bigint + n, ?::integer, ?::bigint, 0, channel, 0, body"
             " FROM link ORDER BY n ON CONFLICT DO NOTHING RETURNING change, key),"
             " noted AS (INSERT INTO held(uid, pid, hash, since, recorded)"
             " SELECT DISTINCT ?::integer, ?::integer, key, 0, ?::bigint FROM link"
             " WHERE key NOT IN (SELECT key FROM stored)"
             " ON CONFLICT(uid, pid, hash) DO UPDATE SET since=0, recorded=excluded.recorded),"
             " moved AS (UPDATE syncUser SET lastChange=(SELECT max(change) FROM stored)"
             " WHERE uid=? AND EXISTS (SELECT 1 FROM stored))"
             " SELECT max(change) FROM stored",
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
    }
}

void SyncStore::releaseDevice(int uid, int pid)
{
    if (!asksForDevices())
        return;
    m_ok = true;
    rows("SELECT pg_advisory_unlock(?, ?)", { uid, pid });
}

} // namespace kv::platform
