/*
 * Two tables drive the throttle. m_kinds holds each kind's interval, its count of lines written
 * and its held-back counts by client; m_clients holds, for each kind and client, when that pair
 * last got a line written. take() reads and updates both. due() turns the held counts into
 * summaries and drops kinds whose interval is over. forgetQuiet() drops client entries that are a
 * full interval old.
 */
#include "common/logthrottle.h"

#include <algorithm>
#include <vector>

namespace kv {

QString LogThrottle::Summary::clientsText() const
{
    QStringList named;
    for (const auto &[client, count] : most)
        named << QStringLiteral("%1: %2").arg(client).arg(count);
    QString text = named.join(QStringLiteral(", "));
    // With 7 clients and 5 named, this gives "A: 9, …, E: 1 and 2 more clients".
    if (clients > most.size())
        text += QStringLiteral(" and %1 more clients").arg(clients - most.size());
    return text;
}

QString LogThrottle::Summary::line(int intervalMs) const
{
    return QStringLiteral("%1 more \"%2\" lines held back in %3 s, of %4 clients (%5)")
        .arg(held)
        .arg(kind)
        .arg(QString::number(intervalMs / 1000.0))
        .arg(clients)
        .arg(clientsText());
}

LogThrottle::LogThrottle(int intervalMs, int mostClientsPerKind)
    : m_interval(qMax(1, intervalMs))
    , m_clientsPerKind(qMax(1, mostClientsPerKind))
{ }

bool LogThrottle::take(const QString &kind, const QString &client, qint64 now)
{
    // A kind seen for the first time is created here, with since 0 and nothing written.
    Kind &lines = m_kinds[kind];
    // A kind's count of clients starts again each interval; what it held
    // back waits for due().
    if (now - lines.since >= m_interval) {
        lines.since = now;
        lines.written = 0;
    }
    QPair<QString, QString> key(kind, client);
    auto it = m_clients.find(key);
    // Only a pair not yet known can meet a full table. If the table is still full after the sweep,
    // the line counts under otherClients(), which may itself be a known key.
    if (it == m_clients.end() && m_clients.size() >= mostKeys) {
        // Not on every line of a flood: what is quiet ends an interval after
        // its line, and is forgotten at most a few times an interval.
        if (now - m_sweptAt >= m_interval / 8)
            forgetQuiet(now);
        if (m_clients.size() >= mostKeys)
            key.second = otherClients();
        it = m_clients.find(key);
    }
    // With an interval of 60000 ms, a client written at 1000 is held back at 30000 and written
    // again at 61000.
    if ((it != m_clients.end() && now - it->since < m_interval) || lines.written >= m_clientsPerKind) {
        ++lines.held[key.second];
        return false;
    }
    // Inserting replaces the entry's old time, so a client's interval starts again from this line.
    m_clients.insert(key, Client { now });
    ++lines.written;
    return true;
}

QList<LogThrottle::Summary> LogThrottle::due(qint64 now)
{
    QList<Summary> told;
    for (auto it = m_kinds.begin(); it != m_kinds.end();) {
        Kind &lines = *it;
        if (now - lines.since < m_interval && lines.held.isEmpty()) {
            ++it;
            continue;
        }
        if (!lines.held.isEmpty()) {
            // `clients` is the number of distinct keys that had lines held back, otherClients()
            // included.
            Summary summary { it.key(), 0, int(lines.held.size()), {} };
            std::vector<std::pair<int, QString>> counts;
            counts.reserve(size_t(lines.held.size()));
            for (auto held = lines.held.cbegin(); held != lines.held.cend(); ++held) {
                summary.held += held.value();
                counts.emplace_back(held.value(), held.key());
            }
            const size_t named = std::min(counts.size(), size_t(namedInSummary));
            // Most lines held back come first, and equal counts are ordered by name: (3,B), (9,A),
            // (3,C) gives A:9, B:3, C:3.
            std::partial_sort(counts.begin(), counts.begin() + long(named), counts.end(), [](const auto &a, const auto &b) {
                return a.first > b.first || (a.first == b.first && a.second < b.second);
            });
            for (size_t i = 0; i < named; ++i)
                summary.most.append({ counts.at(i).second, counts.at(i).first });
            told.append(summary);
        }
        // A kind whose interval is over is erased, so its next take() starts a new interval. A
        // kind still inside its interval keeps its written count and only clears what it held
        // back.
        if (now - lines.since >= m_interval) {
            it = m_kinds.erase(it);
            continue;
        }
        lines.held.clear();
        ++it;
    }
    forgetQuiet(now);
    return told;
}

void LogThrottle::forgetQuiet(qint64 now)
{
    m_sweptAt = now;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        // An entry this old would be written again by take() anyway, so removing it changes no
        // decision.
        if (now - it->since >= m_interval)
            it = m_clients.erase(it);
        else
            ++it;
    }
}

} // namespace kv
