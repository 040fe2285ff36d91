/*
 * Rate-limits requests with allowances kept per budget, scope and key. charge derives a key for
 * each scope from the RequestSource and finds or creates its Allowance. It first only asks each
 * for its wait, and takes from all of them only when every scope admits, so a refused request
 * spends nothing. Clients without a known history share the Strangers allowance; once that is
 * spent, a network not seen within newcomerWindowMs may pass on a separate reserve. Each key map
 * is bounded by mostKeys, and prune drops allowances that isFull reports.
 */
#include "common/requestgate.h"

#include <algorithm>
#include <vector>

namespace kv {

namespace {

// The order in which charge and prune visit scopes; when waits tie, the earlier scope is the one
// the verdict names.
constexpr GateScope allScopes[] = {
    GateScope::Device,
    GateScope::Account,
    GateScope::Address,
    GateScope::Network,
    GateScope::Strangers,
    GateScope::Total,
};

// The server-wide scopes have one key.
const QString wholeServer = QStringLiteral("*");

// A network passes as a newcomer once in this long at most.
constexpr Limit newcomerLimit { 1, RequestGate::newcomerWindowMs };

// What newcomers may pass on beyond the strangers' limit: a tenth of it.
Limit newcomersReserve(const Limit &strangers)
{
    // With strangers at 50 per 2000 ms, the reserve is 5 with one back per 20000 ms; qMax keeps at
    // least 1 for small limits.
    return Limit { qMax(1, strangers.most / 10), strangers.refillMs * 10 };
}

} // namespace

RequestGate::RequestGate(const QVector<GateBudget> &budgets)
{
    // Every budget starts with its key maps and reserve empty.
    m_budgets.reserve(budgets.size());
    for (const GateBudget &budget : budgets)
        m_budgets.append(Budget { budget, {}, {}, {} });
}

QString RequestGate::scopeName(GateScope scope)
{
    switch (scope) {
    case GateScope::Device:
        return QStringLiteral("device");
    case GateScope::Account:
        return QStringLiteral("account");
    case GateScope::Address:
        return QStringLiteral("address");
    case GateScope::Network:
        return QStringLiteral("network");
    case GateScope::Strangers:
    case GateScope::Total:
        break;
    }
    // Strangers and Total are both keyed server-wide, so both are reported as server.
    return QStringLiteral("server");
}

QString RequestGate::keyOf(GateScope scope, const RequestSource &source)
{
    switch (scope) {
    case GateScope::Device:
        // An id of 0 or below gives an empty key, which charge treats as not limited in this
        // scope.
        return source.device > 0 ? QString::number(source.device) : QString();
    case GateScope::Account:
        return source.account > 0 ? QString::number(source.account) : QString();
    case GateScope::Address:
        return source.address;
    case GateScope::Network:
        return source.network;
    case GateScope::Strangers:
        // Known clients get an empty key and so skip the strangers' allowance altogether.
        return source.known ? QString() : wholeServer;
    case GateScope::Total:
        return wholeServer;
    }
    return QString();
}

bool RequestGate::takes(GateStep step, GateScope scope)
{
    // Address and Network are keyed by where the request comes from: the Address step charges only
    // those, Identity the others, Whole all of them.
    const bool ofAddress = scope == GateScope::Address || scope == GateScope::Network;
    switch (step) {
    case GateStep::Whole:
        return true;
    case GateStep::Address:
        return ofAddress;
    case GateStep::Identity:
        return !ofAddress;
    }
    return true;
}

Allowance &RequestGate::allowance(Budget &budget, GateScope scope, const QString &key, qint64 now)
{
    return allowance(budget.kept.at(size_t(scope)), budget.limits[scope], key, now);
}

Allowance &RequestGate::allowance(QHash<QString, Allowance> &kept, const Limit &limit, const QString &key, qint64 now)
{
    auto it = kept.find(key);
    if (it != kept.end())
        return *it;
    // Only a new key can grow a map; at mostKeys it first drops every entry that isFull reports
    // for this limit.
    if (kept.size() >= mostKeys) {
        for (auto full = kept.begin(); full != kept.end();) {
            if (full->isFull(limit, now))
                full = kept.erase(full);
            else
                ++full;
        }
        if (kept.size() >= mostKeys) {
            // Flooded from more clients than are kept: those that spent
            // least lose least by being forgotten.
            std::vector<std::pair<double, QString>> left;
            left.reserve(size_t(kept.size()));
            for (auto k = kept.cbegin(); k != kept.cend(); ++k)
                left.emplace_back(k->left(limit, now), k.key());
            // Most left first, then the first quarter goes: with 1000 kept keys, the 250 that
            // spent least are forgotten.
            std::sort(left.begin(), left.end(), [](const auto &a, const auto &b) {
                return a.first > b.first;
            });
            for (size_t i = 0; i < left.size() / 4; ++i)
                kept.remove(left.at(i).second);
        }
    }
    // The insert comes after eviction, so the new key is never among those removed.
    return *kept.insert(key, Allowance());
}

RequestGate::Verdict RequestGate::charge(int index, const RequestSource &source, qint64 now, GateStep step)
{
    Budget &budget = m_budgets[index];
    // Pointers into the scope maps, filled in the first pass and spent in the second; a null entry
    // means a scope that takes nothing.
    std::array<Allowance *, gateScopes> charged {};
    Allowance *newcomer = nullptr; // its network's, when it passes as a newcomer
    Verdict verdict;
    for (const GateScope scope : allScopes) {
        if (!takes(step, scope))
            continue;
        const Limit &limit = budget.limits[scope];
        const QString key = keyOf(scope, source);
        // A limit that limits() reports as off, or a source with no key for the scope, skips the
        // scope.
        if (!limit.limits() || key.isEmpty())
            continue;
        Allowance *held = &allowance(budget, scope, key, now);
        qint64 wait = held->waitForOne(limit, now);
        if (wait > 0 && scope == GateScope::Strangers) {
            // The clients without a history have spent their share: one
            // whose network has not come lately passes on the newcomers'
            // reserve, so that a flood from many networks cannot keep every
            // new client out.
            const QString network = source.network.isEmpty() ? source.address : source.network;
            const Limit reserve = newcomersReserve(limit);
            if (!network.isEmpty()) {
                Allowance &seen = allowance(budget.newcomers, newcomerLimit, network, now);
                // Only checked here: the network's mark and the shared reserve are taken later,
                // and only if every scope admits.
                if (seen.waitForOne(newcomerLimit, now) == 0 && budget.reserve.waitForOne(reserve, now) == 0) {
                    newcomer = &seen;
                    // Clearing held keeps the strangers' allowance itself from being charged for
                    // this request.
                    held = nullptr;
                    wait = 0;
                }
            }
        }
        // The first refusing scope is replaced only by a strictly longer wait, so retryMs is the
        // longest wait and no earlier retry can pass every scope.
        if (wait > 0 && (verdict.admitted || wait > verdict.retryMs)) {
            verdict.admitted = false;
            verdict.scope = scope;
            verdict.retryMs = wait;
        }
        charged.at(size_t(scope)) = held;
    }
    // A refused request returns before any take, so it spends nothing from any allowance.
    if (!verdict.admitted)
        return verdict;
    for (const GateScope scope : allScopes) {
        if (Allowance *held = charged.at(size_t(scope)))
            held->take(budget.limits[scope], now);
    }
    if (newcomer) {
        newcomer->take(newcomerLimit, now);
        // The reserve's limit is recomputed from the strangers' limit, as in the check above.
        budget.reserve.take(newcomersReserve(budget.limits[GateScope::Strangers]), now);
    }
    return verdict;
}

void RequestGate::prune(qint64 now)
{
    for (Budget &budget : m_budgets) {
        for (const GateScope scope : allScopes) {
            const Limit &limit = budget.limits[scope];
            QHash<QString, Allowance> &kept = budget.kept.at(size_t(scope));
            // Unlike eviction in allowance, this removes every full entry whatever the map's size.
            for (auto it = kept.begin(); it != kept.end();) {
                if (it->isFull(limit, now))
                    it = kept.erase(it);
                else
                    ++it;
            }
        }
        for (auto it = budget.newcomers.begin(); it != budget.newcomers.end();) {
            if (it->isFull(newcomerLimit, now))
                it = budget.newcomers.erase(it);
            else
                ++it;
        }
    }
}

// Counts entries in every scope map and newcomer map; the reserve is not keyed and is not counted.
int RequestGate::keysKept() const
{
    int keys = 0;
    for (const Budget &budget : m_budgets) {
        for (const auto &kept : budget.kept)
            keys += kept.size();
        keys += budget.newcomers.size();
    }
    return keys;
}

QString limitName(const GateBudget &budget, GateScope scope)
{
    // Indexed by the scope's number, so the order must follow GateScope's numbering: a budget
    // named sync gives syncPerDevice.
    static const char *const suffixes[] = {
        "PerDevice", "PerAccount", "PerAddress", "PerNetwork", "ForStrangers", "InTotal"
    };
    return budget.name + QLatin1String(suffixes[int(scope)]);
}

namespace {

QString durationText(int ms)
{
    // Uses the largest whole unit: 500 gives "500 ms", 120000 "2 min", 5000 "5 s", 1500 "1.5 s".
    if (ms < 1000)
        return QStringLiteral("%1 ms").arg(ms);
    if (ms % 60000 == 0)
        return QStringLiteral("%1 min").arg(ms / 60000);
    if (ms % 1000 == 0)
        return QStringLiteral("%1 s").arg(ms / 1000);
    return QStringLiteral("%1 s").arg(double(ms) / 1000.0, 0, 'f', 1);
}

QString limitText(const Limit &limit)
{
    // A limit that is off shows as a dash.
    return limit.limits() ? QStringLiteral("%1, +1 per %2").arg(limit.most).arg(durationText(limit.refillMs))
                          : QStringLiteral("—");
}

} // namespace

QStringList limitCells(const GateBudget &budget)
{
    // The last cell joins Total and Strangers, e.g. "1000, +1 per 1 s; 50, +1 per 2 s without a
    // good history".
    QStringList total;
    if (budget[GateScope::Total].limits())
        total << limitText(budget[GateScope::Total]);
    if (budget[GateScope::Strangers].limits())
        total << limitText(budget[GateScope::Strangers]) + QStringLiteral(" without a good history");
    return { limitText(budget[GateScope::Device]),
        limitText(budget[GateScope::Account]),
        limitText(budget[GateScope::Address]),
        limitText(budget[GateScope::Network]),
        total.isEmpty() ? QStringLiteral("—") : total.join(QStringLiteral("; ")) };
}

std::vector<std::pair<QString, int *>> limitFields(QVector<GateBudget> &budgets)
{
    std::vector<std::pair<QString, int *>> fields;
    for (GateBudget &budget : budgets) {
        // Two names per scope, the count and its Refill twin; the pointers address budgets'
        // storage and stay valid only while budgets is not resized or copied.
        for (int scope = 0; scope < gateScopes; ++scope) {
            Limit &limit = budget.limits.at(size_t(scope));
            const QString name = limitName(budget, GateScope(scope));
            fields.emplace_back(name, &limit.most);
            fields.emplace_back(name + QStringLiteral("Refill"), &limit.refillMs);
        }
    }
    return fields;
}

} // namespace kv
