#pragma once

#include <QByteArray>
#include <QString>

namespace kv {

// The hash every program stores for links, screenshot names and synchronised
// items: the ELF hash over the bytes, each byte read as a signed char. The
// result always lies in 0..0x0FFFFFFF; values must stay bit-identical across
// programs and devices, so never change the byte reading.
int stringHash(const char *data, int length);
int stringHash(const QByteArray &bytes);
// stringHash of the text's local 8-bit form.
int localStringHash(const QString &text);

// Appends the text in the local 8-bit encoding; ASCII text, the most of what
// is hashed and logged, as it stands (every local encoding keeps ASCII as it
// is).
void appendLocal8Bit(QByteArray &out, const QString &text);

} // namespace kv
