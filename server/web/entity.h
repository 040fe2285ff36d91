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
#include "server/web/write.h"

namespace kv::server {

using kv::SqlQuery;

class DataBase;

// The conditions of a REST request: its query keys with their values as the
// bytes stand, the parent condition of a nested path among them. One value
// per key (the last given), and every value of each key in order.
using Conditions = QMap<QByteArray, QByteArray>;
using ConditionLists = QMap<QByteArray, QByteArrayList>;

// What became of a REST request that changes rows.
enum class RestOutcome
{
    Done, // stored, or there was nothing to change
    BadRequest, // the request names no change the resource makes
    NotFound, // the path names no table, or no row
    Refused, // the database refused the change (a constraint, say)
    Busy, // the database stayed locked by another program
};

// The outcome of a request whose change went to the writer.
RestOutcome outcomeOf(Write::Result result);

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
    virtual RestOutcome update(int id, const QVariantMap &data);
    virtual RestOutcome remove(int id) = 0;
    // Changes nothing: BadRequest.
    virtual RestOutcome removeAll(const Conditions &conditions, const ConditionLists &conditionLists);
    // The count the last listing stored.
    virtual int count();

    // The rows of the statement from row `offset` on: `count` of them, or
    // all when `count` is negative; a negative `offset` reads the statement
    // as it stands.
    QList<QVariantMap> select(SqlQuery query, int offset, int count);
    QList<QVariantMap> select(const QString &sql, int offset, int count);

protected:
    // Row `id` of `relation` as stored; empty when there is none.
    QVariantMap storedRow(const QString &relation, int id);
    // The update of `relation`'s row `id`, stored as `stored`, that update()
    // writes; none when no column changes. A stored value and the text sent
    // for it are equal when the text reads as the stored value's type with the
    // same value (5 and "5"), and a NULL equals an empty text.
    static std::optional<SqlQuery> changes(
        const QString &relation, int id, const QVariantMap &stored, const QVariantMap &data);

    const QString table;
    std::unique_ptr<DataBase> dataBase;
    int listCount = 0;
};

// A name as the schema spells it: the entry of `names` that equals it,
// ignoring ASCII case as SQLite compares names; empty when none does.
QString schemaName(const QStringList &names, const QString &name);

} // namespace kv::server
