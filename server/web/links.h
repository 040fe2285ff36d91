#pragma once

#include "server/web/entity.h"

namespace kv::server {

// The REST resource "links": the found links the local pages list and mark.
class Links : public Entity
{
public:
    Links();

    QList<QVariantMap> list(const Conditions &conditions, const ConditionLists &conditionLists) override;
    void remove(int id) override;
};

} // namespace kv::server
