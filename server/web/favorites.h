#pragma once

#include <QHash>

#include "server/web/entity.h"

namespace kv::server {

// The REST resource "favorites": the user's favourite links, newest first,
// from the view "favorites", which leaves out those taken away. Taking a
// favourite away clears its flag in "article" and in "favorite" and marks the
// "favorite" row unsent, which is how the synchronisation program learns of
// it and tells the other devices.
class Favorites : public Entity
{
public:
    Favorites();

    // Every favourite, newest id first; the conditions are not used.
    QList<QVariantMap> list(const Conditions &conditions, const ConditionLists &conditionLists) override;
    // Takes one favourite away; NotFound when no favourite row has the id.
    RestOutcome remove(int id) override;
    // Takes every favourite away, and only for a request without any
    // condition: a nested path or a query key names no set of favourites
    // here (BadRequest).
    RestOutcome removeAll(const Conditions &conditions, const ConditionLists &conditionLists) override;

private:
    using Filter = QList<QVariantMap> (Favorites::*)(const QString &value, int offset, int count);

    QList<QVariantMap> byHost(const QString &value, int offset, int count);
    QList<QVariantMap> byDate(const QString &value, int offset, int count);

    // Selections by a condition's name; nothing reads them yet.
    QHash<QString, Filter> filters;
};

} // namespace kv::server
