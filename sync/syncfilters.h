#pragma once

#include "sync/syncstep.h"

namespace kv::sync {

// Filter groups: new ones go out under "flt"/"new" with all their keywords;
// the reply's "flt"/"new" comes back here and sets each group's keywords. A
// group is known between devices by its key ("syncHash", a number made from
// its name when it is first sent; "0" or empty = none yet). Names and keyword
// texts (keywords joined by "|") travel as base64 of their UTF-8 bytes.
// (See SyncStep for how collects and applies work.)
class SyncFilters : public SyncStep
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncFilters)

public:
    using SyncStep::SyncStep;

    // Collect: the items of "flt"/"new".
    QString collectFilters();
    // Apply: "flt"/"new" of a reply.
    bool applyFilters(const QString &list);
};

} // namespace kv::sync
