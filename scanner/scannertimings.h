#pragma once

#include <QString>

namespace kv::scanner {

// The limits and intervals of kv_scanner, in milliseconds. They are read once
// per process: the values below, each of which the environment variable
// KV_SCANNER_TIMINGS can shorten for tests (see common/timingoverrides.h), e.g.
//     KV_SCANNER_TIMINGS=documentLoading=2000,frameWait=1000,childKill=8000
// The names are those of the members below.
// The scheduler passes the variable on to its page-loading children with the
// rest of its environment.
struct ScannerTimings
{
    int documentLoading = 40000; // a page that never becomes quiet stops loading
    int activeReply = 500; // quiet time after the page's last request
    int pageRender = 1000; // the layout must stay still this long
    int frameWait = 5000; // wait for a frame that has not ended, then stop it
    int renderLimit = 10000; // after this long, size changes no longer delay the end
    int childKill = 60000; // the scheduler kills a page-loading child after this
    int mailboxPoll = 500; // how often a process reads its command mailbox
    int passInterval = 60000; // the scheduler's passes after the first
    int linkImport = 30000; // the link store's imports of synchronised-links files

    static const ScannerTimings &current();
    // The defaults with the overrides of a KV_SCANNER_TIMINGS text applied.
    static ScannerTimings parse(const QString &overrides);
    static const char *environmentName() { return "KV_SCANNER_TIMINGS"; }
};

} // namespace kv::scanner
