#pragma once

#include <memory>

#include "common/worddictionary.h"

namespace kv::server {

class DataBase;

// kv_server's database access for a word dictionary: a DataBase of its own on
// the user database ("scan.db3" unless "about/dbPath" names the file), opened
// in the thread that makes the storage.
class WordStorage : public WordDictionary::Storage
{
public:
    WordStorage();
    ~WordStorage() override;

    QList<QVariantMap> select(const QString &sql) override;
    bool write(const QList<WordDictionary::Statement> &statements) override;

private:
    std::unique_ptr<DataBase> m_db;
};

} // namespace kv::server
