/*
 * Gives Entity its shared behaviour: reading one row by id, building an update from only the
 * columns whose sent text differs from the stored value, and adding SQLite limits to selects. It
 * also maps writer results to REST outcomes and finds the schema's spelling of a name. update()
 * reads the stored row, passes it with the request body to changes(), and sends the one statement
 * that results, if any, to the writer.
 */
#include "server/web/entity.h"

#include <algorithm>

#include "server/web/database.h"
#include "server/web/percentdecoded.h"

namespace kv::server {

namespace {

// Compares by the stored value's type: an Int 5 equals "5" but not "5.0", whose integer reading
// fails; a Double 2.5 equals "2.50"; anything else compares as text.
bool sameValue(const QVariant &stored, const QString &text)
{
    if (stored.isNull())
        return text.isEmpty();
    bool ok = false;
    switch (stored.userType()) {
    case QMetaType::LongLong:
    case QMetaType::Int: {
        const qlonglong number = text.toLongLong(&ok);
        return ok && number == stored.toLongLong();
    }
    case QMetaType::Double: {
        const double number = text.toDouble(&ok);
        return ok && number == stored.toDouble();
    }
    case QMetaType::QByteArray:
        return stored.toByteArray() == text.toUtf8();
    default:
        return stored.toString() == text;
    }
}

} // namespace

// Failed, and any value outside the three cases, falls through to Refused.
RestOutcome outcomeOf(Write::Result result)
{
    switch (result) {
    case Write::Result::Stored:
        return RestOutcome::Done;
    case Write::Result::Locked:
        return RestOutcome::Busy;
    case Write::Result::Failed:
        break;
    }
    return RestOutcome::Refused;
}

Entity::Entity(const QString &table)
    : table(table)
    , dataBase(std::make_unique<DataBase>(QString(), QStringLiteral("Entity::Entity(QString)")))
{ }

Entity::~Entity() = default;

RestOutcome Entity::update(int id, const QVariantMap &data)
{
    const QVariantMap stored = storedRow(table, id);
    if (stored.isEmpty())
        return RestOutcome::NotFound;
    const std::optional<SqlQuery> statement = changes(table, id, stored, data);
    // No changed column means no statement and no write, which still counts as Done.
    return statement ? outcomeOf(dataBase->store({ *statement })) : RestOutcome::Done;
}

RestOutcome Entity::removeAll(const Conditions &conditions, const ConditionLists &conditionLists)
{
    Q_UNUSED(conditions)
    Q_UNUSED(conditionLists)
    return RestOutcome::BadRequest;
}

int Entity::count()
{
    return listCount;
}

QList<QVariantMap> Entity::select(SqlQuery query, int offset, int count)
{
    if (offset >= 0) {
        query.bindValue(QStringLiteral(":a"), offset);
        if (count < 0) {
            query.append(QStringLiteral(" limit :a"));
        } else {
            // SQLite reads "limit X, Y" as skip X rows, then take Y: offset 20 and count 10 give
            // rows 21 to 30.
            query.append(QStringLiteral(" limit :a, :b"));
            query.bindValue(QStringLiteral(":b"), count);
        }
    }
    return dataBase->select(query);
}

QList<QVariantMap> Entity::select(const QString &sql, int offset, int count)
{
    QString text = sql;
    if (offset >= 0) {
        text += QStringLiteral(" limit ") + QString::number(offset);
        if (count >= 0)
            text += QLatin1Char(',') + QString::number(count);
    }
    return dataBase->select(text);
}

QVariantMap Entity::storedRow(const QString &relation, int id)
{
    SqlQuery read(QStringLiteral("select * from ") + quotedName(relation) + QStringLiteral(" where id = :id"));
    read.bindValue(QStringLiteral(":id"), id);
    return dataBase->selectOne(read);
}

std::optional<SqlQuery> Entity::changes(
    const QString &relation, int id, const QVariantMap &stored, const QVariantMap &data)
{
    // The stored row names the columns; the body only gives their values.
    SqlQuery statement(QStringLiteral("update ") + quotedName(relation) + QStringLiteral(" set "));
    int assigned = 0;
    // Only keys of the stored row are visited, so a body key that names no column never reaches
    // the SQL; placeholders :v0, :v1 follow the map's key order. Stored {id:3, n:5, title:"a"}
    // with body {n:"5", title:"b"} gives one assignment, title = :v0.
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        if (it.key() == QLatin1String("id") || !data.contains(it.key()))
            continue;
        const QString text = percentDecoded(data.value(it.key()));
        if (sameValue(it.value(), text))
            continue;
        const QString name = QStringLiteral(":v%1").arg(assigned);
        if (assigned++ > 0)
            statement.append(QStringLiteral(","));
        statement.append(quotedName(it.key()) + QStringLiteral("= ") + name);
        statement.bindValue(name, text);
    }
    if (assigned == 0)
        return std::nullopt;
    statement.append(QStringLiteral(" where id = :id"));
    statement.bindValue(QStringLiteral(":id"), id);
    return statement;
}

QString schemaName(const QStringList &names, const QString &name)
{
    const auto asciiLower = [](QChar c) {
        return c >= QLatin1Char('A') && c <= QLatin1Char('Z') ? QChar(c.unicode() + 32) : c;
    };
    // Returns the first match in list order; letters outside A to Z compare exactly, so "Article"
    // finds "article".
    for (const QString &candidate : names) {
        if (candidate.size() == name.size()
            && std::equal(candidate.begin(), candidate.end(), name.begin(), [&](QChar a, QChar b) {
                   return asciiLower(a) == asciiLower(b);
               }))
            return candidate;
    }
    return QString();
}

} // namespace kv::server
