#pragma once

#include <QString>
#include <QUrl>

namespace kv::selection {

// The site a page belongs to, as the markup tool groups and registers pages:
// the address's host split at "." (empty parts kept); with fewer than two
// parts the first part (the whole host, or empty without a host), otherwise
// the last two parts joined by ".". "news.example.com" gives "example.com".
QString siteName(const QUrl &url);

} // namespace kv::selection
