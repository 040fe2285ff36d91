#pragma once

#include <functional>

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include "platform/account/accountservertimings.h"

class QHostAddress;

namespace kv::platform {

// The limits on guessing passwords and on registering. Each client address
// has a small budget of failed logins that refills with time; a login that
// fails often, from whatever addresses, waits longer and longer before its
// password is checked again, one attempt at a time, and never for longer
// than the limit. That wait holds back only addresses where the login has not
// succeeded lately: a guesser elsewhere cannot keep a user out of the
// addresses they log in from, each of which still has its own budget. An
// attempt held back is answered as a wrong password is, without its password
// being checked. Registrations have a budget of their own per address.
// Times are milliseconds of one monotonic clock.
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

    // Before an attempt's password is checked; `loginExists` says whether a
    // user has the login, asked only when the address is not held back. A
    // Checked attempt holds one failed login of the address's budget, and
    // counts against the login as a failure would, until finish().
    Verdict begin(const QString &address, const QString &login, const std::function<bool()> &loginExists, qint64 now);
    // The attempt's outcome: a success gives the address its failed login
    // back, ends the login's wait and lets the address past later waits of
    // the login; a failure of a login that exists counts against the login.
    void finish(const QString &address, const QString &login, bool succeeded, bool loginExists, qint64 now);
    // Before a registration's password is stretched: whether the address has
    // a registration left in hand (it then holds one fewer).
    bool beginRegistration(const QString &address, qint64 now);
    // A registration of the login from the address succeeded: the address
    // is one where the login succeeded.
    void registered(const QString &address, const QString &login, qint64 now);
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
        double budget = 0; // failed logins in hand
        double registrations = 0; // registrations in hand
        qint64 at = 0; // when both were last brought up to date
    };
    // An address where the login succeeded, and when it last did.
    struct Success
    {
        QString address;
        qint64 at = 0;
    };
    struct Login
    {
        int failures = 0;
        qint64 until = 0; // no attempt of an address it holds back is checked before then
        qint64 lastFailure = 0;
        int checking = 0; // attempts being checked
        QList<Success> successes; // the latest first
    };

    Address &address(const QString &key, qint64 now);
    bool isFull(const Address &address, qint64 now) const;
    bool succeededFrom(const Login &login, const QString &address, qint64 now) const;
    void noteSuccess(Login &login, const QString &address, qint64 now);

    // Addresses kept at most: beyond, those with the most left go first.
    static constexpr int mostAddresses = 65536;
    // Addresses kept for each login where it succeeded: beyond, the one of
    // the oldest success goes.
    static constexpr int mostSuccesses = 8;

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
