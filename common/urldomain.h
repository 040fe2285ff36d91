#pragma once

#include <QString>

namespace kv {

// The site of an address, as the programs store it in table "host": the last
// two dot-separated labels of the host ("news.example.com" -> "example.com"), or
// the whole host when it has one dot or none ("localhost"). No list of public
// suffixes is known: "news.bbc.co.uk" gives "co.uk". Empty when the address has
// no host.
QString urlDomain(const QString &address);

} // namespace kv
