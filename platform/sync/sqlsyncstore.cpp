#include "platform/sync/sqlsyncstore.h"

#include <QMap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include "platform/sync/deliveryreader.h"
#include "platform/sync/storeschema.h"

namespace kv::platform {

namespace {

QString blockIdentity(const QString &url, const QString &path)
{
    return url + QLatin1Char(' ') + path; // base64 holds no blank
}

// Whether the request adds items: what a user that has reached the quota
// cannot store.
bool addsItems(const PassRequest &request)
{
    return !request.newChannels.isEmpty() || !request.renamedChannels.isEmpty() || !request.links.isEmpty()
        || !request.pages.isEmpty() || !request.blocks.isEmpty() || !request.favorites.isEmpty()
        || !request.groups.isEmpty() || !request.emails.isEmpty();
}

// What a user keeps, counted exactly: every table's rows of the user, through
// its index by user.
constexpr const char *usageOfUser =
    "SELECT CAST(sum(n) AS BIGINT), CAST(sum(size) AS BIGINT) FROM"
    " (SELECT count(*) AS n, coalesce(sum(length(key)+length(body)), 0) AS size FROM item WHERE uid=?"
    " UNION ALL SELECT count(*), coalesce(sum(length(name)), 0) FROM channel WHERE uid=?"
    " UNION ALL SELECT count(*), coalesce(sum(length(hash)), 0) FROM mark WHERE uid=?) AS perTable";

} // namespace

SqlSyncStore::SqlSyncStore(const QString &database)
    : m_database(database)
    , m_connection(QStringLiteral("syncstore-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{ }

SqlSyncStore::~SqlSyncStore()
{
    closeConnection();
}

QSqlDatabase SqlSyncStore::db() const
{
    return QSqlDatabase::database(m_connection, false);
}

void SqlSyncStore::forgetStatements()
{
    qDeleteAll(m_statements);
    m_statements.clear();
}

void SqlSyncStore::closeConnection()
{
    forgetStatements();
    if (QSqlDatabase::contains(m_connection)) {
        db().close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

void SqlSyncStore::fail(const QSqlError &error)
{
    fail(error.text(), error.nativeErrorCode());
}

void SqlSyncStore::fail(const QString &text, const QString &state)
{
    Q_UNUSED(state)
    m_ok = false;
    m_error = text;
}

// Statements and transactions

QSqlQuery *SqlSyncStore::exec(const char *sql, const QVariantList &values)
{
    return exec(QByteArray::fromRawData(sql, int(qstrlen(sql))), values);
}

QSqlQuery *SqlSyncStore::exec(const QByteArray &sql, const QVariantList &values)
{
    if (!m_ok)
        return nullptr;
    QSqlQuery *query = m_statements.value(sql);
    if (!query) {
        query = new QSqlQuery(db());
        query->setForwardOnly(readsRowsOnce());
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

void SqlSyncStore::run(const char *sql)
{
    if (!m_ok)
        return;
    QSqlQuery query(db());
    if (!query.exec(QString::fromLatin1(sql)))
        fail(query.lastError());
}

QList<QVariantList> SqlSyncStore::rows(const char *sql, const QVariantList &values)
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

QList<QVariantList> SqlSyncStore::insertRows(const char *head, const char *tail, const QList<QVariantList> &rowValues)
{
    QList<QVariantList> returned;
    if (rowValues.isEmpty())
        return returned;
    const int columns = rowValues.first().size();
    QByteArray row = "(?";
    for (int c = 1; c < columns; ++c)
        row += ", ?";
    row += ')';
    const auto readReturned = [&returned](QSqlQuery *query) {
        if (!query || !query->isSelect())
            return;
        const int columnCount = query->record().count();
        while (query->next()) {
            QVariantList values;
            for (int c = 0; c < columnCount; ++c)
                values.append(query->value(c));
            returned.append(values);
        }
        query->finish();
    };
    const int perStatement = rowsPerInsert();
    for (int first = 0; first < rowValues.size() && m_ok; first += perStatement) {
        const int count = qMin(perStatement, rowValues.size() - first);
        QByteArray sql = QByteArray(head) + " VALUES " + row;
        QVariantList values = rowValues.at(first);
        for (int r = 1; r < count; ++r) {
            sql += ", " + row;
            values += rowValues.at(first + r);
        }
        sql += ' ';
        sql += tail;
        readReturned(exec(sql, values));
    }
    return returned;
}

bool SqlSyncStore::transaction(Scope scope, QString *error, const std::function<void()> &work)
{
    for (int attempt = 1;; ++attempt) {
        if (begin(scope)) {
            work();
            if (finish(scope))
                return true;
        }
        if (!again(attempt)) {
            *error = m_error;
            return false;
        }
    }
}

bool SqlSyncStore::createSchema(const StoreSchema &schema, QString *error)
{
    return transaction(Scope::Write, error, [&] {
        if (schema.lock())
            run(schema.lock());
        run("CREATE TABLE IF NOT EXISTS storeVersion(version INTEGER NOT NULL)");
        const QList<QVariantList> found = rows("SELECT max(version) FROM storeVersion", {});
        if (!m_ok)
            return;
        const int version = found.isEmpty() ? 0 : found.first().at(0).toInt();
        if (version > StoreSchema::version) {
            m_ok = false;
            m_error = QStringLiteral("the store was made by a newer kv_sync_server (version %1)").arg(version);
            return;
        }
        for (const char *statement : schema.upgrade(version))
            run(statement);
        if (version < StoreSchema::version) {
            run("DELETE FROM storeVersion");
            exec("INSERT INTO storeVersion(version) VALUES (?)", { StoreSchema::version });
        }
    });
}

// A request's items

void SqlSyncStore::readUser(const QVariantList &row, int first)
{
    m_lastChange = row.at(first).toLongLong();
    m_usage = { row.at(first + 1).toLongLong(), row.at(first + 2).toLongLong(), row.at(first + 3).toInt() != 0 };
    m_savedChange = m_lastChange;
    m_savedUsage = m_usage;
}

bool SqlSyncStore::storeItems(const PassRequest &request,
    qint64 now,
    const StorageQuota &quota,
    QByteArrayList *channelIds,
    bool *full,
    QString *error)
{
    const bool stored = transaction(Scope::Write, error, [&] {
        channelIds->clear();
        m_uid = request.uid;
        m_pid = request.pid;
        m_now = now;
        // The user's row is locked until the commit (the update of a row that
        // exists locks it): the user's requests are stored one at a time,
        // whichever process serves them, and its count moves with them.
        m_channels.clear();
        startStore();
        // A user that has reached the quota stores only what does not grow.
        *full = addsItems(request) && reachedQuota(quota);
        const bool adding = !*full;

        // Channels first: the items after them may refer to a channel numbered now.
        if (adding) {
            QList<QPair<int, QString>> items;
            for (const ChannelItem &renamed : request.renamedChannels)
                items.append({ Channel, QString::number(renamed.id) });
            for (const QString &url : request.pages)
                items.append({ Page, url });
            for (const BlockItem &block : request.blocks)
                items.append({ Block, blockIdentity(block.url, block.path) });
            for (const FavoriteItem &favorite : request.favorites)
                items.append({ Favorite, favorite.key });
            for (const GroupItem &group : request.groups)
                items.append({ Group, QString::number(group.key) });
            aboutToPut(items);
            storeChannels(request, channelIds);
            storeLinks(request);
        }
        storeReadMarks(request);
        if (adding) {
            for (const QString &url : request.pages)
                put(Page, url, ReplyItem::page(url));
        }
        storeBlocks(request, adding);
        storeFavorites(request, adding);
        if (adding) {
            for (const GroupItem &group : request.groups)
                put(Group, QString::number(group.key), ReplyItem::group(group));
            for (const QString &address : request.emails)
                put(Address, address, ReplyItem::text(address), 0, 0, false, true);
        }

        // (A back end's statement of the links may have moved them past the
        // items before them.)
        if (m_lastChange != m_savedChange || m_usage != m_savedUsage) {
            exec("UPDATE syncUser SET lastChange=?, usedRows=?, usedBytes=?, usageExact=? WHERE uid=?",
                { m_lastChange, m_usage.rows, m_usage.bytes, int(m_usage.exact), m_uid });
        }
    });
    if (!stored) {
        channelIds->clear();
        *full = false;
    }
    return stored;
}

bool SqlSyncStore::reachedQuota(const StorageQuota &quota)
{
    if (!m_ok || !quota.reachedBy(m_usage.rows, m_usage.bytes))
        return false;
    if (m_usage.exact)
        return true;
    // The count may be above what the user keeps: the user's items are
    // counted, and the count stands as exact until a store counts high again.
    const QList<QVariantList> found = rows(usageOfUser, { m_uid, m_uid, m_uid });
    if (found.isEmpty())
        return false; // failed: the transaction is undone
    m_usage = { found.first().at(0).toLongLong(), found.first().at(1).toLongLong(), true };
    return quota.reachedBy(m_usage.rows, m_usage.bytes);
}

void SqlSyncStore::storeChannels(const PassRequest &request, QByteArrayList *channelIds)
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
            count(1, name.size());
            m_channels.insert(id);
            put(Channel, QString::number(id), ReplyItem::channel(id, name));
        }
        channelIds->append(ReplyItem::channel(id, name));
    }
    for (const ChannelItem &renamed : request.renamedChannels) {
        if (!m_channels.contains(renamed.id) || idOf(renamed.name) != 0)
            continue; // not this user's, or the name is taken (possibly by this very channel)
        const QList<QVariantList> before =
            rows("SELECT length(name) FROM channel WHERE id=? AND uid=?", { renamed.id, m_uid });
        if (before.isEmpty())
            return;
        exec("UPDATE channel SET name=? WHERE id=? AND uid=?", { renamed.name, renamed.id, m_uid });
        count(0, renamed.name.size() - before.first().at(0).toLongLong());
        put(Channel, QString::number(renamed.id), ReplyItem::channel(renamed.id, renamed.name));
    }
}

void SqlSyncStore::storeReadMarks(const PassRequest &request)
{
    for (const QString &hash : request.readMarks) {
        QSqlQuery *inserted =
            exec("INSERT INTO mark(uid, hash, change, device, arrived) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                { m_uid, hash, m_lastChange + 1, m_pid, m_now });
        if (inserted && inserted->numRowsAffected() > 0) {
            nextChange();
            count(1, hash.size());
        }
    }
    // Never sent back to the device that has them.
    noteMarksSent(m_uid, m_pid, request.readMarks, m_now);
}

void SqlSyncStore::noteMarksSent(int uid, int pid, const QStringList &hashes, qint64 now)
{
    QList<QVariantList> sent;
    for (const QString &hash : hashes)
        sent.append({ uid, pid, hash, now });
    insertRows("INSERT INTO markSent(uid, pid, hash, recorded)", "ON CONFLICT DO NOTHING", sent);
}

void SqlSyncStore::storeBlocks(const PassRequest &request, bool adding)
{
    const QSet<qint64> removed(request.removedBlocks.cbegin(), request.removedBlocks.cend());
    for (BlockItem block : adding ? request.blocks : QList<BlockItem>()) {
        if (removed.contains(block.key))
            continue; // added and removed in one pass: nothing to pass on
        block.channel = ownChannel(block.channel);
        put(Block, blockIdentity(block.url, block.path), ReplyItem::block(block), block.channel, block.key);
    }
    // The kind as it stands in the text, so that the blocks' own index is
    // found (see the schema's itemNumber).
    static_assert(Block == 4);
    for (const qint64 key : request.removedBlocks) {
        const QList<QVariantList> found =
            rows("SELECT key FROM item WHERE uid=? AND kind=4 AND number=? AND removed=0", { m_uid, key });
        for (const QVariantList &row : found)
            put(Block, row.at(0).toString(), QByteArray::number(key), 0, key, true);
    }
}

void SqlSyncStore::storeFavorites(const PassRequest &request, bool adding)
{
    for (const FavoriteItem &favorite : adding ? request.favorites : QList<FavoriteItem>())
        put(Favorite, favorite.key, ReplyItem::favorite(favorite));
    for (const QString &key : request.removedFavorites)
        put(Favorite, key, ReplyItem::text(key), 0, 0, true);
}

// A reply

bool SqlSyncStore::deliver(
    int uid, int pid, qint64 now, const DeliveryRules &rules, PassReply *reply, Delivery *delivery, QString *error)
{
    const QByteArrayList channelIds = reply->channelIds;
    const bool full = reply->full;
    // One snapshot: the cursor the reply moves to never passes a change that
    // another process committed while the reply was read.
    return transaction(Scope::Reply, error, [&] {
        *reply = PassReply();
        reply->channelIds = channelIds;
        reply->full = full;
        *delivery = Delivery();
        deliverIn(uid, pid, now, rules, reply, delivery);
    });
}

void SqlSyncStore::deliverIn(
    int uid, int pid, qint64 now, const DeliveryRules &rules, PassReply *reply, Delivery *delivery)
{
    const DeliveryQuery query {
        uid, pid, now, now - rules.keepMs, now - rules.holdBackMs, rules.replyLimit, readMarkLimit
    };
    const std::unique_ptr<DeliveryReader> reader = deliveryReader(query);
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

// Pruning

bool SqlSyncStore::prune(qint64 now, const DeliveryRules &rules, QString *error)
{
    return transaction(Scope::Write, error, [&] {
        const qint64 keepFrom = now - rules.keepMs;
        // "?+0": a bare "?" would have SQLite prepare the statement again
        // after each bind (see the item table's schema).
        deleteCounted("DELETE FROM item WHERE kind=?+0 AND arrived<? RETURNING uid, length(key)+length(body)",
            { int(Link), keepFrom });
        deleteCounted("DELETE FROM mark WHERE arrived<? RETURNING uid, length(hash)", { keepFrom });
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
        deleteCounted("DELETE FROM item WHERE removed=1 AND change<=(SELECT min(d.cursor) FROM device d"
                      " WHERE d.uid=item.uid AND d.lastPass>=?) RETURNING uid, length(key)+length(body)",
            { now - removalWindowMs });
    });
}

void SqlSyncStore::deleteCounted(const char *sql, const QVariantList &values)
{
    QSqlQuery *deleted = exec(sql, values);
    if (!deleted)
        return;
    // What each user had of the rows, exactly: a row is deleted by one
    // statement alone, whichever processes prune at once. In the order of
    // the users, as stores lock them.
    QMap<int, Usage> gone;
    while (deleted->next()) {
        Usage &usage = gone[deleted->value(0).toInt()];
        ++usage.rows;
        usage.bytes += deleted->value(1).toLongLong();
    }
    deleted->finish();
    for (auto it = gone.cbegin(); it != gone.cend() && m_ok; ++it) {
        exec("UPDATE syncUser SET usedRows=usedRows-?, usedBytes=usedBytes-? WHERE uid=?",
            { it->rows, it->bytes, it.key() });
    }
}

} // namespace kv::platform
