#include <libpq-fe.h>

#include "platform/sync/deliveryreader.h"
#include "platform/sync/postgressyncstore.h"

// A reply read from a PostgreSQL store: the whole of it in one statement, one
// round trip and one snapshot, which also notes the device's pass. Its rows
// are read as the client library gives them, without QtSql.

namespace kv::platform {

namespace {

// The whole reply. Its rows are (section, kind, removed, channel, body,
// change, key), by section: 0 where the reply starts (the user's last change
// in "channel", the device's cursor in "change"), 1 the changes after the
// cursor, up to one past the reply's limit, 2 the bodies of the channels the
// carried changes name but do not carry, 3 the read marks due (the syncHash
// in "body"). A read mark waits until the device can hold its link: the
// device sent the link, or received it at least the hold-back ago (its change
// is at or below a cursor the device acknowledged that long ago), or the link
// is unknown here. The device's pass is noted in the same statement (its
// cursor stays as it is, so what the reply reads does not depend on it).
//
// The statement runs with the plan it was given the first time (see
// replySettings), whatever the tables have grown to since, so it is
// written to leave the planner no choice that depends on their size: each row
// of another table it needs is found by its key. The changes are read by
// walking itemChange in order from the cursor, which stops at the reply's
// limit: a plan made for any limit counts on reading a tenth of the rows
// found, for which the walk costs less than reading them all and sorting
// them, whatever the table's size and order. (Sorts turned off would make it
// certain, but every plan would then cost enough for PostgreSQL to compile
// it to machine code on each pass.) The read marks' tests are subqueries run
// per mark (OFFSET 0 keeps them so): a join, or a subquery hashed once, would
// read every row of the device or of the kind. The link of a mark is one row
// by the primary key, its change compared outside: inside, a small table's
// plan would walk itemChange for it.
constexpr const char *postgresReply =
    "WITH passed AS (INSERT INTO device(uid, pid, cursor, lastPass) VALUES (?, ?, 0, ?)"
    " ON CONFLICT(uid, pid) DO UPDATE SET lastPass=excluded.lastPass),"
    " state AS (SELECT (SELECT lastChange FROM syncUser WHERE uid=?) AS lastChange,"
    " coalesce((SELECT cursor FROM device WHERE uid=? AND pid=?), 0) AS cursor,"
    " coalesce((SELECT max(cursor) FROM acknowledgement WHERE uid=? AND pid=? AND recorded<=?), 0)"
    " AS heldCursor),"
    " changes AS (SELECT kind, removed, channel, body, change, key FROM item"
    " WHERE uid=? AND change>(SELECT cursor FROM state) AND device<>? AND NOT (kind=? AND arrived<?)"
    " ORDER BY change LIMIT ?),"
    " carried AS (SELECT * FROM changes ORDER BY change LIMIT ?)"
    " SELECT 0 AS section, 0 AS kind, 0 AS removed, coalesce(lastChange, 0) AS channel, NULL::text AS body,"
    " cursor AS change, NULL::text AS key FROM state"
    " UNION ALL SELECT 1, kind, removed, channel, body, change, key FROM changes"
    " UNION ALL SELECT 2, 0, 0, 0, i.body, 0, NULL FROM item i WHERE i.uid=? AND i.kind=? AND i.key IN"
    " (SELECT channel::text FROM carried WHERE channel<>0 AND (kind=? OR (kind=? AND removed=0))"
    " EXCEPT SELECT key FROM carried WHERE kind=?)"
    " UNION ALL (SELECT 3, 0, 0, 0, m.hash, m.change, NULL FROM mark m"
    " WHERE m.uid=? AND m.device<>? AND m.arrived>=?"
    " AND NOT EXISTS (SELECT 1 FROM markSent s WHERE s.uid=m.uid AND s.pid=? AND s.hash=m.hash OFFSET 0)"
    " AND (coalesce((SELECT i.change FROM item i WHERE i.uid=m.uid AND i.kind=? AND i.key=m.hash"
    " AND i.arrived>=? AND i.device<>?), 0)<=(SELECT heldCursor FROM state)"
    " OR EXISTS (SELECT 1 FROM held h WHERE h.uid=m.uid AND h.pid=? AND h.hash=m.hash AND h.since<=? OFFSET 0))"
    " ORDER BY m.change LIMIT ?)"
    " ORDER BY section, change";

// The settings the reply runs with, for its statement alone. It keeps its
// first plan, which reads every table by key whatever its size: planning it
// anew on every pass costs more than reading it. With a user's many read
// marks that plan is costed above the bound from which PostgreSQL compiles a
// statement to machine code, which it would do on every pass, for tens of
// milliseconds each time: a reply never gains by it.
constexpr const char *replySettings =
    "SET LOCAL plan_cache_mode = force_generic_plan; SET LOCAL enable_seqscan = off; SET LOCAL jit = off;";

// The columns of its rows.
namespace column {
constexpr int section = 0;
constexpr int kind = 1;
constexpr int removed = 2;
constexpr int channel = 3;
constexpr int body = 4;
constexpr int change = 5;
constexpr int key = 6;
} // namespace column

// Its sections.
namespace section {
constexpr int changes = 1;
constexpr int channels = 2;
constexpr int marks = 3;
} // namespace section

} // namespace

class PostgresSyncStore::Reader final : public DeliveryReader
{
public:
    Reader(PostgresSyncStore *store, const DeliveryQuery &query)
        : m_store(store)
        , m_query(query)
    { }

