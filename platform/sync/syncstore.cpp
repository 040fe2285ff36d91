#include "platform/sync/syncstore.h"

#include <memory>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>

#include "platform/sync/deliveryreader.h"

// What a pass stores and delivers. The schema, the statements and
// transactions, each back end's connection and its reader of a reply are in
// syncstore*.cpp beside this file.

namespace kv::platform {

namespace {

// Notes the device's pass: its last pass counts for how long removals are kept.
constexpr const char *deviceUpsert = "INSERT INTO device(uid, pid, cursor, lastPass) VALUES (?, ?, 0, ?)"
                                     " ON CONFLICT(uid, pid) DO UPDATE SET lastPass=excluded.lastPass";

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
bool SyncStore::openBeside(SyncStore &first, QString *error)
{
    close();
    m_database = first.m_database;
    m_backend = first.m_backend;
    m_busyWaitMs = first.m_busyWaitMs;
    m_first = &first;
    m_writeLock = first.m_writeLock;
    const bool opened = m_backend == Backend::SQLite ? openSqlite(m_busyWaitMs, error) : openPostgres(error);
    if (!opened)
        close();
    return opened;
}
void SyncStore::close()
{
    qDeleteAll(m_statements);
    m_statements.clear();
    m_prepared.clear();
    // Before the connection closes: SQLite keeps a connection open while a
    // statement of it is.
    for (SqliteStatement *statement :
        { &m_findItem, &m_insertItem, &m_updateItem, &m_readChanges, &m_findChannel, &m_moveCursor, &m_recordCursor })
        statement->clear();
    for (SqliteStatement *statement :
        { &m_beginRead, &m_beginWrite, &m_commit, &m_rollback, &m_savepoint, &m_release, &m_rollbackTo })
        statement->clear();
    if (m_first && m_backend == Backend::SQLite && QSqlDatabase::contains(m_connection)) {
        if (sqlite3 *handle = sqliteHandle())
            m_first->m_checkpointer.forget(handle);
    }
    m_checkpointer.stop();
    if (QSqlDatabase::contains(m_connection)) {
        db().close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}
void SyncStore::put(
    Kind kind, const QString &key, const QByteArray &body, qint64 channel, qint64 number, bool removed, bool onlyNew)
{
    if (m_backend == Backend::SQLite) {
        putSqlite(kind, key, body, channel, number, removed, onlyNew);
        return;
    }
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
bool SyncStore::store(const PassRequest &request, qint64 now, QByteArrayList *channelIds, QString *error)
{
    channelIds->clear();
    // A request that carries nothing changes nothing of its user's: the
    // device's last pass is all there is to note, and its user is not locked.
    // (PostgreSQL notes every pass in the statement that reads its reply.)
    if (request.itemCount() == 0) {
        if (m_backend == Backend::PostgreSQL)
            return true;
        return transaction(Scope::Statement, error, [&] {
            exec(deviceUpsert, { request.uid, request.pid, now });
        });
    }
    // The pass of new links alone: one statement, one round trip.
    if (m_backend == Backend::PostgreSQL && request.itemCount() == request.links.size()) {
        bool stored = false;
        if (!transaction(Scope::Statement, error, [&] {
                m_uid = request.uid;
                m_pid = request.pid;
                m_now = now;
                stored = storePostgresLinksAlone(request);
            }))
            return false;
        if (stored)
            return true;
    }
    const bool stored = transaction(Scope::Write, error, [&] {
        channelIds->clear();
        m_uid = request.uid;
        m_pid = request.pid;
        m_now = now;
        // The user's row is locked until the commit (the update of a row that
        // exists locks it): the user's requests are stored one at a time,
        // whichever process serves them.
        m_channels.clear();
        if (m_backend == Backend::PostgreSQL) {
            startPostgresStore();
            m_savedChange = m_lastChange;
        } else {
            const QList<QVariantList> user =
                rows("INSERT INTO syncUser(uid, lastChange) VALUES (?, 0)"
                     " ON CONFLICT(uid) DO UPDATE SET lastChange=syncUser.lastChange RETURNING lastChange",
                    { m_uid });
            m_lastChange = user.isEmpty() ? 0 : user.first().at(0).toLongLong();
            for (const QVariantList &row : rows("SELECT id FROM channel WHERE uid=?", { m_uid }))
                m_channels.insert(row.at(0).toLongLong());
            exec(deviceUpsert, { m_uid, m_pid, now });
        }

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

        // (PostgreSQL's statement of the links moved it past them.)
        if (m_backend == Backend::SQLite || m_lastChange != m_savedChange)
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
    // A link is only ever added: a link that was stored before stays as it is.
    if (m_backend == Backend::PostgreSQL) {
        storePostgresLinks(request); // the held links too
        return;
    }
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
    // The kind as it stands in the text, so that SQLite finds the blocks'
    // own index.
    static_assert(Block == 4);
    for (const qint64 key : request.removedBlocks) {
        const QList<QVariantList> found =
            rows("SELECT key FROM item WHERE uid=? AND kind=4 AND number=? AND removed=0", { m_uid, key });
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
    // another process committed while the reply was read. (PostgreSQL reads
    // the whole reply in one statement, which sees one snapshot.)
    return transaction(Scope::Reply, error, [&] {
        *reply = PassReply();
        reply->channelIds = channelIds;
        *delivery = Delivery();
        deliverIn(uid, pid, now, rules, reply, delivery);
    });
}

void SyncStore::deliverIn(
    int uid, int pid, qint64 now, const DeliveryRules &rules, PassReply *reply, Delivery *delivery)
{
    const DeliveryQuery query {
        uid, pid, now, now - rules.keepMs, now - rules.holdBackMs, rules.replyLimit, readMarkLimit
    };
    const std::unique_ptr<DeliveryReader> reader =
        m_backend == Backend::SQLite ? sqliteDeliveryReader(query) : postgresDeliveryReader(query);
    DeliveryStart start;
    if (!reader->start(&start))
        return;
    delivery->uid = uid;
    delivery->pid = pid;
    delivery->cursor = qMax(start.cursor, start.lastChange);

    QSet<qint64> channelsSent;
    QSet<qint64> channelsNamed;
    int carried = 0;
    qint64 lastCarried = 0;
    StoredChange change;
    while (reader->next(&change)) {
        if (carried == rules.replyLimit) {
            reply->more = true;
            delivery->cursor = lastCarried;
            break;
        }
        ++carried;
        lastCarried = change.number;
        const QByteArray &body = change.body;
        switch (change.kind) {
        case Channel:
            reply->channels.append(body);
            channelsSent.insert(change.key);
            break;
        case Link:
            reply->links.append(body);
            channelsNamed.insert(change.channel);
            break;
        case Page:
            reply->blocks.append(body);
            break;
        case Block:
            (change.removed ? reply->removedBlocks : reply->blocks).append(body);
            if (!change.removed)
                channelsNamed.insert(change.channel);
            break;
        case Favorite:
            (change.removed ? reply->removedFavorites : reply->favorites).append(body);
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
    reader->addChannels(channelsNamed, channelsSent, &reply->channels);

    const QStringList marks = reader->readMarks();
    for (int i = 0; i < marks.size(); ++i) {
        if (i == readMarkLimit) {
            reply->more = true;
            break;
        }
        reply->readMarks.append(ReplyItem::text(marks.at(i)));
        delivery->marks.append(marks.at(i));
    }
}

bool SyncStore::acknowledge(const Delivery &delivery, qint64 now, QString *error)
{
    // PostgreSQL moves the cursor and records it in one statement: a
    // transaction of its own unless the reply carried read marks.
    const bool postgres = m_backend == Backend::PostgreSQL;
    const Scope scope = postgres && delivery.marks.isEmpty() ? Scope::Statement : Scope::Write;
    return transaction(scope, error, [&] {
        // One row whatever the reply carried: the device holds every link up
        // to its cursor from now on.
        if (postgres) {
            exec("WITH moved AS (UPDATE device SET cursor=GREATEST(cursor, ?) WHERE uid=? AND pid=?"
                 " RETURNING uid, pid, cursor)"
                 " INSERT INTO acknowledgement(uid, pid, recorded, cursor) SELECT uid, pid, ?, cursor FROM moved"
                 " ON CONFLICT(uid, pid, recorded) DO UPDATE SET cursor=GREATEST(acknowledgement.cursor, "
                 "excluded.cursor)",
                { delivery.cursor, delivery.uid, delivery.pid, now });
        } else {
            acknowledgeSqlite(delivery, now);
        }
        QList<QVariantList> sent;
        for (const QString &hash : delivery.marks)
            sent.append({ delivery.uid, delivery.pid, hash, now });
        insertRows("INSERT INTO markSent(uid, pid, hash, recorded)", "ON CONFLICT DO NOTHING", sent);
    });
}

bool SyncStore::prune(qint64 now, const DeliveryRules &rules, QString *error)
{
    return transaction(Scope::Write, error, [&] {
        const qint64 keepFrom = now - rules.keepMs;
        // "?+0": a bare "?" would have SQLite prepare the statement again
        // after each bind (see the item table's schema).
        exec("DELETE FROM item WHERE kind=?+0 AND arrived<?", { int(Link), keepFrom });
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
