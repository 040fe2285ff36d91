#include "platform/sync/syncservertimings.h"

#include <QString>

#include "common/timingoverrides.h"

namespace kv::platform {

SyncServerTimings SyncServerTimings::parse(const QString &overrides)
{
    SyncServerTimings timings;
    applyTimingOverrides(overrides,
        { { "requestWait", &timings.requestWait },
            { "acknowledgementWait", &timings.acknowledgementWait },
            { "accountWait", &timings.accountWait },
            { "allowedDeviceCache", &timings.allowedDeviceCache },
            { "refusedDeviceCache", &timings.refusedDeviceCache },
            { "pruneInterval", &timings.pruneInterval },
            { "busyWait", &timings.busyWait },
            { "holdBack", &timings.holdBack } });
    return timings;
}

SyncServerTimings SyncServerTimings::fromEnvironment()
{
    return parse(timingOverridesFromEnvironment(environmentName()));
}

} // namespace kv::platform
