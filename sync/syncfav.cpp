#include "sync/syncfav.h"

namespace kv::sync {

QString SyncFav::collectFavorites()
{
    return QString();
}

QString SyncFav::collectRemoved()
{
    return QString();
}

bool SyncFav::applyFavorites(const QString &list)
{
    Q_UNUSED(list)
    return true;
}

bool SyncFav::applyRemoved(const QString &list)
{
    Q_UNUSED(list)
    return true;
}

} // namespace kv::sync
