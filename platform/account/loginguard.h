#pragma once

#include <functional>

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include "common/allowance.h"
#include "platform/account/accountservertimings.h"

namespace kv::platform {

// The limits on guessing passwords. Each client address has a small budget
// of failed logins that refills with time; a user's login that fails often,
// from whatever addresses, waits longer and longer before its password is
// checked again, and never for longer than the limit. After each wait one
// check goes to an address that has failed on the login lately, and one to
// an address that has not. The waits hold back no client with a good
// history: an address where the user logged in lately (the server keeps
// those with the user, AccountStore::isTrusted()) keeps its own budget, and
// a device that proves itself with its credential is checked on a failure
// budget of its own, without the login's waits or the address's budget, so
// that however many addresses guess, the user's devices go on logging in.
// An attempt held back is not checked, and is told so, never as a wrong
// password. Times are milliseconds of one monotonic clock.
class LoginGuard
{
public:
    enum class Verdict
    {
        Checked, // the password is checked; finish() follows
        AddressHeldBack, // the address has no failed login left in hand
        AddressBusy, // the address's budget is held by its checks under way: try again once one ends
        LoginHeldBack, // the login waits after its failures
        DeviceHeldBack, // the device has no failed login left in hand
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
        qint64 device = 0; // a device that proved itself: its own budget
        Turn turn = Turn::Free;
    };

    explicit LoginGuard(const AccountServerTimings &limits);

    // Before an attempt's password is checked: the login's user (0: none),
    // and whether the address is one of the user's. A Checked attempt holds
    // one failed login of the address's budget, and counts against the login
    // as a failure would, until finish().
    Verdict begin(const QString &address, qint64 uid, bool trusted, qint64 now, Check *check);
    // The same for a device that proved itself with its credential: only
    // the device's own failed logins count.
    Verdict beginDevice(const QString &address, qint64 uid, qint64 device, qint64 now, Check *check);
    // The attempt's outcome: a success gives the failed login back and ends
    // the login's waits; a failure of a user's login counts against the login.
    void finish(const Check &check, bool succeeded, qint64 now);
    // The attempt was not checked after all (its client left, or it waited
    // too long for its turn): as if it had not been made.
    void cancel(const Check &check, qint64 now);
    // How many failed logins the address has left in hand.
    int budgetLeft(const QString &address, qint64 now);
    // How long the user's login still waits for the address (0: it does not).
    qint64 waitOf(qint64 uid, const QString &address, qint64 now) const;
    // How long until the device has a failed login in hand again.
    qint64 deviceWait(qint64 uid, qint64 device, qint64 now) const;
    // How long until the address has a failed login in hand again.
    qint64 addressWait(const QString &address, qint64 now) const;
    // Drops what holds nobody back any more.
    void prune(qint64 now);

    int addressesKept() const { return int(m_addresses.size()); }
    int loginsKept() const { return int(m_logins.size()); }

    // Entries kept at most of addresses, of users and of devices: beyond,
    // those that hold back least go first.
    static constexpr int mostAddresses = 65536;
    static constexpr int mostLogins = 65536;

private:
    struct Address
    {
        Allowance failed; // failed logins
        int checking = 0; // attempts being checked, each holding one failed login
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
    };
    using DeviceKey = QPair<qint64, qint64>; // user, device

    Address &address(const QString &key, qint64 now);
    Login &login(qint64 uid, qint64 now);
    bool isIdle(const Login &login) const;
    void pruneAddresses(qint64 now);
    void pruneLogins(qint64 now);
    void pruneDevices(qint64 now);

    // Addresses kept for each login that failed on it: beyond, the one that
    // failed longest ago goes (and counts as fresh again).
    static constexpr int mostFailedFrom = 16;

    AccountServerTimings m_limits;
    Limit m_failed; // of an address
    Limit m_deviceFailed; // of a device
    QHash<QString, Address> m_addresses;
    QHash<qint64, Login> m_logins; // by user
    QHash<DeviceKey, Allowance> m_devices; // failed logins of devices that proved themselves
};

} // namespace kv::platform
