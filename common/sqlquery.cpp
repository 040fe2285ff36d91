#include "common/sqlquery.h"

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

} // namespace kv
