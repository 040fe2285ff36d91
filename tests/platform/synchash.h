#pragma once

#include <QLatin1Char>
#include <QString>

namespace kv::test {

// The i-th item hash of the synchronisation tests: 32 hexadecimal digits, as
// a device sends them.
inline QString hex(int i)
{
    return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
}

} // namespace kv::test
