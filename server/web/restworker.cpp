/*
 * Serves one worker's REST requests against its own database connection. parseUri turns a path and
 * its query items into a RestUri, and get, post, put and remove use it to reach either a
 * registered entity ("links" or "favorites") or a table or view listed in the schema. The
 * constructor reads the relation names once, and relation() reads them again if that list came
 * back empty; columns are asked of the database on each call. Table and column names put into SQL
 * come from the schema and are quoted with quotedName, while values are bound. Each writing method
 * maps the database's store result to a RestOutcome through outcomeOf.
 */
#include "server/web/restworker.h"

#include <optional>

#include <QJsonDocument>
#include <QJsonObject>

#include "common/jsonreader.h"
#include "server/render/analyzer.h"
#include "server/web/database.h"
#include "server/web/favorites.h"
#include "server/web/jsonserializer.h"
#include "server/web/links.h"
#include "server/web/percentdecoded.h"

namespace kv::server {

namespace {

// True only when the first byte is an ASCII letter; an empty segment reads as '\0' and fails. The
// later bytes are not checked.
bool isName(const QByteArray &segment)
{
    const char first = segment.isEmpty() ? '\0' : segment.at(0);
    return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
}

// A whole decimal number that fits an int, with an optional minus sign.
std::optional<int> wholeNumber(const QByteArray &segment)
{
    // digits is the index of the first digit: 1 after a leading minus, otherwise 0. An empty
    // segment or a lone "-" then has no digits and is refused.
    const int digits = segment.startsWith('-') ? 1 : 0;
    if (segment.size() == digits)
        return std::nullopt;
    // Only ASCII digits may follow, so "+5", " 5" and "5x" are refused before toInt sees them.
    for (int i = digits; i < segment.size(); ++i) {
        if (segment.at(i) < '0' || segment.at(i) > '9')
            return std::nullopt;
    }
    // The digit check cannot catch overflow, but toInt can: "2147483648" has valid digits, fails
    // here and gives nullopt.
    bool ok = false;
    const int number = segment.toInt(&ok, 10);
    return ok ? std::optional<int>(number) : std::nullopt;
}

// Wraps each row as a QVariant, keeping the order, so the rows serialize as one JSON array.
QVariantList toList(const QList<QVariantMap> &rows)
{
    QVariantList list;
    list.reserve(rows.size());
    for (const QVariantMap &row : rows)
        list.append(row);
    return list;
}

// A request body as a JSON object; nothing for anything else.
std::optional<QVariantMap> bodyMap(const QByteArray &content)
{
    // Any document that is not an object, such as an array or a scalar, gives nullopt, which every
    // caller answers with BadRequest.
    const QJsonDocument document = kv::readJson(content);
    if (!document.isObject())
        return std::nullopt;
    return document.object().toVariantMap();
}

} // namespace

RestWorker::RestWorker()
    : dataBase(std::make_unique<DataBase>(QString(), QStringLiteral("RestWorker::RestWorker()")))
{
    installSigsegvHandler();
    entities.emplace(QByteArrayLiteral("links"), std::make_unique<Links>());
    entities.emplace(QByteArrayLiteral("favorites"), std::make_unique<Favorites>());
    // If this read leaves the list empty, relation() reads the schema again on its next call.
    readRelations();
}

RestWorker::~RestWorker() = default;

RestUri RestWorker::parseUri(const QByteArray &uri, const QueryItems &params)
{
    // Splitting "/links/5/" gives empty pieces at both ends. Removing every empty piece also
    // collapses doubled slashes, so "//links//5" parses like "/links/5".
    QList<QByteArray> segments = uri.split('/');
    segments.removeAll(QByteArray());

    RestUri result;
    const int count = segments.size();
    if (count < 1 || count > 4)
        return result;
    // Names stand at the even places, numbers at the odd ones.
    const bool nested = count >= 3;
    // For "/links/7/favorites/3" the count is 4, so the name is segment 2, "favorites", and
    // segment 0 must also begin with a letter. resource is set before this check, so get can still
    // give an entity's reply shape for a refused path.
    const QByteArray name = segments.at(nested ? 2 : 0);
    result.resource = QString::fromLatin1(name);
    if (!isName(name) || (nested && !isName(segments.at(0))))
        return result;

    std::optional<int> id;
    // An even count ends with an id, as in "/links/5" or "/a/1/b/5". A zero or non-number id
    // leaves the result invalid.
    if (count % 2 == 0) {
        id = wholeNumber(segments.last());
        if (!id || *id == 0)
            return result;
    }
    if (nested) {
        // The parent id must be positive, so "/links/0/favorites" and "/links/-1/favorites" are
        // invalid.
        const std::optional<int> parentId = wholeNumber(segments.at(1));
        if (!parentId || *parentId <= 0)
            return result;
        // A positive id names its row and the parent is not used; a negative
        // one names no row, and the parent's rows are meant.
        if (!id || *id < 0) {
            const QByteArray parent = segments.at(0);
            result.parentId = *parentId;
            // For "/links/7/favorites": parentId is 7, parentKey is "linkId" ("links" without its
            // "s"), and the condition value is the text "7".
            result.parentKey = parent.left(parent.size() - 1) + "Id";
            result.conditions.insert(result.parentKey, QByteArray::number(*parentId));
            result.conditionLists[result.parentKey].append(QByteArray::number(*parentId));
            // Clearing the id makes a negative id behave exactly like no id: result.id ends as 0.
            id.reset();
        }
    }
    result.id = id.value_or(0);

    // Query items come after the parent condition, so a query key equal to parentKey overrides the
    // parent's value in conditions.
    for (const auto &[key, value] : params) {
        result.conditions.insert(key, value);
        result.conditionLists[key].append(value);
    }
    result.valid = true;
    return result;
}

QByteArray RestWorker::get(QByteArray uri, QueryItems params)
{
    const RestUri rest = parseUri(uri, params);
    // An entity answers even an invalid path, with no rows. For "links" the rows are wrapped
    // together with owner->count(), and count is 0 when the path is invalid.
    if (Entity *owner = entity(rest)) {
        const QVariantList rows =
            rest.valid ? toList(owner->list(rest.conditions, rest.conditionLists)) : QVariantList();
        if (rest.resource != QLatin1String("links"))
            return serializeJson(rows);
        return serializeJson(QVariantMap {
            { QStringLiteral("count"), rest.valid ? owner->count() : 0 },
            { QStringLiteral("entity"), rows },
        });
    }

    // Any other name must be a relation in the schema. An invalid path or an unknown name gets an
    // empty JSON array, and no SQL runs.
    const QString table = rest.valid ? relation(rest.resource) : QString();
    if (table.isEmpty())
        return serializeJson(QVariantList());

    SqlQuery query(QStringLiteral("select * from ") + quotedName(table));
    if (rest.parentId > 0) {
        // If the table has no column named by parentKey, the reply is an empty list rather than
        // every row.
        const QString key = column(table, QString::fromLatin1(rest.parentKey));
        if (key.isEmpty())
            return serializeJson(QVariantList());
        query.append(QStringLiteral(" where ") + quotedName(key) + QStringLiteral(" = :id"));
        query.bindValue(QStringLiteral(":id"), rest.parentId);
    } else if (rest.id != 0) {
        query.append(QStringLiteral(" where id = :id"));
        query.bindValue(QStringLiteral(":id"), rest.id);
    }

    // "range=a,b" reads b - a rows from row a on; "range=n" the first n.
    // Other query keys are not used here.
    if (rest.conditions.contains("range")) {
        // "range=10,30" gives offset 10 and end 30, so "limit 10, 20". "range=5" gives offset 0
        // and end 5. "range=30,10" or "range=0" leaves end - offset <= 0, so no limit is added and
        // every row is read. A non-numeric part reads as 0.
        const QList<QByteArray> range = rest.conditions.value("range").split(',');
        int offset = range.at(0).trimmed().toInt();
        int end = offset;
        if (range.size() > 1)
            end = range.at(1).trimmed().toInt();
        else
            offset = 0;
        if (end - offset > 0) {
            query.append(QStringLiteral(" limit :a, :b"));
            query.bindValue(QStringLiteral(":a"), offset);
            query.bindValue(QStringLiteral(":b"), end - offset);
        }
    }

    const QList<QVariantMap> rows = dataBase->select(query);
    // The rows are returned in the reverse of the order select gave them; with a range, the
    // window's last row comes first.
    QVariantList reversed;
    reversed.reserve(rows.size());
    for (auto row = rows.crbegin(); row != rows.crend(); ++row)
        reversed.append(*row);
    return serializeJson(reversed);
}

RestWorker::Inserted RestWorker::post(QByteArray uri, QByteArray content)
{
    // Every name is a table here, the entities' too.
    const RestUri rest = parseUri(uri, {});
    // Even "links" and "favorites" resolve through the schema here, bypassing their entities. Only
    // the path's last name is used: its id and its parent are not written into the row.
    const QString table = rest.valid ? relation(rest.resource) : QString();
    if (table.isEmpty())
        return { RestOutcome::NotFound, {} };

    const std::optional<QVariantMap> body = bodyMap(content);
    if (!body)
        return { RestOutcome::BadRequest, {} };
    QMap<QString, QVariant> taken;
    // Only body keys that equal a column name are kept, "id" included; other keys are dropped.
    // Because taken is a QMap, columns are bound in name order.
    for (const QString &name : dataBase->columns(table)) {
        if (body->contains(name))
            taken.insert(name, body->value(name));
    }
    if (taken.isEmpty())
        return { RestOutcome::BadRequest, {} };

    QStringList names;
    QStringList placeholders;
    SqlQuery insert;
    for (auto it = taken.constBegin(); it != taken.constEnd(); ++it) {
        // Placeholders are numbered by position (:v0, :v1 and so on), so no column name appears in
        // placeholder text.
        const QString placeholder = QStringLiteral(":v%1").arg(names.size());
        names.append(quotedName(it.key()));
        placeholders.append(placeholder);
        // Each value is bound as percent-decoded text: a JSON 5 is bound as "5".
        insert.bindValue(placeholder, percentDecoded(it.value()));
    }
    insert.text = QStringLiteral("insert into %1 (%2) values (%3)")
                      .arg(quotedName(table), names.join(QLatin1Char(',')), placeholders.join(QLatin1Char(',')));
    QVector<qint64> ids;
    const RestOutcome outcome = outcomeOf(dataBase->store({ insert }, &ids));
    if (outcome != RestOutcome::Done)
        return { outcome, {} };
    // ids.value(0) gives 0 when store reported no id, and the reply then carries -1.
    const qint64 id = ids.value(0);
    return { outcome, "{\"id\": " + QByteArray::number(id > 0 ? id : -1) + '}' };
}

RestOutcome RestWorker::put(QByteArray uri, QueryItems params, QByteArray content)
{
    // Only a path with an id names a row to update: "showed" on the id 0
    // would mark every top-level link read.
    const RestUri rest = parseUri(uri, params);
    if (!rest.valid || rest.id == 0)
        return RestOutcome::NotFound;
    Entity *owner = entity(rest);
    // An entity's path skips the schema lookup, but its body must still be a JSON object before
    // the entity's own update receives it.
    const QString table = owner ? QString() : relation(rest.resource);
    if (!owner && table.isEmpty())
        return RestOutcome::NotFound;
    const std::optional<QVariantMap> body = bodyMap(content);
    if (!body)
        return RestOutcome::BadRequest;
    if (owner)
        return owner->update(rest.id, *body);
    // Checking the row first turns an update of a missing id into NotFound rather than a Done that
    // changed nothing.
    if (!hasRow(table, rest.id))
        return RestOutcome::NotFound;

    SqlQuery update(QStringLiteral("update ") + quotedName(table) + QStringLiteral(" set "));
    QStringList assignments;
    for (const QString &name : dataBase->columns(table)) {
        // "id" is never assigned, so a body cannot renumber its row; keys that name no column are
        // ignored.
        if (name == QLatin1String("id") || !body->contains(name))
            continue;
        const QString placeholder = QStringLiteral(":v%1").arg(assignments.size());
        assignments.append(quotedName(name) + QLatin1Char('=') + placeholder);
        update.bindValue(placeholder, percentDecoded(body->value(name)));
    }
    // A body with no usable column reports Done without running any SQL.
    if (assignments.isEmpty())
        return RestOutcome::Done;
    update.append(assignments.join(QLatin1Char(',')) + QStringLiteral(" where id = :id"));
    update.bindValue(QStringLiteral(":id"), rest.id);
    return outcomeOf(dataBase->store({ update }));
}

RestOutcome RestWorker::remove(QByteArray uri, QueryItems params)
{
    const RestUri rest = parseUri(uri, params);
    if (!rest.valid)
        return RestOutcome::NotFound;
    if (Entity *owner = entity(rest))
        return rest.id != 0 ? owner->remove(rest.id) : owner->removeAll(rest.conditions, rest.conditionLists);
    const QString table = relation(rest.resource);
    if (table.isEmpty())
        return RestOutcome::NotFound;

    SqlQuery statement(QStringLiteral("delete from ") + quotedName(table));
    if (rest.id != 0) {
        // Checking first makes a delete of a missing id NotFound rather than Done.
        if (!hasRow(table, rest.id))
            return RestOutcome::NotFound;
        statement.append(QStringLiteral(" where id = :id"));
        statement.bindValue(QStringLiteral(":id"), rest.id);
    } else if (!params.isEmpty()) {
        // Query keys would narrow the rows, but nothing here reads them:
        // better to delete none than more than was asked for.
        return RestOutcome::BadRequest;
    } else if (rest.parentId > 0) {
        // A parent key that the table lacks gives NotFound rather than an unfiltered delete.
        const QString key = column(table, QString::fromLatin1(rest.parentKey));
        if (key.isEmpty())
            return RestOutcome::NotFound;
        statement.append(QStringLiteral(" where ") + quotedName(key) + QStringLiteral(" = :id"));
        statement.bindValue(QStringLiteral(":id"), rest.parentId);
    }
    // With no id, no query and no parent, the statement has no where clause and deletes every row
    // of the table.
    return outcomeOf(dataBase->store({ statement }));
}

Entity *RestWorker::entity(const RestUri &uri) const
{
    // The key is the resource's Latin-1 bytes, matched exactly against the registered names.
    const auto found = entities.find(uri.resource.toLatin1());
    return found == entities.end() ? nullptr : found->second.get();
}

QString RestWorker::relation(const QString &resource)
{
    // A worker that could not read the schema at its start tries again.
    if (relations.isEmpty())
        readRelations();
    return schemaName(relations, resource);
}

QString RestWorker::column(const QString &relation, const QString &name)
{
    // The columns are asked of the database on every call; nothing is cached here.
    return schemaName(dataBase->columns(relation), name);
}

bool RestWorker::hasRow(const QString &relation, int id)
{
    // Only a relation with an id column has rows a path can name.
    if (dataBase->columns(relation).isEmpty())
        return false;
    SqlQuery read(QStringLiteral("select 1 as found from ") + quotedName(relation) + QStringLiteral(" where id = :id"));
    read.bindValue(QStringLiteral(":id"), id);
    // Only whether a row exists matters; selecting a constant reads none of the row's columns.
    return !dataBase->selectOne(read).isEmpty();
}

// The schema changes only while kv_server is stopped, so a worker reads it
// once.
void RestWorker::readRelations()
{
    // sqlite_master also lists indexes and triggers; only tables and views are taken.
    const QList<QVariantMap> rows =
        dataBase->select(QStringLiteral("select name from sqlite_master where type in ('table', 'view')"));
    for (const QVariantMap &row : rows) {
        const QString name = row.value(QStringLiteral("name")).toString();
        // Internal names such as sqlite_sequence are skipped in any letter case. The list is only
        // appended to, which is sound because relation() reads again only while it is empty.
        if (!name.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive))
            relations.append(name);
    }
}

} // namespace kv::server
