#pragma once

#include <QString>

namespace kv::tray {

// What kv_tray tells the user when synchronisation or the account server
// cannot go on, and what to do about it.
namespace SyncAdvice {

// After "The server's identity could not be verified": the server may be
// another one; its administrator knows, and only an authority's file that
// administrator gave in a way the user trusts belongs in network/caFile.
QString identityAdvice();
// After "The server's certificate does not name the address it was reached
// by", at login: the address the user gave, or the certificate, to mend.
QString serverName();

// The title and text of the notice for each cause kv_sync leaves in the
// user's folder; the account's storage on the server being full has a title
// of its own, since what the other devices change still arrives.
QString title();
QString credentialText();
QString identityText();
QString nameText();
QString storageFullTitle();
QString storageFullText();

} // namespace SyncAdvice

} // namespace kv::tray
