#pragma once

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
    // An address where a login succeeded (or was registered) is not held
    // back by the login's waits for this long after (14 days).
    int loginTrust = 1209600000;
    // Registrations one client address may have in hand, and how long it
    // takes to have one more back: at most 65 accounts an hour, whose rows
    // take a few hundred bytes each.
    int registrationBudget = 5;
    int registrationRefill = 60000;
    // Password changes one user may have in hand, and how long it takes to
    // have one more back; and the same for one client address, whose users
    // share it. Each change stretches a password.
    int passwordChangeBudget = 3;
    int passwordChangeRefill = 600000;
    int addressChangeBudget = 10;
    int addressChangeRefill = 60000;
    // What is logged of an address's refused connections and held-back
    // logins: one line for each address and interval.
    int logInterval = 60000;

    static AccountServerTimings fromEnvironment();
    // The defaults with the overrides of a KV_ACCOUNT_SERVER_TIMINGS text applied.
    static AccountServerTimings parse(const QString &overrides);
    static const char *environmentName() { return "KV_ACCOUNT_SERVER_TIMINGS"; }
};

} // namespace kv::platform
