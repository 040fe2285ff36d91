#include "scanner/wordstorage.h"

#include "scanner/database.h"

namespace kv::scanner {

WordStorage::WordStorage(const QString &defaultFile)
    : m_db(std::make_unique<DataBase>(defaultFile))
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

} // namespace kv::scanner
