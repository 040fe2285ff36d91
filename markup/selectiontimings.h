#pragma once

#include <QString>

namespace kv::selection {

// The intervals of kv_selection, in milliseconds, read once per process: the
// values below, each of which the environment variable KV_SELECTION_TIMINGS
// can shorten for tests (see common/timingoverrides.h), e.g.
//     KV_SELECTION_TIMINGS=pageLoad=3000,mailboxPoll=100
// kv_scanner passes its environment on to the kv_selection it starts.
struct SelectionTimings
{
    int mailboxPoll = 500; // how often an instance reads the mailbox
    int pageLoad = 60000; // a page load that has not finished by then is given up
    int borderDelay = 20; // the frame follows the pointer after a burst of moves

    static const SelectionTimings &current();
    static SelectionTimings parse(const QString &overrides);
    static const char *environmentName() { return "KV_SELECTION_TIMINGS"; }
};

} // namespace kv::selection
