/*
 * Wraps the default SQLite connection so that every statement is prepared, bound by name and
 * logged. exec and select run one statement each. transaction, commit and rollback log their
 * outcome through reportOutcome, and inTransaction chains them around a callback. idPlaceholders
 * and parameterText build the placeholder list and the logged parameter text from the same
 * key-ordered map.
 */
#include "markup/markupdatabase.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "common/debugoutput.h"
#include "markup/logfile.h"

namespace kv::selection {

namespace {

// The line of the log, echoed while the debug output reaches the terminal.
void report(const QString &text)
{
    // Only the echo depends on the logging category; the file always gets the line.
    if (logEcho().isDebugEnabled())
        qDebug() << text;
    LogFile::write(text);
}

void bindAll(QSqlQuery &query, const MarkupDataBase::Params &params)
{
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        query.bindValue(it.key(), it.value(), QSql::In);
}

} // namespace

MarkupDataBase::MarkupDataBase(const QString &dbName)
{
    // The connection is only configured here; open() opens it and logs a failure.
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    m_db.setDatabaseName(dbName);
    LogFile::write(QStringLiteral("dbName = ") + dbName);
}

bool MarkupDataBase::open()
{
    if (m_db.open()) {
        LogFile::write(QStringLiteral("database write open"));
        return true;
    }
    report(QStringLiteral("error database write open ") + m_db.lastError().text());
    return false;
}

QString MarkupDataBase::parameterText(const Params &params)
{
    if (params.isEmpty())
        return QString();
    QString text = QStringLiteral("parameters: ");
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        text += it.key().mid(1) + QLatin1Char('=') + it.value().toString() + QStringLiteral("; ");
    return text;
}

namespace {

bool reportOutcome(bool ok, const QString &statement, const QSqlDatabase &db)
{
    if (ok)
        report(QStringLiteral("execute query ") + statement + QStringLiteral("; "));
    else
        report(QStringLiteral("error query ") + statement + db.lastError().text() + QStringLiteral("; "));
    return ok;
}

} // namespace

bool MarkupDataBase::transaction()
{
    return reportOutcome(m_db.transaction(), QStringLiteral("BEGIN TRANSACTION"), m_db);
}

bool MarkupDataBase::commit()
{
    return reportOutcome(m_db.commit(), QStringLiteral("COMMIT"), m_db);
}

bool MarkupDataBase::rollback()
{
    return reportOutcome(m_db.rollback(), QStringLiteral("ROLLBACK"), m_db);
}

bool MarkupDataBase::inTransaction(const std::function<bool()> &work)
{
    if (!transaction())
        return false;
    // commit is tried only after the work has succeeded. A failed commit also rolls back, and the
    // rollback's own result is logged but not returned.
    if (work() && commit())
        return true;
    rollback();
    return false;
}

QString MarkupDataBase::idPlaceholders(const QList<int> &ids, Params *params)
{
    QStringList names;
    // Example: ids {5, 9} give ":id0,:id1", with :id0 bound to 5 and :id1 to 9. params is added
    // to, never cleared, so names from an earlier call are overwritten.
    for (int i = 0; i < ids.size(); ++i) {
        const QString name = QStringLiteral(":id") + QString::number(i);
        names << name;
        params->insert(name, ids.at(i));
    }
    return names.join(QLatin1Char(','));
}

bool MarkupDataBase::exec(const QString &sql, const Params &params)
{
    // A failed prepare is not checked here: exec then fails and is logged as an error.
    QSqlQuery query(m_db);
    query.prepare(sql);
    bindAll(query, params);
    const bool ok = query.exec();
    if (ok)
        report(QStringLiteral("execute query ") + sql + QStringLiteral("; ") + parameterText(params));
    else
        report(QStringLiteral("error query ") + sql + m_db.lastError().text() + QStringLiteral("; ")
            + parameterText(params));
    return ok;
}

MarkupDataBase::Rows MarkupDataBase::select(const QString &sql, int columnCount, const Params &params)
{
    Rows rows;
    QSqlQuery query(m_db);
    // A failed prepare is logged, but the query still runs; exec then fails and the rows stay
    // empty.
    if (!query.prepare(sql)) {
        qDebug() << query.lastError().text() << m_db.lastError().text();
        LogFile::write(QStringLiteral("cant prepare sql query: ") + sql);
        LogFile::write(QStringLiteral("prepare error: ") + query.lastError().text());
    }
    bindAll(query, params);
    if (query.exec()) {
        while (query.next()) {
            QList<QVariant> row;
            // A column beyond the query's own gives an invalid QVariant, so every row still has
            // columnCount values.
            for (int column = 0; column < columnCount; ++column)
                row << query.value(column);
            rows << row;
        }
        report(QStringLiteral("execute query ") + sql + QStringLiteral("; ") + parameterText(params));
    } else {
        LogFile::write(QStringLiteral("slq query error = ") + query.lastError().text());
        report(QStringLiteral("error query ") + sql + m_db.lastError().text() + QStringLiteral("; ")
            + parameterText(params));
    }
    return rows;
}

} // namespace kv::selection
