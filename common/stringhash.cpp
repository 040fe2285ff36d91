#include "common/stringhash.h"

namespace kv {

int stringHash(const char *data, int length)
{
    quint32 h = 0;
    for (int i = 0; i < length; ++i) {
        // Sign-extend: bytes 128..255 count as -128..-1, as the stored hashes expect.
        const auto b = static_cast<quint32>(static_cast<qint32>(static_cast<signed char>(data[i])));
        h = (h << 4) + b;
        const quint32 g = h & 0xF0000000u;
        if (g != 0)
            h ^= g >> 24;
        h &= ~g;
    }
    return static_cast<int>(h);
}

int stringHash(const QByteArray &bytes)
{
    return stringHash(bytes.constData(), bytes.size());
}

} // namespace kv
