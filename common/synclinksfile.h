#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace kv {

// The file in which kv_sync hands the links it received to kv_scanner.
//
// Folder: one subfolder of "SyncLogs" in tempPath() per user database (see
// folderName()), so that links received for one user are never imported into
// another user's database: users take turns on one machine, and a file not yet
// imported when the user changes waits for its own user. Name: the writing time
// in seconds since 1970 and ".dat"; when that name is taken,
// "<seconds>_<n>.dat". Content, as
// QDataStream version 12 writes it: a 32-bit count, then one QVariantMap per
// link with the keys below, every value a text.
//
// The writer fills a temporary file (not ending in ".dat") and then gives it
// its name with link(2), which never replaces a file: a reader sees whole
// files only, and a file not yet imported is never overwritten.
class SyncLinksFile
{
public:
    // The keys of a record.
    static const QString channelIdKey; // local channel id, "0" for none
    static const QString dateKey; // seconds since 1970
    static const QString hashKey; // hash of the title
    static const QString hrefKey;
    static const QString pageIdKey; // local page id
    static const QString syncHashKey;
    static const QString titleKey;
    static const QString urlKey;

    enum class ReadStatus
    {
        Complete, // every record announced by the count was read
        Incomplete, // the file ends early or holds something else
        OpenFailed,
    };

    // The subfolder for the user database `databaseFile` ("about/dbPath"):
    // the name of the folder that holds it when that is a user folder (ten
    // digits), else "default".
    static QString folderName(const QString &databaseFile);
    // "SyncLogs/<name>" in tempPath(), each folder created (owner only) when
    // missing. Empty when no private folder can be had, or when `name` is not
    // one that folderName() gives.
    static QString folder(const QString &name);

    // The files waiting in `folder` (names ending in ".dat"), oldest name first.
    static QStringList pendingFiles(const QString &folder);

    static QByteArray encode(const QList<QVariantMap> &records);
    // Reads `data`; `records` receives the records read before any fault.
    static ReadStatus decode(const QByteArray &data, QList<QVariantMap> *records);

    static ReadStatus read(const QString &filePath, QList<QVariantMap> *records, QString *error = nullptr);

    // Writes a new file into `folder` (one that folder() gave). Returns its
    // path, or an empty string with the reason in `error`; nothing is left
    // behind then. `nowSeconds` (for tests) replaces the current time when not 0.
    static QString write(
        const QString &folder, const QList<QVariantMap> &records, QString *error = nullptr, qint64 nowSeconds = 0);
};

} // namespace kv
