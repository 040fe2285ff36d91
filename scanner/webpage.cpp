/*
 * Drives one engine page through a load, a settling phase, feed fetching and a single finished
 * signal. load() resets per-load state and starts the document timer. The manager's start and
 * finished signals keep a count of open replies, start the idle timer when that count drops to
 * zero, and pick out the main frame's document reply to record an HTTP or network failure. Any of
 * the three timers, or a failed frame end, calls finishLoadDocument(): the first call opens a
 * render phase that waits for the layout to stop changing, and a later call stops the frame and
 * moves on to detectFeeds(). Feeds are fetched in parallel and followed through redirects, and
 * emitFinished() signals only once.
 */
#include "scanner/webpage.h"

#include <functional>

#include <QDebug>
#include <QEventLoop>
#include <QGuiApplication>
#include <QNetworkReply>
#include <QScreen>
#include <QTimer>
#include <QWebElementCollection>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>

#include "common/enginepage.h"
#include "common/logwriter.h"
#include "common/network.h"
#include "scanner/feedreader.h"

namespace kv::scanner {

namespace {

// Feed redirects followed in one load before the rest are given up; a loop of
// redirects would otherwise keep the page from finishing.
constexpr int kMaxFeedRedirects = 20;

QString logFile()
{
    return QStringLiteral("webpage.log");
}

// The engine's page, which also reports the main frame's navigations.
class ScannerWebPage : public EnginePage
{
public:
    using EnginePage::EnginePage;

