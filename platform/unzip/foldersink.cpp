/*
 * Extracts entries into a target folder in two stages. prepare() runs before anything is written:
 * it compares the summed declared file sizes with the free space the injected function reports,
 * and it walks each entry's path with lstat so that only folders stand on the way and no folder
 * stands where a file goes. The write stage opens the target once as a directory descriptor in
 * m_root and reaches every folder from it with mkdirat and openat, never following a link. Each
 * file is written under a random temporary name in its own folder and renamed over its place in
 * finishFile(); abandonFile() unlinks the temporary, and both beginFile() and the destructor call
 * it.
 */
#include "platform/unzip/foldersink.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString linkOrFileReason(const QString &path)
{
    return QStringLiteral("\"%1\" stands in the target folder as a link or a file, not a folder").arg(path);
}

// ELOOP is what openat with O_NOFOLLOW gives when the last component is a symbolic link, and
// ENOTDIR is what O_DIRECTORY gives when it names a file, so either means something other than a
// folder stands on the path.
bool isLinkOrFileError(int error)
{
    return error == ELOOP || error == ENOTDIR;
}

} // namespace

// Nothing is touched on disk here; the target is made and opened only when the first folder or
// file is written, so a refusal in prepare() leaves no folder behind.
FolderSink::FolderSink(const QString &folder, FreeSpaceFunction freeSpace)
    : m_folder(folder)
    , m_freeSpace(std::move(freeSpace))
{ }

FolderSink::~FolderSink()
{
    // If extraction stopped in the middle of an entry, its temporary is removed while its folder
    // descriptor is still open.
    abandonFile();
    if (m_root >= 0)
        ::close(m_root);
}

qint64 FolderSink::systemFreeSpace(const QString &folder)
{
    QFileInfo existing(folder);
    // Climbs to the nearest existing parent, since a target not yet made has no storage of its
    // own; for example, "/home/u/new/sub" with only "/home/u" existing is measured on "/home/u".
    // The last test stops at a path that is its own parent.
    while (!existing.exists() && !existing.isRoot() && existing.absolutePath() != existing.absoluteFilePath())
        existing.setFile(existing.absolutePath());
    const QStorageInfo storage(existing.absoluteFilePath());
    // A result of -1 tells prepare() the figure is unknown, and the size check is then skipped.
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

UnZipResult FolderSink::prepare(const QVector<ZipEntry> &entries, QString *reason)
{
    // Only files count, because folders store no data; the sum uses the declared uncompressed
    // sizes, which copyData() later enforces exactly.
    quint64 declared = 0;
    for (const ZipEntry &entry : entries) {
        if (!entry.folder)
            declared += entry.size;
    }
    const qint64 free = m_freeSpace ? m_freeSpace(m_folder) : -1;
    // Example: files declaring 700 and 400 bytes with 1000 bytes free give 1100 > 1000, so the
    // archive is refused before anything is made; an exact fit passes.
    if (free >= 0 && declared > static_cast<quint64>(free)) {
        *reason = QStringLiteral("the archive holds %1 bytes, more than the %2 bytes free for \"%3\"")
                      .arg(declared)
                      .arg(free)
                      .arg(m_folder);
        return UnZipResult::Refused;
    }

    struct stat info
    {
    };
    if (::stat(QFile::encodeName(m_folder).constData(), &info) != 0)
        return UnZipResult::Done; // made in the second pass; nothing stands in it yet
    if (!S_ISDIR(info.st_mode)) {
        *reason = QStringLiteral("the target \"%1\" is not a folder").arg(m_folder);
        return UnZipResult::CannotWrite;
    }
    // Whatever already stands on an entry's path must be a folder (never a
    // link to one); a file's own place may hold a file, which is replaced.
    for (const ZipEntry &entry : entries) {
        // Each prefix is examined with lstat, so a link is seen as a link and not as what it
        // points to; for "a/b/c" the loop checks target/a, then target/a/b, then target/a/b/c.
        const QStringList components = entry.path.split(QLatin1Char('/'));
        QString path = m_folder;
        for (int i = 0; i < components.size(); ++i) {
            path += QLatin1Char('/') + components.at(i);
            // The first missing component ends the walk, because everything below it will be made
            // fresh by openFolder().
            if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
                break;
            const bool last = i == components.size() - 1;
            // A file's own place may hold a file or a link, since the rename replaces the name
            // itself; only a folder there is refused, because a rename cannot replace it with a
            // file.
            if (last && !entry.folder) {
                if (S_ISDIR(info.st_mode)) {
                    *reason = QStringLiteral("\"%1\": a folder stands where the file goes").arg(entry.displayName());
                    return UnZipResult::Refused;
                }
            } else if (!S_ISDIR(info.st_mode)) {
                *reason =
                    QStringLiteral("\"%1\": %2")
                        .arg(entry.displayName(), linkOrFileReason(components.mid(0, i + 1).join(QLatin1Char('/'))));
                return UnZipResult::Refused;
            }
        }
    }
    return UnZipResult::Done;
}

UnZipResult FolderSink::openRoot(QString *reason)
{
    // The root is opened once and reused by every later folder and file; mkpath makes any missing
    // parents and also succeeds on a folder that already exists.
    if (m_root >= 0)
        return UnZipResult::Done;
    if (!QDir().mkpath(m_folder)) {
        *reason = QStringLiteral("the target folder \"%1\" cannot be made").arg(m_folder);
        return UnZipResult::CannotWrite;
    }
    // O_DIRECTORY makes this fail if the target is no longer a directory.
    m_root = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_root < 0) {
        *reason = QStringLiteral("the target folder \"%1\" cannot be opened: %2").arg(m_folder, systemError(errno));
        return UnZipResult::CannotWrite;
    }
    return UnZipResult::Done;
}

