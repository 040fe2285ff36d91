/*
 * Builds the patcher's waits from their defaults and the KV_PATCHER_TIMINGS overrides.
 */
#include "installer/patchertimings.h"

#include "common/timingoverrides.h"

namespace kv::patcher {

PatcherTimings PatcherTimings::parse(const QString &overrides)
{
    PatcherTimings timings;
    // Each name maps to the member that its override may overwrite.
    applyTimingOverrides(overrides,
        { { "closeWait", &timings.closeWait },
            { "poll", &timings.poll },
            { "giveUp", &timings.giveUp },
            { "busyTimeout", &timings.busyTimeout } });
    return timings;
}

const PatcherTimings &PatcherTimings::current()
{
    // Function-local static: the environment is read on the first call only, so later changes to
    // it have no effect.
    static const PatcherTimings timings = parse(timingOverridesFromEnvironment(environmentName()));
    return timings;
}

} // namespace kv::patcher
