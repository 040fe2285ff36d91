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
        it = m_addresses.insert(
            key, Address { double(m_limits.addressBudget), double(m_limits.registrationBudget), now });
    }
    const double elapsed = double(now - it->at);
    it->budget = qMin(double(m_limits.addressBudget), it->budget + elapsed / qMax(1, m_limits.addressRefill));
    it->registrations =
        qMin(double(m_limits.registrationBudget), it->registrations + elapsed / qMax(1, m_limits.registrationRefill));
    it->at = now;
    return *it;
}

bool LoginGuard::isFull(const Address &address, qint64 now) const
{
    const double elapsed = double(now - address.at);
    return address.budget + elapsed / qMax(1, m_limits.addressRefill) >= m_limits.addressBudget
        && address.registrations + elapsed / qMax(1, m_limits.registrationRefill) >= m_limits.registrationBudget;
}

bool LoginGuard::succeededFrom(const Login &login, const QString &address, qint64 now) const
{
    for (const Success &success : login.successes) {
        if (success.address == address)
            return now - success.at < m_limits.loginTrust;
    }
    return false;
}

void LoginGuard::noteSuccess(Login &login, const QString &address, qint64 now)
{
    for (int i = 0; i < login.successes.size(); ++i) {
        if (login.successes.at(i).address == address) {
            login.successes.removeAt(i);
            break;
        }
    }
    login.successes.prepend(Success { address, now });
    while (login.successes.size() > mostSuccesses)
        login.successes.removeLast();
}

LoginGuard::Verdict LoginGuard::begin(
    const QString &addressKey, const QString &login, const std::function<bool()> &loginExists, qint64 now)
{
    Address &from = address(addressKey, now);
    if (from.budget < 1)
        return Verdict::AddressHeldBack;
    if (loginExists()) {
        Login &attempted = m_logins[login];
        // The checks under way count as failures until they end: guesses
        // sent side by side do not all pass before the login reaches its
        // limit. Once it has, one check at a time, after each wait.
        if (attempted.failures + attempted.checking >= m_limits.loginFailures
            && !succeededFrom(attempted, addressKey, now)) {
            const bool turn =
                attempted.failures >= m_limits.loginFailures && now >= attempted.until && attempted.checking == 0;
            if (!turn)
                return Verdict::LoginHeldBack;
        }
        ++attempted.checking;
    }
    from.budget -= 1;
    return Verdict::Checked;
}

void LoginGuard::finish(const QString &addressKey, const QString &login, bool succeeded, bool loginExists, qint64 now)
{
    Address &from = address(addressKey, now);
    if (succeeded)
        from.budget = qMin(double(m_limits.addressBudget), from.budget + 1);
    if (!loginExists)
        return;
    Login &attempted = m_logins[login];
    attempted.checking = qMax(0, attempted.checking - 1);
    if (succeeded) {
        attempted.failures = 0;
        attempted.until = 0;
        noteSuccess(attempted, addressKey, now);
        return;
    }
    attempted.lastFailure = now;
    if (++attempted.failures >= m_limits.loginFailures) {
        // 1, 2, 4, ... times the first wait, up to the limit.
        const int doublings = qMin(30, attempted.failures - m_limits.loginFailures);
        const qint64 wait = qMin<qint64>(m_limits.loginDelayLimit, qint64(m_limits.loginDelay) << doublings);
        attempted.until = now + wait;
    }
}

bool LoginGuard::beginRegistration(const QString &addressKey, qint64 now)
{
    Address &from = address(addressKey, now);
    if (from.registrations < 1)
        return false;
    from.registrations -= 1;
    return true;
}

void LoginGuard::registered(const QString &addressKey, const QString &login, qint64 now)
{
    noteSuccess(m_logins[login], addressKey, now);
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
    return it != m_logins.cend() && it->failures >= m_limits.loginFailures ? qMax<qint64>(0, it->until - now) : 0;
}

void LoginGuard::prune(qint64 now)
{
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        if (isFull(*it, now))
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
            budgets.emplace_back(it->budget + it->registrations, it.key());
        std::sort(budgets.begin(), budgets.end(), [](const auto &a, const auto &b) {
            return a.first > b.first;
        });
        for (size_t i = 0; i < budgets.size() / 4; ++i)
            m_addresses.remove(budgets.at(i).second);
    }
    for (auto it = m_logins.begin(); it != m_logins.end();) {
        QList<Success> &successes = it->successes;
        while (!successes.isEmpty() && now - successes.last().at >= m_limits.loginTrust)
            successes.removeLast();
        if (it->failures > 0 && it->checking == 0 && now - it->lastFailure >= m_limits.loginForget
            && now >= it->until) {
            it->failures = 0;
            it->until = 0;
        }
        if (it->failures == 0 && it->checking == 0 && successes.isEmpty())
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
