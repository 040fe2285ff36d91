#pragma once

#include <QByteArray>

namespace kv {

// The hash every program stores for links, screenshot names and synchronised
// items: the ELF hash over the bytes, each byte read as a signed char. The
// result always lies in 0..0x0FFFFFFF; values must stay bit-identical across
// programs and devices, so never change the byte reading.
int stringHash(const char *data, int length);
int stringHash(const QByteArray &bytes);

} // namespace kv
