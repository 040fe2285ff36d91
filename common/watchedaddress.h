#pragma once

#include <QString>

class QUrl;

namespace kv {

// Which pages may be watched: http and https pages off this machine. kv_server's
// page registration and the markup tool refuse a page by this one rule and say
// why in the same words.

// Whether the host names this machine: "localhost" or a name under it, a
// loopback address (127.0.0.0/8, ::1, 127.x.x.x mapped into IPv6) or the
// unspecified address (0.0.0.0, ::, 0.0.0.0 mapped into IPv6), in any form the
// address parser accepts; a final dot (the root of the name space) changes
// nothing. A page on the local network is not on this machine.
bool isThisMachine(const QString &host);

// Why a page at the address may not be watched; empty when it may.
QString whyNotWatched(const QUrl &url);

// The line that reports a refused registration: the address, encoded so that
// it keeps to its line, and why.
QString refusedRegistration(const QUrl &url, const QString &why);

} // namespace kv
