#pragma once

#include <memory>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebElement>

#include "server/web/servertimings.h"

class QNetworkReply;
class QTimer;
class QWebFrame;

namespace kv {
class EnginePage;
class NetworkAccessManager;
} // namespace kv

namespace kv::server {

// Loads one article page for content extraction. A plain GET asks first what
// the address holds (its headers alone are read; up to three redirects are
// followed); only an HTML answer is then loaded into the main frame, with
// images, scripts and plug-ins off. Each request ends with exactly one
// finished(), unless stop() ends it first.
class WebPage : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebPage)

public:
    enum ContentType
    {
        Html = 0, // the document has been loaded into the main frame
        Image = 1,
        Video = 2,
        Unsupported = 3,
        Error = 4,
        PresetHtml = 5, // made by the extractor itself; never emitted here
    };
    Q_ENUM(ContentType)

    static constexpr int maxRedirects = 3;

    explicit WebPage(QObject *parent = nullptr);
    WebPage(const ServerTimings &timings, QObject *parent = nullptr);
    ~WebPage() override;

    void load(const QUrl &url);
    // Ends the current request without finished().
    void stop();
    void abortReply();

    QString title() const;
    QUrl requestedUrl() const;
    QUrl baseUrl() const;
    QWebElement documentElement() const;

signals:
    void finished(kv::server::WebPage::ContentType contentType);

private slots:
    void finishFirstRequest();
    void finishLoadDocumentSources(bool ok);
    void timeout();
    void firstReplyTimeout();

private:
    void sendFirstRequest(const QUrl &url);
    void finish(ContentType type);

    std::unique_ptr<NetworkAccessManager> pageManager;
    EnginePage *page;
    QWebFrame *mainFrame;
    QPointer<QNetworkReply> pendingReply;
    QTimer *documentTimer;
    QTimer *firstReplyTimer;
    int redirectCount = 0;
    ContentType contentType = Error;
    QMetaObject::Connection documentConnection; // mainFrame's loadFinished while a document loads
};

} // namespace kv::server
