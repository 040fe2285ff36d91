#include "sync/database.h"

#include <QSqlError>
#include <QSqlRecord>
#include <QUuid>

#include "common/log.h"
#include "common/threadconnections.h"

namespace kv::sync {

namespace {

const QString category = QStringLiteral("DataBase");

} // namespace

DataBase::DataBase(int busyTimeout)
    : m_log(Log::instance())
    , m_busyTimeout(busyTimeout)
{ }

DataBase::~DataBase()
{
    dropConnection();
}

void DataBase::dropConnection()
{
    if (m_name.isEmpty())
        return;
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
    m_name.clear();
}

void DataBase::init(const QString &path)
{
    if (m_db.isOpen())
        return;
    // A connection that failed to open is of no further use.
    dropConnection();
    m_path = path;
    m_name = QUuid::createUuid().toString();
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    if (path.isEmpty()) {
        // SQLite's private temporary database: it has none of the user's
        // tables, so every statement fails and is logged.
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_busyTimeout));
    } else {
        setDatabaseFile(m_db, path, m_busyTimeout);
    }
    if (m_db.open())
        return;
    const QSqlError error = m_db.lastError();
    m_log->write(QStringLiteral("database"),
        QStringLiteral("dataBase \"") + path + QStringLiteral("\" init error: ") + error.text()
            + QStringLiteral("; type: ") + QString::number(int(error.type())));
}

QSqlQuery DataBase::prepare(const QString &sql, const QVariantList &values) const
{
    QSqlQuery query(m_db);
    query.prepare(sql);
    for (const QVariant &value : values)
        query.addBindValue(value);
    return query;
}

bool DataBase::run(QSqlQuery &query)
{
    // A statement that did not prepare still holds the reason (on a closed
    // connection, the connection does); running it would only report that
    // its values do not fit.
    const QSqlError carried = m_db.isOpen() ? query.lastError() : m_db.lastError();
    if (query.exec())
        return true;
    const QSqlError error = carried.isValid() ? carried : query.lastError();
    m_log->write(
        category, QStringLiteral("Easy exec error: ") + error.text() + QStringLiteral(". Query: ") + query.lastQuery());
    return false;
}

bool DataBase::easyExec(QSqlQuery &query)
{
    const bool ran = run(query);
    // A statement left active would keep its lock on the file.
    query.finish();
    return ran;
}

QList<QVariantList> DataBase::select(QSqlQuery &query)
{
    QList<QVariantList> rows;
    query.setForwardOnly(true);
    if (!run(query))
        return rows;
    const int columns = query.record().count();
    while (query.next()) {
        QVariantList row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row.append(query.value(i));
        rows.append(row);
    }
    query.finish();
    return rows;
}

bool DataBase::transaction()
{
    m_log->write(category, QStringLiteral("Start transaction"));
    // IMMEDIATE: the write lock is taken here, so a database locked by another
    // program fails the whole transaction at its start, not statement by
    // statement.
    QSqlQuery begin(m_db);
    if (begin.exec(QStringLiteral("BEGIN IMMEDIATE TRANSACTION")))
        return true;
    m_log->write(category, QStringLiteral("Begin error: ") + begin.lastError().text());
    return false;
}

bool DataBase::commit()
{
    m_log->write(category, QStringLiteral("End transaction"));
    QSqlQuery commit(m_db);
    if (commit.exec(QStringLiteral("COMMIT TRANSACTION")))
        return true;
    m_log->write(category, QStringLiteral("Commit error: ") + commit.lastError().text());
    QSqlQuery rollback(m_db);
    rollback.exec(QStringLiteral("ROLLBACK TRANSACTION"));
    return false;
}

bool DataBase::runInTransaction(QList<QSqlQuery> &queries)
{
    if (!transaction())
        return false;
    for (QSqlQuery &query : queries)
        easyExec(query);
    return commit();
}

} // namespace kv::sync
