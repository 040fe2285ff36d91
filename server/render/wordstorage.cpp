/*
 * Adapts the dictionary's storage interface to a DataBase it owns. select passes the SQL through,
 * and write converts each statement to an SqlQuery in order and hands the whole list to one
 * DataBase::write call.
 */
#include "server/render/wordstorage.h"

#include "server/web/database.h"

namespace kv::server {

WordStorage::WordStorage()
    : m_db(std::make_unique<DataBase>(QStringLiteral("scan.db3"), QStringLiteral("WordDictionary::WordDictionary()")))
{ }

WordStorage::~WordStorage() = default;

QList<QVariantMap> WordStorage::select(const QString &sql)
{
    return m_db->select(sql);
}

bool WordStorage::write(const QList<WordDictionary::Statement> &statements)
{
    QList<SqlQuery> queries;
    queries.reserve(statements.size());
    for (const WordDictionary::Statement &statement : statements)
        queries.append(statement.toSqlQuery());
    return m_db->write(queries);
}

} // namespace kv::server
