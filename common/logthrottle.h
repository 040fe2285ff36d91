#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

namespace kv {

// Keeps the lines a server logs about what its clients do few, whatever the
// clients do, so that no client can fill the log (or the terminal) or push
// earlier lines out of it. Each line has a kind (what it tells) and the key
// of the client it is about (kv::clientAddressKey()): a kind has one line
// for each client an interval, and lines for at most mostClientsPerKind
// clients an interval. Every line held back is counted, and once an interval
// is over due() gives one summary for each kind that held lines back: how
// many, from how many clients, and the clients that sent the most. So each
// kind writes at most mostClientsPerKind + 1 lines an interval. At most
// mostKeys clients are remembered at once; the lines of those beyond count
// under otherClients().
class LogThrottle
{
public:
    static constexpr int mostKeys = 4096;
    static constexpr int defaultClientsPerKind = 10;
    // Clients a summary names by name.
    static constexpr int namedInSummary = 5;
    static QString otherClients() { return QStringLiteral("other clients"); }

    struct Summary
    {
        QString kind;
        int held = 0; // lines held back
        int clients = 0; // from this many clients
        QList<QPair<QString, int>> most; // the clients that had most held back, with their counts
        // "A: 9, B: 3 and 4 more clients"
        QString clientsText() const;
        // The line that tells it, for an interval of `intervalMs`.
        QString line(int intervalMs) const;
    };

    explicit LogThrottle(int intervalMs, int mostClientsPerKind = defaultClientsPerKind);

    // Whether the line of `kind` about `client` is written now; if not, it
    // is counted for the kind's summary.
    bool take(const QString &kind, const QString &client, qint64 now);
    // The summaries of the kinds whose interval is over and held lines back;
    // their counts start again. Call it about once an interval.
    QList<Summary> due(qint64 now);

    int keysKept() const { return int(m_clients.size()); }

private:
    struct Kind
    {
        qint64 since = 0; // the start of its interval
        int written = 0; // lines written in it
        QHash<QString, int> held; // by client
    };
    struct Client
    {
        qint64 since = 0; // when its last line of the kind was written
    };
    void forgetQuiet(qint64 now);

    int m_interval;
    int m_clientsPerKind;
    qint64 m_sweptAt = 0;
    QHash<QString, Kind> m_kinds;
    QHash<QPair<QString, QString>, Client> m_clients; // by kind and client
};

} // namespace kv
