#pragma once

#include "sync/syncstep.h"

namespace kv::sync {

// Links the scanner found on this device go out under "lnk"/"new"; the
// links of the reply's "lnk"/"new" are handed to kv_scanner in a
// synchronised-links file.
// (See SyncStep for how collects and applies work.)
class SyncNewLinks : public SyncStep
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncNewLinks)

public:
    using SyncStep::SyncStep;

    // Collect: the items of "lnk"/"new".
    QString collectLinks();
    // Apply: "lnk"/"new" of a reply.
    bool applyLinks(const QString &list);
};

} // namespace kv::sync
