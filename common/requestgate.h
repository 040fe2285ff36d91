#pragma once

#include <array>
#include <utility>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include "common/allowance.h"

namespace kv {

// What a server's budgets are kept for: a device, an account, a client
// address (kv::clientAddressKey(): an IPv6 /64), its wider network
// (kv::clientNetworkKey(): an IPv6 /48), every client without a good history
// together, and every client together.
enum class GateScope
{
    Device,
    Account,
    Address,
    Network,
    Strangers,
    Total,
};
constexpr int gateScopes = 6;

// One budget of a request gate: what each scope may spend of it, in hand at
// once and back with time. A scope whose limit is 0 is not limited.
struct GateBudget
{
    QString name;
    std::array<Limit, gateScopes> limits {};

    // A budget with the limits of each scope, in the order of GateScope.
    static GateBudget of(
        const QString &name, Limit device, Limit account, Limit address, Limit network, Limit strangers, Limit total)
    {
        return GateBudget { name, { device, account, address, network, strangers, total } };
    }

    Limit &operator[](GateScope scope) { return limits.at(size_t(scope)); }
    const Limit &operator[](GateScope scope) const { return limits.at(size_t(scope)); }
};

// Who sent a request, as far as the server knows before it does any work for
// it. Only what the request proved counts: an account or a device its
// credential or password vouched for, and `known` for a client with a good
// history (one that proved itself there before).
struct RequestSource
{
    QString address;
    QString network; // empty where the address is the widest key (IPv4)
    qint64 account = 0;
    qint64 device = 0;
    bool known = false;
};

// Which of a request's scopes one charge takes: all of them, or those of its
// client address alone (address and network), which a server charges before
// it looks up who the request comes from, and then the others.
enum class GateStep
{
    Whole,
    Address,
    Identity,
};

// The one gate every request of a server passes before any work is done for
// it: the request is charged, by the budget of its kind, to its device, its
// account, its client address and network, the clients without a good
// history (unless it has one) and the whole server, all or nothing. A
// request that finds one of them spent is not served, and learns which one
// and how long until it could be. The clients without a good history share
// their limit as they come, so that a flood from many networks would take
// all of it: a network new to it passes on a reserve of its own
// (newcomerWindowMs). Memory stays bounded: at most mostKeys keys of each
// budget and scope are kept, and beyond, those with the most left in hand
// are forgotten first.
class RequestGate
{
public:
    static constexpr int mostKeys = 65536;
    // A client without a good history whose network (its address, for
    // IPv4) has not passed as a newcomer for this long passes when the
    // strangers' limit is spent, on a reserve of a tenth of that limit.
    static constexpr int newcomerWindowMs = 10000;

    struct Verdict
    {
        bool admitted = true;
        GateScope scope = GateScope::Total; // the one that held it back
        qint64 retryMs = 0; // until it would be admitted, as far as this budget goes
    };

    explicit RequestGate(const QVector<GateBudget> &budgets);

    // All or nothing within the step: a request held back by one scope is
    // charged to none of the step's.
    Verdict charge(int budget, const RequestSource &source, qint64 now, GateStep step = GateStep::Whole);
    // Forgets the keys whose budgets are full again.
    void prune(qint64 now);

    const GateBudget &budget(int index) const { return m_budgets.at(index).limits; }
    int budgetCount() const { return m_budgets.size(); }
    int keysKept() const;

    // "device", "account", "address", "network", "server" (for both the
    // clients without a history and every client).
    static QString scopeName(GateScope scope);

private:
    struct Budget
    {
        GateBudget limits;
        std::array<QHash<QString, Allowance>, gateScopes> kept;
        QHash<QString, Allowance> newcomers; // by network
        Allowance reserve; // the newcomers'
    };
    // The key of the source in the scope; empty when it has none there.
    static QString keyOf(GateScope scope, const RequestSource &source);
    static bool takes(GateStep step, GateScope scope);
    Allowance &allowance(Budget &budget, GateScope scope, const QString &key, qint64 now);
    static Allowance &allowance(QHash<QString, Allowance> &kept, const Limit &limit, const QString &key, qint64 now);

    QVector<Budget> m_budgets;
};

// The names that change a budget's limits in a program's timings variable:
// <budget><scope> and <budget><scope>Refill, e.g. registrationPerAddress
// and registrationPerAddressRefill (scopes PerDevice, PerAccount,
// PerAddress, PerNetwork, ForStrangers, InTotal).
QString limitName(const GateBudget &budget, GateScope scope);
// Those names of every budget, with where their values live, for
// applyTimingOverrides().
std::vector<std::pair<QString, int *>> limitFields(QVector<GateBudget> &budgets);

// The limits of a budget as the README's tables give them: per device, per
// account, per address, per network and in total, each "N, +1 per T" (N in
// hand, one more back every T) or "—" where the scope is not limited; the
// total names a limit of the clients without a good history as such.
QStringList limitCells(const GateBudget &budget);

} // namespace kv
