#pragma once

#include "sync/syncstep.h"

namespace kv::sync {

// Channels: new ones go out under "chn"/"new" until the server has numbered
// them, renamed ones under "chn"/"chg"; the reply's "chn"/"idnew" numbers
// ours, and its "chn"/"chn" brings those of the other devices. A channel is
// known between devices by the server's id ("syncId", 0 = none yet), and
// "sended" 0 means its current name has not been reported; a new channel
// whose name is longer than a pass carries is marked so without a server id,
// and waits for none. Names travel as base64 of their UTF-8 bytes.
// (See SyncStep for how collects and applies work.)
class SyncChannels : public SyncStep
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncChannels)

public:
    using SyncStep::SyncStep;

    // Whether a channel still waits for its server id: the pass then depends on
    // the server numbering it, and a follow-up check comes soon after its reply.
    bool hasUnsyncedChannels();
    // Collect: the names of "chn"/"new".
    QString collectChannels();
    // Collect: the items of "chn"/"chg".
    QString collectRenamed();
    // Apply: "chn"/"idnew" of a reply.
    bool applyIds(const QString &list);
    // Apply: "chn"/"chn" of a reply.
    bool applyChannels(const QString &list);
};

} // namespace kv::sync
