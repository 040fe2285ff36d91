#include "platform/account/accountservertimings.h"

#include <QString>

#include "common/timingoverrides.h"

namespace kv::platform {

AccountServerTimings AccountServerTimings::parse(const QString &overrides)
{
    AccountServerTimings timings;
    applyTimingOverrides(overrides,
        { { "requestWait", &timings.requestWait },
            { "idleWait", &timings.idleWait },
            { "addressBudget", &timings.addressBudget },
            { "addressRefill", &timings.addressRefill },
            { "loginFailures", &timings.loginFailures },
            { "loginDelay", &timings.loginDelay },
            { "loginDelayLimit", &timings.loginDelayLimit },
            { "loginForget", &timings.loginForget },
            { "loginTrust", &timings.loginTrust },
            { "registrationBudget", &timings.registrationBudget },
            { "registrationRefill", &timings.registrationRefill },
            { "passwordChangeBudget", &timings.passwordChangeBudget },
            { "passwordChangeRefill", &timings.passwordChangeRefill },
            { "addressChangeBudget", &timings.addressChangeBudget },
            { "addressChangeRefill", &timings.addressChangeRefill },
            { "logInterval", &timings.logInterval } });
    return timings;
}

AccountServerTimings AccountServerTimings::fromEnvironment()
{
    return parse(timingOverridesFromEnvironment(environmentName()));
}

} // namespace kv::platform
