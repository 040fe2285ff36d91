#pragma once

#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWebElement>
#include <QWebView>

#include "markup/selectiontimings.h"

namespace kv::selection {

class MarkupDataBase;
class MarkupPage;
class SettingsDialog;
class WidgetBlock;
class WidgetBorder;

// The markup view: the browser pane of the markup window. It loads the page
// the user wants to watch, injects the markup script once per address when the
// page has loaded, frames the block under the pointer with four dimming
// strips, shows a marker over every saved block and opens the block settings
// for the block on which the user released the right mouse button.
//
// Load cycle: every load start restarts the load limit (SelectionTimings::
// pageLoad) and, for a new address, closes the visit of the page being left.
// A load that fails at 75 % or more counts as loaded (but gets no script); a
// load still running at the limit is stopped, and at 75 % or more it is
// treated as finished. The script is injected again for the same address
// only after clearPrevUrl().
class WebView : public QWebView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebView)

public:
    WebView(
        MarkupDataBase *db, int pageId, QWidget *parent, const SelectionTimings &timings = SelectionTimings::current());
    ~WebView() override;

    void setPageId(int pageId) { m_pageId = pageId; }
    int pageId() const { return m_pageId; }

    // The block frame, in page coordinates, and the block the user works on.
    QRect frameRect() const { return QRect(m_frameX, m_frameY, m_frameWidth, m_frameHeight); }
    QWebElement currentElement() const { return m_currentElement; }

    // Shows the marker over its block's element while the block's top left
    // corner lies in the visible area; a marker without element stays hidden.
    void placeBlockMarker(WidgetBlock *marker);

    // The visible part of the view: the main frame less its scroll bars.
    QSize visibleSize() const;

signals:
    void signalLoaded(bool ok);
    void signalAddPageScan(int idPage, const QString &url);
    void signalCancelPageScan(int idPage);

public slots:
    void clearPrevUrl();
    void handlingOnMouseWheel();
    void handlingOnScroll();
    void handlingOnMouseOver(int x, int y, int width, int height);
    void handlingOnClick(const QString &selector);
    void handlingOnClickBlock(const QWebElement &element);
    void handlingOnResize();
    void handlingEnterEvent(const QWebElement &element);
    void closeSettingsDialog();

protected:
    QWebView *createWindow(QWebPage::WebWindowType type) override;

private slots:
    void startLoadingPage();
    void refresh();
    void loadedPage(bool ok);
    void showBorderElement();
    void timeoutLoadingPage();
    void setLoadProgress(int progress);

private:
    void injectScript();
    // The calls from the page, checked by the page.
    void dispatch(const QString &name, const QStringList &arguments);
    // Ends the visit of the page being left, and shows the saved blocks of a
    // page that has loaded.
    void closeVisit();
    void showSavedBlocks();
    void setFrame(const QRect &rect);

    MarkupDataBase *m_db;
    MarkupPage *m_page;
    QTimer m_borderTimer;
    QTimer m_loadTimer;
    int m_wheelStep = 1;
    int m_lastProgress = 0;
    QString m_currentUrl;
    QString m_prevUrl;
    int m_pageId = 0;
    bool m_blocksChanged = false;
    WidgetBorder *m_leftStrip;
    WidgetBorder *m_topStrip;
    WidgetBorder *m_rightStrip;
    WidgetBorder *m_bottomStrip;
    int m_frameX = 0;
    int m_frameY = 0;
    int m_frameWidth = 0;
    int m_frameHeight = 0;
    QWebElement m_currentElement;
    QList<QWebElement> m_elementHistory;
    QList<WidgetBlock *> m_blockMarkers;
    QPointer<SettingsDialog> m_blockDialog;
    QList<int> m_addedChannelIds;
};

} // namespace kv::selection
