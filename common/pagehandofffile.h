#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace kv {

// What the page-loading child hands to kv_scanner for one page: the rendered
// HTML with its style marks, the base URL, the cookies, the title and the
// downloaded feed documents, every text in the local 8-bit encoding.
struct PageHandoff
{
    QByteArray content;
    QByteArray baseUrl;
    QByteArray cookie;
    QByteArray title;
    QList<QByteArray> rss; // in the order the downloads completed
    // Why the page's own document could not be loaded; empty for a page that
    // loaded (also when its load was cut short by the child's time limits).
    // A failed page carries no document: the other entries are empty.
    QByteArray failure;

    bool failed() const { return !failure.isEmpty(); }

    bool operator==(const PageHandoff &other) const;
};

// The page hand-off file "<md5>.dat" in tempPath(): one QVariantMap with the
// keys "content", "baseUrl", "cookie", "title" (byte arrays) and "rss" (a list
// of byte arrays), and for a page that failed to load also "failure" (a byte
// array, the reason), written with QDataStream version 12. A file without
// "failure" is a loaded page's, as every file written before it was. The child writes it,
// kv_scanner reads it after the child has ended; one page URL always maps to
// one file, which a later load of the same URL replaces.
namespace PageHandoffFile {

// The name of the file of a page URL as stored in the database: the MD5 of the
// URL written out again by QUrl (tolerant parsing) in the local 8-bit
// encoding, as 32 lower-case hexadecimal digits, then ".dat".
QString fileName(const QString &pageUrl);
// tempPath() + "/" + fileName(); empty when there is no private temporary folder.
QString filePath(const QString &pageUrl);

QVariantMap toMap(const PageHandoff &handoff);
PageHandoff fromMap(const QVariantMap &map);

QByteArray encode(const PageHandoff &handoff);
// false for bytes that hold no complete map.
bool decode(const QByteArray &bytes, PageHandoff *handoff);

// Replaces the file at path as a whole: a reader never sees half a file.
bool write(const QString &path, const PageHandoff &handoff, QString *error = nullptr);
// false when the file is missing, unreadable or holds no complete map.
bool read(const QString &path, PageHandoff *handoff, QString *error = nullptr);

} // namespace PageHandoffFile

} // namespace kv
