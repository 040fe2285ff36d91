#pragma once

#include <QVector>

#include "common/requestgate.h"

class QString;

namespace kv::platform {

// The waits and limits of kv_account_server (waits in milliseconds). The
// program reads them once at its start: the values below, each of which the
// environment variable KV_ACCOUNT_SERVER_TIMINGS can change for tests (see
// common/timingoverrides.h), e.g. KV_ACCOUNT_SERVER_TIMINGS=requestWait=500.
struct AccountServerTimings
{
    int requestWait = 30000; // a request has this long from its first byte to its last
    int idleWait = 60000; // a connection without a request is closed after this
    // A connection whose request was held back has its next one read no
    // sooner than the wait it was told, or this, whichever is less.
    int heldPause = 1000;
    // A request's work (a password to stretch, a row to write) not started
    // within this long after its request was whole is not done: the client
    // is told to try again. Below kv_tray's wait for a reply (15 s), so that
    // what is done is done while the client still waits.
    int workWait = 8000;
    // Threads that stretch passwords (0: one for each core, at least two).
    int hashingThreads = 0;
    // Failed logins one client address may have in hand, and how long it
    // takes to have one more back.
    int addressBudget = 10;
    int addressRefill = 6000;
    // Failed logins of one login (from any addresses) before it has to wait,
    // its first wait, doubled at each failure after, and the longest one.
    int loginFailures = 5;
    int loginDelay = 1000;
    int loginDelayLimit = 60000;
    // A login's failures are forgotten after this long without one.
    int loginForget = 900000;
    // An address where a user logged in (or registered) is the user's for
    // this long after (14 days): its logins are not held back by the
    // login's waits.
    int loginTrust = 1209600000;
    // Failed logins a device that proves itself with its credential has in
    // hand, and how long it takes to have one more back.
    int deviceFailures = 5;
    int deviceFailureRefill = 300000;
    // Devices an account keeps at most.
    int mostDevices = 100;
    // What is logged of each kind of line and client: one line for each
    // interval, and a summary of those held back.
    int logInterval = 60000;
    // The gate's budgets, by AccountBudget (see requestkinds.h).
    QVector<GateBudget> budgets;

    AccountServerTimings();

    static AccountServerTimings fromEnvironment();
    // The defaults with the overrides of a KV_ACCOUNT_SERVER_TIMINGS text applied.
    static AccountServerTimings parse(const QString &overrides);
    static const char *environmentName() { return "KV_ACCOUNT_SERVER_TIMINGS"; }
};

} // namespace kv::platform
