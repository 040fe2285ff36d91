#include "tests/support/companions.h"

#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include "tests/support/testpaths.h"

namespace kv::test {

QString companionStandIn()
{
    return kv::test::buildPath(QStringLiteral("tests/fakes/kv_companion_standin"));
}

bool placeProgram(const QString &sourcePath, const QString &folder, const QString &name)
{
    if (!QDir().mkpath(folder))
        return false;
    const QString target = QDir(folder).filePath(name);
    // Removing any existing file first lets both the link and the copy succeed when an older file
    // of that name is there.
    QFile::remove(target);
    // A hard link can fail, for example across file systems; the copy is then made with owner
    // read, write and execute permissions.
    if (::link(QFile::encodeName(sourcePath).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
    return QFile::copy(sourcePath, target)
        && QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

namespace {

QList<qint64> processesWhere(const std::function<bool(const QString &)> &matches)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        // A zombie has no executable any more; another user's is not readable.
        const QString executable = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        if (!executable.isEmpty() && matches(executable))
            found << pid;
    }
    return found;
}

} // namespace

QList<qint64> processesIn(const QString &folder)
{
    // The trailing slash keeps a sibling such as /tmp/ab from matching the folder /tmp/a.
    const QString prefix = QDir(folder).absolutePath() + QLatin1Char('/');
    return processesWhere([&](const QString &executable) {
        return executable.startsWith(prefix);
    });
}

QList<qint64> processesOf(const QString &executable)
{
    const QString path = QFileInfo(executable).absoluteFilePath();
    return processesWhere([&](const QString &running) {
        return running == path;
    });
}

qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const QByteArray line = stat.readAll();
    // Cutting after the last ')' and its space skips any name; e.g. "42 (a) b) S 7 …" leaves "S 7
    // …", whose second field is the parent, 7.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

bool attachedToSharedMemory(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    // System V shared-memory mappings appear in maps under names starting with /SYSV.
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/SYSV");
}

QList<StandInRecord> standInRecords(const QString &folder, const QString &name, const QByteArray &what)
{
    QList<StandInRecord> records;
    QFile file(QDir(folder).filePath(name + QStringLiteral(".record")));
    if (!file.open(QIODevice::ReadOnly))
        return records;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        // Lines with fewer than three fields, such as the empty one after the final newline, are
        // skipped; e.g. "start 123 5000 6869" gives what "start", pid 123, time 5000 and data
        // "hi".
        if (fields.size() < 3 || (!what.isEmpty() && fields.at(0) != what))
            continue;
        StandInRecord record;
        record.what = fields.at(0);
        record.pid = fields.at(1).toLongLong();
        record.time = fields.at(2).toLongLong();
        if (fields.size() > 3)
            record.data = QByteArray::fromHex(fields.at(3));
        records << record;
    }
    return records;
}

} // namespace kv::test
