#include "server/web/links.h"

namespace kv::server {

Links::Links()
    : Entity(QStringLiteral("links"))
{ }

QList<QVariantMap> Links::list(const Conditions &conditions, const ConditionLists &conditionLists)
{
    Q_UNUSED(conditions)
    Q_UNUSED(conditionLists)
    listCount = 0;
    return {};
}

void Links::remove(int id)
{
    Q_UNUSED(id)
}

} // namespace kv::server
