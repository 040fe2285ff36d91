#pragma once

#include <QString>

namespace kv {

// Why synchronisation stopped, as kv_sync found it at its last pass, so that
// kv_tray can tell the user: kv_sync has no window and no other way to reach
// kv_tray. It lives in the user's folder beside the database, "sync.state",
// one word: "credential", "identity", "name", "full" or "ok". A reader takes a
// word it does not know as "ok".
namespace SyncState {

enum class Cause
{
    None, // the last pass went through, or nothing is known yet
    Credential, // no credential, or the server refused it: log in again
    Identity, // the server's identity could not be verified: nothing was sent
    // The server's certificate, of a trusted authority, does not name the
    // host the device reaches it by: nothing was sent, and the server's
    // administrator must mend it.
    Name,
    // The account's storage on the server is full: what the other devices
    // changed still arrives, but what this device added is kept here, unsent
    // as far as it knows, and goes again at each pass until there is room.
    StorageFull,
};

inline QString fileName()
{
    return QStringLiteral("sync.state");
}

// The state file of the user folder that holds `database` (a user's
// "scan.db3").
QString pathForDatabase(const QString &database);
// The state file of the user's folder, "users/<10 digits>/sync.state".
QString pathForUser(qint64 userId);

// Replaces the file's content at once (owner-only); false when it cannot be
// written.
bool write(const QString &path, Cause cause);
// The cause the file holds; None when it is missing or holds anything else.
Cause read(const QString &path);

} // namespace SyncState

} // namespace kv
