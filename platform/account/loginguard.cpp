#include "platform/account/loginguard.h"

#include <algorithm>
#include <vector>

namespace kv::platform {

double Allowance::spentAt(const Limit &limit, qint64 now) const
{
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

LoginGuard::LoginGuard(const AccountServerTimings &limits)
    : m_limits(limits)
    , m_failed { limits.addressBudget, limits.addressRefill }
    , m_registrations { limits.registrationBudget, limits.registrationRefill }
    , m_networkRegistrations { networkShare * limits.registrationBudget,
        qMax(1, limits.registrationRefill / networkShare) }
    , m_addressChanges { limits.addressChangeBudget, limits.addressChangeRefill }
    , m_userChanges { limits.passwordChangeBudget, limits.passwordChangeRefill }
{ }

LoginGuard::Address &LoginGuard::address(const QString &key, qint64 now)
{
    auto it = m_addresses.find(key);
    if (it == m_addresses.end()) {
        if (m_addresses.size() >= mostAddresses)
            pruneAddresses(now);
        it = m_addresses.insert(key, Address());
    }
    return *it;
}

LoginGuard::Login &LoginGuard::login(qint64 uid, qint64 now)
{
    auto it = m_logins.find(uid);
    if (it == m_logins.end()) {
        if (m_logins.size() >= mostLogins)
            pruneLogins(now);
        it = m_logins.insert(uid, Login());
    }
    return *it;
}

bool LoginGuard::isFull(const Address &address, qint64 now) const
{
    return address.checking == 0 && address.failed.isFull(m_failed, now)
        && address.registrations.isFull(m_registrations, now) && address.changes.isFull(m_addressChanges, now);
}

bool LoginGuard::isIdle(const Login &login, qint64 now) const
{
    return login.failures == 0 && login.checking == 0 && login.trusted.isEmpty()
        && login.changes.isFull(m_userChanges, now);
}

bool LoginGuard::isTrusted(const Login &login, const QString &address, qint64 now) const
{
    for (const Success &success : login.trusted) {
        if (success.address == address)
            return now - success.at < m_limits.loginTrust;
    }
    return false;
}

void LoginGuard::trust(Login &login, const QString &address, qint64 now)
{
    for (int i = 0; i < login.trusted.size(); ++i) {
        if (login.trusted.at(i).address == address) {
            login.trusted.removeAt(i);
            break;
        }
    }
    login.trusted.prepend(Success { address, now });
    while (login.trusted.size() > mostTrusted)
        login.trusted.removeLast();
}

LoginGuard::Verdict LoginGuard::begin(
    const QString &addressKey, const std::function<qint64()> &userOf, qint64 now, Check *check)
{
    *check = Check { addressKey };
    Address &from = address(addressKey, now);
    const double left = from.failed.left(m_failed, now);
    if (left < 1) {
        // Its own checks under way hold what it lacks: one of them may give
        // it back.
        return left + from.checking >= 1 ? Verdict::AddressBusy : Verdict::AddressHeldBack;
    }
    check->uid = userOf();
    if (check->uid > 0) {
        Login &attempted = login(check->uid, now);
        // The checks under way count as failures until they end: guesses
        // sent side by side do not all pass before the login reaches its
        // limit. Once it has, a check at a time in each turn, after its wait.
        if (attempted.failures + attempted.checking >= m_limits.loginFailures
            && !isTrusted(attempted, addressKey, now)) {
            const bool fresh = !attempted.failedFrom.contains(addressKey);
            Turn &turn = fresh ? attempted.fresh : attempted.failed;
            if (attempted.failures < m_limits.loginFailures || now < turn.until || turn.checking > 0)
                return Verdict::LoginHeldBack;
            ++turn.checking;
            check->turn = fresh ? Check::Turn::Fresh : Check::Turn::Failed;
        }
        ++attempted.checking;
    }
    from.failed.take(m_failed, now);
    ++from.checking;
    return Verdict::Checked;
}

void LoginGuard::finish(const Check &check, bool succeeded, qint64 now)
{
    Address &from = address(check.address, now);
    from.checking = qMax(0, from.checking - 1);
    if (succeeded)
        from.failed.giveBack(m_failed, now);
    if (check.uid <= 0)
        return;
    Login &attempted = login(check.uid, now);
    attempted.checking = qMax(0, attempted.checking - 1);
    Turn *turn = nullptr;
    if (check.turn != Check::Turn::Free) {
        turn = check.turn == Check::Turn::Fresh ? &attempted.fresh : &attempted.failed;
        turn->checking = qMax(0, turn->checking - 1);
    }
    if (succeeded) {
        attempted.failures = 0;
        attempted.failed.until = attempted.fresh.until = 0;
        attempted.failedFrom.clear();
        trust(attempted, check.address, now);
        return;
    }
    attempted.lastFailure = now;
    attempted.failedFrom.removeOne(check.address);
    attempted.failedFrom.append(check.address);
    while (attempted.failedFrom.size() > mostFailedFrom)
        attempted.failedFrom.removeFirst();
    if (++attempted.failures >= m_limits.loginFailures) {
        // 1, 2, 4, ... times the first wait, up to the limit: for the turn
        // the check had, or for both when it was the one that reached it.
        const int doublings = qMin(30, attempted.failures - m_limits.loginFailures);
        const qint64 until = now + qMin<qint64>(m_limits.loginDelayLimit, qint64(m_limits.loginDelay) << doublings);
        if (turn)
            turn->until = until;
        else
            attempted.failed.until = attempted.fresh.until = until;
    }
}

bool LoginGuard::beginRegistration(const QString &addressKey, const QString &networkKey, qint64 now)
{
    Address &from = address(addressKey, now);
    Allowance *wider = nullptr;
    if (!networkKey.isEmpty()) {
        if (!m_networks.contains(networkKey) && m_networks.size() >= mostAddresses)
            pruneNetworks(now);
        wider = &m_networks[networkKey];
    }
    if (from.registrations.left(m_registrations, now) < 1 || (wider && wider->left(m_networkRegistrations, now) < 1))
        return false;
    from.registrations.take(m_registrations, now);
    if (wider)
        wider->take(m_networkRegistrations, now);
    return true;
}

void LoginGuard::registered(const QString &addressKey, qint64 uid, qint64 now)
{
    trust(login(uid, now), addressKey, now);
}

bool LoginGuard::beginPasswordChange(const QString &addressKey, qint64 uid, qint64 now)
{
    Address &from = address(addressKey, now);
    Login &user = login(uid, now);
    if (from.changes.left(m_addressChanges, now) < 1 || user.changes.left(m_userChanges, now) < 1)
        return false;
    from.changes.take(m_addressChanges, now);
    user.changes.take(m_userChanges, now);
    user.changedAt = now;
    return true;
}

void LoginGuard::passwordChanged(qint64 uid)
{
    const auto it = m_logins.find(uid);
    if (it != m_logins.end())
        it->trusted.clear();
}

int LoginGuard::budgetLeft(const QString &addressKey, qint64 now)
{
    const auto it = m_addresses.constFind(addressKey);
    return it == m_addresses.cend() ? m_failed.most : int(it->failed.left(m_failed, now));
}

qint64 LoginGuard::waitOf(qint64 uid, const QString &addressKey, qint64 now) const
{
    const auto it = m_logins.constFind(uid);
    if (it == m_logins.cend() || it->failures < m_limits.loginFailures)
        return 0;
    const Turn &turn = it->failedFrom.contains(addressKey) ? it->failed : it->fresh;
    return qMax<qint64>(0, turn.until - now);
}

void LoginGuard::prune(qint64 now)
{
    pruneAddresses(now);
    pruneNetworks(now);
    pruneLogins(now);
}

namespace {

// Flooded from more clients than are kept: the quarter that have the most
// left lose least by being forgotten (those `leftOf` gives a negative
// number stay).
template<typename T, typename Left> void forgetMostLeft(QHash<QString, T> &kept, Left leftOf)
{
    std::vector<std::pair<double, QString>> left;
    left.reserve(size_t(kept.size()));
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        const double value = leftOf(*it);
        if (value >= 0)
            left.emplace_back(value, it.key());
    }
    std::sort(left.begin(), left.end(), [](const auto &a, const auto &b) {
        return a.first > b.first;
    });
    for (size_t i = 0; i < left.size() / 4; ++i)
        kept.remove(left.at(i).second);
}

} // namespace

void LoginGuard::pruneAddresses(qint64 now)
{
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        if (isFull(*it, now))
            it = m_addresses.erase(it);
        else
            ++it;
    }
    if (m_addresses.size() >= mostAddresses) {
        // One with checks under way stays: their ends give its budget back.
        forgetMostLeft(m_addresses, [&](const Address &address) {
            return address.checking > 0 ? -1.0
                                        : address.failed.left(m_failed, now)
                    + address.registrations.left(m_registrations, now) + address.changes.left(m_addressChanges, now);
        });
    }
}

