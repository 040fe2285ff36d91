#pragma once

#include <memory>

#include "common/worddictionary.h"

namespace kv::scanner {

class DataBase;

// kv_scanner's database access for a word dictionary: its own DataBase on the
// user database (the default file name unless "about/dbPath" names one).
class WordStorage : public WordDictionary::Storage
{
public:
    explicit WordStorage(const QString &defaultFile = QStringLiteral("scan.db3"));
    ~WordStorage() override;

    QList<QVariantMap> select(const QString &sql) override;
    bool write(const QList<WordDictionary::Statement> &statements) override;

private:
    std::unique_ptr<DataBase> m_db;
};

} // namespace kv::scanner
