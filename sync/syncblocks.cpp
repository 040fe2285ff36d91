#include "sync/syncblocks.h"

namespace kv::sync {

QString SyncBlocks::collectBlocks()
{
    return QString();
}

QString SyncBlocks::collectPages()
{
    return QString();
}

QString SyncBlocks::collectRemoved()
{
    return QString();
}

bool SyncBlocks::applyBlocks(const QString &list)
{
    Q_UNUSED(list)
    return true;
}

bool SyncBlocks::applyRemoved(const QString &list)
{
    Q_UNUSED(list)
    return true;
}

} // namespace kv::sync
