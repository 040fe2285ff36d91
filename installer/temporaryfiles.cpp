/*
 * Removes the temporary files a killed run left, and flushes a file or folder to disk through
 * POSIX open and fsync.
 */
#include "installer/temporaryfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"

namespace kv::patcher {

void removeLeftovers(const QString &folder)
{
    // Hidden and system files are included, and every subfolder is walked.
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        // The suffix may stand anywhere in the name, so a temporary file's SQLite journal matches
        // too.
        if (entries.fileName().contains(temporarySuffix()) && !QFile::remove(path))
            Log::instance()->write(QStringLiteral("Error of removing file ") + path);
    }
}

bool syncToDisk(const QString &path)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // The descriptor is closed whatever fsync returned.
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

} // namespace kv::patcher
