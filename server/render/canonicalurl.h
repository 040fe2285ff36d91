#pragma once

#include <QString>

namespace kv::server {

// The form under which kv_server stores and looks up a page address: the text
// form of an http or https address without its fragment, its decoded path
// "/?/" turned into "/". A null text for any other scheme and for a host that
// contains "localhost" or "127.0.0.1" (a page on the local network may be
// watched). The case of path and query is kept; an empty fragment ("#") stays.
QString canonicalUrl(const QString &address);

} // namespace kv::server
