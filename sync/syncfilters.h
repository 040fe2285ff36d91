#pragma once

#include "sync/syncstep.h"

namespace kv::sync {

// Filter groups: new ones go out under "flt"/"new"; the reply's "flt"/"new"
// comes back here.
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
