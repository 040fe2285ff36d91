#pragma once

#include <functional>

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include "platform/unzip/zipentry.h"

namespace kv {

// The bytes free on the file system that holds a folder, or -1 when unknown.
using FreeSpaceFunction = std::function<qint64(const QString &folder)>;

// Writes extracted entries into a target folder. Nothing is written through a
// link or over anything but a folder that already stands on an entry's path;
// each file is written under a temporary name beside its place and renamed
// into place once the reader found it whole.
class FolderSink : public EntrySink
{
public:
    FolderSink(const QString &folder, FreeSpaceFunction freeSpace);
    ~FolderSink() override;
    FolderSink(const FolderSink &) = delete;
    FolderSink &operator=(const FolderSink &) = delete;

    // What the file system holding `folder` (or its nearest existing parent)
    // has free for this user.
    static qint64 systemFreeSpace(const QString &folder);

    UnZipResult prepare(const QVector<ZipEntry> &entries, QString *reason) override;
    UnZipResult makeFolder(const ZipEntry &entry, QString *reason) override;
    UnZipResult beginFile(const ZipEntry &entry, QString *reason) override;
    UnZipResult writeData(const char *data, qint64 size, QString *reason) override;
    UnZipResult finishFile(QString *reason) override;
    void abandonFile() override;

private:
    UnZipResult openRoot(QString *reason);
    // Opens the folder made of the first `count` components of `entry`'s path,
    // making those that are missing; -1 on failure.
    int openFolder(const ZipEntry &entry, int count, UnZipResult *result, QString *reason);
    void closeFile();

    QString m_folder;
    FreeSpaceFunction m_freeSpace;
    int m_root = -1;
    int m_fileFolder = -1;
    int m_file = -1;
    QByteArray m_tempName;
    QByteArray m_fileName;
    mode_t m_mode = 0;
};

} // namespace kv
