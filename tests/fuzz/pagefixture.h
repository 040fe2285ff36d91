#pragma once

// The program folder, user database and HtmlParser of the page-reader fuzz
// targets, made once per process: the fixture of the parse-flow tests with
// marked blocks on the watched page.

#include <memory>

#include "tests/scanner_parse/parsefixture.h"

namespace kv::fuzz {

struct PageReader
{
    test::ParseFixture fixture;
    std::unique_ptr<scanner::HtmlParser> parser;
};

// Every call after the first returns the same reader; aborts when it cannot
// be made.
PageReader &pageReader();

} // namespace kv::fuzz
