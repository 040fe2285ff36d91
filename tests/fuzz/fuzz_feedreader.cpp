// Reads any bytes as a downloaded news feed: first into the local encoding,
// as the page loader hands a feed over, then into feed items.
#include <cstdint>

#include "scanner/feedreader.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static kv::scanner::FeedReader reader;
    const QByteArray feed = kv::scanner::FeedReader::toLocal8Bit(kv::fuzz::bytesOf(data, size), QByteArray());
    reader.read(feed, 5, 1709622000);
    return 0;
}
