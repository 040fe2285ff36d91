// Reads any text as a block path against a fixed page (the block path tests'
// page), in both forms of the first selector. A block found is an element of
// the page's body tree.
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "tests/fuzz/fuzzsupport.h"
#include "tests/fuzz/pagefixture.h"

using kv::scanner::HtmlNode;

namespace {

bool inBody(const kv::scanner::HtmlTree &body, const HtmlNode &node)
{
    for (HtmlNode it = body.begin(); it != body.end(); ++it) {
        if (it.node == node.node)
            return it->isTag();
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kv::fuzz::initialize(argc, argv);
    kv::scanner::HtmlParser &parser = *kv::fuzz::pageReader().parser;
    if (!parser.readBody(kv::test::htmlFixture(QStringLiteral("blockpaths.html"))))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const kv::scanner::HtmlParser &parser = *kv::fuzz::pageReader().parser;
    const QString path = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(size));
    for (const bool nthChildForm : { true, false }) {
        const HtmlNode block = parser.findBlock(path, nthChildForm);
        if (!kv::scanner::isNone(block) && !inBody(parser.bodyTree(), block))
            std::abort();
    }
    return 0;
}
