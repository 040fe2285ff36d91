/*
 * Holds the per-process timing values: parse() starts from the defaults and lets an override text
 * replace the four named fields, and current() parses the environment variable once, on its first
 * call.
 */
#include "sync/synctimings.h"

#include "common/timingoverrides.h"

namespace kv::sync {

SyncTimings SyncTimings::parse(const QString &overrides)
{
    SyncTimings timings;
    applyTimingOverrides(overrides,
        { { "checkInterval", &timings.checkInterval },
            { "followUpInterval", &timings.followUpInterval },
            { "passLimit", &timings.passLimit },
            { "busyWait", &timings.busyWait } });
    return timings;
}

const SyncTimings &SyncTimings::current()
{
    static const SyncTimings timings = parse(timingOverridesFromEnvironment(environmentName()));
    return timings;
}

} // namespace kv::sync
