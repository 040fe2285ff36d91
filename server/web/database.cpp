/*
 * Implements DataBase by delegation: reads go to the calling thread's connection from
 * m_connections, and every change goes to the Write looked up for the same file. The file is
 * settled once, in the constructor, before either is set up.
 */
#include "server/web/database.h"

#include <QDebug>

#include "common/settings.h"
#include "server/web/write.h"

namespace kv::server {

namespace {

// The configured path wins whenever it is set, so the caller's name is used only when the settings
// give none.
QString chooseFile(const QString &name)
{
    const QString path = databasePath();
    return path.isEmpty() ? name : path;
}

} // namespace

DataBase::DataBase(const QString &name, const QString &owner)
    : m_connections(chooseFile(name), nullptr) // the writer reports a file it cannot open
    , m_owner(owner)
{
    m_writer = Write::getWrite(m_connections.fileName());
    registerSqlQueryTypes();
    connectSendsToWriter(this, m_writer);
    // Called for its effect on the constructing thread's connection; the result is not kept.
    m_connections.local();
}

DataBase::~DataBase() = default;

QString DataBase::connectionName()
{
    return m_connections.local().name();
}

QList<QVariantMap> DataBase::select(const QString &sql)
{
    return select(SqlQuery(sql));
}

// A failure is only logged here; the caller has nothing but the returned rows to go by.
QList<QVariantMap> DataBase::select(const SqlQuery &query)
{
    QList<QVariantMap> rows;
    QString failure;
    if (!m_connections.local().select(query, &rows, &failure))
        qDebug().nospace() << "read error\t" << failure;
    return rows;
}

QVariantMap DataBase::selectOne(const QString &sql)
{
    return selectOne(SqlQuery(sql));
}

QVariantMap DataBase::selectOne(const SqlQuery &query)
{
    const QList<QVariantMap> rows = select(query);
    return rows.isEmpty() ? QVariantMap() : rows.first();
}

bool DataBase::write(const SqlQuery &query)
{
    return m_writer->write(query);
}

bool DataBase::write(const QList<SqlQuery> &queries)
{
    const bool stored = m_writer->write(queries);
    if (!stored)
        qDebug() << "'test'";
    return stored;
}

bool DataBase::insert(const SqlQuery &query, qint64 *id)
{
    return m_writer->insert(query, id);
}

Write::Result DataBase::store(const QList<SqlQuery> &queries, QVector<qint64> *ids)
{
    return m_writer->store(queries, ids);
}

QStringList DataBase::columns(const QString &table)
{
    return m_connections.local().columns(table, QStringLiteral("where id = 0"));
}

} // namespace kv::server
