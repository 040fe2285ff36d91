#pragma once

#include "sync/syncstep.h"

namespace kv::sync {

// Favourites: new ones go out under "fav"/"new", removed ones under
// "fav"/"rm"; the reply's "fav"/"new" and "fav"/"rm" come back here. A
// favourite is known between devices by its key ("syncHash", an MD5 in hex
// made from its page, address and title when it is first sent); "sended" 0
// means its current state (favourite or removed) has not been reported.
// Texts travel as base64 of their UTF-8 bytes.
// (See SyncStep for how collects and applies work.)
class SyncFav : public SyncStep
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncFav)

public:
    using SyncStep::SyncStep;

    // Collect: the items of "fav"/"new".
    QString collectFavorites();
    // Collect: the keys of "fav"/"rm".
    QString collectRemoved();
    // Apply: "fav"/"new" of a reply.
    bool applyFavorites(const QString &list);
    // Apply: "fav"/"rm" of a reply.
    bool applyRemoved(const QString &list);
};

} // namespace kv::sync
