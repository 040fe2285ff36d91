/*
 * Picks the back end from the database text alone: a PostgreSQL address gives PostgresSyncStore,
 * and any other text is taken as an SQLite file name.
 */
#include "platform/sync/syncstore.h"

#include "platform/sync/postgressyncstore.h"
#include "platform/sync/sqlitesyncstore.h"

namespace kv::platform {

std::unique_ptr<SyncStore> SyncStore::create(const QString &database)
{
    if (isPostgresAddress(database))
        return std::make_unique<PostgresSyncStore>(database);
    return std::make_unique<SqliteSyncStore>(database);
}

bool SyncStore::isPostgresAddress(const QString &database)
{
    return database.startsWith(QLatin1String("postgresql://")) || database.startsWith(QLatin1String("postgres://"));
}

} // namespace kv::platform