    // Set by the WebPage constructor; it receives each address the main frame is about to load, so
    // that frame's document reply can be recognised among all replies.
    std::function<void(const QUrl &)> mainFrameNavigates;

protected:
    bool acceptNavigationRequest(QWebFrame *frame, const QNetworkRequest &request, NavigationType type) override
    {
        if (frame == mainFrame() && mainFrameNavigates)
            mainFrameNavigates(request.url());
        return EnginePage::acceptNavigationRequest(frame, request, type);
    }
};

QTimer *makeTimer(const char *name, int interval, QObject *owner)
{
    auto *timer = new QTimer(owner);
    timer->setObjectName(QLatin1String(name));
    timer->setInterval(interval);
    return timer;
}

// A reply that reports an error is aborted once its signal has been handled:
// aborting inside the signal would report a second error.
void abortLater(QNetworkReply *reply)
{
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

// Addresses compared without their fragment, which no request carries.
QUrl withoutFragment(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveFragment);
}

bool isWebUrl(const QUrl &url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// Copies the computed font size (with "px" removed), weight, family and, when asked, colour into
// kv-* attributes, so they survive in the HTML that toHtml() returns.
void markElement(QWebElement &element, bool withColor)
{
    QString fontSize = element.styleProperty(QStringLiteral("font-size"), QWebElement::ComputedStyle);
    fontSize.remove(QStringLiteral("px"));
    element.setAttribute(QStringLiteral("kv-fs"), fontSize);
    element.setAttribute(
        QStringLiteral("kv-fw"), element.styleProperty(QStringLiteral("font-weight"), QWebElement::ComputedStyle));
    element.setAttribute(
        QStringLiteral("kv-ff"), element.styleProperty(QStringLiteral("font-family"), QWebElement::ComputedStyle));
    if (withColor)
        element.setAttribute(
            QStringLiteral("kv-cl"), element.styleProperty(QStringLiteral("color"), QWebElement::ComputedStyle));
}

// Depth first: each child's descendants are marked before the child itself, and colour is recorded
// only on the anchors.
void markDescendants(const QWebElement &parent)
{
    for (QWebElement child = parent.firstChild(); !child.isNull(); child = child.nextSibling()) {
        markDescendants(child);
        markElement(child, false);
    }
}

} // namespace

WebPage::WebPage(QObject *parent)
    : WebPage(ScannerTimings::current(), parent)
{ }

WebPage::WebPage(const ScannerTimings &timings, QObject *parent)
    : QObject(parent)
    , timings(timings)
    , log(LogWriter::instance())
    , page(new ScannerWebPage(this))
    , mainFrame(page->mainFrame())
    , manager(Network::instance()->createPageManager())
    , documentLoadingTimer(makeTimer("documentLoadingTimer", timings.documentLoading, this))
    , activeReplyTimer(makeTimer("activeReplyTimer", timings.activeReply, this))
    , pageRenderTimer(makeTimer("pageRenderTimer", timings.pageRender, this))
{
    page->setNetworkAccessManager(manager.get());
    // Forwards to the member of the same name, which only updates mainNavigation.
    static_cast<ScannerWebPage *>(page)->mainFrameNavigates = [this](const QUrl &url) {
        mainFrameNavigates(url);
    };
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        page->setViewportSize(screen->geometry().size());

    QWebSettings *settings = page->settings();
    settings->setAttribute(QWebSettings::AutoLoadImages, false);
    settings->setAttribute(QWebSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebSettings::PluginsEnabled, false);
    settings->setAttribute(QWebSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebSettings::JavascriptCanCloseWindows, false);
    settings->setAttribute(QWebSettings::JavascriptCanAccessClipboard, false);
    settings->setFontSize(QWebSettings::DefaultFontSize, 14);

    connect(mainFrame, &QWebFrame::loadFinished, this, &WebPage::sourceReady);
    // A reply that starts stops the idle timer and one that ends lowers the count, so the idle
    // timer runs only while no counted reply is open.
    connect(manager.get(), &NetworkAccessManager::start, this, &WebPage::stopActiveReplyTimer);
    connect(manager.get(), &QNetworkAccessManager::finished, this, &WebPage::startActiveReplyTimer);
    // All three timeouts lead to the same method; which one fires only decides how early the
    // loading is cut short.
    for (QTimer *timer : { documentLoadingTimer, activeReplyTimer, pageRenderTimer })
        connect(timer, &QTimer::timeout, this, &WebPage::finishLoadDocument);
}

WebPage::~WebPage()
{
    // The engine's page uses the manager until it is gone.
    delete page;
    page = nullptr;
    manager.reset();
}

void WebPage::write(const QString &message)
{
    log->write(QStringLiteral("webpage"), message, logFile());
}

void WebPage::load(const QNetworkRequest &request)
{
    write(QStringLiteral("start load page with url %1").arg(request.url().toString()));
    qDebug() << request.url();
    documentLoadingTimer->start();
    loading = true;
    frameEnded = false;
    renderPhase = false;
    activeReplies = 0;
    mainFailure.clear();
    // The expected document address starts as the requested one; frame navigations and redirects
    // replace it later.
    mainNavigation = withoutFragment(request.url());
    mainFrame->load(request, QNetworkAccessManager::GetOperation, QByteArray());
}

void WebPage::mainFrameNavigates(const QUrl &url)
{
    mainNavigation = withoutFragment(url);
}

void WebPage::mainDocumentFinished(QNetworkReply *reply)
{
    mainReply = nullptr;
    // A status of 400 or more is a failure even if a body arrived. A cancel while stopping, caused
    // by the Stop action after the frame wait, is not a failure. A 3xx moves mainNavigation to the
    // target, so the next document reply is recognised: a 301 from /a to /b makes the reply for /b
    // the main reply.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    if (status >= 400) {
        mainFailure = QStringLiteral("HTTP status %1").arg(status);
    } else if (error != QNetworkReply::NoError && !(error == QNetworkReply::OperationCanceledError && stopping)) {
        mainFailure = reply->errorString();
    } else if (status >= 300 && status < 400) {
        // The frame follows the redirect: its document is the target's.
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (target.isValid())
            mainNavigation = withoutFragment(reply->url().resolved(target));
    } else {
        mainFailure.clear();
    }
    if (!mainFailure.isEmpty())
        write(QStringLiteral("page failed to load: ") + mainFailure);
}

void WebPage::stopActiveReplyTimer(QNetworkReply *reply)
{
    // The frame's request for its document, whenever it comes.
    if (reply->request().originatingObject() == mainFrame && withoutFragment(reply->url()) == mainNavigation) {
        mainReply = reply;
        mainFailure.clear();
    }
    // Once loading has ended, replies are neither counted nor watched for errors; the main reply
    // is still picked out above, so a late document failure is recorded.
    if (!loading)
        return;
    ++activeReplies;
    activeReplyTimer->stop();
    connect(reply, &QNetworkReply::errorOccurred, this, &WebPage::errorRequest);
}

void WebPage::startActiveReplyTimer(QNetworkReply *reply)
{
    // Checked before the loading test, so a failure of the main document is recorded even after
    // the timers have given up.
    if (reply == mainReply)
        mainDocumentFinished(reply);
    if (!loading)
        return;
    if (--activeReplies == 0)
        activeReplyTimer->start();
}

void WebPage::errorRequest()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    write(QStringLiteral("error request because ") + reply->errorString());
    abortLater(reply);
}

