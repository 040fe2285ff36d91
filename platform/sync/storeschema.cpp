#include "platform/sync/storeschema.h"

#include <utility>

namespace kv::platform {

namespace {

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
constexpr const char *syncUserTable =
    "CREATE TABLE IF NOT EXISTS syncUser(uid INTEGER PRIMARY KEY, lastChange BIGINT NOT NULL DEFAULT 0)";
constexpr const char *deviceTable =
    "CREATE TABLE IF NOT EXISTS device(uid INTEGER NOT NULL, pid INTEGER NOT NULL, cursor BIGINT NOT NULL DEFAULT 0,"
    " lastPass BIGINT NOT NULL DEFAULT 0, PRIMARY KEY(uid, pid))";
constexpr const char *itemChange = "CREATE INDEX IF NOT EXISTS itemChange ON item(uid, change)";
// Only blocks are looked up by their number, so only they are in that index
// (on PostgreSQL since version 5): a link's row goes into two indexes, not
// three. Not (uid, kind, ...): a planner without statistics, as in a user's
// first large pass, would take it for the primary key's lookups. A statement
// finds it only where it compares the kind with 4 as written, or as a value
// a plan made for that value holds.
constexpr const char *itemNumber = "CREATE INDEX IF NOT EXISTS itemNumber ON item(uid, number) WHERE kind=4";
constexpr const char *markTable =
    "CREATE TABLE IF NOT EXISTS mark(uid INTEGER NOT NULL, hash TEXT NOT NULL, change BIGINT NOT NULL,"
    " device INTEGER NOT NULL, arrived BIGINT NOT NULL, PRIMARY KEY(uid, hash))";
constexpr const char *markChange = "CREATE INDEX IF NOT EXISTS markChange ON mark(uid, change)";
constexpr const char *heldTable =
    "CREATE TABLE IF NOT EXISTS held(uid INTEGER NOT NULL, pid INTEGER NOT NULL, hash TEXT NOT NULL,"
    " since BIGINT NOT NULL, recorded BIGINT NOT NULL, PRIMARY KEY(uid, pid, hash))";
constexpr const char *markSentTable =
    "CREATE TABLE IF NOT EXISTS markSent(uid INTEGER NOT NULL, pid INTEGER NOT NULL, hash TEXT NOT NULL,"
    " recorded BIGINT NOT NULL, PRIMARY KEY(uid, pid, hash))";

// Added by version 2. acknowledgement: each device's cursor as each
// acknowledgement left it, and when: a device holds every link of its user up
// to the cursor it acknowledged. Kept from the last one older than the
// hold-back on.
constexpr const char *acknowledgementTable =
    "CREATE TABLE IF NOT EXISTS acknowledgement(uid INTEGER NOT NULL, pid INTEGER NOT NULL,"
    " recorded BIGINT NOT NULL, cursor BIGINT NOT NULL, PRIMARY KEY(uid, pid, recorded))";

// Added by version 6: what each user keeps (see SyncStore), with the user's
// row: the rows of its items, channels and read marks, and their texts'
// bytes (the texts are ASCII: base64, hexadecimal, digits and checked
// addresses). usageExact: 1 while the count is what the user keeps, as it is
// from the user's first row on (every store and prune moves it by what it
// adds or deletes); 0 once a store counted high, until the user's items are
// counted again. A store that had users counts each of them once here.
constexpr const char *addUsedRows = "ALTER TABLE syncUser ADD COLUMN usedRows BIGINT NOT NULL DEFAULT 0";
constexpr const char *addUsedBytes = "ALTER TABLE syncUser ADD COLUMN usedBytes BIGINT NOT NULL DEFAULT 0";
constexpr const char *addUsageExact = "ALTER TABLE syncUser ADD COLUMN usageExact INTEGER NOT NULL DEFAULT 1";
constexpr const char *countUsage =
    "UPDATE syncUser SET usedRows=usage.n, usedBytes=usage.size"
    " FROM (SELECT uid, CAST(sum(n) AS BIGINT) AS n, CAST(sum(size) AS BIGINT) AS size FROM"
    " (SELECT uid, count(*) AS n, sum(length(key)+length(body)) AS size FROM item GROUP BY uid"
    " UNION ALL SELECT uid, count(*), sum(length(name)) FROM channel GROUP BY uid"
    " UNION ALL SELECT uid, count(*), sum(length(hash)) FROM mark GROUP BY uid) AS perTable GROUP BY uid) AS usage"
    " WHERE syncUser.uid=usage.uid";

// A new store's tables, a back end's own forms among them: its channel and
// item tables, and the item's indexes that are its own.
std::vector<const char *> newTables(
    const char *channelTable, const char *itemTable, const std::vector<const char *> &ownItemIndexes)
{
    std::vector<const char *> tables { syncUserTable, deviceTable, channelTable, itemTable };
    tables.insert(tables.end(), ownItemIndexes.cbegin(), ownItemIndexes.cend());
    tables.insert(tables.end(), { itemChange, itemNumber, markTable, markChange, heldTable, markSentTable });
    return tables;
}

// SQLite (since version 3) finds an item by a 64-bit hash of its key,
// "keyHash" (hashOfKey() in SQL), and then by the key itself: an index entry
// takes 8 bytes where the key's text took 32 and more, so that the links of a
// pass, each at a random place of the index, dirty far fewer of its pages.
// Different keys may share a hash, so the index is not unique: every statement
// that inserts an item first looks for it by hash and key in the same write
// transaction (SQLite has one writer at a time). A statement compares the kind
// with "?+0", not with a bare "?": SQLite would check the value bound there
// against the blocks' index and prepare the statement again after every bind.
constexpr const char *sqliteItemTable =
    "CREATE TABLE IF NOT EXISTS item(uid INTEGER NOT NULL, kind INTEGER NOT NULL, key TEXT NOT NULL,"
    " keyHash INTEGER NOT NULL, change BIGINT NOT NULL, device INTEGER NOT NULL, arrived BIGINT NOT NULL,"
    " removed INTEGER NOT NULL DEFAULT 0, channel BIGINT NOT NULL DEFAULT 0, number BIGINT NOT NULL DEFAULT 0,"
    " body TEXT NOT NULL)";
constexpr const char *sqliteItemKey = "CREATE INDEX IF NOT EXISTS itemKey ON item(uid, kind, keyHash)";

// PostgreSQL finds an item by its primary key.
constexpr const char *postgresItemTable =
    "CREATE TABLE IF NOT EXISTS item(uid INTEGER NOT NULL, kind INTEGER NOT NULL, key TEXT NOT NULL,"
    " change BIGINT NOT NULL, device INTEGER NOT NULL, arrived BIGINT NOT NULL,"
    " removed INTEGER NOT NULL DEFAULT 0, channel BIGINT NOT NULL DEFAULT 0, number BIGINT NOT NULL DEFAULT 0,"
    " body TEXT NOT NULL, PRIMARY KEY(uid, kind, key))";

// Added by version 4, on PostgreSQL: the changes of a user after a change
// number, but those of one device and links that arrived before a time, in
// change order, at most `most` of them. Only the walk of itemChange in order,
// which stops at the last row wanted, answers it: with sorting off, the
// planner never takes all the changes after the number (in a table not yet
// analysed it counts on few) and sorts them for the first few. STABLE: it
// reads the snapshot of the statement that calls it.
// The reply reads its changes itself; the function stays for servers of
// earlier builds, which read them with it from a store of this version.
constexpr const char *postgresItemChangesFunction =
    "CREATE OR REPLACE FUNCTION itemChanges(owner INTEGER, after BIGINT, sender INTEGER, linkKind INTEGER,"
    " keepFrom BIGINT, most BIGINT)"
    " RETURNS TABLE(kind INTEGER, removed INTEGER, channel BIGINT, body TEXT, change BIGINT, key TEXT)"
    " LANGUAGE sql STABLE ROWS 300 SET enable_sort = off AS"
    " 'SELECT kind, removed, channel, body, change, key FROM item"
    " WHERE uid=owner AND change>after AND device<>sender AND NOT (kind=linkKind AND arrived<keepFrom)"
    " ORDER BY change LIMIT most'";

} // namespace

StoreSchema::StoreSchema(const char *lock, std::vector<Step> steps)
    : m_lock(lock)
    , m_steps(std::move(steps))
{ }

std::vector<const char *> StoreSchema::upgrade(int from) const
{
    std::vector<const char *> statements;
    for (const Step &step : m_steps) {
        if (from >= step.from && from < step.below)
            statements.insert(statements.end(), step.statements.cbegin(), step.statements.cend());
    }
    return statements;
}

const StoreSchema &StoreSchema::sqlite()
{
    static const StoreSchema schema(nullptr,
        {
            { 0,
                1,
                newTables("CREATE TABLE IF NOT EXISTS channel(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                          " uid INTEGER NOT NULL, name TEXT NOT NULL, UNIQUE(uid, name))",
                    sqliteItemTable,
                    { sqliteItemKey }) },
            // Version 1's held rows of received links stay valid; later
            // deliveries are recorded by acknowledgement.
            { 0, 2, { acknowledgementTable } },
            // Version 3: the item table of an older store is made anew in the
            // form above, every row copied with its key's hash. Nothing else
            // refers to the table, so it can be renamed out of the way; its
            // indexes go first, as their names are taken again.
            { 1,
                3,
                { "DROP INDEX IF EXISTS itemKey",
                    "DROP INDEX IF EXISTS itemChange",
                    "DROP INDEX IF EXISTS itemNumber",
                    "ALTER TABLE item RENAME TO itemBefore",
                    sqliteItemTable,
                    "INSERT INTO item(uid, kind, key, keyHash, change, device, arrived, removed, channel, number, body)"
                    " SELECT uid, kind, key, hashOfKey(key), change, device, arrived, removed, channel, number, body"
                    " FROM itemBefore",
                    "DROP TABLE itemBefore",
                    sqliteItemKey,
                    itemChange,
                    itemNumber } },
            { 0, 6, { addUsedRows, addUsedBytes, addUsageExact, countUsage } },
        });
    return schema;
}

const StoreSchema &StoreSchema::postgres()
{
    static const StoreSchema schema("SELECT pg_advisory_xact_lock(7102683)",
        {
            { 0,
                1,
                newTables("CREATE TABLE IF NOT EXISTS channel(id BIGSERIAL PRIMARY KEY, uid INTEGER NOT NULL,"
                          " name TEXT NOT NULL, UNIQUE(uid, name))",
                    postgresItemTable,
                    {}) },
            { 0, 2, { acknowledgementTable } },
            // Version 3 changed nothing here: the item table keeps its form.
            { 0, 4, { postgresItemChangesFunction } },
            // Version 5: the index of blocks' numbers made anew for blocks
            // alone (it held every item).
            { 1, 5, { "DROP INDEX IF EXISTS itemNumber", itemNumber } },
            { 0, 6, { addUsedRows, addUsedBytes, addUsageExact, countUsage } },
        });
    return schema;
}

} // namespace kv::platform
