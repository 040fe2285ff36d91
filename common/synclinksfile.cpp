#include "common/synclinksfile.h"

#include <cerrno>
#include <cstring>

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <sys/stat.h>
#include <unistd.h>

#include "common/plainvariantmap.h"
#include "common/processservices.h"

namespace kv {

const QString SyncLinksFile::channelIdKey = QStringLiteral("channelId");
const QString SyncLinksFile::dateKey = QStringLiteral("date");
const QString SyncLinksFile::hashKey = QStringLiteral("hash");
const QString SyncLinksFile::hrefKey = QStringLiteral("href");
const QString SyncLinksFile::pageIdKey = QStringLiteral("pageId");
const QString SyncLinksFile::syncHashKey = QStringLiteral("syncHash");
const QString SyncLinksFile::titleKey = QStringLiteral("title");
const QString SyncLinksFile::urlKey = QStringLiteral("url");

namespace {

const QString kSuffix = QStringLiteral(".dat");

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString defaultFolderName()
{
    return QStringLiteral("default");
}

// Creates `path` owner-only when missing; true when it is a folder (not a
// link to one) afterwards.
bool makePrivateFolder(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info;
    return ::lstat(encoded.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

QString SyncLinksFile::folderName(const QString &databaseFile)
{
    static const QRegularExpression userFolder(QStringLiteral("^[0-9]{10}$"));
    if (databaseFile.isEmpty())
        return defaultFolderName();
    const QString name = QFileInfo(databaseFile).absoluteDir().dirName();
    return userFolder.match(name).hasMatch() ? name : defaultFolderName();
}

QString SyncLinksFile::folder(const QString &name)
{
    // Only names folderName() gives: nothing from outside reaches the path.
    static const QRegularExpression valid(QStringLiteral("^([0-9]{10}|default)$"));
    const QString temp = tempPath();
    if (temp.isEmpty() || !valid.match(name).hasMatch())
        return QString();
    const QString base = temp + QStringLiteral("/SyncLogs");
    const QString path = base + QLatin1Char('/') + name;
    if (!makePrivateFolder(base) || !makePrivateFolder(path))
        return QString();
    return path;
}

QStringList SyncLinksFile::pendingFiles(const QString &folder)
{
    QDir dir(folder);
    QStringList names = dir.entryList({ QStringLiteral("*.dat") }, QDir::Files | QDir::Hidden, QDir::Name);
    QStringList paths;
    paths.reserve(names.size());
    for (const QString &name : names)
        paths.append(dir.filePath(name));
    return paths;
}

QByteArray SyncLinksFile::encode(const QList<QVariantMap> &records)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_8);
    out << quint32(records.size());
    for (const QVariantMap &record : records) {
        // Entries in descending key order, as every earlier writer of these
        // files laid out a map; readers accept any order.
        out << quint32(record.size());
        for (auto it = record.cend(); it != record.cbegin();) {
            --it;
            out << it.key() << it.value();
        }
    }
    return data;
}

SyncLinksFile::ReadStatus SyncLinksFile::decode(const QByteArray &data, QList<QVariantMap> *records)
{
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_4_8);
    quint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok)
        return ReadStatus::Incomplete;
    // The count comes from outside: take records one by one rather than
    // reserving room for it.
    for (quint32 i = 0; i < count; ++i) {
        QVariantMap record;
        readPlainVariantMap(in, &record);
        if (in.status() != QDataStream::Ok)
            return ReadStatus::Incomplete;
        records->append(record);
    }
    return in.atEnd() ? ReadStatus::Complete : ReadStatus::Incomplete;
}

SyncLinksFile::ReadStatus SyncLinksFile::read(const QString &filePath, QList<QVariantMap> *records, QString *error)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return ReadStatus::OpenFailed;
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return ReadStatus::Incomplete;
    }
    const ReadStatus status = decode(data, records);
    if (status == ReadStatus::Incomplete && error)
        *error = QStringLiteral("the file ends before its last record or holds something else");
    return status;
}

QString SyncLinksFile::write(
    const QString &folder, const QList<QVariantMap> &records, QString *error, qint64 nowSeconds)
{
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return QString();
    };

    if (folder.isEmpty())
        return fail(QStringLiteral("no private folder for synchronised links"));

    // The temporary name does not end in ".dat", so the import never sees a
    // file that is still being written.
    QTemporaryFile temp(folder + QStringLiteral("/.links-XXXXXX.part"));
    if (!temp.open())
        return fail(temp.errorString());
    const QByteArray data = encode(records);
    if (temp.write(data) != data.size() || !temp.flush() || ::fsync(temp.handle()) != 0)
        return fail(temp.errorString());
    temp.close();

    const qint64 seconds = nowSeconds != 0 ? nowSeconds : QDateTime::currentSecsSinceEpoch();
    const QByteArray from = QFile::encodeName(temp.fileName());
    // Two files of one second get distinct names; an existing file is never
    // replaced (link(2) fails when the name is taken).
    for (int n = 0; n < 1000; ++n) {
        QString name = QString::number(seconds);
        if (n > 0)
            name += QLatin1Char('_') + QString::number(n);
        name += kSuffix;
        const QString target = folder + QLatin1Char('/') + name;
        if (::link(from.constData(), QFile::encodeName(target).constData()) == 0)
            return target; // the temporary name is removed with `temp`
        if (errno != EEXIST)
            return fail(systemError());
    }
    return fail(QStringLiteral("no free file name"));
}

} // namespace kv
