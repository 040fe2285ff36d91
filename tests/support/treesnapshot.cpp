/*
 * Describes a folder tree as a map from relative path to text, so that two snapshots can be
 * compared with == and printed for failure messages. snapshot() visits every entry below the root,
 * hidden ones included, and lets lstat decide what each is, so links are reported by their target
 * and never followed.
 */
#include "tests/support/treesnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

namespace kv::test {

QString fileNode(const QByteArray &content, mode_t mode)
{
    // Mode as four octal digits, then size and hex MD5; for example, a 3-byte file of mode 644
    // reads "file 0644 3 " and then its digest.
    return QStringLiteral("file %1 %2 %3")
        .arg(mode, 4, 8, QLatin1Char('0'))
        .arg(content.size())
        .arg(QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
}

QString folderNode(mode_t mode)
{
    return QStringLiteral("folder %1").arg(mode, 4, 8, QLatin1Char('0'));
}

Tree snapshot(const QString &root)
{
    Tree tree;
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(root).relativeFilePath(path);
        struct stat info
        {
        };
        // lstat, not stat, so that a link shows up as a link; an entry it cannot read is still
        // listed, as "unreadable".
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            tree.insert(name, QStringLiteral("unreadable"));
        } else if (S_ISLNK(info.st_mode)) {
            tree.insert(name, QStringLiteral("link to ") + QFileInfo(path).symLinkTarget());
        } else if (S_ISDIR(info.st_mode)) {
            // Masking with 07777 keeps the permission, set-id and sticky bits and drops the type
            // bits.
            tree.insert(name, folderNode(info.st_mode & 07777));
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            tree.insert(name, fileNode(file.readAll(), info.st_mode & 07777));
        }
    }
    return tree;
}

QString describe(const Tree &tree)
{
    QStringList lines;
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it)
        lines << it.key() + QStringLiteral(": ") + it.value();
    return lines.join(QLatin1Char('\n'));
}

} // namespace kv::test
