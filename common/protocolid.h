#pragma once

#include <QtGlobal>

class QJsonValue;

namespace kv {

// The highest user or device id the account protocol carries (a signed 32-bit
// number on every client).
constexpr qint64 maxProtocolId = 2147483647;

// A user or device id as the account protocol carries it: a JSON integer from
// 1 to maxProtocolId. 0 for anything else: a fraction, a text, a number out of
// that range, a missing value.
int protocolId(const QJsonValue &value);

} // namespace kv
