/*
 * Holders claim byte shares whose sum, m_held, stays within m_limit. hold makes room by evicting
 * the largest other share again and again, and gives up when that share is no larger than the
 * request.
 */
#include "common/framebudget.h"

namespace kv {

FrameBudget::FrameBudget(qint64 limit)
    : m_limit(limit)
{ }

bool FrameBudget::hold(const void *holder, qint64 bytes, const Evict &evict)
{
    const qint64 before = m_shares.value(holder).bytes;
    // With limit 100, A 60 and B 30, B asking for 50 gives 90-30+50=110, so A (60 > 50) is
    // evicted; then 30-30+50 fits.
    while (m_held - before + bytes > m_limit) {
        auto largest = m_shares.end();
        for (auto it = m_shares.begin(); it != m_shares.end(); ++it) {
            if (it.key() != holder && (largest == m_shares.end() || it->bytes > largest->bytes))
                largest = it;
        }
        if (largest == m_shares.end() || largest->bytes <= bytes)
            return false;
        // The share is erased before its callback runs, so a callback that calls release finds
        // nothing to subtract.
        const Evict closing = largest->evict;
        m_held -= largest->bytes;
        m_shares.erase(largest);
        if (closing)
            closing();
    }
    Share &share = m_shares[holder];
    m_held += bytes - share.bytes;
    share.bytes = bytes;
    share.evict = evict;
    return true;
}

void FrameBudget::release(const void *holder)
{
    const auto it = m_shares.find(holder);
    // An unknown holder is ignored, so releasing twice does no harm.
    if (it == m_shares.end())
        return;
    m_held -= it->bytes;
    m_shares.erase(it);
}

} // namespace kv
