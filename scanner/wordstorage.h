#pragma once

#include "common/worddictionary.h"
#include "scanner/database.h"

namespace kv::scanner {

// kv_scanner's database access for a word dictionary: its own DataBase on the
// user database (the default file name unless "about/dbPath" names one).
class WordStorage : public DataBaseWordStorage<DataBase>
{
public:
    explicit WordStorage(const QString &defaultFile = QStringLiteral("scan.db3"));
};

} // namespace kv::scanner
