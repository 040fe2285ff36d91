#include "platform/account/loginguard.h"

#include <algorithm>
#include <vector>

namespace kv::platform {

LoginGuard::LoginGuard(const AccountServerTimings &limits)
    : m_limits(limits)
    , m_failed { limits.addressBudget, limits.addressRefill }
    , m_deviceFailed { limits.deviceFailures, limits.deviceFailureRefill }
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

bool LoginGuard::isIdle(const Login &login) const
{
    return login.failures == 0 && login.checking == 0;
}

LoginGuard::Verdict LoginGuard::begin(const QString &addressKey, qint64 uid, bool trusted, qint64 now, Check *check)
{
    *check = Check { addressKey, uid };
    Address &from = address(addressKey, now);
    const double left = from.failed.left(m_failed, now);
    if (left < 1) {
        // Its own checks under way hold what it lacks: one of them may give
        // it back.
        return left + from.checking >= 1 ? Verdict::AddressBusy : Verdict::AddressHeldBack;
    }
    if (uid > 0) {
        Login &attempted = login(uid, now);
        // The checks under way count as failures until they end: guesses
        // sent side by side do not all pass before the login reaches its
        // limit. Once it has, a check at a time in each turn, after its wait.
        if (attempted.failures + attempted.checking >= m_limits.loginFailures && !trusted) {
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

LoginGuard::Verdict LoginGuard::beginDevice(
    const QString &addressKey, qint64 uid, qint64 device, qint64 now, Check *check)
{
    *check = Check { addressKey, uid, device };
    const DeviceKey key(uid, device);
    if (!m_devices.contains(key) && m_devices.size() >= mostLogins)
        pruneDevices(now);
    if (!m_devices[key].take(m_deviceFailed, now))
        return Verdict::DeviceHeldBack;
    return Verdict::Checked;
}

void LoginGuard::finish(const Check &check, bool succeeded, qint64 now)
{
    if (check.device > 0) {
        if (succeeded) {
            const auto it = m_devices.find(DeviceKey(check.uid, check.device));
            if (it != m_devices.end())
                it->giveBack(m_deviceFailed, now);
        }
        return;
    }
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

void LoginGuard::cancel(const Check &check, qint64 now)
{
    if (check.device > 0) {
        const auto it = m_devices.find(DeviceKey(check.uid, check.device));
        if (it != m_devices.end())
            it->giveBack(m_deviceFailed, now);
        return;
    }
    Address &from = address(check.address, now);
    from.checking = qMax(0, from.checking - 1);
    from.failed.giveBack(m_failed, now);
    if (check.uid <= 0)
        return;
    Login &attempted = login(check.uid, now);
    attempted.checking = qMax(0, attempted.checking - 1);
    if (check.turn != Check::Turn::Free) {
        Turn &turn = check.turn == Check::Turn::Fresh ? attempted.fresh : attempted.failed;
        turn.checking = qMax(0, turn.checking - 1);
    }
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

qint64 LoginGuard::deviceWait(qint64 uid, qint64 device, qint64 now) const
{
    const auto it = m_devices.constFind(DeviceKey(uid, device));
    return it == m_devices.cend() ? 0 : it->waitForOne(m_deviceFailed, now);
}

qint64 LoginGuard::addressWait(const QString &addressKey, qint64 now) const
{
    const auto it = m_addresses.constFind(addressKey);
    return it == m_addresses.cend() ? 0 : it->failed.waitForOne(m_failed, now);
}

void LoginGuard::prune(qint64 now)
{
    pruneAddresses(now);
    pruneLogins(now);
    pruneDevices(now);
}

void LoginGuard::pruneAddresses(qint64 now)
{
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        if (it->checking == 0 && it->failed.isFull(m_failed, now))
            it = m_addresses.erase(it);
        else
            ++it;
    }
    if (m_addresses.size() < mostAddresses)
        return;
    // Flooded from more clients than are kept: the quarter that have the
    // most left lose least by being forgotten. One with checks under way
    // stays: their ends give its budget back.
    std::vector<std::pair<double, QString>> left;
    left.reserve(size_t(m_addresses.size()));
    for (auto it = m_addresses.cbegin(); it != m_addresses.cend(); ++it) {
        if (it->checking == 0)
            left.emplace_back(it->failed.left(m_failed, now), it.key());
    }
    std::sort(left.begin(), left.end(), [](const auto &a, const auto &b) {
        return a.first > b.first;
    });
    for (size_t i = 0; i < left.size() / 4; ++i)
        m_addresses.remove(left.at(i).second);
}

void LoginGuard::pruneLogins(qint64 now)
{
    for (auto it = m_logins.begin(); it != m_logins.end();) {
        if (it->failures > 0 && it->checking == 0 && now - it->lastFailure >= m_limits.loginForget
            && now >= it->failed.until && now >= it->fresh.until) {
            it->failures = 0;
            it->failed.until = it->fresh.until = 0;
            it->failedFrom.clear();
        }
        if (isIdle(*it))
            it = m_logins.erase(it);
        else
            ++it;
    }
    if (m_logins.size() < mostLogins)
        return;
    // More logins failing than are kept (accounts made to be flooded from
    // many networks): those that failed longest ago go. Nothing of a
    // user's trust lives here, so no flood can take it away. One with
    // checks under way stays.
    std::vector<std::pair<qint64, qint64>> quiet; // the last failure, and the user
    quiet.reserve(size_t(m_logins.size()));
    for (auto it = m_logins.cbegin(); it != m_logins.cend(); ++it) {
        if (it->checking == 0)
            quiet.emplace_back(it->lastFailure, it.key());
    }
    std::sort(quiet.begin(), quiet.end());
    for (size_t i = 0; i < quiet.size() / 4; ++i)
        m_logins.remove(quiet.at(i).second);
}

void LoginGuard::pruneDevices(qint64 now)
{
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        if (it->isFull(m_deviceFailed, now))
            it = m_devices.erase(it);
        else
            ++it;
    }
    if (m_devices.size() >= mostLogins)
        m_devices.clear(); // as many devices failing at once as there are users: start again
}

} // namespace kv::platform