void LoginGuard::pruneNetworks(qint64 now)
{
    for (auto it = m_networks.begin(); it != m_networks.end();) {
        if (it->isFull(m_networkRegistrations, now))
            it = m_networks.erase(it);
        else
            ++it;
    }
    if (m_networks.size() >= mostAddresses) {
        forgetMostLeft(m_networks, [&](const Allowance &network) {
            return network.left(m_networkRegistrations, now);
        });
    }
}

void LoginGuard::pruneLogins(qint64 now)
{
    for (auto it = m_logins.begin(); it != m_logins.end();) {
        QList<Success> &trusted = it->trusted;
        while (!trusted.isEmpty() && now - trusted.last().at >= m_limits.loginTrust)
            trusted.removeLast();
        if (it->failures > 0 && it->checking == 0 && now - it->lastFailure >= m_limits.loginForget
            && now >= it->failed.until && now >= it->fresh.until) {
            it->failures = 0;
            it->failed.until = it->fresh.until = 0;
            it->failedFrom.clear();
        }
        if (isIdle(*it, now))
            it = m_logins.erase(it);
        else
            ++it;
    }
    if (m_logins.size() < mostLogins)
        return;
    // More users at work than are kept (accounts made to be flooded from
    // many networks): those longest quiet go, however they were kept. One
    // with checks under way stays.
    std::vector<std::pair<qint64, qint64>> quiet; // the last time it was at work, and the user
    quiet.reserve(size_t(m_logins.size()));
    for (auto it = m_logins.cbegin(); it != m_logins.cend(); ++it) {
        if (it->checking > 0)
            continue;
        qint64 last = it->lastFailure;
        if (!it->trusted.isEmpty())
            last = qMax(last, it->trusted.first().at);
        quiet.emplace_back(qMax(last, it->changedAt), it.key());
    }
    std::sort(quiet.begin(), quiet.end());
    for (size_t i = 0; i < quiet.size() / 4; ++i)
        m_logins.remove(quiet.at(i).second);
}

bool LogThrottle::take(const QString &key, qint64 now, int *held)
{
    const auto it = m_entries.find(key);
    if (it != m_entries.end() && now - it->since < m_interval) {
        ++it->held;
        return false;
    }
    *held = it != m_entries.end() ? it->held : 0;
    m_entries.insert(key, Entry { now, 0 });
    return true;
}

QList<QPair<QString, int>> LogThrottle::due(qint64 now)
{
    QList<QPair<QString, int>> told;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (now - it->since < m_interval) {
            ++it;
        } else if (it->held > 0) {
            told.append({ it.key(), it->held });
            *it = Entry { now, 0 };
            ++it;
        } else {
            it = m_entries.erase(it);
        }
    }
    return told;
}

} // namespace kv::platform
