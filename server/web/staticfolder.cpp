#include "server/web/staticfolder.h"

#include <QFileInfo>

namespace kv::server {

namespace {

bool isInside(const QString &path, const QString &folder)
{
    return !folder.isEmpty() && path.startsWith(folder) && path.size() > folder.size()
        && path.at(folder.size()) == QLatin1Char('/');
}

// A subfolder of the html folder, by its name and by where it really lies.
bool isInsideSubfolder(const QString &path, const QString &root, const QString &name)
{
    const QString folder = root + QLatin1Char('/') + name;
    if (isInside(path, folder))
        return true;
    const QString real = QFileInfo(folder).canonicalFilePath();
    return real != folder && isInside(path, real);
}

} // namespace

StaticFolder::StaticFolder(const QString &folder)
    : m_folder(folder)
{ }

QString StaticFolder::root() const
{
    return QFileInfo(m_folder).canonicalFilePath();
}

QString StaticFolder::servedFile(const QString &target) const
{
    const QString root = this->root();
    const QString path = QFileInfo(m_folder + target).canonicalFilePath();
    if (root.isEmpty() || path.isEmpty() || !isInside(path, root) || !QFileInfo(path).isFile())
        return QString();
    // The session cookies of the watched sites are read from disk only.
    if (isInsideSubfolder(path, root, QStringLiteral("cookie")))
        return QString();
    return path;
}

bool StaticFolder::isPrivatePicture(const QString &canonicalPath) const
{
    const QString root = this->root();
    return isInsideSubfolder(canonicalPath, root, QStringLiteral("screenshoots"))
        || isInsideSubfolder(canonicalPath, root, QStringLiteral("thumbnails"));
}

} // namespace kv::server
