#include "platform/sync/deliveryreader.h"
#include "platform/sync/sqlitesyncstore.h"

// A reply read from an SQLite store, through statements prepared once per
// connection, in the store's read transaction.

namespace kv::platform {

namespace {

// Where the reply starts, and the highest cursor the device acknowledged at
// least the hold-back ago.
constexpr const char *sqliteStart =
    "SELECT (SELECT lastChange FROM syncUser WHERE uid=?), (SELECT cursor FROM device WHERE uid=?"
    " AND pid=?), (SELECT max(cursor) FROM acknowledgement WHERE uid=? AND pid=? AND recorded<=?)";

// A read mark waits until the device can hold its link: the device sent the
// link, or received it at least the hold-back ago (its change is at or below a
// cursor the device acknowledged that long ago), or the link is unknown here.
// The mark's link is found by the hash of its key. (Without "+", SQLite would
// look for it among all the user's items after the cursor.)
constexpr const char *sqliteDeliverableMarks =
    "SELECT m.hash FROM mark m WHERE m.uid=? AND m.device<>? AND m.arrived>=?"
    " AND NOT EXISTS (SELECT 1 FROM markSent s WHERE s.uid=m.uid AND s.pid=? AND s.hash=m.hash)"
    " AND (NOT EXISTS (SELECT 1 FROM item i WHERE i.uid=m.uid AND i.kind=?+0 AND i.keyHash=hashOfKey(m.hash)"
    " AND i.key=m.hash AND i.arrived>=? AND i.device<>? AND +i.change>?)"
    " OR EXISTS (SELECT 1 FROM held h WHERE h.uid=m.uid AND h.pid=? AND h.hash=m.hash AND h.since<=?))"
    " ORDER BY m.change LIMIT ?";

} // namespace

class SqliteSyncStore::Reader final : public DeliveryReader
{
public:
    Reader(SqliteSyncStore *store, const DeliveryQuery &query)
        : m_store(store)
        , m_query(query)
    { }
    ~Reader() override { m_store->m_readChanges.reset(); }

    bool start(DeliveryStart *start) override
    {
        const DeliveryQuery &q = m_query;
        const QList<QVariantList> found =
            m_store->rows(sqliteStart, { q.uid, q.uid, q.pid, q.uid, q.pid, q.heldUntil });
        if (found.isEmpty())
            return false;
        start->lastChange = found.first().at(0).toLongLong();
        start->cursor = found.first().at(1).toLongLong();
        m_heldCursor = found.first().at(2).toLongLong();
        m_changes = m_store->prepared(m_store->m_readChanges,
            "SELECT kind, removed, channel, body, change, key FROM item"
            " WHERE uid=? AND change>? AND device<>? AND NOT (kind=? AND arrived<?) ORDER BY change LIMIT ?");
        if (!m_changes)
            return false;
        m_changes->bind(1, q.uid);
        m_changes->bind(2, start->cursor);
        m_changes->bind(3, q.pid);
        m_changes->bind(4, Link);
        m_changes->bind(5, q.keepFrom);
        m_changes->bind(6, q.replyLimit + 1);
        return true;
    }

    bool next(StoredChange *change) override
    {
        if (!m_changes->next()) {
            if (!m_changes->ok())
                m_store->fail(*m_changes);
            return false;
        }
        // Straight from SQLite's row: bodies are ASCII, as stored.
        change->kind = int(m_changes->integer(0));
        change->removed = m_changes->integer(1) != 0;
        change->channel = m_changes->integer(2);
        change->body = m_changes->bytes(3);
        change->number = m_changes->integer(4);
        change->key = change->kind == Channel ? m_changes->integer(5) : 0;
        return true;
    }

    void addChannels(const QSet<qint64> &named, const QSet<qint64> &sent, QByteArrayList *bodies) override
    {
        m_changes->reset();
        for (const qint64 id : named) {
            if (id == 0 || sent.contains(id))
                continue;
            SqliteStatement *find = m_store->prepared(
                m_store->m_findChannel, "SELECT body FROM item WHERE uid=? AND kind=?+0 AND keyHash=? AND key=?");
            if (!find)
                return;
            const QByteArray key = QByteArray::number(id);
            find->bind(1, m_query.uid);
            find->bind(2, Channel);
            find->bind(3, keyHash(key));
            find->bindText(4, key);
            if (find->next())
                bodies->append(find->bytes(0));
            else if (!find->ok())
                m_store->fail(*find);
            find->reset();
        }
    }

    QStringList readMarks() override
    {
        const DeliveryQuery &q = m_query;
        QStringList marks;
        for (const QVariantList &row : m_store->rows(sqliteDeliverableMarks,
                 { q.uid,
                     q.pid,
                     q.keepFrom,
                     q.pid,
                     int(Link),
                     q.keepFrom,
                     q.pid,
                     m_heldCursor,
                     q.pid,
                     q.heldUntil,
                     q.readMarkLimit + 1 }))
            marks.append(row.at(0).toString());
        return marks;
    }

private:
    SqliteSyncStore *m_store;
    const DeliveryQuery m_query;
    qint64 m_heldCursor = 0;
    SqliteStatement *m_changes = nullptr; // the store's, bound to this reply
};

std::unique_ptr<DeliveryReader> SqliteSyncStore::deliveryReader(const DeliveryQuery &query)
{
    return std::make_unique<Reader>(this, query);
}

} // namespace kv::platform
