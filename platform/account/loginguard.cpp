#include "platform/account/loginguard.h"

#include <algorithm>
#include <vector>

namespace kv::platform {

namespace {

double refilled(double held, int most, qint64 elapsed, int refill)
{
    return qMin(double(most), held + double(elapsed) / qMax(1, refill));
}

} // namespace

LoginGuard::LoginGuard(const AccountServerTimings &limits)
    : m_limits(limits)
{ }

LoginGuard::Address &LoginGuard::address(const QString &key, qint64 now)
{
    auto it = m_addresses.find(key);
    if (it == m_addresses.end()) {
        if (m_addresses.size() >= mostAddresses)
            pruneAddresses(m_addresses, false, now);
        it = m_addresses.insert(key,
            Address { double(m_limits.addressBudget),
                double(m_limits.registrationBudget),
                double(m_limits.addressChangeBudget),
                0,
                now });
    }
    const qint64 elapsed = now - it->at;
    it->budget = refilled(it->budget, m_limits.addressBudget, elapsed, m_limits.addressRefill);
    it->registrations = refilled(it->registrations, m_limits.registrationBudget, elapsed, m_limits.registrationRefill);
    it->changes = refilled(it->changes, m_limits.addressChangeBudget, elapsed, m_limits.addressChangeRefill);
    it->at = now;
    return *it;
}

LoginGuard::Address &LoginGuard::network(const QString &key, qint64 now)
{
    const int most = networkShare * m_limits.registrationBudget;
    auto it = m_networks.find(key);
    if (it == m_networks.end()) {
        if (m_networks.size() >= mostAddresses)
            pruneAddresses(m_networks, true, now);
        it = m_networks.insert(key, Address { 0, double(most), 0, 0, now });
    }
    it->registrations = refilled(it->registrations, most, now - it->at, m_limits.registrationRefill / networkShare);
    it->at = now;
    return *it;
}

LoginGuard::Login &LoginGuard::login(qint64 uid, qint64 now)
{
    auto it = m_logins.find(uid);
    if (it == m_logins.end()) {
        if (m_logins.size() >= mostLogins)
            pruneLogins(now);
        Login made;
        made.changes = m_limits.passwordChangeBudget;
        made.changesAt = now;
        it = m_logins.insert(uid, made);
    }
    return *it;
}

bool LoginGuard::isFull(const Address &address, qint64 now) const
{
    const qint64 elapsed = now - address.at;
    return address.checking == 0
        && refilled(address.budget, m_limits.addressBudget, elapsed, m_limits.addressRefill) >= m_limits.addressBudget
        && refilled(address.registrations, m_limits.registrationBudget, elapsed, m_limits.registrationRefill)
        >= m_limits.registrationBudget
        && refilled(address.changes, m_limits.addressChangeBudget, elapsed, m_limits.addressChangeRefill)
        >= m_limits.addressChangeBudget;
}

bool LoginGuard::isFullNetwork(const Address &network, qint64 now) const
{
    const int most = networkShare * m_limits.registrationBudget;
    return refilled(network.registrations, most, now - network.at, m_limits.registrationRefill / networkShare) >= most;
}

void LoginGuard::refillChanges(Login &login, qint64 now) const
{
    login.changes =
        refilled(login.changes, m_limits.passwordChangeBudget, now - login.changesAt, m_limits.passwordChangeRefill);
    login.changesAt = now;
}

bool LoginGuard::isIdle(const Login &login, qint64 now) const
{
    return login.failures == 0 && login.checking == 0 && login.trusted.isEmpty()
        && refilled(login.changes, m_limits.passwordChangeBudget, now - login.changesAt, m_limits.passwordChangeRefill)
        >= m_limits.passwordChangeBudget;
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
    if (from.budget < 1) {
        // Its own checks under way hold what it lacks: one of them may give
        // it back.
        return from.budget + from.checking >= 1 ? Verdict::AddressBusy : Verdict::AddressHeldBack;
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
    from.budget -= 1;
    ++from.checking;
    return Verdict::Checked;
}

void LoginGuard::finish(const Check &check, bool succeeded, qint64 now)
{
    Address &from = address(check.address, now);
    from.checking = qMax(0, from.checking - 1);
    if (succeeded)
        from.budget = qMin(double(m_limits.addressBudget), from.budget + 1);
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
    if (from.registrations < 1)
        return false;
    if (!networkKey.isEmpty()) {
        Address &wider = network(networkKey, now);
        if (wider.registrations < 1)
            return false;
        wider.registrations -= 1;
    }
    from.registrations -= 1;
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
    refillChanges(user, now);
    if (from.changes < 1 || user.changes < 1)
        return false;
    from.changes -= 1;
    user.changes -= 1;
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
    if (it == m_addresses.cend())
        return m_limits.addressBudget;
    return int(refilled(it->budget, m_limits.addressBudget, now - it->at, m_limits.addressRefill));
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
    pruneAddresses(m_addresses, false, now);
    pruneAddresses(m_networks, true, now);
    pruneLogins(now);
}

void LoginGuard::pruneAddresses(QHash<QString, Address> &addresses, bool networks, qint64 now)
{
    for (auto it = addresses.begin(); it != addresses.end();) {
        if (networks ? isFullNetwork(*it, now) : isFull(*it, now))
            it = addresses.erase(it);
        else
            ++it;
    }
    if (addresses.size() < mostAddresses)
        return;
    // Flooded from more addresses than are kept: those that have the most
    // left lose least by being forgotten. One with checks under way stays:
    // their ends give its budget back.
    std::vector<std::pair<double, QString>> budgets;
    budgets.reserve(size_t(addresses.size()));
    for (auto it = addresses.cbegin(); it != addresses.cend(); ++it) {
        if (it->checking == 0)
            budgets.emplace_back(it->budget + it->registrations + it->changes, it.key());
    }
    std::sort(budgets.begin(), budgets.end(), [](const auto &a, const auto &b) {
        return a.first > b.first;
    });
    for (size_t i = 0; i < budgets.size() / 4; ++i)
        addresses.remove(budgets.at(i).second);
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
        quiet.emplace_back(qMax(last, it->changesAt), it.key());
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
