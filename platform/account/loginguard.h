#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include "platform/account/accountservertimings.h"

class QHostAddress;

namespace kv::platform {

// The limits on guessing passwords. Each client address has a small budget
// of failed logins that refills with time; a login that fails often, from
// whatever addresses, waits longer and longer before its password is checked
// again, one attempt at a time, and never for longer than the limit: nothing
// is locked for good, and its user logs in once the wait is over. An attempt
// held back by either is answered as a wrong password is, without its
// password being checked. Times are milliseconds of one monotonic clock.
class LoginGuard
{
public:
    enum class Verdict
    {
        Checked, // the password is checked; finish() follows
        AddressHeldBack, // the address has no failed login left in hand
        LoginHeldBack, // the login waits after its failures
    };

    explicit LoginGuard(const AccountServerTimings &limits);

    // Before an attempt's password is checked. A Checked attempt holds one
    // failed login of the address's budget until finish().
    Verdict begin(const QString &address, const QString &login, qint64 now);
    // The attempt's outcome: a success gives the address its failed login
    // back and ends the login's wait; a failure of a login that exists counts
    // against the login.
    void finish(const QString &address, const QString &login, bool succeeded, bool loginExists, qint64 now);
    // How many failed logins the address has left in hand: an address that
    // has failed less has its passwords checked first.
    int budgetLeft(const QString &address, qint64 now);
    // How long the login still waits (0: it does not).
    qint64 waitOf(const QString &login, qint64 now) const;
    // Drops what holds nobody back any more.
    void prune(qint64 now);

    int addressesKept() const { return int(m_addresses.size()); }
    int loginsKept() const { return int(m_logins.size()); }

    // The address as it is limited: an IPv6 address by its /64 network, which
    // one client holds whole.
    static QString addressKey(const QHostAddress &address);
    // The login as the store finds it: letters of ASCII in either case.
    static QString loginKey(const QString &login);

private:
    struct Address
    {
        double budget = 0;
        qint64 at = 0; // when the budget was last brought up to date
    };
    struct Login
    {
        int failures = 0;
        qint64 until = 0; // no attempt is checked before then
        qint64 lastFailure = 0;
        bool checking = false; // an attempt is being checked while it waits
    };

    Address &address(const QString &key, qint64 now);
    bool waits(const Login &login) const { return login.failures >= m_limits.loginFailures; }

    // Addresses kept at most: beyond, those with the most left go first.
    static constexpr int mostAddresses = 65536;

    AccountServerTimings m_limits;
    QHash<QString, Address> m_addresses;
    QHash<QString, Login> m_logins; // logins of users only
};

// One line for each key and interval: what comes later in the interval is
// counted, and the count goes with the key's next line, or comes out of due()
// once the interval is over.
class LogThrottle
{
public:
    explicit LogThrottle(int intervalMs)
        : m_interval(intervalMs)
    { }

    // Whether a line is due for `key` now; `held` learns how many were held
    // back since its last line.
    bool take(const QString &key, qint64 now, int *held);
    // The keys whose interval is over with lines held back, each with how
    // many: those counts are told now, and the next line of each key waits
    // for an interval again. Call it about once an interval; it also forgets
    // the keys quiet for a whole interval.
    QList<QPair<QString, int>> due(qint64 now);

private:
    struct Entry
    {
        qint64 since = 0;
        int held = 0;
    };
    int m_interval;
    QHash<QString, Entry> m_entries;
};

} // namespace kv::platform
