/*
 * Renders a page to a thumbnail. createScreenShoot loads the address into the one engine page and
 * waits on a local event loop until loadFinished or the load limit. It then paints the frame into
 * a white 1280×1024 pixmap and saves it under "html/thumbnails". Each saved thumbnail is
 * remembered by address in shots, which path() reads, and every call ends with finished().
 */
#include "server/render/screenshooter.h"

#include <QEventLoop>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QTimer>
#include <QWebFrame>
#include <QWebSettings>

#include "common/network.h"
#include "common/stringhash.h"

namespace kv::server {

ScreenShooter::ScreenShooter(QObject *parent)
    : ScreenShooter(ServerTimings::current(), parent)
{ }

// The load limit is the document-loading time of the given timings. The page gets a manager of its
// own from Network and, unlike WebPage, loads images, scripts and plug-ins.
ScreenShooter::ScreenShooter(const ServerTimings &timings, QObject *parent)
    : QObject(parent)
    , loadLimit(timings.documentLoading)
    , pageManager(Network::instance()->createPageManager())
{
    // The page's requests go through the shared manager; this proxy is the
    // page manager's own.
    pageManager->setProxy(Network::readProxy(kv::settings()));
    page.setNetworkAccessManager(pageManager.get());
    QWebSettings *webSettings = page.settings();
    webSettings->setAttribute(QWebSettings::AutoLoadImages, true);
    webSettings->setAttribute(QWebSettings::JavascriptEnabled, true);
    webSettings->setAttribute(QWebSettings::PluginsEnabled, true);
}

ScreenShooter::~ScreenShooter() = default;

ScreenShooter *ScreenShooter::instance()
{
    // Made on the first call and never deleted, so every call returns the same object.
    static ScreenShooter *shooter = nullptr;
    if (!shooter)
        shooter = new ScreenShooter;
    return shooter;
}

QString ScreenShooter::path(const QString &url)
{
    // Through QHash's operator[], an address that was never saved is answered with an empty string
    // and leaves an empty entry behind.
    return shots[url];
}

void ScreenShooter::createScreenShoot(const QString &url)
{
    QWebFrame *frame = page.mainFrame();
    {
        // A page that never finishes must not hold the main thread for ever.
        QEventLoop loop;
        bool loaded = false;
        const auto connection = connect(&page, &QWebPage::loadFinished, &loop, [&] {
            loaded = true;
            loop.quit();
        });
        QTimer limit;
        limit.setSingleShot(true);
        limit.setTimerType(Qt::PreciseTimer);
        connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        frame->load(QUrl(url));
        limit.start(loadLimit);
        // loadFinished may already have come during load(); the loop is then not entered at all.
        if (!loaded)
            loop.exec();
        disconnect(connection);
        if (!loaded)
            page.triggerAction(QWebPage::Stop);
    }

    // The viewport is sized after loading, so the frame is painted at the thumbnail's size.
    page.setViewportSize(QSize(width, height));
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::white);
    {
        QPainter painter(&pixmap);
        frame->render(&painter, QRegion(0, 0, width, height));
    }

    const QString name = QStringLiteral("thumbnails/%1.png").arg(quint32(stringHash(url.toLocal8Bit())));
    // A thumbnail that could not be saved is not listed: its path would name
    // no file.
    if (pixmap.save(QStringLiteral("html/") + name))
        shots.insert(url, name);
    emit finished();
}

} // namespace kv::server
