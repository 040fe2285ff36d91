#pragma once

#include <QString>
#include <QVector>

#include "common/requestgate.h"

namespace kv::platform {

// Every kind of request the synchronisation server reads, as it tells them
// apart before it does any work for them. Each has its row in passKinds():
// the budget the gate charges it to, and what its device is told when it is
// held back.
enum class PassKind
{
    Connection, // a connection, taken before its TLS handshake and its request
    Pass, // a device's pass whose credential the server knows to be good
    DeviceCheck, // a pass whose credential the account server is asked about
    WithoutCredential, // a pass that carries no credential
    Unreadable, // not a request of a device: no JSON object, bad ids or credential, too long
};
constexpr int passKindCount = int(PassKind::Unreadable) + 1;

enum class PassBudget
{
    Connection, // a connection's handshake and its request's reading
    Pass, // a pass served: its items stored, its reply read, its acknowledgement
    Check, // a device check asked of the account server
    Unproven, // a request that proves no device
};
constexpr int passBudgetCount = int(PassBudget::Unproven) + 1;

struct PassKindRow
{
    PassKind kind;
    QString name; // as the README's table names it
    PassBudget budget;
    // Held back: the reply begins and breaks off (the device tries again
    // at its next pass), or the connection is closed without a reply.
    bool brokenOffWhenHeld;
};

const QVector<PassKindRow> &passKinds();
const PassKindRow &passKindRow(PassKind kind);
QVector<GateBudget> defaultPassBudgets();

} // namespace kv::platform
