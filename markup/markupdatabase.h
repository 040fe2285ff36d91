#pragma once

#include <functional>

#include <QList>
#include <QMap>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

namespace kv::selection {

// kv_selection's only way to the user database: the process's default QtSql
// connection (SQLite), one statement at a time, every value bound by name.
// Every statement is logged with its parameters and its outcome:
//
//   execute query <sql>; parameters: name=value; ...
//   error query <sql><connection error>; parameters: ...
//
// Parameters are keyed by their placeholders, colon included (":id"), and are
// bound and logged in key order. Outside transaction() and commit() each
// statement commits on its own. A locked database waits as long as the SQLite
// driver does (5 s) and then fails like any other statement.
class MarkupDataBase
{
public:
    using Params = QMap<QString, QVariant>;
    using Rows = QList<QList<QVariant>>;

    // Makes the default connection on the file (replacing one made earlier in
    // the process) without opening it. An empty name is passed on as it is.
    explicit MarkupDataBase(const QString &dbName);
    MarkupDataBase(const MarkupDataBase &) = delete;
    MarkupDataBase &operator=(const MarkupDataBase &) = delete;

    bool open();
    // A statement that returns no rows; true when it ran.
    bool exec(const QString &sql, const Params &params = Params());
    // The values of the columns 0 .. columnCount - 1 of every row; empty when
    // the query failed or found nothing.
    Rows select(const QString &sql, int columnCount, const Params &params = Params());

    // A transaction around several statements that must all take effect or
    // none; logged like statements ("execute query BEGIN TRANSACTION; ").
    bool transaction();
    bool commit();
    bool rollback();
    // Runs the work in a transaction: committed when the work returns true,
    // rolled back otherwise. true when the work's statements took effect.
    bool inTransaction(const std::function<bool()> &work);

    // "parameters: a=1; b=x; " for {":a": 1, ":b": "x"}; empty for no parameters.
    static QString parameterText(const Params &params);
    // The placeholders of a list of ids for "... in (<here>)": ":id0,:id1,..."
    // by position, each bound in params to the id at its position.
    static QString idPlaceholders(const QList<int> &ids, Params *params);

private:
    QSqlDatabase m_db;
};

} // namespace kv::selection