// Walks from a duplicate of m_root, so closing each level's descriptor never closes the root. Each
// component is made with mkdirat if missing (EEXIST is accepted) and then opened relative to the
// level before; the previous level is closed once the next is open. For "a/b/f" with count 2 it
// returns the descriptor of a/b, and with count 0 it returns the root's duplicate.
int FolderSink::openFolder(const ZipEntry &entry, int count, UnZipResult *result, QString *reason)
{
    *result = openRoot(reason);
    if (*result != UnZipResult::Done)
        return -1;
    const QStringList components = entry.path.split(QLatin1Char('/'));
    int folder = ::dup(m_root);
    for (int i = 0; i < count && folder >= 0; ++i) {
        const QByteArray name = QFile::encodeName(components.at(i));
        // New folders are made with mode 0700 (less the umask) and get their final mode only after
        // they are opened below.
        const bool made = ::mkdirat(folder, name.constData(), 0700) == 0;
        if (!made && errno != EEXIST) {
            *reason = QStringLiteral("the folder \"%1\" cannot be made: %2")
                          .arg(components.mid(0, i + 1).join(QLatin1Char('/')), systemError(errno));
            *result = UnZipResult::CannotWrite;
            ::close(folder);
            return -1;
        }
        // Opened without following a link, so a link placed on the path
        // meanwhile still cannot lead outside the target folder.
        const int next = ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved here because the close() that follows may change it.
        const int error = errno;
        ::close(folder);
        folder = next;
        if (folder < 0) {
            const QString path = components.mid(0, i + 1).join(QLatin1Char('/'));
            *reason = isLinkOrFileError(error)
                ? linkOrFileReason(path)
                : QStringLiteral("the folder \"%1\" cannot be opened: %2").arg(path, systemError(error));
            *result = isLinkOrFileError(error) ? UnZipResult::Refused : UnZipResult::CannotWrite;
            return -1;
        }
        if (made) {
            // Only a folder made here gets a mode: the entry's own mode when this is the folder
            // entry itself, and 0755 for a folder above it. Folders that already existed keep
            // their mode.
            const bool own = entry.folder && i == components.size() - 1;
            ::fchmod(folder, own ? entry.mode : 0755);
        }
    }
    // Reached only when dup() of the root failed, because every failure inside the loop returns
    // early.
    if (folder < 0) {
        *reason = QStringLiteral("the target folder cannot be opened: %1").arg(systemError(errno));
        *result = UnZipResult::CannotWrite;
    }
    return folder;
}

