#pragma once

#include <QString>

namespace kv::server {

// The form under which kv_server stores and looks up a page address: the text
// form of an http or https address without its fragment, its decoded path
// "/?/" turned into "/". A null text for an address that may not be watched
// (whyNotWatched: any other scheme, a page on this machine). The case of path
// and query is kept; an empty fragment ("#") stays.
QString canonicalUrl(const QString &address);

} // namespace kv::server
