/*
 * Implements the favorites resource over the view "favorites", with changes written to the
 * "article" and "favorite" tables. Listing stores the view's row count for count() before
 * returning the rows, and each removal sends its updates to the writer as one list through
 * store(). byHost and byDate build filtered selects paged by Entity::select.
 */
#include "server/web/favorites.h"

#include "server/web/database.h"

namespace kv::server {

Favorites::Favorites()
    : Entity(QStringLiteral("favorites"))
    , filters { { QStringLiteral("host"), &Favorites::byHost }, { QStringLiteral("date"), &Favorites::byDate } }
{ }

QList<QVariantMap> Favorites::list(const Conditions &conditions, const ConditionLists &conditionLists)
{
    Q_UNUSED(conditions)
    Q_UNUSED(conditionLists)
    listCount = dataBase->selectOne(QStringLiteral("select count(id) as count from favorites"))
                    .value(QStringLiteral("count"))
                    .toInt();
    return dataBase->select(QStringLiteral("select * from favorites order by id desc"));
}

RestOutcome Favorites::remove(int id)
{
    // The id is looked up in the "favorite" table, not the view, before anything is written.
    if (storedRow(QStringLiteral("favorite"), id).isEmpty())
        return RestOutcome::NotFound;
    SqlQuery article(QStringLiteral("update article set isFavorite = :isFavorite where id = :id"));
    article.bindValue(QStringLiteral(":isFavorite"), 0);
    article.bindValue(QStringLiteral(":id"), id);
    SqlQuery favorite(QStringLiteral("update favorite set isFavorite = 0, sended = 0 where id = :id"));
    favorite.bindValue(QStringLiteral(":id"), id);
    // Both updates go to the writer in one call, the article row first, and one outcome answers
    // for the pair.
    return outcomeOf(dataBase->store({ article, favorite }));
}

RestOutcome Favorites::removeAll(const Conditions &conditions, const ConditionLists &conditionLists)
{
    if (!conditions.isEmpty() || !conditionLists.isEmpty())
        return RestOutcome::BadRequest;
    // The article rows first: the view still lists every favourite then.
    return outcomeOf(dataBase->store({
        SqlQuery(QStringLiteral("update article set isFavorite = 0 where id in (select id from favorites)")),
        SqlQuery(
            QStringLiteral("update favorite set isFavorite = 0, sended = 0 where id in (select id from favorites)")),
    }));
}

QList<QVariantMap> Favorites::byHost(const QString &value, int offset, int count)
{
    SqlQuery query(QStringLiteral("select * from favorites where host = :host"));
    query.bindValue(QStringLiteral(":host"), value);
    return select(query, offset, count);
}

QList<QVariantMap> Favorites::byDate(const QString &value, int offset, int count)
{
    // Only rows whose date is strictly greater than the given one; an equal date is left out.
    SqlQuery query(QStringLiteral("select * from favorites where date > :date"));
    query.bindValue(QStringLiteral(":date"), value);
    return select(query, offset, count);
}

} // namespace kv::server
