#pragma once

#include "sync/syncstep.h"

namespace kv::sync {

// Pages and blocks marked in the markup tool. A request carries new and
// changed blocks, then the pages registered without blocks, under "blk"/"new"
// and removed blocks under "blk"/"rm"; the reply's "blk"/"new" and "blk"/"rm"
// come back here.
//
// Row ids never leave the device: a page is known by its address, a block by
// its key, the hash of its page's address and its path (both base64), so that
// every device finds the same block under the same key.
//
// Request items, in "new":
//   block  [<block key>,<channel's server id or 0>,"<b64 address>","<b64 path>",<ban>]
//   page   [<page key>,0,"<b64 address>","null",0]
// and in "rm" the bare block keys. Reply items of "new" carry no key:
//   ["<channel's server id or 0>","<b64 address>","<b64 path>",<ban>]
// where a path that decodes to "null" stands for the page alone.
// (See SyncStep for how collects and applies work.)
class SyncBlocks : public SyncStep
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncBlocks)

public:
    using SyncStep::SyncStep;

    static const QString blocksCategory; // "SyncBlocks"
    static const QString pagesCategory; // "SyncPages"

    // The key of a block, and of a page, in decimal.
    static QString blockKey(const QString &pageUrl, const QString &path);
    static QString pageKey(const QString &pageUrl);

    // Pages and blocks share one cap a pass (PassLimits::blocks); the pages
    // take their room first, so that a page reaches the server no later
    // than its blocks: collectPages(), then collectBlocks().
    //
    // Collect: the page items that follow the blocks in "blk"/"new": unsent
    // pages.
    QString collectPages();
    // Collect: the block items of "blk"/"new": the unsent blocks of a known
    // page whose channel, if any, has its server id already, as many as the
    // pages collected just before left room for.
    QString collectBlocks();
    // Collect: the keys of "blk"/"rm": blocks the user removed, at most
    // PassLimits::removedBlocks.
    QString collectRemoved();
    // Apply: "blk"/"new" of a reply. Creates each missing page with its site
    // and configuration (not scanned here), then stores the block, replacing
    // the local one of the same page and path.
    bool applyBlocks(const QString &list);
    // Apply: "blk"/"rm" of a reply. Deletes every local block whose key the
    // list holds.
    bool applyRemoved(const QString &list);

private:
    int m_pagesTaken = 0; // by the last collectPages(), until collectBlocks()
};

} // namespace kv::sync
