#pragma once

#include <QtGlobal>

namespace kv {

// A limit that refills with time: `most` in hand at once, and one more back
// every `refillMs`. A limit of `most` 0 limits nothing.
struct Limit
{
    int most = 0;
    int refillMs = 1;

    bool limits() const { return most > 0; }
};

// What one client, user or server has in hand of what a Limit limits. A new
// one is full. Times are milliseconds of one monotonic clock.
class Allowance
{
public:
    double left(const Limit &limit, qint64 now) const;
    bool isFull(const Limit &limit, qint64 now) const { return left(limit, now) >= limit.most; }
    // Takes one, when one is left.
    bool take(const Limit &limit, qint64 now);
    void giveBack(const Limit &limit, qint64 now);
    // How long until one is left (0: one is).
    qint64 waitForOne(const Limit &limit, qint64 now) const;

private:
    double spentAt(const Limit &limit, qint64 now) const;

    double m_spent = 0; // taken and not yet back, as of m_at
    qint64 m_at = 0;
};

} // namespace kv
