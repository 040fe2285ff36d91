// Reads any bytes as a loaded page through kv_scanner's whole parse flow:
// body reading, the page's marked blocks resolved, link selection in the
// blocks and, as on a first scan, over the whole body. Every link chosen is
// an http(s) address, and the page's change count is the number of links.
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/fuzzsupport.h"
#include "tests/fuzz/pagefixture.h"

using kv::scanner::LinkRecord;
using kv::scanner::ScannerData;

namespace {

void parse(ScannerData data)
{
    kv::scanner::HtmlParser &parser = *kv::fuzz::pageReader().parser;
    parser.parse(&data);
    const kv::scanner::LinkList links = parser.links();
    if (links.size() != data.changes)
        std::abort();
    for (const LinkRecord &link : links) {
        const QString scheme = link.url.scheme();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kv::fuzz::initialize(argc, argv);
    kv::fuzz::pageReader();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content = kv::fuzz::bytesOf(data, size);
    parse(kv::test::ParseFixture::page(content));
    parse(kv::test::ParseFixture::page(content, true));
    return 0;
}
