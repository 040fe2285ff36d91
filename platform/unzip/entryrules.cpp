/*
 * Checks each zip entry before it is unpacked and derives its relative path, folder flag and file
 * mode. applyEntryRules cleans the stored name, then turns away encrypted entries, methods other
 * than 0 and 8, links and special files. checkEntryPaths then looks across the accepted entries
 * for a path used both as a file and as a folder.
 */
#include "platform/unzip/entryrules.h"

#include <QHash>
#include <QList>

namespace kv {

namespace {

constexpr quint16 flagEncrypted = 0x0001;
constexpr quint16 flagStrongEncryption = 0x0040;
constexpr quint16 flagMaskedHeaders = 0x2000;
constexpr int hostUnix = 3;
constexpr quint32 dosFolderAttribute = 0x10;

constexpr mode_t typeMask = 0170000;
constexpr mode_t typeFolder = 0040000;
constexpr mode_t typeRegular = 0100000;
constexpr mode_t typeLink = 0120000;

bool isDriveName(const QByteArray &component)
{
    return component.size() >= 2 && component.at(1) == ':'
        && ((component.at(0) >= 'A' && component.at(0) <= 'Z') || (component.at(0) >= 'a' && component.at(0) <= 'z'));
}

// Sets the path and the folder flag from the stored name.
bool applyNameRules(ZipEntry &entry, QString *reason)
{
    if (entry.rawName.isEmpty()) {
        *reason = QStringLiteral("the name is empty");
        return false;
    }
    if (entry.rawName.contains('\0')) {
        *reason = QStringLiteral("the name holds a zero byte");
        return false;
    }
    QByteArray name = entry.rawName;
    name.replace('\\', '/'); // archives made on Windows separate folders so
    if (name.startsWith('/')) {
        *reason = QStringLiteral("the name is an absolute path");
        return false;
    }
    const QList<QByteArray> components = name.split('/');
    // Only the first component is tested: "C:/x" and "C:x" are refused, while "x/C:" is kept.
    if (isDriveName(components.first())) {
        *reason = QStringLiteral("the name names a drive");
        return false;
    }
    QList<QByteArray> kept;
    for (const QByteArray &component : components) {
        if (component == "..") {
            *reason = QStringLiteral("the name leaves the target folder");
            return false;
        }
        // Empty and "." components are dropped, so "a//./b/" becomes the path "a/b"; a ".."
        // anywhere has already refused the name.
        if (!component.isEmpty() && component != ".")
            kept.append(component);
    }
    if (kept.isEmpty()) {
        *reason = QStringLiteral("the name names no file or folder");
        return false;
    }
    entry.path = QString::fromUtf8(kept.join('/'));
    // The trailing slash is read after backslashes became slashes, so a name ending in a backslash
    // is a folder too.
    entry.folder = name.endsWith('/');
    return true;
}

} // namespace

bool applyEntryRules(ZipEntry &entry, QString *reason)
{
    if (!applyNameRules(entry, reason))
        return false;
    if (entry.flags & (flagEncrypted | flagStrongEncryption | flagMaskedHeaders)) {
        *reason = QStringLiteral("the entry is encrypted");
        return false;
    }
    if (entry.method != 0 && entry.method != 8) {
        *reason = QStringLiteral("the compression method %1 is not supported").arg(entry.method);
        return false;
    }

    // Unix hosts keep the mode in the upper 16 bits: for 0x81A40000 the mode is 0100644, a regular
    // file with mode 0644. When those bits are zero, the entry falls to the defaults below.
    if ((entry.madeBy >> 8) == hostUnix && (entry.externalAttributes >> 16) != 0) {
        const mode_t unixMode = entry.externalAttributes >> 16;
        const mode_t type = unixMode & typeMask;
        if (type == typeLink) {
            *reason = QStringLiteral("the entry is a symbolic link");
            return false;
        }
        if (type != 0 && type != typeFolder && type != typeRegular) {
            *reason = QStringLiteral("the entry is neither a regular file nor a folder");
            return false;
        }
        if (type == typeFolder)
            entry.folder = true;
        // Read, write and execute bits only: never set-uid, set-gid or sticky.
        // A folder stays open to its owner so that its entries can be written.
        entry.mode = unixMode & 0777;
        if (entry.folder)
            entry.mode |= 0700;
    } else {
        // A Unix-made entry never reads the DOS folder bit; its folder state then comes from the
        // trailing slash alone.
        if ((entry.madeBy >> 8) != hostUnix && (entry.externalAttributes & dosFolderAttribute))
            entry.folder = true;
        entry.mode = entry.folder ? 0755 : 0644;
    }
    return true;
}

bool checkEntryPaths(const QVector<ZipEntry> &entries, int *index, QString *reason)
{
    // Maps each path seen so far to whether it was a folder; every parent of an entry's path
    // counts as a folder.
    QHash<QString, bool> isFolder;
    for (int i = 0; i < entries.size(); ++i) {
        const ZipEntry &entry = entries.at(i);
        int slash = entry.path.indexOf(QLatin1Char('/'));
        while (slash >= 0) {
            const QString folder = entry.path.left(slash);
            const auto known = isFolder.constFind(folder);
            // An earlier file named like this parent fails the check, as "a" followed by "a/b"
            // does, and the later entry's index is reported.
            if (known != isFolder.constEnd() && !known.value()) {
                *index = i;
                *reason = QStringLiteral("\"%1\" is both a file and a folder").arg(folder);
                return false;
            }
            isFolder.insert(folder, true);
            slash = entry.path.indexOf(QLatin1Char('/'), slash + 1);
        }
        const auto known = isFolder.constFind(entry.path);
        // A path seen before as the other kind fails, as "a/b" followed by a file "a" does; a
        // repeat of the same kind passes.
        if (known != isFolder.constEnd() && known.value() != entry.folder) {
            *index = i;
            *reason = QStringLiteral("\"%1\" is both a file and a folder").arg(entry.path);
            return false;
        }
        isFolder.insert(entry.path, entry.folder);
    }
    return true;
}

} // namespace kv
