#pragma once

#include <memory>

#include <QElapsedTimer>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QWebElement>

#include "scanner/scannertimings.h"

class QNetworkReply;
class QTimer;
class QWebFrame;
class QWebPage;

namespace kv {
class LogWriter;
class NetworkAccessManager;
} // namespace kv

namespace kv::scanner {

// Loads one watched page in the web engine, decides when it has finished
// loading and rendering, downloads the news feeds it announces and hands back
// its HTML with the computed style of every link's text.
//
// The end of a load: 500 ms after the page's last request has finished (a new
// request cancels the countdown), or 40 s after the start, or at once when the
// frame fails. Then the layout must stay still for 1 s. A frame that has still
// not ended gets 5 s more and is then stopped. Every line goes to "webpage.log".
class WebPage : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebPage)

public:
    explicit WebPage(QObject *parent = nullptr);
    WebPage(const ScannerTimings &timings, QObject *parent = nullptr);
    ~WebPage() override;

    void load(const QNetworkRequest &request);

    // Marks every link with "kv-fs", "kv-fw", "kv-ff" and "kv-cl" (the
    // elements inside it with the first three) and returns the frame's HTML.
    QString markStyles();
    QVariantList rss() const { return rssData; }

    QUrl baseUrl() const;
    QUrl requestedUrl() const;
    QString title() const;
    QWebElement documentElement() const;

    // Why the main frame's document could not be had, or empty when it was:
    // a network error of the frame's own request for it (refused,
    // unreachable, unknown host, TLS), or an HTTP status of 400 or more on it.
    // The request counted is that of the frame's last navigation (a script
    // that moves the page elsewhere starts one), after redirects. A document
    // cut short by the page's own time limits counts as had; failed
    // sub-resources (images, scripts, style sheets, feeds) change nothing.
    QString documentFailure() const { return mainFailure; }

signals:
    // The page, its marks and its feeds are complete; once per load.
    void finished();

private slots:
    void finishLoadDocument();
    void sourceReady(bool ok);
    void resourceLoadFinished();
    void stopActiveReplyTimer(QNetworkReply *reply);
    void startActiveReplyTimer(QNetworkReply *reply);
    void errorRequest();
    void stopWebPage();

private:
    void restartRenderCountdown();
    // The main frame navigates to url (a load, a script, a link).
    void mainFrameNavigates(const QUrl &url);
    void mainDocumentFinished(QNetworkReply *reply);
    void detectFeeds();
    void requestFeed(const QUrl &url);
    void emitFinished();
    void write(const QString &message);

    const ScannerTimings timings;
    LogWriter *log;
    QWebPage *page;
    QWebFrame *mainFrame;
    std::unique_ptr<NetworkAccessManager> manager;
    QVariantList rssData;
    QList<QUrl> rssUrls;
    QTimer *documentLoadingTimer;
    QTimer *activeReplyTimer;
    QTimer *pageRenderTimer;
    QElapsedTimer renderClock; // since the settling began
    int activeReplies = 0;
    QUrl mainNavigation; // the address of the main frame's last navigation
    QPointer<QNetworkReply> mainReply; // the request for its document, while it runs
    QString mainFailure;
    bool stopping = false; // the page's own limits stop what still loads
    int feedRedirects = 0;
    bool loading = false;
    bool frameEnded = false;
    bool renderPhase = false;
    bool feedPhase = false; // the feed detection has run: loading is over for good
    bool done = false;
};

} // namespace kv::scanner
