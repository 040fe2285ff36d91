#include "sync/syncemail.h"

namespace kv::sync {

QString SyncEmail::collectEmails()
{
    return QString();
}

bool SyncEmail::applyEmails(const QString &list)
{
    Q_UNUSED(list)
    return true;
}

} // namespace kv::sync
