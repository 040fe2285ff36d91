#pragma once

#include "sync/syncstep.h"

namespace kv::sync {

// Read marks: links read on this device go out under "lnk"/"rdd", at most
// PassLimits::readMarks a pass, by their key ("syncHash"); the reply's "rnew" and "rdd" lists
// mark links read here, already reported.
// (See SyncStep for how collects and applies work.)
class SyncReaded : public SyncStep
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncReaded)

public:
    using SyncStep::SyncStep;

    // Collect: the items of "lnk"/"rdd".
    QString collectReaded();
    // Apply: "rnew" or "rdd" of a reply.
    bool applyReaded(const QString &list);
};

} // namespace kv::sync
