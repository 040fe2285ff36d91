#pragma once

#include <memory>

#include <QElapsedTimer>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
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
    int feedRedirects = 0;
    bool loading = false;
    bool frameEnded = false;
    bool renderPhase = false;
    bool feedPhase = false; // the feed detection has run: loading is over for good
    bool done = false;
};

} // namespace kv::scanner
