/*
 * Turns a PageHandoff into bytes and back, and keeps it in one file per page URL inside the
 * private temporary folder. toMap and fromMap convert between the struct and a QVariantMap under
 * the keys below. encode streams that map in Qt 4.8's layout, and decode reads it back through
 * readPlainVariantMap, which admits only plain value types. write and read wrap these in QSaveFile
 * and QFile, and report failures through an optional error text.
 */
#include "common/pagehandofffile.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QSaveFile>
#include <QUrl>
#include <QVariantList>

#include "common/plainvariantmap.h"
#include "common/processservices.h"

namespace kv {

namespace {

// These keys are shared by toMap, fromMap and every reader of the file; renaming one makes
// existing files read back as empty pages.
QString keyContent()
{
    return QStringLiteral("content");
}
QString keyBaseUrl()
{
    return QStringLiteral("baseUrl");
}
QString keyCookie()
{
    return QStringLiteral("cookie");
}
QString keyTitle()
{
    return QStringLiteral("title");
}
QString keyRss()
{
    return QStringLiteral("rss");
}
QString keyFailure()
{
    return QStringLiteral("failure");
}

} // namespace

bool PageHandoff::operator==(const PageHandoff &other) const
{
    return content == other.content && baseUrl == other.baseUrl && cookie == other.cookie && title == other.title
        && rss == other.rss && failure == other.failure;
}

namespace PageHandoffFile {

QString fileName(const QString &pageUrl)
{
    // QUrl rewrites the URL first, so spellings it writes out alike share one file; toLocal8Bit
    // makes the hash of non-ASCII URLs depend on the locale's encoding.
    const QByteArray urlText = QUrl(pageUrl, QUrl::TolerantMode).toString().toLocal8Bit();
    return QString::fromLatin1(QCryptographicHash::hash(urlText, QCryptographicHash::Md5).toHex())
        + QStringLiteral(".dat");
}

QString filePath(const QString &pageUrl)
{
    // tempPath() checks or creates the folder on every call; an empty result means there is
    // nowhere private, so no path is formed.
    const QString folder = tempPath();
    if (folder.isEmpty())
        return QString();
    return folder + QLatin1Char('/') + fileName(pageUrl);
}

QVariantMap toMap(const PageHandoff &handoff)
{
    QVariantList rss;
    rss.reserve(handoff.rss.size());
    for (const QByteArray &document : handoff.rss)
        rss.append(QVariant(document));

    QVariantMap map;
    map.insert(keyContent(), handoff.content);
    map.insert(keyBaseUrl(), handoff.baseUrl);
    map.insert(keyCookie(), handoff.cookie);
    map.insert(keyTitle(), handoff.title);
    map.insert(keyRss(), rss);
    // Only a failed page carries this key, so a loaded page's map has five entries.
    if (handoff.failed())
        map.insert(keyFailure(), handoff.failure);
    return map;
}

PageHandoff fromMap(const QVariantMap &map)
{
    PageHandoff handoff;
    handoff.content = map.value(keyContent()).toByteArray();
    handoff.baseUrl = map.value(keyBaseUrl()).toByteArray();
    handoff.cookie = map.value(keyCookie()).toByteArray();
    handoff.title = map.value(keyTitle()).toByteArray();
    const QVariantList rss = map.value(keyRss()).toList();
    for (const QVariant &document : rss)
        handoff.rss.append(document.toByteArray());
    // A missing key yields an empty array, which failed() reads as a loaded page.
    handoff.failure = map.value(keyFailure()).toByteArray();
    return handoff;
}

QByteArray encode(const PageHandoff &handoff)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_8);
    // The map as Qt 4.8 streams it: the entry count, then the entries in
    // descending key order (Qt 5 writes them ascending). Readers extract one
    // QVariantMap either way.
    const QVariantMap map = toMap(handoff);
    stream << quint32(map.size());
    // Walks back from constEnd, decrementing before each read, because constEnd has no entry; for
    // a loaded page the order is title, rss, cookie, content, baseUrl.
    for (auto it = map.constEnd(); it != map.constBegin();) {
        --it;
        stream << it.key() << it.value();
    }
    return bytes;
}

bool decode(const QByteArray &bytes, PageHandoff *handoff)
{
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_4_8);
    QVariantMap map;
    // Any fault, including a cut-short file, leaves the status other than Ok, and *handoff is then
    // left untouched.
    readPlainVariantMap(stream, &map);
    if (stream.status() != QDataStream::Ok)
        return false;
    // With a null handoff, a caller only checks that the bytes are complete.
    if (handoff)
        *handoff = fromMap(map);
    return true;
}

bool write(const QString &path, const PageHandoff &handoff, QString *error)
{
    QSaveFile file(path);
    // Stops at the first failing step; without commit(), QSaveFile discards its temporary file, so
    // the old file stays whole.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(encode(handoff)) < 0 || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool read(const QString &path, PageHandoff *handoff, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // An empty or cut-short file also lands here and gets this message.
    if (!decode(file.readAll(), handoff)) {
        if (error)
            *error = QStringLiteral("\"%1\" holds no complete page").arg(path);
        return false;
    }
    return true;
}

} // namespace PageHandoffFile

} // namespace kv