UnZipResult FolderSink::makeFolder(const ZipEntry &entry, QString *reason)
{
    UnZipResult result = UnZipResult::Done;
    // A folder entry "a/b" has one slash, so a count of 2 makes and opens both a and a/b.
    const int folder = openFolder(entry, entry.path.count(QLatin1Char('/')) + 1, &result, reason);
    if (folder >= 0)
        ::close(folder);
    return result;
}

UnZipResult FolderSink::beginFile(const ZipEntry &entry, QString *reason)
{
    // Any file left from an earlier entry is dropped first, so at most one temporary exists at a
    // time.
    abandonFile();
    UnZipResult result = UnZipResult::Done;
    // Only the folders above the file are made: "a/b/f" has two slashes, so a and a/b.
    const int depth = entry.path.count(QLatin1Char('/'));
    m_fileFolder = openFolder(entry, depth, &result, reason);
    if (m_fileFolder < 0)
        return result;
    m_fileName = QFile::encodeName(entry.path.section(QLatin1Char('/'), -1));
    m_mode = entry.mode;
    // O_EXCL with a random hex suffix creates a name that was not there before, whether as a file
    // or as a link. A clash (EEXIST) retries with a new name up to 100 times; any other error
    // stops at once.
    for (int attempt = 0; attempt < 100 && m_file < 0; ++attempt) {
        m_tempName = QByteArrayLiteral(".kv-unzip-") + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        m_file =
            ::openat(m_fileFolder, m_tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_file < 0 && errno != EEXIST)
            break;
    }
    if (m_file < 0) {
        *reason = QStringLiteral("a temporary file cannot be made: %1").arg(systemError(errno));
        // No temporary was created, so there is nothing left for abandonFile() to unlink.
        m_tempName.clear();
        closeFile();
        return UnZipResult::CannotWrite;
    }
    return UnZipResult::Done;
}

UnZipResult FolderSink::writeData(const char *data, qint64 size, QString *reason)
{
    while (size > 0) {
        // write() may take fewer bytes than asked, so the loop advances by what was taken; EINTR
        // retries the same bytes, and a return of 0 is reported as a full disk.
        const ssize_t n = ::write(m_file, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *reason = QStringLiteral("the file cannot be written: %1").arg(systemError(n < 0 ? errno : ENOSPC));
            return UnZipResult::CannotWrite;
        }
        data += n;
        size -= n;
    }
    return UnZipResult::Done;
}

UnZipResult FolderSink::finishFile(QString *reason)
{
    // The mode is set on the open descriptor before the rename, so the file appears under its name
    // with its final bits; the first error among fchmod, close and renameat is the one reported.
    int error = ::fchmod(m_file, m_mode) == 0 ? 0 : errno;
    if (::close(m_file) != 0 && error == 0)
        error = errno;
    m_file = -1;
    if (error == 0 && ::renameat(m_fileFolder, m_tempName.constData(), m_fileFolder, m_fileName.constData()) != 0)
        error = errno;
    if (error != 0) {
        *reason = QStringLiteral("the file cannot be written: %1").arg(systemError(error));
        // m_file is already -1 here, so this only unlinks the temporary and closes the folder.
        abandonFile();
        return UnZipResult::CannotWrite;
    }
    // After the rename the temporary name no longer exists; clearing it keeps a later
    // abandonFile() from trying to unlink it.
    m_tempName.clear();
    closeFile();
    return UnZipResult::Done;
}

void FolderSink::abandonFile()
{
    if (m_file >= 0) {
        ::close(m_file);
        m_file = -1;
    }
    // This needs the folder descriptor, so it runs before closeFile().
    if (m_fileFolder >= 0 && !m_tempName.isEmpty())
        ::unlinkat(m_fileFolder, m_tempName.constData(), 0);
    m_tempName.clear();
    closeFile();
}

// Closes only the file's folder; m_root stays open for later entries until the destructor.
void FolderSink::closeFile()
{
    if (m_fileFolder >= 0)
        ::close(m_fileFolder);
    m_fileFolder = -1;
}

} // namespace kv
