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
//
// Block marking (webviewmarking.cpp): the dialog saves the picked block as a
// block to scan or to ban, registering the page for scanning first when it
// has no row yet; a block saved around saved blocks takes their place. While
// the page is not registered (pageId 0) the blocks saved and the channels
// added during the visit are remembered by id: registering adopts them, and
// closing the visit (leaving the page, closing the window, quitting) deletes
// them.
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

    // The markers of the saved blocks shown, in the order they were made.
    QList<WidgetBlock *> blockMarkers() const { return m_blockMarkers; }
    // The block settings dialog opened last; null once the next one opens.
    SettingsDialog *blockDialog() const;

    // Registers the shown page for scanning (true) or takes it off (false);
    // reports what happened through signalAddPageScan or signalCancelPageScan,
    // and nothing when it failed. A page that may not be watched (one on this
    // machine) is refused with a message box that says why.
    void addPageScan(bool add);
    // The id of the page row whose address is exactly the shown one; 0 when
    // there is none.
    int currentPageId();
    bool hostExists(const QString &host);

    // How element a lies to element b: 0 the same element, 1 a holds b, 2 b
    // holds a, 3 neither (also when either is null).
    static int elementRelation(const QWebElement &a, const QWebElement &b);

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
    // Ends the visit of the shown page: while it is not registered, deletes
    // the blocks saved and the channels added during the visit; removes the
    // markers. Runs when a new address starts loading and when the
    // application quits; the window runs it when it closes.
    void closeVisit();

protected:
    QWebView *createWindow(QWebPage::WebWindowType type) override;

private slots:
    void startLoadingPage();
    void refresh();
    void loadedPage(bool ok);
    void showBorderElement();
    void timeoutLoadingPage();
    void setLoadProgress(int progress);
    void setUnblockSignalTimer();
    void resizeArea(bool isIn);
    void acceptScan(int channelId, bool isBlock);
    void cancelSelect();
    void addChannel(const QString &channel);

private:
    void injectScript();
    // The calls from the page, checked by the page.
    void dispatch(const QString &name, const QStringList &arguments);
    void showSavedBlocks();
    void setFrame(const QRect &rect);
    void frameElement(const QWebElement &element);

    // Block marking.
    void setMarkerSignalsBlocked(bool blocked);
    void updateSettingsActions();
    WidgetBlock *addMarker(int id, const QWebElement &element, bool ban);
    bool saveBlock(int channelId, bool isBlock);
    void absorbBlocksInside(bool isBlock);
    void makeScreenshot(const QList<QList<QVariant>> &rows);
    // Stores the page for scanning (the page row, when it has none, its site
    // and its configuration) and moves the blocks this visit saved meanwhile
    // to it, in one transaction; refuses a page that may not be watched.
    bool registerPage();
    bool storeKnownPage(int id);
    bool storeNewPage(int *id);
    bool moveVisitBlocks(int pageId);
    bool reportRegistration(bool ok, int id);
    bool insertSiteAndConfig(int pageId);
    bool takePageOff();
    void forgetVisit();

    MarkupDataBase *m_db;
    MarkupPage *m_page;
    QTimer m_borderTimer;
    QTimer m_loadTimer;
    int m_wheelStep = 1;
    int m_lastProgress = 0;
    QString m_currentUrl;
    QString m_prevUrl;
    int m_pageId = 0;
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
    QList<int> m_unregisteredBlockIds; // saved with pageId 0 during this visit
};

} // namespace kv::selection
