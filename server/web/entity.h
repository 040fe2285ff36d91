#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "common/sqlquery.h"

namespace kv::server {

using kv::SqlQuery;

class DataBase;

// The conditions of a REST request: its query keys with their values as the
// bytes stand, the parent condition of a nested path among them. One value
// per key (the last given), and every value of each key in order.
using Conditions = QMap<QByteArray, QByteArray>;
using ConditionLists = QMap<QByteArray, QByteArrayList>;

// A REST resource with SQL of its own, bound to one table or view of the
// user database, with a read connection of its own. Each entity checks the
// condition keys it is given itself: only names it knows reach its SQL.
// Used in the thread of its REST worker only.
class Entity
{
public:
    explicit Entity(const QString &table);
    virtual ~Entity();
    Entity(const Entity &) = delete;
    Entity &operator=(const Entity &) = delete;

    virtual QList<QVariantMap> list(const Conditions &conditions, const ConditionLists &conditionLists) = 0;
    // Writes the columns of `data` whose percent-decoded text differs from
    // the stored row; a column `data` does not carry keeps its value, and
    // the id is never assigned.
    virtual void update(int id, const QVariantMap &data);
    virtual void remove(int id) = 0;
    // Does nothing.
    virtual void removeAll(const Conditions &conditions, const ConditionLists &conditionLists);
    // The count the last listing stored.
    virtual int count();

    // The rows of the statement from row `offset` on: `count` of them, or
    // all when `count` is negative; a negative `offset` reads the statement
    // as it stands.
    QList<QVariantMap> select(SqlQuery query, int offset, int count);
    QList<QVariantMap> select(const QString &sql, int offset, int count);

protected:
    // The update of `relation`'s row `id` that update() writes; none when no
    // column changes or there is no such row. A stored value and the text sent
    // for it are equal when the text reads as the stored value's type with the
    // same value (5 and "5"), and a NULL equals an empty text.
    std::optional<SqlQuery> changes(const QString &relation, int id, const QVariantMap &data);

    const QString table;
    std::unique_ptr<DataBase> dataBase;
    int listCount = 0;
};

// A name as the schema spells it: the entry of `names` that equals it,
// ignoring ASCII case as SQLite compares names; empty when none does.
QString schemaName(const QStringList &names, const QString &name);

} // namespace kv::server
