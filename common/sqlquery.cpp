/*
 * Implements SqlQuery's editing and the helpers that build or show SQL text. A query is a
 * statement plus a hash of named values: bindValue overwrites an earlier value for the same name,
 * and setQuery resets both the text and the values. renderQuery works on a copy and leaves the
 * query unchanged. quotedName and likeEscaped only rewrite text.
 */
#include "common/sqlquery.h"

#include <algorithm>

#include <QStringList>

namespace kv {

SqlQuery::SqlQuery(const QString &text)
    : text(text)
{ }

void SqlQuery::bindValue(const QString &placeholder, const QVariant &value)
{
    values.insert(placeholder, value);
}

void SqlQuery::setQuery(const QString &newText)
{
    text = newText;
    values.clear();
}

void SqlQuery::append(const QString &more)
{
    if (!more.isEmpty())
        text += more;
}

void registerSqlQueryTypes()
{
    qRegisterMetaType<SqlQuery>("SqlQuery");
    qRegisterMetaType<QList<SqlQuery>>("QList<SqlQuery>");
    qRegisterMetaType<SqlQuery>();
    qRegisterMetaType<QList<SqlQuery>>();
}

QString renderQuery(const SqlQuery &query)
{
    QString text = query.text;
    QStringList names = query.values.keys();
    // Two distinct names of equal length can never contain each other, so the order std::sort
    // leaves among them does not matter.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.size() > b.size();
    });
    for (const QString &name : qAsConst(names)) {
        const QVariant value = query.values.value(name);
        // An InsertedId has no row id until the list runs, so it is shown by its statement
        // position, for example "<id of statement 2>".
        QString shown = value.userType() == qMetaTypeId<InsertedId>()
            ? QStringLiteral("<id of statement %1>").arg(value.value<InsertedId>().index)
            : value.toString();
        shown.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        text.replace(name, QLatin1Char('"') + shown + QLatin1Char('"'));
    }
    return text;
}

QString quotedName(const QString &name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString likeEscaped(QString text)
{
    // Backslashes go first so the escapes added for '%' and '_' are not doubled again: "50%_"
    // becomes "50\%\_".
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    text.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return text;
}

} // namespace kv
