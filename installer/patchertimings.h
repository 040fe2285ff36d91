#pragma once

#include <QString>

namespace kv::patcher {

// The patcher's waits, in milliseconds, read once per process: the values
// below, each of which the environment variable KV_PATCHER_TIMINGS can shorten
// for tests (see common/timingoverrides.h), e.g.
//     KV_PATCHER_TIMINGS=closeWait=200,poll=50,giveUp=2000
// The names are those of the members below.
struct PatcherTimings
{
    int closeWait = 3000; // after the close commands, before the programs are first looked at
    int poll = 500; // between two looks at the programs that have not ended yet
    int giveUp = 120000; // the update goes on although programs still run
    int busyTimeout = 5000; // how long a database locked by another program is waited for

    static const PatcherTimings &current();
    // The defaults with the overrides of a KV_PATCHER_TIMINGS text applied.
    static PatcherTimings parse(const QString &overrides);
    static const char *environmentName() { return "KV_PATCHER_TIMINGS"; }
};

} // namespace kv::patcher
