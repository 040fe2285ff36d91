#include <QVariantList>

#include "platform/sync/syncstore.h"

// The store's tables on either back end, and the upgrades of older stores.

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

} // namespace kv::platform
