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
            { "replacedCheck", &timings.replacedCheck },
            { "replacedWithin", &timings.replacedWithin },
            { "deviceVerdicts", &timings.deviceVerdicts },
            { "accountIdle", &timings.accountIdle },
            { "pruneInterval", &timings.pruneInterval },
            { "busyWait", &timings.busyWait },
            { "holdBack", &timings.holdBack },
            { "logFlush", &timings.logFlush } });
    return timings;
}

SyncServerTimings SyncServerTimings::fromEnvironment()
{
    return parse(timingOverridesFromEnvironment(environmentName()));
}

} // namespace kv::platform
