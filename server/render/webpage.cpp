#include "server/render/webpage.h"

#include <QGuiApplication>
#include <QNetworkReply>
#include <QScreen>
#include <QTimer>
#include <QWebFrame>
#include <QWebSettings>

#include "common/enginepage.h"
#include "common/network.h"

namespace kv::server {

namespace {

// A raw header as text, up to its first zero byte.
QString headerText(const QNetworkReply *reply, const char *name)
{
    QByteArray value = reply->rawHeader(QByteArray(name));
    const int zero = value.indexOf('\0');
    if (zero >= 0)
        value.truncate(zero);
    return QString::fromLatin1(value);
}

bool isWebUrl(const QUrl &url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

} // namespace

WebPage::WebPage(QObject *parent)
    : WebPage(ServerTimings::current(), parent)
{ }

WebPage::WebPage(const ServerTimings &timings, QObject *parent)
    : QObject(parent)
    , pageManager(Network::instance()->createPageManager())
    , page(new EnginePage)
    , mainFrame(page->mainFrame())
    , documentTimer(new QTimer(this))
    , firstReplyTimer(new QTimer(this))
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        page->setViewportSize(screen->geometry().size());
    QWebSettings *settings = page->settings();
    settings->setAttribute(QWebSettings::AutoLoadImages, false);
    settings->setAttribute(QWebSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebSettings::PluginsEnabled, false);
    settings->setFontSize(QWebSettings::DefaultFontSize, 14);
    page->setNetworkAccessManager(pageManager.get());

    // Precise timers: a coarse one may end a wait up to 5 % early.
    documentTimer->setTimerType(Qt::PreciseTimer);
    firstReplyTimer->setTimerType(Qt::PreciseTimer);
    documentTimer->setSingleShot(true);
    documentTimer->setInterval(timings.documentLoading);
    firstReplyTimer->setSingleShot(true);
    firstReplyTimer->setInterval(timings.firstReply);
    connect(documentTimer, &QTimer::timeout, this, &WebPage::timeout);
    connect(firstReplyTimer, &QTimer::timeout, this, &WebPage::firstReplyTimeout);
}

WebPage::~WebPage()
{
    stop();
    // The engine's page uses the manager until it is gone.
    delete page;
    page = nullptr;
    pageManager.reset();
}

void WebPage::load(const QUrl &url)
{
    sendFirstRequest(url);
}

void WebPage::sendFirstRequest(const QUrl &url)
{
    Network *network = Network::instance();
    network->reloadProxy();
    // Only the answer's headers are wanted: no cache, no browser identity.
    QNetworkRequest request(url);
    request.setAttribute(Network::plainRequestAttribute, true);
    pendingReply = pageManager->get(request);
    connect(pendingReply, &QNetworkReply::metaDataChanged, this, &WebPage::finishFirstRequest);
    // A reply that ends without headers (no connection, no such host) has no
    // status: it fails at once instead of at the time limit.
    connect(pendingReply, &QNetworkReply::finished, this, &WebPage::finishFirstRequest);
    firstReplyTimer->start();
}

void WebPage::stop()
{
    if (pendingReply)
        abortReply();
    documentTimer->stop();
    firstReplyTimer->stop();
    // Only our own connection: the engine keeps its own to the frame.
    disconnect(documentConnection);
    page->triggerAction(QWebPage::Stop);
}

void WebPage::abortReply()
{
    QNetworkReply *reply = pendingReply;
    pendingReply = nullptr;
    if (!reply)
        return;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

QString WebPage::title() const
{
    return mainFrame->title();
}

QUrl WebPage::requestedUrl() const
{
    return mainFrame->requestedUrl();
}

QUrl WebPage::baseUrl() const
{
    return mainFrame->baseUrl();
}

QWebElement WebPage::documentElement() const
{
    return mainFrame->documentElement();
}

void WebPage::finishFirstRequest()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // The headers of a reply are handled once; metaDataChanged may come again.
    if (!reply || reply != pendingReply)
        return;
    firstReplyTimer->stop();
    pendingReply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    // Its body is never read; deleting it ends the transfer.
    reply->deleteLater();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: {
        const QUrl target = reply->url().resolved(QUrl(headerText(reply, "Location")));
        if (++redirectCount > maxRedirects || !isWebUrl(target)) {
            finish(Error);
            return;
        }
        sendFirstRequest(target);
        return;
    }
    case 200: {
        const QString type = headerText(reply, "Content-Type");
        if (type.contains(QLatin1String("text/html"))) {
            contentType = Html;
            documentConnection =
                connect(mainFrame, &QWebFrame::loadFinished, this, &WebPage::finishLoadDocumentSources);
            mainFrame->load(Network::instance()->makeRequest(reply->url()));
            documentTimer->start();
        } else if (type.contains(QLatin1String("image"))) {
            finish(Image);
        } else if (type.contains(QLatin1String("video"))) {
            finish(Video);
        } else {
            finish(Unsupported);
        }
        return;
    }
    default:
        finish(Error);
    }
}

void WebPage::finishLoadDocumentSources(bool ok)
{
    finish(ok ? contentType : Error);
}

void WebPage::timeout()
{
    finish(Error);
}

void WebPage::firstReplyTimeout()
{
    if (pendingReply)
        abortReply();
    finish(Error);
}

void WebPage::finish(ContentType type)
{
    stop();
    redirectCount = 0;
    contentType = type;
    emit finished(type);
}

} // namespace kv::server
