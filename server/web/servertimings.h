#pragma once

#include <QString>

namespace kv::server {

// kv_server's waits and limits, in one place. A process reads them once, on
// first use: the values below, each of which the environment variable
// KV_SERVER_TIMINGS can shorten (see common/timingoverrides.h), e.g.
//     KV_SERVER_TIMINGS=readLimit=500,mailboxPoll=100
// The names are those of the members below. Tests that run a server in their
// own process change current() before they start it; every connection reads
// the values afresh.
struct ServerTimings
{
    int readLimit = 10000; // ms a connection has to complete its request, and a client to take a piece of its reply
    int poolLimit = 64; // connection threads at most
    int tick = 1000; // ms between two steps of the pool's reaping
    int idleTicks = 300; // a free thread goes once it has been idle longer
    int releaseTicks = 10; // a free thread closes its database connections once it has been idle this long
    int firstReply = 5000; // ms the content-type probe waits for the first answer's headers
    int documentLoading = 30000; // ms a page's document load may take, and a thumbnail's
    int mailboxPoll = 500; // ms between two reads of the command mailbox
    int outputLimit = 16 * 1024; // KiB of one reply held for its client
    int outputTotal = 64 * 1024; // KiB of the replies of every connection held together

    static ServerTimings &current();
    // The defaults with the overrides of a KV_SERVER_TIMINGS text applied.
    static ServerTimings parse(const QString &overrides);
    static const char *environmentName() { return "KV_SERVER_TIMINGS"; }
};

} // namespace kv::server
