/*
 * Describes each kind of account-server request and reads it off a request. A shared table gives
 * each kind its name, the budget it is charged to and whether a held-back client gets an answer. A
 * second list holds the default limits of each budget. The reader tells a request's kind by which
 * keys its JSON object holds, checked in a fixed order, so a request holding several of them takes
 * the first that matches.
 */
#include "platform/account/requestkinds.h"

#include <QJsonObject>
#include <QStringList>

namespace kv::platform {

namespace {

// A limit of `most` in hand, one more back every `refillMs`.
Limit limit(int most, int refillMs)
{
    return Limit { most, refillMs };
}

// A default-constructed Limit, passed in the columns below that are given no numbers.
constexpr Limit none {};
constexpr int second = 1000;
constexpr int minute = 60 * second;

} // namespace

// Built on the first call, once even across threads under C++ static initialisation, and shared by
// every later call.
const QVector<RequestKindRow> &requestKinds()
{
    // The last field is false only for the unproven device, program registration and unknown rows.
    static const QVector<RequestKindRow> rows {
        { RequestKind::Registration, QStringLiteral("registration"), AccountBudget::Registration, true },
        { RequestKind::Login, QStringLiteral("login"), AccountBudget::Login, true },
        { RequestKind::LoginOfDevice, QStringLiteral("login of a device"), AccountBudget::Login, true },
        { RequestKind::LoginWithCredential,
            QStringLiteral("login of a device with its credential"),
            AccountBudget::Login,
            true },
        { RequestKind::LoginOfNewDevice, QStringLiteral("login of a new device"), AccountBudget::Login, true },
        { RequestKind::UserInformation, QStringLiteral("user information"), AccountBudget::Read, true },
        { RequestKind::ProfileUpdate, QStringLiteral("profile update"), AccountBudget::ProfileChange, true },
        { RequestKind::PasswordChange, QStringLiteral("password change"), AccountBudget::PasswordChange, true },
        { RequestKind::ProgramList, QStringLiteral("program list"), AccountBudget::DeviceList, true },
        { RequestKind::ConfirmationLetter, QStringLiteral("confirmation letter"), AccountBudget::Letter, true },
        { RequestKind::DeviceCheck, QStringLiteral("device check"), AccountBudget::SyncQuestion, true },
        { RequestKind::ReplacedSince, QStringLiteral("replaced credentials"), AccountBudget::SyncQuestion, true },
        { RequestKind::UnprovenDevice, QStringLiteral("request of a device without its credential"),
            AccountBudget::Unknown, false },
        { RequestKind::ProgramRegistration, QStringLiteral("program registration"), AccountBudget::Unknown, false },
        { RequestKind::Unknown, QStringLiteral("unknown request"), AccountBudget::Unknown, false },
    };
    return rows;
}

const RequestKindRow &requestKindRow(RequestKind kind)
{
    return requestKinds().at(int(kind));
}

// Each budget gets a name and six limits, and each limit's rate follows from its pair: limit(30,
// 10 * second) allows a burst of 30 and then one every 10 s, 6 a minute, while limit(2000, 1)
// refills one each millisecond, about 1000 a second.
QVector<GateBudget> defaultAccountBudgets()
{
    // A household logs in, registers and changes its profile a few times a
    // day; the limits leave it many times that, and keep what one client,
    // network or account can make the server do to a small part of what it
    // can do. Passwords checked for clients without a good history have a
    // budget of their own in all; those of known clients are limited by
    // their account and device, and take their turn first on the hashing
    // threads.
    return {
        GateBudget::of(QStringLiteral("login"),
            limit(30, 10 * second),
            limit(30, 10 * second),
            limit(60, 200),
            limit(120, 100),
            limit(200, 10),
            none),
        GateBudget::of(QStringLiteral("newDevice"),
            none,
            limit(10, 6 * minute),
            limit(20, minute),
            limit(40, 30 * second),
            none,
            limit(100, second)),
        GateBudget::of(QStringLiteral("registration"),
            none,
            none,
            limit(5, minute),
            limit(20, 15 * second),
            none,
            limit(60, 10 * second)),
        GateBudget::of(QStringLiteral("read"),
            limit(30, 2 * second),
            limit(60, second),
            limit(120, 250),
            limit(240, 125),
            none,
            limit(2000, 1)),
        GateBudget::of(QStringLiteral("deviceList"),
            limit(5, 30 * second),
            limit(10, 30 * second),
            limit(20, 5 * second),
            limit(40, 2500),
            none,
            limit(200, 100)),
        GateBudget::of(QStringLiteral("profileChange"),
            limit(10, minute),
            limit(10, minute),
            limit(20, 30 * second),
            limit(40, 15 * second),
            none,
            limit(200, 100)),
        GateBudget::of(QStringLiteral("passwordChange"),
            limit(3, 10 * minute),
            limit(3, 10 * minute),
            limit(10, minute),
            limit(20, 30 * second),
            none,
            limit(60, second)),
        GateBudget::of(QStringLiteral("letter"),
            limit(3, 10 * minute),
            limit(3, 10 * minute),
            limit(10, minute),
            limit(20, 30 * second),
            none,
            limit(100, second)),
        GateBudget::of(QStringLiteral("syncQuestion"), none, none, limit(2000, 1), limit(2000, 1), none, limit(4000, 1)),
        GateBudget::of(QStringLiteral("unknown"), none, none, limit(20, second), limit(40, 500), none, limit(400, 5)),
    };
}

// Keys are tried in a fixed order: reg, auth, devcheck, replaced, uid with pid, then op_type, so a
// request holding both reg and auth is a registration. Most checks test presence only, so a
// value's type matters just where isObject or isNull is asked.
RequestKind requestKindOf(const QJsonObject &request, bool fromSyncServer)
{
    // Unlike contains(), true only when the key's value is a JSON object: {"reg":1} falls through
    // to the later checks.
    const auto isObject = [&request](const char *key) {
        return request.value(QLatin1String(key)).isObject();
    };
    if (isObject("reg"))
        return RequestKind::Registration;
    if (isObject("auth")) {
        const QJsonObject auth = request.value(QStringLiteral("auth")).toObject();
        // A type key marks a new device even when pid and key are also present.
        if (auth.contains(QStringLiteral("type")))
            return RequestKind::LoginOfNewDevice;
        if (auth.contains(QStringLiteral("pid")))
            return auth.contains(QStringLiteral("key")) ? RequestKind::LoginWithCredential
                                                         : RequestKind::LoginOfDevice;
        return RequestKind::Login;
    }
    // These questions are taken only from a synchronisation server; from anyone else they count as
    // unknown.
    if (isObject("devcheck"))
        return fromSyncServer ? RequestKind::DeviceCheck : RequestKind::Unknown;
    if (isObject("replaced"))
        return fromSyncServer ? RequestKind::ReplacedSince : RequestKind::Unknown;
    if (request.contains(QStringLiteral("uid")) && request.contains(QStringLiteral("pid"))) {
        const QJsonValue userinf = request.value(QStringLiteral("userinf"));
        // A missing userinf reads as undefined, not null, so only an explicit null asks for user
        // information.
        if (userinf.isNull())
            return RequestKind::UserInformation;
        if (userinf.isObject()) {
            // A pass that is missing, empty or not a string reads as empty and makes a profile
            // update.
            return userinf.toObject().value(QStringLiteral("pass")).toString().isEmpty() ? RequestKind::ProfileUpdate
                                                                                          : RequestKind::PasswordChange;
        }
        // Reached also when userinf is present with some other type, such as a string.
        if (request.contains(QStringLiteral("proglist")))
            return RequestKind::ProgramList;
        if (request.contains(QStringLiteral("sendconfirm")))
            return RequestKind::ConfirmationLetter;
        return RequestKind::Unknown;
    }
    if (request.contains(QStringLiteral("op_type")))
        return RequestKind::ProgramRegistration;
    return RequestKind::Unknown;
}

} // namespace kv::platform