    bool start(DeliveryStart *start) override
    {
        const DeliveryQuery &q = m_query;
        m_reply = m_store->execWith(replySettings,
            "kv_reply",
            postgresReply,
            { q.uid,
                q.pid,
                q.now,
                q.uid,
                q.uid,
                q.pid,
                q.uid,
                q.pid,
                q.heldUntil,
                q.uid,
                q.pid,
                int(Link),
                q.keepFrom,
                q.replyLimit + 1,
                q.replyLimit,
                q.uid,
                int(Channel),
                int(Link),
                int(Block),
                int(Channel),
                q.uid,
                q.pid,
                q.keepFrom,
                q.pid,
                int(Link),
                q.keepFrom,
                q.pid,
                q.pid,
                q.heldUntil,
                q.readMarkLimit + 1 });
        if (!m_reply)
            return false;
        m_rows = PQntuples(m_reply.get());
        if (m_rows == 0)
            return false;
        start->lastChange = number(0, column::channel);
        start->cursor = number(0, column::change);
        m_row = 1;
        return true;
    }

    bool next(StoredChange *change) override
    {
        if (m_row >= m_rows || number(m_row, column::section) != section::changes)
            return false;
        change->kind = int(number(m_row, column::kind));
        change->removed = number(m_row, column::removed) != 0;
        change->channel = number(m_row, column::channel);
        change->body = bytes(m_row, column::body);
        change->number = number(m_row, column::change);
        change->key = change->kind == Channel ? number(m_row, column::key) : 0;
        ++m_row;
        return true;
    }

    // The statement found the channels itself: the rest of the rows, past
    // the changes a full reply left unread, are the channels and read marks.
    void addChannels(const QSet<qint64> &, const QSet<qint64> &, QByteArrayList *bodies) override
    {
        for (; m_row < m_rows; ++m_row) {
            const qint64 rowSection = number(m_row, column::section);
            if (rowSection == section::channels)
                bodies->append(QString::fromUtf8(bytes(m_row, column::body)).toLatin1());
            else if (rowSection == section::marks)
                m_marks.append(QString::fromUtf8(bytes(m_row, column::body)));
        }
        m_reply.reset();
    }

    QStringList readMarks() override { return m_marks; }

private:
    // A column of a row in the text PostgreSQL sends it in: a number, or
    // text (null is 0 or empty).
    qint64 number(int row, int col) const
    {
        return QByteArray::fromRawData(PQgetvalue(m_reply.get(), row, col), PQgetlength(m_reply.get(), row, col))
            .toLongLong();
    }
    QByteArray bytes(int row, int col) const
    {
        return QByteArray(PQgetvalue(m_reply.get(), row, col), PQgetlength(m_reply.get(), row, col));
    }

    PostgresSyncStore *m_store;
    const DeliveryQuery m_query;
    Result m_reply; // its rows, all read at once
    int m_rows = 0;
    int m_row = 0; // the next to read
    QStringList m_marks;
};

std::unique_ptr<DeliveryReader> PostgresSyncStore::deliveryReader(const DeliveryQuery &query)
{
    return std::make_unique<Reader>(this, query);
}

} // namespace kv::platform
