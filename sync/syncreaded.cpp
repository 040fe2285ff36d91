#include "sync/syncreaded.h"

namespace kv::sync {

QString SyncReaded::collectReaded()
{
    return QString();
}

bool SyncReaded::applyReaded(const QString &list)
{
    Q_UNUSED(list)
    return true;
}

} // namespace kv::sync
