// Reads any bytes as a reply of the synchronisation server, as kv_sync cuts
// its lists and values out by key. The first two lines of the input are an
// outer and an inner key (the dictionary holds the keys kv_sync asks for);
// the rest is the reply, taken as kv_sync takes a frame's bytes: up to the
// first zero byte, as Latin-1. A list cut out is "[]" or a part of the reply
// that ends in "]", and the values and items read out of it are plain; a
// value is null or a part of the reply.
#include <cstdint>
#include <cstdlib>

#include <QList>

#include "sync/jsonextractor.h"
#include "tests/fuzz/fuzzsupport.h"

using kv::sync::JsonExtractor;

namespace {

// The values read out of a list hold no quote and no comma; a list of texts
// gives no empty value.
void checkValues(const QString &list)
{
    const auto plain = [](const QString &value) {
        return !value.contains(QLatin1Char('"')) && !value.contains(QLatin1Char(','));
    };
    for (const QString &value : JsonExtractor::textsOf(list)) {
        if (value.isEmpty() || !plain(value))
            std::abort();
    }
    for (const QStringList &item : JsonExtractor::itemsOf(list)) {
        if (item.isEmpty())
            std::abort();
        for (const QString &value : item) {
            if (!plain(value))
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> parts = kv::fuzz::bytesOf(data, size).split('\n');
    if (parts.size() < 3)
        return 0;
    const QString outer = QString::fromLatin1(parts.at(0));
    const QString inner = QString::fromLatin1(parts.at(1));
    QByteArray bytes = kv::fuzz::bytesOf(data, size).mid(parts.at(0).size() + parts.at(1).size() + 2);
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    const QString reply = QString::fromLatin1(bytes);

    for (const QString &key : { QString(), inner }) {
        const QString list = JsonExtractor::arrayOf(reply, outer, key);
        if (list != QLatin1String("[]") && (!list.endsWith(QLatin1Char(']')) || !reply.contains(list)))
            std::abort();
        checkValues(list);
    }
    const QString value = JsonExtractor::valueOf(reply, outer);
    if (!value.isNull() && !reply.contains(value))
        std::abort();
    return 0;
}
