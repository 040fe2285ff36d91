#include "server/web/staticfolder.h"

#include <optional>

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::server {

namespace {

// How long the real paths of the folder and its subfolders are taken as known.
constexpr qint64 lookUpInterval = 1000;

bool isInside(const QString &path, const QString &folder)
{
    return !folder.isEmpty() && path.startsWith(folder) && path.size() > folder.size()
        && path.at(folder.size()) == QLatin1Char('/');
}

// The path of a regular file that `target` names below `root` (a canonical
// path), found with one lstat per part of the target, as long as every part is
// a plain name and none is a link: then that path is already canonical. Empty
// when the file does not exist or is no regular file. Nothing (and the
// caller resolves the path in full) for "." and ".." parts, empty parts and
// links.
std::optional<QString> plainFileBelow(const QString &root, const QString &target)
{
    if (!target.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QStringList parts = target.mid(1).split(QLatin1Char('/'));
    QString path = root;
    for (int i = 0; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return std::nullopt;
        path += QLatin1Char('/') + part;
        struct stat status = {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            return QString();
        if (S_ISLNK(status.st_mode))
            return std::nullopt;
        const bool last = i == parts.size() - 1;
        if (last ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode))
            return QString();
    }
    return path;
}

} // namespace

bool StaticFolder::Subfolder::contains(const QString &canonicalPath) const
{
    return isInside(canonicalPath, path) || (real != path && isInside(canonicalPath, real));
}

StaticFolder::StaticFolder(const QString &folder)
    : m_folder(folder)
{ }

void StaticFolder::lookUpFolders()
{
    if (m_lookedUp.isValid() && !m_root.isEmpty() && m_lookedUp.elapsed() < lookUpInterval)
        return;
    m_lookedUp.start();
    m_root = QFileInfo(m_folder).canonicalFilePath();
    for (const auto &[subfolder, name] : { std::pair<Subfolder *, const char *> { &m_cookie, "cookie" },
             { &m_screenshots, "screenshoots" },
             { &m_thumbnails, "thumbnails" } }) {
        subfolder->path = m_root + QLatin1Char('/') + QLatin1String(name);
        subfolder->real = QFileInfo(subfolder->path).canonicalFilePath();
    }
}

QString StaticFolder::servedFile(const QString &target)
{
    lookUpFolders();
    if (m_root.isEmpty())
        return QString();
    QString path;
    if (const std::optional<QString> plain = plainFileBelow(m_root, target)) {
        path = *plain;
        if (path.isEmpty())
            return QString();
    } else {
        path = QFileInfo(m_root + target).canonicalFilePath();
        if (path.isEmpty() || !isInside(path, m_root) || !QFileInfo(path).isFile())
            return QString();
    }
    // The session cookies of the watched sites are read from disk only.
    if (m_cookie.contains(path))
        return QString();
    return path;
}

bool StaticFolder::isPrivatePicture(const QString &canonicalPath)
{
    lookUpFolders();
    return m_screenshots.contains(canonicalPath) || m_thumbnails.contains(canonicalPath);
}

StaticFile::StaticFile(const QString &path)
{
    if (path.isEmpty())
        return;
    m_descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status = {};
    if (m_descriptor >= 0 && ::fstat(m_descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        m_size = status.st_size;
    } else if (m_descriptor >= 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
}

StaticFile::~StaticFile()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

} // namespace kv::server
