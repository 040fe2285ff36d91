#pragma once

#include <functional>

#include <QHash>

namespace kv {

// The bytes of requests not yet complete that all connections of a server hold
// together, kept within a limit. A connection that needs more than is left
// makes room by having the connections that hold the most closed, as long as
// each of them holds more than it would; otherwise it is refused itself. So a
// few connections that hold large partial requests can neither grow the
// server past its limit nor keep a smaller request out.
class FrameBudget
{
public:
    // Closes a connection whose bytes were taken back; called at most once.
    using Evict = std::function<void()>;

    explicit FrameBudget(qint64 limit);

    // Lets `holder` hold `bytes` from now on. False when it may not: what it
    // held is left as it was, and the caller closes its connection.
    bool hold(const void *holder, qint64 bytes, const Evict &evict);
    // The holder holds nothing any more (a complete request, a closed connection).
    void release(const void *holder);

    qint64 held() const { return m_held; }
    qint64 limit() const { return m_limit; }

private:
    struct Share
    {
        qint64 bytes = 0;
        Evict evict;
    };

    QHash<const void *, Share> m_shares;
    qint64 m_held = 0;
    qint64 m_limit;
};

} // namespace kv
