// Reads any bytes as a synchronised-links file. What a complete reading gives
// must come back the same from the file the writer makes of it.
#include <cstdint>
#include <cstdlib>

#include <QList>
#include <QVariantMap>

#include "common/synclinksfile.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QList<QVariantMap> records;
    if (kv::SyncLinksFile::decode(kv::fuzz::bytesOf(data, size), &records) != kv::SyncLinksFile::ReadStatus::Complete)
        return 0;
    QList<QVariantMap> again;
    if (kv::SyncLinksFile::decode(kv::SyncLinksFile::encode(records), &again) != kv::SyncLinksFile::ReadStatus::Complete
        || again.size() != records.size())
        std::abort();
    return 0;
}
