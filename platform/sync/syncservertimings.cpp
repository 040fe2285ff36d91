/*
 * Builds the server's waits in two steps: the defaults, which are the header's member initializers
 * plus the default pass budgets, and then the overrides of a text applied to them by name.
 * fromEnvironment() takes that text from the variable environmentName() names and hands it to
 * parse().
 */
#include "platform/sync/syncservertimings.h"

#include <QString>

#include "common/timingoverrides.h"
#include "platform/sync/passkinds.h"

namespace kv::platform {

// Only the budgets need a call here; every other wait takes its default from its initializer.
SyncServerTimings::SyncServerTimings()
    : budgets(defaultPassBudgets())
{ }

SyncServerTimings SyncServerTimings::parse(const QString &overrides)
{
    SyncServerTimings timings;
    // The gate budgets' limits are applied first, under the names limitFields() gives them.
    applyTimingOverrides(overrides, limitFields(timings.budgets));
    // Each key is the field's own name, mapped to the field it overwrites.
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
            { "logFlush", &timings.logFlush },
            { "waitForDevice", &timings.waitForDevice },
            { "logInterval", &timings.logInterval } });
    return timings;
}

SyncServerTimings SyncServerTimings::fromEnvironment()
{
    return parse(timingOverridesFromEnvironment(environmentName()));
}

} // namespace kv::platform
