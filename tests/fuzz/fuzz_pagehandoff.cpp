// Reads any bytes as a page hand-off file. A page read whole must come back
// the same from the file the writer makes of it.
#include <cstdint>
#include <cstdlib>

#include "common/pagehandofffile.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kv::PageHandoff page;
    if (!kv::PageHandoffFile::decode(kv::fuzz::bytesOf(data, size), &page))
        return 0;
    kv::PageHandoff again;
    if (!kv::PageHandoffFile::decode(kv::PageHandoffFile::encode(page), &again) || !(again == page))
        std::abort();
    return 0;
}
