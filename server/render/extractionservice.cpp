/*
 * Runs the extractor's request cycle and its small helpers: the single instance, the result word
 * for each content type, the video site's player markup and the watch-address test. load() answers
 * any open request with an empty map, then records the new requester and request. It then either
 * answers a video watch address at once through analyze(PresetHtml) or starts the page load, whose
 * finished() calls analyze(). analyze() completes record.result and hands it to the requester
 * under the lock before emitting ready().
 */
#include <QCoreApplication>
#include <QThread>
#include <QUrlQuery>

#include "server/render/contentextractor.h"
#include "server/render/contentextractordata.h"
#include "server/render/videosite.h"

namespace kv::server {

ContentExtractor *ContentExtractor::instance()
{
    static ContentExtractor *const extractor = [] {
        // Its web page can live in the main thread only.
        Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
        return new ContentExtractor;
    }();
    return extractor;
}

QString ContentExtractor::typeName(WebPage::ContentType contentType)
{
    switch (contentType) {
    case WebPage::Html:
    case WebPage::PresetHtml:
        return QStringLiteral("html");
    case WebPage::Image:
        return QStringLiteral("image");
    case WebPage::Video:
        return QStringLiteral("video");
    case WebPage::Unsupported:
        return QStringLiteral("unsupported");
    case WebPage::Error:
        break;
    }
    return QStringLiteral("error");
}

QString ContentExtractor::videoPlayer(const QString &videoId)
{
    // Letters, digits, "-" and "_" stay as they are; "." and "~" are forced into percent-encoding,
    // so "a.b" becomes "a%2Eb".
    const QByteArray id = QUrl::toPercentEncoding(videoId, QByteArray(), QByteArrayLiteral(".~"));
    return QStringLiteral("<iframe class=\"youtube-player\" type=\"text/html\" width=\"640\" height=\"385\" src=\"")
        + videosite::playerAddress() + QLatin1Char('/') + QString::fromLatin1(id)
        + QStringLiteral("\" allowfullscreen frameborder=\"0\"> </iframe>");
}

QString ContentExtractor::videoIdOf(const QString &url)
{
    // The prefix test ignores case and surrounding blanks; the id is read from the unaltered url.
    if (!url.simplified().toLower().startsWith(videosite::startPage()))
        return QString();
    return QUrlQuery(QUrl(url)).queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded);
}

void ContentExtractor::load(QString url, QString title)
{
    // The lock is released before the load or the at-once analyze(), which acquires it again; the
    // semaphore has a single permit, so holding it there would block.
    lock.acquire();
    if (requester) {
        deliver(QVariantMap());
        webPage->stop();
    }
    // sender() is null once the sending object is gone.
    requester = qobject_cast<ContentExtractorData *>(sender());
    startRequest(url, title);
    lock.release();

    const QString videoId = videoIdOf(url);
    if (!videoId.isEmpty()) {
        record.result.insert(QStringLiteral("content"), videoPlayer(videoId));
        analyze(WebPage::PresetHtml);
        return;
    }
    webPage->load(QUrl(url));
}

void ContentExtractor::analyze(WebPage::ContentType contentType)
{
    QVariantMap &result = record.result;
    if (contentType == WebPage::Html) {
        takeLoadedPage();
        extractMainContent();
        result.insert(QStringLiteral("baseUrl"), webPage->requestedUrl().toString());
        result.insert(QStringLiteral("title"), webPage->title());
    } else {
        // No page was read for this request: what the frame holds belongs to
        // an earlier one.
        result.insert(QStringLiteral("baseUrl"), record.requestedUrl.toString());
        result.insert(QStringLiteral("title"), record.givenTitle);
    }
    result.insert(QStringLiteral("type"), typeName(contentType));
    // An answer with no contents set gets an empty list, so every delivered map holds the key.
    if (result.value(QStringLiteral("contents")).isNull())
        result.insert(QStringLiteral("contents"), QVariantList());

    lock.acquire();
    deliver(result);
    lock.release();
    emit ready();
}

void ContentExtractor::deliver(const QVariantMap &result)
{
    if (requester) {
        // Queued into the requester's thread, with a copy of the map.
        QMetaObject::invokeMethod(
            requester.data(), "finishExtractContent", Qt::AutoConnection, Q_ARG(QVariantMap, result));
    }
    // Cleared after delivery, so a later load() sends no empty map to a requester already
    // answered.
    requester = nullptr;
}

} // namespace kv::server
