/*
 * Builds the scanner's word storage on a DataBase opened on the given file.
 */
#include "scanner/wordstorage.h"

namespace kv::scanner {

WordStorage::WordStorage(const QString &defaultFile)
    : DataBaseWordStorage(std::make_unique<DataBase>(defaultFile))
{ }

} // namespace kv::scanner
