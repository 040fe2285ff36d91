#pragma once

#include <QString>

namespace kv {

// What OpenSSL reported on this thread, oldest first; the queue is left
// empty.
QString openSslErrors();

} // namespace kv
