#include "platform/sync/passkinds.h"

namespace kv::platform {

namespace {

GateBudget budget(const QString &name,
    Limit device,
    Limit account,
    Limit address,
    Limit network,
    Limit strangers,
    Limit total)
{
    GateBudget made;
    made.name = name;
    made[GateScope::Device] = device;
    made[GateScope::Account] = account;
    made[GateScope::Address] = address;
    made[GateScope::Network] = network;
    made[GateScope::Strangers] = strangers;
    made[GateScope::Total] = total;
    return made;
}

constexpr Limit none {};
constexpr int second = 1000;

} // namespace

const QVector<PassKindRow> &passKinds()
{
    static const QVector<PassKindRow> rows {
        { PassKind::Pass, QStringLiteral("pass"), PassBudget::Pass, true },
        { PassKind::DeviceCheck, QStringLiteral("pass of a credential to check"), PassBudget::Check, true },
        { PassKind::WithoutCredential, QStringLiteral("pass without a credential"), PassBudget::Unproven, false },
        { PassKind::Unreadable, QStringLiteral("unreadable request"), PassBudget::Unproven, false },
    };
    return rows;
}

const PassKindRow &passKindRow(PassKind kind)
{
    return passKinds().at(int(kind));
}

QVector<GateBudget> defaultPassBudgets()
{
    // A device passes every 35 s, and one after another while the server
    // has more for it (a device back after a long time, a new one); a
    // household's devices share an address. Device checks cost the account
    // server a question each: a device whose credential the server checked
    // before (a good history) is not counted with the rest.
    return {
        budget(QStringLiteral("pass"),
            Limit { 20, 2 * second },
            Limit { 60, 500 },
            Limit { 120, 250 },
            Limit { 240, 125 },
            none,
            Limit { 4000, 1 }),
        budget(QStringLiteral("check"),
            none,
            none,
            Limit { 30, second },
            Limit { 60, 500 },
            Limit { 200, 10 },
            none),
        budget(QStringLiteral("unproven"),
            none,
            none,
            Limit { 20, second },
            Limit { 40, 500 },
            none,
            Limit { 400, 5 }),
    };
}

} // namespace kv::platform
