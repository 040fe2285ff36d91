#pragma once

#include <functional>

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include "platform/account/accountservertimings.h"

class QHostAddress;

namespace kv::platform {

// A limit that refills with time: `most` in hand at once, and one more back
// every `refillMs`.
struct Limit
{
    int most = 0;
    int refillMs = 1;
};

// What one client or user has in hand of what a Limit limits. A new one is
// full. Times are milliseconds of one monotonic clock.
class Allowance
{
public:
    double left(const Limit &limit, qint64 now) const;
    bool isFull(const Limit &limit, qint64 now) const { return left(limit, now) >= limit.most; }
    // Takes one, when one is left.
    bool take(const Limit &limit, qint64 now);
    void giveBack(const Limit &limit, qint64 now);

private:
    double spentAt(const Limit &limit, qint64 now) const;

    double m_spent = 0; // taken and not yet back, as of m_at
    qint64 m_at = 0;
};

// The limits on guessing passwords, on registering and on changing passwords.
// Each client address has a small budget of failed logins that refills with
// time; a user's login that fails often, from whatever addresses, waits
// longer and longer before its password is checked again, and never for
// longer than the limit. After each wait one check goes to an address that
// has failed on the login lately, and one to an address that has not: a
// steady guesser gets a check per wait, and cannot keep the user out of a new
// address for longer than a wait. The waits hold back no address where the
// user logged in (or registered) lately, which keeps its own budget; that
// trust is the user's, kept across a change of the login text and forgotten
// when the password changes. An attempt held back is answered as a wrong
// password is, without its password being checked. Registrations have a
// budget of their own per address (and per /48 for IPv6), password changes
// one per address and one per user. Times are milliseconds of one monotonic
// clock.
class LoginGuard
{
public:
    enum class Verdict
    {
        Checked, // the password is checked; finish() follows
        AddressHeldBack, // the address has no failed login left in hand
        AddressBusy, // the address's budget is held by its checks under way: try again once one ends
        LoginHeldBack, // the login waits after its failures
    };

    // One attempt being checked, as begin() made it.
    struct Check
    {
        enum class Turn
        {
            Free, // the login was not at its limit
            Failed, // the turn of the addresses that failed on the login
            Fresh, // the turn of those that did not
        };
        QString address;
        qint64 uid = 0; // 0: no user has the login
        Turn turn = Turn::Free;
    };

    explicit LoginGuard(const AccountServerTimings &limits);

    // Before an attempt's password is checked; `userOf` gives the user of
    // the login (0: none), asked only when the address is not held back, and
    // `check` learns it. A Checked attempt holds one failed login of the
    // address's budget, and counts against the login as a failure would,
    // until finish().
    Verdict begin(const QString &address, const std::function<qint64()> &userOf, qint64 now, Check *check);
    // The attempt's outcome: a success gives the address its failed login
    // back, ends the login's waits and lets the address past later waits of
    // the user; a failure of a user's login counts against the login.
    void finish(const Check &check, bool succeeded, qint64 now);
    // Before a registration's password is stretched: whether the address,
    // and its wider network (kv::clientNetworkKey(); may be empty), have a
    // registration left in hand (they then hold one fewer).
    bool beginRegistration(const QString &address, const QString &network, qint64 now);
    // The user was registered from the address: the user logged in there.
    void registered(const QString &address, qint64 uid, qint64 now);
    // Before a new password of the user is stretched: whether the address
    // and the user have a change left in hand (they then hold one fewer).
    bool beginPasswordChange(const QString &address, qint64 uid, qint64 now);
    // The user's password changed: the addresses where the old one worked
    // are trusted no more.
    void passwordChanged(qint64 uid);
    // How many failed logins the address has left in hand: an address that
    // has failed less has its passwords checked first.
    int budgetLeft(const QString &address, qint64 now);
    // How long the user's login still waits for the address (0: it does not).
    qint64 waitOf(qint64 uid, const QString &address, qint64 now) const;
    // Drops what holds nobody back any more.
    void prune(qint64 now);

    int addressesKept() const { return int(m_addresses.size()); }
    int loginsKept() const { return int(m_logins.size()); }

    // Entries kept at most of addresses and of networks each, and of users:
    // beyond, those that hold back least go first.
    static constexpr int mostAddresses = 65536;
    static constexpr int mostLogins = 65536;

private:
    struct Address
    {
        Allowance failed; // failed logins
        Allowance registrations;
        Allowance changes; // password changes
        int checking = 0; // attempts being checked, each holding one failed login
    };
    // An address where the user logged in, and when they last did.
    struct Success
    {
        QString address;
        qint64 at = 0;
    };
    // One of a login's two turns after its waits.
    struct Turn
    {
        qint64 until = 0; // no check of this turn before then
        int checking = 0;
    };
    struct Login
    {
        int failures = 0;
        qint64 lastFailure = 0;
        int checking = 0; // attempts being checked, in a turn or not
        Turn failed; // of the addresses in failedFrom
        Turn fresh; // of every other address
        QList<QString> failedFrom; // addresses that failed on it since it last succeeded, the latest last
        QList<Success> trusted; // the latest first
        Allowance changes; // password changes
        qint64 changedAt = 0; // when it last took a change
    };

    Address &address(const QString &key, qint64 now);
    Login &login(qint64 uid, qint64 now);
    bool isFull(const Address &address, qint64 now) const;
    bool isIdle(const Login &login, qint64 now) const;
    bool isTrusted(const Login &login, const QString &address, qint64 now) const;
    void trust(Login &login, const QString &address, qint64 now);
    void pruneAddresses(qint64 now);
    void pruneNetworks(qint64 now);
    void pruneLogins(qint64 now);

    // Addresses kept for each user where they logged in: beyond, the one of
    // the oldest success goes.
    static constexpr int mostTrusted = 8;
    // Addresses kept for each login that failed on it: beyond, the one that
    // failed longest ago goes (and counts as fresh again).
    static constexpr int mostFailedFrom = 16;
    // A wider network registers as much as this many of its clients.
    static constexpr int networkShare = 4;

    AccountServerTimings m_limits;
    Limit m_failed; // of an address
    Limit m_registrations; // of an address
    Limit m_networkRegistrations;
    Limit m_addressChanges;
    Limit m_userChanges;
    QHash<QString, Address> m_addresses;
    QHash<QString, Allowance> m_networks; // their registrations
    QHash<qint64, Login> m_logins; // by user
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
