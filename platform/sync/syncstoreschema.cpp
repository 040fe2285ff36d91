/*
 * Brings a store's tables up to the schema version this build knows, all in one write transaction.
 * It reads the stored version, refuses a store from a newer version, runs the statements the back
 * end's schema gives for the stored version, and then records the current version.
 */
#include <QVariantList>

#include "platform/sync/storeschema.h"
#include "platform/sync/syncstore.h"

// The store's tables made, or an older store's upgraded (storeschema.h).

namespace kv::platform {

bool SyncStore::createSchema(QString *error)
{
    const StoreSchema &schema = m_backend == Backend::SQLite ? StoreSchema::sqlite() : StoreSchema::postgres();
    return transaction(Scope::Write, error, [&] {
        if (schema.lock())
            run(schema.lock());
        run("CREATE TABLE IF NOT EXISTS storeVersion(version INTEGER NOT NULL)");
        const QList<QVariantList> found = rows("SELECT max(version) FROM storeVersion", {});
        if (!m_ok)
            return;
        // An empty storeVersion table still gives max() one row holding null, which toInt() turns
        // into 0, so a new store counts as version 0.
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

} // namespace kv::platform
