#include "common/stringhash.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv {

namespace {

quint32 addByte(quint32 h, char byte)
{
    // Sign-extend: bytes 128..255 count as -128..-1, as the stored hashes expect.
    const auto b = static_cast<quint32>(static_cast<qint32>(static_cast<signed char>(byte)));
    h = (h << 4) + b;
    const quint32 g = h & 0xF0000000u;
    if (g != 0)
        h ^= g >> 24;
    return h & ~g;
}

} // namespace

int stringHash(const char *data, int length)
{
    quint32 h = 0;
    for (int i = 0; i < length; ++i)
        h = addByte(h, data[i]);
    return static_cast<int>(h);
}

int stringHash(const QByteArray &bytes)
{
    return stringHash(bytes.constData(), bytes.size());
}

int localStringHash(const QString &text)
{
    // ASCII text hashed as it stands, without converting it.
    quint32 h = 0;
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return stringHash(text.toLocal8Bit());
        h = addByte(h, char(c.unicode()));
    }
    return static_cast<int>(h);
}

void appendLocal8Bit(QByteArray &out, const QString &text)
{
    const QChar *const chars = text.constData();
    const int size = text.size();
    const int at = out.size();
    out.resize(at + size);
    char *const bytes = out.data() + at;
    int i = 0;
#if defined(__SSE2__)
    // Eight characters at a time while they are ASCII: each the low byte of
    // its code unit.
    const __m128i highBits = _mm_set1_epi16(short(0xff80));
    for (; i + 8 <= size; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + i));
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, highBits), _mm_setzero_si128());
        if (_mm_movemask_epi8(ascii) != 0xffff)
            break; // read one by one below
        _mm_storel_epi64(reinterpret_cast<__m128i *>(bytes + i), _mm_packus_epi16(units, units));
    }
#endif
    for (; i < size; ++i) {
        const ushort c = chars[i].unicode();
        if (c >= 0x80) {
            out.resize(at);
            out.append(text.toLocal8Bit());
            return;
        }
        bytes[i] = char(c);
    }
}

} // namespace kv
