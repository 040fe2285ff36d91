/*
 * Builds the timing values from the defaults plus any override text, binding each name to its
 * member's address for applyTimingOverrides.
 */
#include "scanner/scannertimings.h"

#include "common/timingoverrides.h"

namespace kv::scanner {

ScannerTimings ScannerTimings::parse(const QString &overrides)
{
    ScannerTimings timings;
    applyTimingOverrides(overrides,
        { { "documentLoading", &timings.documentLoading },
            { "activeReply", &timings.activeReply },
            { "pageRender", &timings.pageRender },
            { "frameWait", &timings.frameWait },
            { "renderLimit", &timings.renderLimit },
            { "childKill", &timings.childKill },
            { "mailboxPoll", &timings.mailboxPoll },
            { "passInterval", &timings.passInterval },
            { "linkImport", &timings.linkImport } });
    return timings;
}

const ScannerTimings &ScannerTimings::current()
{
    // A function-local static: the environment is read on the first call only, so later changes to
    // it within the process have no effect.
    static const ScannerTimings timings = parse(timingOverridesFromEnvironment(environmentName()));
    return timings;
}

} // namespace kv::scanner
