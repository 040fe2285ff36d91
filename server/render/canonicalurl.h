#pragma once

#include <QString>

namespace kv::server {

// The form under which kv_server stores and looks up a page address: the text
// form of an http or https address without its fragment, its decoded path
// "/?/" turned into "/". A null text for any other scheme and for a page on
// this machine, told by its host alone: "localhost" or a name under it, or a
// loopback address (127.0.0.0/8, ::1, 127.x.x.x mapped into IPv6) in any form
// the address parser accepts. A page on the local network may be watched. The
// case of path and query is kept; an empty fragment ("#") stays.
QString canonicalUrl(const QString &address);

} // namespace kv::server
