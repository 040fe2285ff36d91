// Reads any bytes as one request of a device to kv_sync_server: the envelope
// with the device's ids first, then, for a request whose ids are good, its
// lists. A request read whole holds no more links or read marks than a device
// sends, and every item of its lists is either kept or counted as dropped.
#include <cstdint>
#include <cstdlib>

#include <QJsonArray>
#include <QJsonObject>

#include "platform/sync/passrequest.h"
#include "tests/fuzz/fuzzsupport.h"

using kv::platform::PassRequest;

namespace {

// The items of a list given by outer and, where there is one, inner key.
int itemsOf(const QJsonObject &object, const char *outer, const char *inner = nullptr)
{
    const QJsonValue value = object.value(QLatin1String(outer));
    if (!inner)
        return value.toArray().size();
    return value.toObject().value(QLatin1String(inner)).toArray().size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PassRequest request;
    QJsonObject object;
    QString reason;
    if (!request.readEnvelope(kv::fuzz::bytesOf(data, size), &object, &reason)) {
        if (reason.isEmpty())
            std::abort();
        return 0;
    }
    if (request.uid <= 0 || request.pid <= 0)
        std::abort();
    if (!request.readLists(object, &reason)) {
        if (reason.isEmpty())
            std::abort();
        return 0;
    }
    if (request.links.size() > PassRequest::maxLinks || request.readMarks.size() > PassRequest::maxReadMarks)
        std::abort();
    const int items = itemsOf(object, "chn", "new") + itemsOf(object, "chn", "chg") + itemsOf(object, "blk", "new")
        + itemsOf(object, "blk", "rm") + itemsOf(object, "flt", "new") + itemsOf(object, "fav", "new")
        + itemsOf(object, "fav", "rm") + itemsOf(object, "eml") + itemsOf(object, "lnk", "new")
        + itemsOf(object, "lnk", "rdd");
    if (request.itemCount() + request.dropped != items)
        std::abort();
    return 0;
}
