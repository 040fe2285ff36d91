#pragma once

#include <memory>

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include "markup/selectiontimings.h"

class QWebView;

namespace kv::selection {

class MarkupDataBase;

// The two modes of kv_selection without a window: the screenshots of a page's
// blocks, which kv_scanner asks for ("kv_selection <pageId> <id>_<id>_"), and
// the screenshot of a whole page ("kv_selection urlScr <address>"). The page
// is loaded in a hidden view, the pictures are rendered once it has loaded,
// and the application quits, always with 0:
//
//   - an empty address (no database, no page row, no address given) quits at
//     once after "bad params: url is empty";
//   - a load that fails quits after "error loading page <address>";
//   - a load that has not finished SelectionTimings::pageLoad after run() or
//     after its last start quits after "timeout loading page <address>".
class ExecuteScreenshot : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExecuteScreenshot)

public:
    // Page mode: a picture of the whole page at url, into tempPath().
    explicit ExecuteScreenshot(const QString &url, const SelectionTimings &timings = SelectionTimings::current());
    // Block mode: the pictures of these blocks of the page, into
    // "html/screenshoots", and block.image of each.
    ExecuteScreenshot(
        int pageId, const QList<int> &blockIds, const SelectionTimings &timings = SelectionTimings::current());
    ~ExecuteScreenshot() override;

    // Starts the load; the application quits when the work is done. Called
    // once, before the event loop runs.
    void run();

private slots:
    void createScreenshots(bool isOk);
    void timeoutLoadingPage();

private:
    QString addressOfPage();
    QString requestedUrl() const;
    // Quits the application, also when its event loop has not started yet.
    void quit();

    std::unique_ptr<MarkupDataBase> m_database; // block mode only
    std::unique_ptr<QWebView> m_view;
    int m_pageId = 0;
    QList<int> m_blockIds;
    QTimer m_timer;
    QString m_url; // page mode: the address to picture
    bool m_pageMode;
    bool m_done = false;
};

} // namespace kv::selection
