#pragma once

#include <QString>
#include <QVector>

#include "common/requestgate.h"

class QJsonObject;

namespace kv::platform {

// Every kind of request the account server reads, as its reader tells them
// apart. Each has its row in requestKinds(): the budget the gate charges it
// to, what it costs, and what its client is told when it is held back.
enum class RequestKind
{
    Connection, // a connection, taken before its TLS handshake and its requests
    Registration, // {"reg":{...}}
    Login, // {"auth":{"login","pass"}}: no device named
    LoginOfDevice, // {"auth":{...,"pid":N}}
    LoginWithCredential, // {"auth":{...,"pid":N,"key":K}}: a device that logged in before
    LoginOfNewDevice, // {"auth":{...,"type":T,"ver":V}}
    UserInformation, // {"uid","pid","key","userinf":null}
    ProfileUpdate, // {"uid","pid","key","userinf":{...,"pass":""}}
    PasswordChange, // {"uid","pid","key","userinf":{...,"pass":D}}
    ProgramList, // {"uid","pid","key","proglist":null}
    ConfirmationLetter, // {"uid","pid","key","sendconfirm":null}
    DeviceCheck, // {"devcheck":{...}}, from a synchronisation server named
    ReplacedSince, // {"replaced":{...}}, from a synchronisation server named
    UnprovenDevice, // names a user's device without its current credential
    ProgramRegistration, // {"op_type":5,...}: names a user without any proof
    Unknown, // anything else, and the synchronisation servers' questions from others
};
constexpr int requestKindCount = int(RequestKind::Unknown) + 1;

// The budgets of the account server's gate, one for each cost.
enum class AccountBudget
{
    Connection, // a connection's handshake and its requests' reading
    Login, // a password checked
    NewDevice, // a device added to an account
    Registration, // a password stretched and an account written
    Read, // a user's row read
    DeviceList, // an account's devices read
    ProfileChange, // a user's row written
    PasswordChange, // a password stretched and a user's row written
    Letter, // a confirmation letter asked for (a log line)
    SyncQuestion, // a synchronisation server's question
    Unknown, // a request the server does not serve
};
constexpr int accountBudgetCount = int(AccountBudget::Unknown) + 1;

struct RequestKindRow
{
    RequestKind kind;
    QString name; // as the README's table names it
    AccountBudget budget;
    // Held back: answered {"held":S,"of":W}, or the connection is closed
    // without a reply (a request no client of ours sends).
    bool answeredWhenHeld;
};

// The row of each kind, in the order of RequestKind.
const QVector<RequestKindRow> &requestKinds();
const RequestKindRow &requestKindRow(RequestKind kind);

// The budgets' limits by default, in the order of AccountBudget.
QVector<GateBudget> defaultAccountBudgets();

// The kind of a request, by what it holds; `fromSyncServer`: its client is
// one of the synchronisation servers the server answers. A request naming a
// device is taken at its word here: the server tells UnprovenDevice apart
// once it has checked the credential.
RequestKind requestKindOf(const QJsonObject &request, bool fromSyncServer);

} // namespace kv::platform
