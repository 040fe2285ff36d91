#pragma once

#include <QString>

#include "sync/database.h"

namespace kv::sync {

// The intervals and waits of kv_sync, in milliseconds, read once per process:
// the values below, each of which the environment variable KV_SYNC_TIMINGS
// can shorten for tests (see common/timingoverrides.h), e.g.
//     KV_SYNC_TIMINGS=checkInterval=300,followUpInterval=100,passLimit=2000
// kv_tray passes its environment on to the kv_sync it starts.
struct SyncTimings
{
    int checkInterval = 35000; // between regular checks; also the first check after the start
    int followUpInterval = 10000; // the check after a reply that asks for more
    int passLimit = 30000; // a pass without a complete reply by then has failed
    int busyWait = DataBase::defaultBusyTimeout; // a statement waits this long on a database another program has locked

    static const SyncTimings &current();
    // The defaults with the overrides of a KV_SYNC_TIMINGS text applied.
    static SyncTimings parse(const QString &overrides);
    static const char *environmentName() { return "KV_SYNC_TIMINGS"; }
};

} // namespace kv::sync