void WebPage::stopWebPage()
{ }

void WebPage::sourceReady(bool ok)
{
    // Only the first end of the frame counts. A good end leaves finishing to the timers; a failed
    // one finishes at once, possibly from inside the wait in finishLoadDocument.
    if (frameEnded)
        return;
    frameEnded = true;
    if (!ok)
        finishLoadDocument();
}

void WebPage::restartRenderCountdown()
{
    // A layout that never stops changing would keep the page from finishing.
    if (renderClock.elapsed() < timings.renderLimit)
        pageRenderTimer->start();
}

void WebPage::finishLoadDocument()
{
    // Once feeds are being fetched, late timer or frame signals change nothing.
    if (feedPhase)
        return;
    loading = false;
    documentLoadingTimer->stop();
    activeReplyTimer->stop();
    pageRenderTimer->stop();
    qDebug() << sender();

    // First call: a render phase starts. It ends when pageRenderTimer fires or the frame fails,
    // and either one calls back in here.
    if (!renderPhase) {
        renderPhase = true;
        renderClock.start();
        connect(mainFrame, &QWebFrame::contentsSizeChanged, this, &WebPage::restartRenderCountdown);
        pageRenderTimer->start();
        return;
    }
    disconnect(mainFrame, &QWebFrame::contentsSizeChanged, this, &WebPage::restartRenderCountdown);

    if (!frameEnded) {
        // The page goes on loading meanwhile; a failed end of the frame comes
        // back here and finishes the page from inside the wait.
        QEventLoop wait;
        QTimer::singleShot(timings.frameWait, &wait, &QEventLoop::quit);
        wait.exec();
        // A failed frame end during the wait may already have run detectFeeds through a nested
        // call; then nothing more is done.
        if (feedPhase)
            return;
        // Set so that the cancel of the document reply caused by the Stop action is not recorded
        // as a failure.
        stopping = true;
        page->triggerAction(QWebPage::Stop);
        if (feedPhase)
            return;
        // The frame ended well during the wait, so the stop reports nothing
        // more: finish with what the frame holds.
    }
    detectFeeds();
}

void WebPage::detectFeeds()
{
    // From here on, finishLoadDocument returns at once.
    feedPhase = true;
    const QUrl base = mainFrame->baseUrl();
    const QWebElementCollection links = mainFrame->findAllElements(QStringLiteral("link"));
    for (const QWebElement &link : links) {
        if (link.attribute(QStringLiteral("rel")) != QLatin1String("alternate")
            || link.attribute(QStringLiteral("type")) != QLatin1String("application/rss+xml"))
            continue;
        // The href is resolved against the frame's base URL, so relative feed links become full
        // addresses.
        const QUrl url = base.resolved(QUrl(link.attribute(QStringLiteral("href"))));
        // A page may name any address as its feed; only web addresses are fetched.
        if (!isWebUrl(url)) {
            write(QStringLiteral("skip rss with url %1").arg(url.toString()));
            continue;
        }
        rssUrls.append(url);
    }
    if (rssUrls.isEmpty()) {
        emitFinished();
        return;
    }
    write(QStringLiteral("begin load rss"));
    // A copy is walked: rssUrls holds the feeds still awaited, and resourceLoadFinished shrinks
    // and grows it.
    const QList<QUrl> urls = rssUrls;
    for (const QUrl &url : urls)
        requestFeed(url);
}

