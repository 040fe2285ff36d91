#include "sync/syncnewlinks.h"

namespace kv::sync {

QString SyncNewLinks::collectLinks()
{
    return QString();
}

bool SyncNewLinks::applyLinks(const QString &list)
{
    Q_UNUSED(list)
    return true;
}

} // namespace kv::sync
