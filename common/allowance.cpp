/*
 * Keeps a leaky counter: m_spent drains by one every refillMs after m_at, and take and giveBack
 * first bring it up to now, then add or remove one and restamp m_at.
 */
#include "common/allowance.h"

#include <cmath>

namespace kv {

double Allowance::spentAt(const Limit &limit, qint64 now) const
{
    // Example: with spent 3 at 0 and refillMs 1000, at 1500 it is 1.5; it never drops below 0.
    return qMax(0.0, m_spent - double(now - m_at) / qMax(1, limit.refillMs));
}

double Allowance::left(const Limit &limit, qint64 now) const
{
    return limit.most - spentAt(limit, now);
}

bool Allowance::take(const Limit &limit, qint64 now)
{
    const double spent = spentAt(limit, now);
    if (limit.most - spent < 1)
        return false;
    m_spent = spent + 1;
    m_at = now;
    return true;
}

void Allowance::giveBack(const Limit &limit, qint64 now)
{
    m_spent = qMax(0.0, spentAt(limit, now) - 1);
    m_at = now;
}

qint64 Allowance::waitForOne(const Limit &limit, qint64 now) const
{
    const double missing = 1 - left(limit, now);
    return missing <= 0 ? 0 : qint64(std::ceil(missing * qMax(1, limit.refillMs)));
}

} // namespace kv
