#include "sync/syncchannels.h"

namespace kv::sync {

bool SyncChannels::hasUnsyncedChannels()
{
    return false;
}

QString SyncChannels::collectChannels()
{
    return QString();
}

QString SyncChannels::collectRenamed()
{
    return QString();
}

bool SyncChannels::applyIds(const QString &list)
{
    Q_UNUSED(list)
    return true;
}

bool SyncChannels::applyChannels(const QString &list)
{
    Q_UNUSED(list)
    return true;
}

} // namespace kv::sync
