#include "platform/account/loginguard.h"

#include <algorithm>
#include <vector>

#include "common/clientaddress.h"

namespace kv::platform {

LoginGuard::LoginGuard(const AccountServerTimings &limits)
    : m_limits(limits)
{ }

QString LoginGuard::addressKey(const QHostAddress &address)
{
    return clientAddressKey(address);
}

QString LoginGuard::loginKey(const QString &login)
{
    QString key = login;
    for (QChar &c : key) {
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return key;
}

LoginGuard::Address &LoginGuard::address(const QString &key, qint64 now)
{
    auto it = m_addresses.find(key);
    if (it == m_addresses.end()) {
        if (m_addresses.size() >= mostAddresses)
            prune(now);
        it = m_addresses.insert(key, Address { double(m_limits.addressBudget), now });
    }
    const double refilled = double(now - it->at) / qMax(1, m_limits.addressRefill);
    it->budget = qMin(double(m_limits.addressBudget), it->budget + refilled);
    it->at = now;
    return *it;
}

LoginGuard::Verdict LoginGuard::begin(const QString &addressKey, const QString &login, qint64 now)
{
    Address &from = address(addressKey, now);
    if (from.budget < 1)
        return Verdict::AddressHeldBack;
    const auto it = m_logins.find(login);
    if (it != m_logins.end() && waits(*it)) {
        if (now < it->until || it->checking)
            return Verdict::LoginHeldBack;
        it->checking = true;
    }
    from.budget -= 1;
    return Verdict::Checked;
}

void LoginGuard::finish(const QString &addressKey, const QString &login, bool succeeded, bool loginExists, qint64 now)
{
    if (succeeded) {
        Address &from = address(addressKey, now);
        from.budget = qMin(double(m_limits.addressBudget), from.budget + 1);
        m_logins.remove(login);
        return;
    }
    const auto it = m_logins.find(login);
    if (!loginExists) {
        if (it != m_logins.end())
            it->checking = false;
        return;
    }
    Login &failed = it != m_logins.end() ? *it : m_logins[login];
    failed.checking = false;
    failed.lastFailure = now;
    if (++failed.failures >= m_limits.loginFailures) {
        // 1, 2, 4, ... times the first wait, up to the limit.
        const int doublings = qMin(30, failed.failures - m_limits.loginFailures);
        const qint64 wait = qMin<qint64>(m_limits.loginDelayLimit, qint64(m_limits.loginDelay) << doublings);
        failed.until = now + wait;
    }
}

int LoginGuard::budgetLeft(const QString &addressKey, qint64 now)
{
    const auto it = m_addresses.constFind(addressKey);
    if (it == m_addresses.cend())
        return m_limits.addressBudget;
    const double refilled = double(now - it->at) / qMax(1, m_limits.addressRefill);
    return int(qMin(double(m_limits.addressBudget), it->budget + refilled));
}

qint64 LoginGuard::waitOf(const QString &login, qint64 now) const
{
    const auto it = m_logins.constFind(login);
    return it != m_logins.cend() && waits(*it) ? qMax<qint64>(0, it->until - now) : 0;
}

void LoginGuard::prune(qint64 now)
{
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        const double refilled = it->budget + double(now - it->at) / qMax(1, m_limits.addressRefill);
        if (refilled >= m_limits.addressBudget)
            it = m_addresses.erase(it);
        else
            ++it;
    }
    if (m_addresses.size() >= mostAddresses) {
        // Flooded from more addresses than are kept: those that have the
        // most left lose least by being forgotten.
        std::vector<std::pair<double, QString>> budgets;
        budgets.reserve(size_t(m_addresses.size()));
        for (auto it = m_addresses.cbegin(); it != m_addresses.cend(); ++it)
            budgets.emplace_back(it->budget, it.key());
        std::sort(budgets.begin(), budgets.end(), [](const auto &a, const auto &b) {
            return a.first > b.first;
        });
        for (size_t i = 0; i < budgets.size() / 4; ++i)
            m_addresses.remove(budgets.at(i).second);
    }
    for (auto it = m_logins.begin(); it != m_logins.end();) {
        if (!it->checking && now - it->lastFailure >= m_limits.loginForget && now >= it->until)
            it = m_logins.erase(it);
        else
            ++it;
    }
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
