#include <QVariantList>

#include "platform/sync/syncstore.h"

// The store's tables on either back end, and the upgrades of older stores.

namespace kv::platform {

namespace {

// One statement of the schema: the same on both back ends unless `postgres`
// is given (empty: none on PostgreSQL).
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
//
// On SQLite (since version 3) an item is found by a 64-bit hash of its key,
// "keyHash" (hashOfKey() in SQL), and then by the key itself: an index entry
// takes 8 bytes where the key's text took 32 and more, so that the links of a
// pass, each at a random place of the index, dirty far fewer of its pages.
// Different keys may share a hash, so the index is not unique: every statement
// that inserts an item first looks for it by hash and key in the same write
// transaction (SQLite has one writer at a time). A statement compares the kind
// with "?+0", not with a bare "?": SQLite would check the value bound there
// against the blocks' index and prepare the statement again after every bind.
constexpr const char *itemTable =
    "CREATE TABLE IF NOT EXISTS item(uid INTEGER NOT NULL, kind INTEGER NOT NULL, key TEXT NOT NULL,"
    " keyHash INTEGER NOT NULL, change BIGINT NOT NULL, device INTEGER NOT NULL, arrived BIGINT NOT NULL,"
    " removed INTEGER NOT NULL DEFAULT 0, channel BIGINT NOT NULL DEFAULT 0, number BIGINT NOT NULL DEFAULT 0,"
    " body TEXT NOT NULL)";
constexpr const char *itemKey = "CREATE INDEX IF NOT EXISTS itemKey ON item(uid, kind, keyHash)";
constexpr const char *itemChange = "CREATE INDEX IF NOT EXISTS itemChange ON item(uid, change)";
// Only blocks are looked up by their number, so only they are in that index
// (on PostgreSQL since version 5): a link's row goes into two indexes, not
// three. Not (uid, kind, ...): a planner without statistics, as in a user's
// first large pass, would take it for the primary key's lookups. A statement
// finds it only where it compares the kind with 4 as written, or as a value
// a plan made for that value holds.
constexpr const char *itemNumber = "CREATE INDEX IF NOT EXISTS itemNumber ON item(uid, number) WHERE kind=4";

const SchemaStatement tables[] = {
    { "CREATE TABLE IF NOT EXISTS syncUser(uid INTEGER PRIMARY KEY, lastChange BIGINT NOT NULL DEFAULT 0)" },
    { "CREATE TABLE IF NOT EXISTS device(uid INTEGER NOT NULL, pid INTEGER NOT NULL, cursor BIGINT NOT NULL DEFAULT 0,"
      " lastPass BIGINT NOT NULL DEFAULT 0, PRIMARY KEY(uid, pid))" },
    { "CREATE TABLE IF NOT EXISTS channel(id INTEGER PRIMARY KEY AUTOINCREMENT, uid INTEGER NOT NULL,"
      " name TEXT NOT NULL, UNIQUE(uid, name))",
        "CREATE TABLE IF NOT EXISTS channel(id BIGSERIAL PRIMARY KEY, uid INTEGER NOT NULL,"
        " name TEXT NOT NULL, UNIQUE(uid, name))" },
    { itemTable,
        "CREATE TABLE IF NOT EXISTS item(uid INTEGER NOT NULL, kind INTEGER NOT NULL, key TEXT NOT NULL,"
        " change BIGINT NOT NULL, device INTEGER NOT NULL, arrived BIGINT NOT NULL,"
        " removed INTEGER NOT NULL DEFAULT 0, channel BIGINT NOT NULL DEFAULT 0, number BIGINT NOT NULL DEFAULT 0,"
        " body TEXT NOT NULL, PRIMARY KEY(uid, kind, key))" },
    { itemKey, "" },
    { itemChange },
    { itemNumber },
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

// Version 3 on SQLite: the item table of an older store is made anew in the
// form above, every row copied with its key's hash. Nothing else refers to
// the table, so it can be renamed out of the way; its indexes go first, as
// their names are taken again. PostgreSQL keeps its form.
const char *const itemRebuild[] = {
    "DROP INDEX IF EXISTS itemKey",
    "DROP INDEX IF EXISTS itemChange",
    "DROP INDEX IF EXISTS itemNumber",
    "ALTER TABLE item RENAME TO itemBefore",
    itemTable,
    "INSERT INTO item(uid, kind, key, keyHash, change, device, arrived, removed, channel, number, body)"
    " SELECT uid, kind, key, hashOfKey(key), change, device, arrived, removed, channel, number, body"
    " FROM itemBefore",
    "DROP TABLE itemBefore",
    itemKey,
    itemChange,
    itemNumber,
};

// Added by version 4, on PostgreSQL: the changes of a user after a change
// number, but those of one device and links that arrived before a time, in
// change order, at most `most` of them. Only the walk of itemChange in order,
// which stops at the last row wanted, answers it: with sorting off, the
// planner never takes all the changes after the number (in a table not yet
// analysed it counts on few) and sorts them for the first few. STABLE: it
// reads the snapshot of the statement that calls it.
// The reply reads its changes itself (see postgresReply); the function stays
// for servers of earlier builds, which read them with it from a store of this
// version.
constexpr const char *itemChangesFunction =
    "CREATE OR REPLACE FUNCTION itemChanges(owner INTEGER, after BIGINT, sender INTEGER, linkKind INTEGER,"
    " keepFrom BIGINT, most BIGINT)"
    " RETURNS TABLE(kind INTEGER, removed INTEGER, channel BIGINT, body TEXT, change BIGINT, key TEXT)"
    " LANGUAGE sql STABLE ROWS 300 SET enable_sort = off AS"
    " 'SELECT kind, removed, channel, body, change, key FROM item"
    " WHERE uid=owner AND change>after AND device<>sender AND NOT (kind=linkKind AND arrived<keepFrom)"
    " ORDER BY change LIMIT most'";

// Version 5 on PostgreSQL: the index of blocks' numbers made anew for blocks
// alone (it held every item).
const char *const postgresItemNumberRebuild[] = {
    "DROP INDEX IF EXISTS itemNumber",
    itemNumber,
};

// The schema's version, kept in storeVersion. A store of an older version is
// upgraded at start; one of a newer version is refused.
constexpr int schemaVersion = 5;

} // namespace

bool SyncStore::createSchema(QString *error)
{
    return transaction(Scope::Write, error, [this] {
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
            for (const SchemaStatement &statement : tables) {
                const char *sql = dialect(statement.sqlite, statement.postgres ? statement.postgres : statement.sqlite);
                if (*sql) // empty: not on this back end
                    run(sql);
            }
        }
        // Version 1's held rows of received links stay valid; later
        // deliveries are recorded by acknowledgement.
        if (version < 2)
            run(acknowledgementTable);
        if (version >= 1 && version < 3 && m_backend == Backend::SQLite) {
            for (const char *statement : itemRebuild)
                run(statement);
        }
        if (version < 4 && m_backend == Backend::PostgreSQL)
            run(itemChangesFunction);
        if (version >= 1 && version < 5 && m_backend == Backend::PostgreSQL) {
            for (const char *statement : postgresItemNumberRebuild)
                run(statement);
        }
        // Later versions add their steps here.
        if (version < schemaVersion) {
            run("DELETE FROM storeVersion");
            exec("INSERT INTO storeVersion(version) VALUES (?)", { schemaVersion });
        }
    });
}

} // namespace kv::platform
