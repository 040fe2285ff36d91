#pragma once

#include <QString>
#include <QVariant>

namespace kv::server {

// A value that the local pages and scripts send percent-encoded in UTF-8:
// its text form with the escapes decoded. A number is its decimal text; null
// or a missing value gives a null text.
QString percentDecoded(const QVariant &value);

} // namespace kv::server
