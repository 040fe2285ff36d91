#pragma once

#include <QVector>

#include "common/requestgate.h"

class QString;

namespace kv::platform {

// The waits of kv_sync_server, in milliseconds. The program reads them once at
// its start: the values below, each of which the environment variable
// KV_SYNC_SERVER_TIMINGS can shorten for tests (see common/timingoverrides.h),
// e.g. KV_SYNC_SERVER_TIMINGS=requestWait=500,acknowledgementWait=500.
struct SyncServerTimings
{
    int requestWait = 30000; // a connection has this long to send its whole request
    int acknowledgementWait = 60000; // for the acknowledgement after the reply, and then for the close
    int accountWait = 5000; // for the account server's answer to a device check
    int allowedDeviceCache = 600000; // how long a device check's yes holds
    int refusedDeviceCache = 30000; // how long its no holds
    // While yeses are kept, the account server is asked this often which
    // credentials new logins replaced; a kept yes serves only while it was
    // asked within replacedWithin, which bounds how long a replaced
    // credential can still be served.
    int replacedCheck = 1000;
    int replacedWithin = 4000;
    int deviceVerdicts = 10000; // device check verdicts kept at most (a number, not a wait)
    int accountIdle = 20000; // a connection to the account server without a check is closed after this
    int pruneInterval = 3600000; // between deletions of what is past its keeping time
    int busyWait = 5000; // a statement waits this long on a locked database before it fails
    // A read mark waits this long after its link reached a device (--hold-back,
    // in seconds, overrides it).
    int holdBack = 60000;
    // The server's own log reaches its file at least this often; the shared
    // writer alone would keep it until a batch is full.
    int logFlush = 1000;
    // A pass of a device whose earlier pass is still open waits for it this
    // long at most (its request whole, nothing done for it yet).
    int waitForDevice = 30000;
    // What is logged of each kind of line and client (an address, or a
    // device): one line for each interval, and a summary of those held back.
    int logInterval = 60000;
    // The gate's budgets, by PassBudget (see passkinds.h); their limits
    // change as <budget><scope> (see limitName()).
    QVector<GateBudget> budgets;

    SyncServerTimings();

    static SyncServerTimings fromEnvironment();
    // The defaults with the overrides of a KV_SYNC_SERVER_TIMINGS text applied.
    static SyncServerTimings parse(const QString &overrides);
    static const char *environmentName() { return "KV_SYNC_SERVER_TIMINGS"; }
};

} // namespace kv::platform
