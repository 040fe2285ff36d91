#pragma once

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

namespace kv {

// One SQL statement with its named values (":pageId" and the like). Binding a
// name twice keeps the last value.
struct SqlQuery
{
    QString text;
    QHash<QString, QVariant> values;

    SqlQuery() = default;
    SqlQuery(const QString &text); // NOLINT: a statement text is a query without values

    void bindValue(const QString &placeholder, const QVariant &value);
    // Replaces the text and drops every value.
    void setQuery(const QString &text);
    // Appends a non-empty text to the statement.
    void append(const QString &more);
};

// A value that stands for the row id SQLite gave the insert at position `index`
// of the same list write (a writer's list write or insert). It lets one list
// insert rows and refer to them, for example as parent ids, before the ids are
// known. It reads as 0 when that insert stored nothing.
struct InsertedId
{
    int index = -1;

    static QVariant of(int index) { return QVariant::fromValue(InsertedId { index }); }
};

// Makes "SqlQuery" and "QList<SqlQuery>" known to queued connections.
void registerSqlQueryTypes();

// The statement with each placeholder replaced by its value in double quotes
// (double quotes inside doubled), for messages. Longer names are replaced
// first, so ":id" never eats the start of ":idx".
QString renderQuery(const SqlQuery &query);

// A name as an SQL identifier: in double quotes, its own quotes doubled.
QString quotedName(const QString &name);

// The text as the start of a LIKE pattern that matches it as it stands: its
// '\', '%' and '_' escaped with '\', for "like ... escape '\'".
QString likeEscaped(QString text);

} // namespace kv

Q_DECLARE_METATYPE(kv::SqlQuery)
Q_DECLARE_METATYPE(kv::InsertedId)
