#include "platform/sync/passkinds.h"

namespace kv::platform {

namespace {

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
    // has more for it (a device back after a long time, a new one: 60
    // passes carry 18,000 items); a household's or an office's devices
    // share an address. Device checks cost the account
    // server a question each: a device whose credential the server checked
    // before (a good history) is not counted with the rest.
    return {
        GateBudget::of(QStringLiteral("pass"),
            Limit { 60, second },
            Limit { 200, 200 },
            Limit { 400, 100 },
            Limit { 800, 50 },
            none,
            Limit { 10000, 1 }),
        GateBudget::of(QStringLiteral("check"),
            none,
            none,
            Limit { 100, 200 },
            Limit { 200, 100 },
            Limit { 200, 10 },
            none),
        GateBudget::of(QStringLiteral("unproven"),
            none,
            none,
            Limit { 20, second },
            Limit { 40, 500 },
            none,
            Limit { 400, 5 }),
    };
}

} // namespace kv::platform
