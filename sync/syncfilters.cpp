#include "sync/syncfilters.h"

namespace kv::sync {

QString SyncFilters::collectFilters()
{
    return QString();
}

bool SyncFilters::applyFilters(const QString &list)
{
    Q_UNUSED(list)
    return true;
}

} // namespace kv::sync
