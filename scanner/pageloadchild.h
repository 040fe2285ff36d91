#pragma once

#include <QStringList>

namespace kv::scanner {

// The page-loading child ("scn" and a page id): loads the page with WebLoader
// and writes its hand-off file, or ends early when the close command reaches
// the scheduler's mailbox. arguments are those after "scn". Needs the
// application object; returns the exit code (0 in every ordinary case).
int runPageLoader(const QStringList &arguments);

} // namespace kv::scanner
