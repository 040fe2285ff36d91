/*
 * Builds the account server's waits and limits: the header's defaults, with any overrides from a
 * text applied by name. parse pairs each override name with the address of the field it sets, adds
 * the fields of the gate budgets, and hands the table to applyTimingOverrides. fromEnvironment
 * takes that text from the variable environmentName() gives.
 */
#include "platform/account/accountservertimings.h"

#include <QString>

#include "common/timingoverrides.h"
#include "platform/account/requestkinds.h"

namespace kv::platform {

// Only the budgets need code; every other field keeps the initialiser it has in the header.
AccountServerTimings::AccountServerTimings()
    : budgets(defaultAccountBudgets())
{ }

AccountServerTimings AccountServerTimings::parse(const QString &overrides)
{
    AccountServerTimings timings;
    // Each entry points into the local `timings`, so the table is used only before `timings` is
    // returned; the left text is the name an override writes, as in requestWait=500.
    std::vector<NamedTimingField> fields {
        { QStringLiteral("requestWait"), &timings.requestWait },
        { QStringLiteral("idleWait"), &timings.idleWait },
        { QStringLiteral("heldPause"), &timings.heldPause },
        { QStringLiteral("workWait"), &timings.workWait },
        { QStringLiteral("hashingThreads"), &timings.hashingThreads },
        { QStringLiteral("addressBudget"), &timings.addressBudget },
        { QStringLiteral("addressRefill"), &timings.addressRefill },
        { QStringLiteral("loginFailures"), &timings.loginFailures },
        { QStringLiteral("loginDelay"), &timings.loginDelay },
        { QStringLiteral("loginDelayLimit"), &timings.loginDelayLimit },
        { QStringLiteral("loginForget"), &timings.loginForget },
        { QStringLiteral("loginTrust"), &timings.loginTrust },
        { QStringLiteral("deviceFailures"), &timings.deviceFailures },
        { QStringLiteral("deviceFailureRefill"), &timings.deviceFailureRefill },
        { QStringLiteral("mostDevices"), &timings.mostDevices },
        { QStringLiteral("logInterval"), &timings.logInterval },
    };
    // The fields limitFields gives for the budgets join the table, so one override text can change
    // the gate's budgets as well as the waits above.
    for (const auto &field : limitFields(timings.budgets))
        fields.push_back(field);
    // Writes through the pointers in the table; a field the text does not name keeps its default.
    applyTimingOverrides(overrides, fields);
    return timings;
}

AccountServerTimings AccountServerTimings::fromEnvironment()
{
    return parse(timingOverridesFromEnvironment(environmentName()));
}

} // namespace kv::platform