void WebPage::requestFeed(const QUrl &url)
{
    // Feed replies use the same manager, but loading is false by now, so they are not counted as
    // active replies.
    QNetworkReply *reply = manager->get(Network::instance()->makeRequest(url));
    connect(reply, &QNetworkReply::finished, this, &WebPage::resourceLoadFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &WebPage::resourceLoadFinished);
}

void WebPage::resourceLoadFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;

    if (reply->error() != QNetworkReply::NoError) {
        // Its finished() that follows must not come here again.
        reply->disconnect();
        abortLater(reply);
        write(QStringLiteral("error loading for rss with url %1").arg(reply->url().toString()));
    } else {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 200) {
            QByteArray body = reply->readAll();
            write(QStringLiteral("start detect encoding for rss with %1").arg(body.size()));
            QByteArray charset;
            // FeedReader converts the body to local 8-bit text using the Content-Type header and
            // reports any charset it found.
            body = FeedReader::toLocal8Bit(body, reply->rawHeader(QByteArrayLiteral("Content-Type")), &charset);
            if (!charset.isEmpty())
                write(QStringLiteral("encoding %1 for rss is detected").arg(QString::fromLatin1(charset)));
            rssData.append(QVariant(body));
        } else {
            write(QStringLiteral("rss status ") + QString::number(status));
            if (status == 301 || status == 302 || status == 303 || status == 307) {
                const QString location = QString::fromUtf8(reply->rawHeader(QByteArrayLiteral("Location")));
                // Relative to the page, not to the feed.
                const QUrl target = mainFrame->baseUrl().resolved(QUrl(location));
                if (!isWebUrl(target)) {
                    write(QStringLiteral("skip rss with url %1").arg(target.toString()));
                } else if (++feedRedirects > kMaxFeedRedirects) {
                    write(QStringLiteral("too many redirects for rss with url %1").arg(target.toString()));
                } else {
                    rssUrls.append(target);
                    write(QStringLiteral("redirect rss with url %1").arg(target.toString()));
                    requestFeed(target);
                }
            }
            // Disconnected first, so the signals of the abort do not enter this handler again.
            reply->disconnect();
            reply->abort();
        }
    }

    // Each ended reply removes its own address, and a redirect target was appended before this
    // point, so the list empties only when no feed is still awaited.
    rssUrls.removeOne(reply->url());
    reply->deleteLater();
    if (!rssUrls.isEmpty())
        return;
    write(QStringLiteral("end load rss"));
    emitFinished();
}

void WebPage::emitFinished()
{
    // detectFeeds and the last feed reply can both lead here; the flag keeps the signal to one
    // emission.
    if (done)
        return;
    done = true;
    emit finished();
}

QString WebPage::markStyles()
{
    // Marks computed styles in the live document before serialising, so the returned HTML carries
    // them.
    const QWebElementCollection anchors = documentElement().findAll(QStringLiteral("a"));
    for (QWebElement anchor : anchors) {
        markElement(anchor, true);
        if (!anchor.firstChild().isNull())
            markDescendants(anchor);
    }
    return mainFrame->toHtml();
}

QUrl WebPage::baseUrl() const
{
    return mainFrame->baseUrl();
}

QUrl WebPage::requestedUrl() const
{
    // The address the frame was asked for; WebLoader looks up cookies by it, while baseUrl may
    // differ after redirects.
    return mainFrame->requestedUrl();
}

QString WebPage::title() const
{
    return mainFrame->title();
}

QWebElement WebPage::documentElement() const
{
    return mainFrame->documentElement();
}

} // namespace kv::scanner
