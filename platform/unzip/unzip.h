#pragma once

#include <memory>

#include <QString>

#include "platform/unzip/foldersink.h"
#include "platform/unzip/zipentry.h"

namespace kv {

class ZipReader;

// Opens an archive file, extracts all its entries with their folder paths into
// a folder, and closes it. The whole archive is checked before anything is
// written; an archive with an entry that would land outside the folder, a link,
// an encrypted entry or an unknown method is refused and writes nothing. Files
// made on Unix keep their read, write and execute bits.
class UnZip
{
public:
    using Result = UnZipResult;

    UnZip();
    ~UnZip();
    UnZip(const UnZip &) = delete;
    UnZip &operator=(const UnZip &) = delete;

    Result openArchive(const QString &fileName);
    // After a failure the files already extracted stay; no temporary file does.
    Result extractAll(const QString &folder);
    Result closeArchive();

    // The entry and the reason of the last failure.
    QString errorString() const { return m_error; }

    // How the free space of the target's file system is asked (tests give
    // their own figure).
    void setFreeSpaceFunction(FreeSpaceFunction freeSpace);

private:
    Result finish(Result result, const QString &error);

    std::unique_ptr<ZipReader> m_reader;
    FreeSpaceFunction m_freeSpace;
    QString m_error;
};

} // namespace kv
