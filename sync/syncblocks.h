#pragma once

#include "sync/syncstep.h"

namespace kv::sync {

// Pages and blocks marked in the markup tool. A request carries new and
// changed blocks, then the pages registered without blocks, under "blk"/"new"
// and removed blocks under "blk"/"rm"; the reply's "blk"/"new" and "blk"/"rm"
// come back here.
// (See SyncStep for how collects and applies work.)
class SyncBlocks : public SyncStep
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncBlocks)

public:
    using SyncStep::SyncStep;

    // Collect: the block items of "blk"/"new".
    QString collectBlocks();
    // Collect: the page items that follow them.
    QString collectPages();
    // Collect: the keys of "blk"/"rm".
    QString collectRemoved();
    // Apply: "blk"/"new" of a reply.
    bool applyBlocks(const QString &list);
    // Apply: "blk"/"rm" of a reply.
    bool applyRemoved(const QString &list);
};

} // namespace kv::sync
