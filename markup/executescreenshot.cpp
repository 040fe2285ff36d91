/*
 * Loads one page in a QWebView and hands the loaded page to ScreenshotMaker. The page is either a
 * given URL (page mode) or the url of a page row found by id in the markup database. A single-shot
 * timer limits the load; whichever comes first, loadFinished or the timeout, sets m_done and acts,
 * and the other returns without doing anything. In page mode the single row is BODY; otherwise the
 * rows are the requested blocks. Every path ends by queuing the application's quit.
 */
#include "markup/executescreenshot.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include "common/settings.h"
#include "markup/logfile.h"
#include "markup/markupdatabase.h"
#include "markup/pagenetwork.h"
#include "markup/screenshotmaker.h"

namespace kv::selection {

ExecuteScreenshot::ExecuteScreenshot(const QString &url, const SelectionTimings &timings)
    : m_url(url)
    , m_pageMode(true)
{
    // Single shot: one timeout per start ends the run.
    m_timer.setSingleShot(true);
    m_timer.setInterval(timings.pageLoad);
}

ExecuteScreenshot::ExecuteScreenshot(int pageId, const QList<int> &blockIds, const SelectionTimings &timings)
    : m_pageId(pageId)
    , m_blockIds(blockIds)
    , m_pageMode(false)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(timings.pageLoad);
}

ExecuteScreenshot::~ExecuteScreenshot()
{
    // A load still running ends with the view; nothing it reports then may
    // reach this object, whose timer is gone first.
    if (m_view) {
        m_view->blockSignals(true);
        m_view.reset();
    }
}

QString ExecuteScreenshot::addressOfPage()
{
    // Kept as a member because createScreenshots later selects the blocks from it and passes it
    // on; in page mode it is never created, so ScreenshotMaker gets a null pointer.
    m_database = std::make_unique<MarkupDataBase>(databasePath());
    if (!m_database->open())
        return QString();
    const MarkupDataBase::Rows rows = m_database->select(
        QStringLiteral("SELECT url FROM page WHERE id = :id"), 1, { { QStringLiteral(":id"), m_pageId } });
    // Empty when the database does not open or no page has that id, and run() then quits.
    return rows.isEmpty() ? QString() : rows.first().value(0).toString();
}

void ExecuteScreenshot::run()
{
    const QString address = m_pageMode ? m_url : addressOfPage();
    if (address.isEmpty()) {
        // Nothing to load would ever end the load limit's wait.
        LogFile::write(QStringLiteral("bad params: url is empty"));
        quit();
        return;
    }

    m_view = std::make_unique<QWebView>();
    connect(m_view.get(), &QWebView::loadFinished, this, &ExecuteScreenshot::createScreenshots);
    // Every load start restarts the timer, so the limit counts from the latest start.
    connect(m_view.get(), &QWebView::loadStarted, &m_timer, QOverload<>::of(&QTimer::start));
    connect(&m_timer, &QTimer::timeout, this, &ExecuteScreenshot::timeoutLoadingPage);

    QNetworkAccessManager *manager = m_view->page()->networkAccessManager();
    PageNetwork::setUp(manager);
    const QUrl url(address);
    // A page mode run has no page id, so no cookie file of its own.
    if (!m_pageMode)
        PageNetwork::loadCookieFile(manager, m_pageId, url);

    LogFile::write(QStringLiteral("start load page ") + address);
    m_timer.start(); // also a load that never starts ends
    m_view->load(PageNetwork::request(url));
}

QString ExecuteScreenshot::requestedUrl() const
{
    // The address that was asked for, which a redirect may have changed from the one finally
    // shown.
    return m_view->page()->mainFrame()->requestedUrl().toString();
}

void ExecuteScreenshot::timeoutLoadingPage()
{
    if (m_done)
        return;
    m_done = true;
    LogFile::write(QStringLiteral("timeout loading page ") + requestedUrl());
    quit();
}

void ExecuteScreenshot::createScreenshots(bool isOk)
{
    // Stopped before the m_done test, so after a finished load the timer cannot fire again unless
    // another load starts.
    m_timer.stop();
    if (m_done)
        return;
    m_done = true;
    if (!isOk) {
        LogFile::write(QStringLiteral("error loading page ") + requestedUrl());
        quit();
        return;
    }
    LogFile::write(QStringLiteral("page loaded successfully ") + requestedUrl());

    MarkupDataBase::Rows rows;
    if (m_pageMode) {
        // The same three columns as the block query: id 0, path "BODY" (the page body itself), not
        // banned.
        rows << QList<QVariant> { 0, QStringLiteral("BODY"), false };
    } else {
        MarkupDataBase::Params params;
        // The ids go into the query through the placeholder list and the params that
        // idPlaceholders fills.
        const QString ids = MarkupDataBase::idPlaceholders(m_blockIds, &params);
        rows = m_database->select(
            QStringLiteral("SELECT id, path, ban FROM block WHERE id in (") + ids + QLatin1Char(')'), 3, params);
    }
    // When there are no rows (no matching blocks, or an empty id list), no screenshot is made and
    // the run just quits.
    if (!rows.isEmpty()) {
        ScreenshotMaker maker(m_view.get(), m_database.get(), rows, m_pageMode);
        maker.makeBlockScreenshots();
    }
    quit();
}

void ExecuteScreenshot::quit()
{
    // Queued, so the quit takes effect once control is back in the event loop, even when run() is
    // called before the loop has started.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

} // namespace kv::selection
