/*
 * Supplies kv_selection's timing values: defaults from the header, optionally shortened by named
 * overrides that parse applies and that current reads from the environment once.
 */
#include "markup/selectiontimings.h"

#include "common/timingoverrides.h"

namespace kv::selection {

SelectionTimings SelectionTimings::parse(const QString &overrides)
{
    SelectionTimings timings;
    // Each override name points at the field it may change; fields not named keep their defaults.
    applyTimingOverrides(overrides,
        { { "mailboxPoll", &timings.mailboxPoll },
            { "pageLoad", &timings.pageLoad },
            { "borderDelay", &timings.borderDelay } });
    return timings;
}

const SelectionTimings &SelectionTimings::current()
{
    // A function-local static is built on the first call, so later changes to the environment are
    // not seen.
    static const SelectionTimings timings = parse(timingOverridesFromEnvironment(environmentName()));
    return timings;
}

} // namespace kv::selection
