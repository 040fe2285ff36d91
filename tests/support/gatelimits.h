#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include "common/requestgate.h"

namespace kv::test {

// Timing overrides (a server's *_TIMINGS text) that lift every limit of its
// gate's budgets: a test asks far more of a server from this machine than a
// client may. The rows about a limit set their own after these.
inline QString withoutGateLimits(const QVector<GateBudget> &budgets)
{
    QStringList overrides;
    for (const GateBudget &budget : budgets) {
        for (int scope = 0; scope < gateScopes; ++scope)
            overrides << limitName(budget, GateScope(scope)) + QStringLiteral("=1000000");
    }
    return overrides.join(QLatin1Char(','));
}

} // namespace kv::test
