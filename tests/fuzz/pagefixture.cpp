#include "tests/fuzz/pagefixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace kv::fuzz {

PageReader &pageReader()
{
    static PageReader *reader = [] {
        auto *made = new PageReader;
        test::ParseFixture &fixture = made->fixture;
        // The blocks of the link selection tests' front page: two content
        // blocks, a ban block and one that no longer resolves; a link stored
        // the day before.
        const bool ok = fixture.isValid()
            && fixture.addBlock(11,
                QStringLiteral("BODY>DIV:nth-child(2)>DIV:nth-child(1);DIV.content>DIV.lead"),
                false,
                3,
                QStringLiteral("11"))
            && fixture.addBlock(
                12, QStringLiteral("DIV#sport>UL:nth-child(1);DIV#sport>UL(1)"), false, 4, QStringLiteral("1"))
            && fixture.addBlock(13, QStringLiteral("DIV#promo;DIV#promo"), true, 0, QStringLiteral("111"))
            && fixture.addBlock(14,
                QStringLiteral("BODY>DIV:nth-child(7)>UL:nth-child(1);DIV.gone>UL(1)"),
                false,
                5,
                QStringLiteral("10"))
            && fixture.addLink(
                QStringLiteral("http://harbour.example.org/news/2024/lifeboat-crew-honoured.html"), 86400);
        if (!ok) {
            fprintf(stderr, "no page fixture: %s\n", qPrintable(fixture.lastError()));
            std::abort();
        }
        made->parser = std::make_unique<scanner::HtmlParser>();
        return made;
    }();
    return *reader;
}

} // namespace kv::fuzz
