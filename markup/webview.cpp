/*
 * Runs the markup view's load cycle and its pointer framing. Load signals drive a single-shot load
 * limit, progress tracking and the once-per-address script injection. Calls from the page come in
 * through dispatch() as names with string arguments. Hover positions pass through a single-shot
 * border timer before BorderStrips places the four strips, and scrolls and resizes re-place the
 * strips and every saved-block marker. Blocked border-timer signals mark an open block settings
 * dialog, and the handlers that would move the frame or open another dialog return early then.
 */
#include "markup/webview.h"

#include <QApplication>
#include <QCursor>
#include <QDebug>
#include <QFile>
#include <QWebFrame>

#include "markup/blockpath.h"
#include "markup/logfile.h"
#include "markup/markuppage.h"
#include "markup/settingsdialog.h"
#include "markup/widgetblock.h"
#include "markup/widgetborder.h"

namespace kv::selection {

namespace {

// The test is greater than 74, so a load cut off at 75 % already counts as loaded.
const int loadedEnough = 74; // progress above this counts as loaded

// The installers of the page's handlers, each run on its own after the
// markup script. An installer written over several lines stands in
// parentheses, which marks the joined lines as one element.
const char *const installers[] = {
    ("document.onmouseover = function(e) { "
     "var coords = handlingOnMouseOver(e);"
     "markup.handlingOnMouseOver(coords[0], coords[1], coords[2], coords[3]); }"),
    "document.onscroll = function(e) {markup.handlingOnScroll(); }",
    "document.onmousewheel = function(e) {markup.handlingOnMouseWheel(); }",
    ("document.onmouseup = function(e) { if (e.button == 2) {var selector = handlingOnClick(e); "
     "markup.handlingOnClick(selector); } }"),
    "document.body.onresize = function (e) { markup.handlingOnResize(); }",
};

// Reads the markup script from the resources; a file that cannot be opened yields an empty script.
QString markupScript()
{
    QFile file(QStringLiteral(":/js/js/markup.js"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Builds one hidden, black-filled strip on the view; showBorderElement() later sets its geometry
// and shows it.
WidgetBorder *makeStrip(QWidget *view)
{
    auto *strip = new WidgetBorder(view);
    QPalette colours = strip->palette();
    colours.setBrush(QPalette::All, QPalette::Window, QBrush(Qt::black, Qt::SolidPattern));
    strip->setPalette(colours);
    strip->setAutoFillBackground(true);
    strip->hide();
    return strip;
}

} // namespace

WebView::WebView(MarkupDataBase *db, int pageId, QWidget *parent, const SelectionTimings &timings)
    : QWebView(parent)
    , m_db(db)
    , m_page(new MarkupPage(this))
    , m_pageId(pageId)
{
    setPage(m_page);
    // Each call from the page reaches dispatch() through this handler, which maps the call's name
    // to a slot.
    m_page->setHandler([this](const QString &name, const QStringList &arguments) {
        dispatch(name, arguments);
    });
    // Both timers are single-shot: each hover restarts the border delay, and each load start
    // restarts the load limit.
    m_borderTimer.setSingleShot(true);
    m_borderTimer.setInterval(timings.borderDelay);
    m_loadTimer.setSingleShot(true);
    m_loadTimer.setInterval(timings.pageLoad);
    setContextMenuPolicy(Qt::NoContextMenu);
    m_leftStrip = makeStrip(this);
    m_topStrip = makeStrip(this);
    m_rightStrip = makeStrip(this);
    m_bottomStrip = makeStrip(this);

    connect(&m_borderTimer, &QTimer::timeout, this, &WebView::showBorderElement);
    connect(this, &QWebView::loadStarted, &m_loadTimer, QOverload<>::of(&QTimer::start));
    connect(&m_loadTimer, &QTimer::timeout, this, &WebView::timeoutLoadingPage);
    connect(this, &QWebView::loadFinished, this, &WebView::loadedPage);
    // Every progress report hides any visible strip, so no frame stays over a page that is still
    // loading.
    connect(this, &QWebView::loadProgress, this, &WebView::refresh);
    connect(this, &QWebView::loadStarted, this, &WebView::startLoadingPage);
    connect(this, &QWebView::loadProgress, this, &WebView::setLoadProgress);
    // A quit through the mailbox closes no window: the visit ends here then.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &WebView::closeVisit);
}

WebView::~WebView()
{
    // The page goes with the base class and ends its load on the way; what
    // it reports then reaches no slot of this view, nor of the window.
    blockSignals(true);
    qDeleteAll(m_blockMarkers);
}

QWebView *WebView::createWindow(QWebPage::WebWindowType)
{
    return this; // a page that asks for a new window loads here
}

void WebView::setLoadProgress(int progress)
{
    // Every load ends with 100, a failed one too, just before it reports its
    // end: how far a load got is the progress before that.
    if (progress < 100)
        m_lastProgress = progress;
}

void WebView::refresh()
{
    for (WidgetBorder *strip : { m_leftStrip, m_topStrip, m_rightStrip, m_bottomStrip }) {
        if (strip->isVisible())
            strip->hide();
    }
}

void WebView::startLoadingPage()
{
    // Reset so that a failed load is judged only by its own progress.
    m_lastProgress = 0;
    m_currentUrl = page()->mainFrame()->requestedUrl().toString();
    // A reload of the same address keeps the visit, with its unregistered blocks and added
    // channels.
    if (m_currentUrl == m_prevUrl)
        return;
    closeVisit();
}

void WebView::loadedPage(bool ok)
{
    // The load limit stops applying once the load has reported its end.
    m_loadTimer.stop();
    if (!ok) {
        // At 80 %, signalLoaded(true) goes out, but the script and the saved markers are skipped
        // and m_prevUrl stays as it was, so the next successful load of this address still
        // injects.
        if (m_lastProgress > loadedEnough) {
            emit signalLoaded(true);
            return;
        }
        emit signalLoaded(false);
        LogFile::write(QStringLiteral("error loading page ") + m_currentUrl);
        return;
    }
    // A repeated finish for the address already injected returns without a second script, markers
    // or signalLoaded.
    if (m_prevUrl == m_currentUrl)
        return;
    m_prevUrl = m_currentUrl;
    LogFile::write(QStringLiteral("page loaded successfully ") + m_currentUrl);
    injectScript();
    showSavedBlocks();
    emit signalLoaded(true);
}

void WebView::timeoutLoadingPage()
{
    LogFile::write(QStringLiteral("timeout loading page ") + m_currentUrl);
    // Emitting the view's own loadFinished(true) sends the cut-off load through loadedPage(true),
    // which injects the script and shows the saved blocks.
    stop();
    if (m_lastProgress > loadedEnough) {
        LogFile::write(QStringLiteral("loaded more 75%"));
        emit loadFinished(true);
    }
}

void WebView::clearPrevUrl()
{
    m_prevUrl.clear();
}

void WebView::injectScript()
{
    QWebFrame *frame = page()->mainFrame();
    // The markup script runs first because the installers call functions it defines, such as
    // handlingOnMouseOver(e) and handlingOnClick(e).
    frame->evaluateJavaScript(markupScript());
    frame->evaluateJavaScript(MarkupPage::bridgeScript());
    for (const char *installer : installers)
        frame->evaluateJavaScript(QString::fromLatin1(installer));
}

void WebView::dispatch(const QString &name, const QStringList &arguments)
{
    // Mouse-over carries four integers (x, y, width, height) and click carries the element's
    // selector; any other name is ignored.
    if (name == QLatin1String("handlingOnMouseOver")) {
        handlingOnMouseOver(
            arguments.at(0).toInt(), arguments.at(1).toInt(), arguments.at(2).toInt(), arguments.at(3).toInt());
    } else if (name == QLatin1String("handlingOnScroll")) {
        handlingOnScroll();
    } else if (name == QLatin1String("handlingOnMouseWheel")) {
        handlingOnMouseWheel();
    } else if (name == QLatin1String("handlingOnResize")) {
        handlingOnResize();
    } else if (name == QLatin1String("handlingOnClick")) {
        handlingOnClick(arguments.at(0));
    }
}

void WebView::handlingOnMouseOver(int x, int y, int width, int height)
{
    // Blocked border-timer signals mean a block settings dialog is open, so the frame stays on the
    // picked block.
    if (m_borderTimer.signalsBlocked())
        return;
    m_frameX = x;
    m_frameY = y;
    m_frameWidth = width;
    m_frameHeight = height;
    m_borderTimer.start(); // the strips follow 20 ms after the last move of a burst
}

void WebView::handlingOnScroll()
{
    // The strips are shown at once, without the border delay, against the new scroll position, and
    // every marker is re-placed.
    showBorderElement();
    for (WidgetBlock *marker : qAsConst(m_blockMarkers))
        placeBlockMarker(marker);
}

void WebView::handlingOnMouseWheel()
{
    if (m_borderTimer.signalsBlocked())
        return;
    // A pixel's nudge makes the page report the element that scrolled under
    // the pointer.
    QCursor::setPos(QCursor::pos() + QPoint(m_wheelStep, 0));
    // Alternating +1 and -1 keeps the pointer from drifting: two wheel events bring it back where
    // it started.
    m_wheelStep = -m_wheelStep;
}

void WebView::handlingOnResize()
{
    // With no current element there is nothing to frame, so the strips are hidden; otherwise the
    // element's new geometry is read again.
    if (m_currentElement.isNull()) {
        for (WidgetBorder *strip : { m_leftStrip, m_topStrip, m_rightStrip, m_bottomStrip })
            strip->hide();
    } else {
        frameElement(m_currentElement);
    }
    for (WidgetBlock *marker : qAsConst(m_blockMarkers))
        placeBlockMarker(marker);
}

void WebView::handlingOnClick(const QString &selector)
{
    if (m_borderTimer.signalsBlocked())
        return; // a block settings dialog is open
    LogFile::write(QStringLiteral("handling event onclick"));
    qDebug() << selector;
    const QWebElement body = page()->mainFrame()->documentElement().findFirst(QStringLiteral("body"));
    // The selector is resolved under <body>; a null result still reaches handlingOnClickBlock,
    // which then only clears the current element.
    handlingOnClickBlock(elementBySelector(body, selector));
}

void WebView::handlingEnterEvent(const QWebElement &element)
{
    // The marker's element becomes the current block, so a later resize reframes it.
    m_currentElement = element;
    frameElement(element);
}

void WebView::frameElement(const QWebElement &element)
{
    setFrame(element.geometry());
    showBorderElement();
}

void WebView::setFrame(const QRect &rect)
{
    // QRect's width is right - left + 1.
    m_frameX = rect.x();
    m_frameY = rect.y();
    m_frameWidth = rect.width();
    m_frameHeight = rect.height();
}

QSize WebView::visibleSize() const
{
    const QWebFrame *frame = page()->mainFrame();
    // For example, an 1000x800 frame with a 15-pixel vertical scroll bar and no horizontal one
    // gives 985x800.
    return QSize(frame->geometry().width() - frame->scrollBarGeometry(Qt::Vertical).width(),
        frame->geometry().height() - frame->scrollBarGeometry(Qt::Horizontal).height());
}

void WebView::showBorderElement()
{
    qDebug() << m_frameX << m_frameY << m_frameWidth << m_frameHeight;
    update();
    // Every strip is hidden first, so a side that BorderStrips leaves empty does not keep its old
    // place.
    for (WidgetBorder *strip : { m_leftStrip, m_topStrip, m_rightStrip, m_bottomStrip })
        strip->hide();
    // Receives the page-coordinate frame, the scroll position and the visible size, and returns an
    // optional rectangle for each side.
    const BorderStrips strips = BorderStrips::place(frameRect(), page()->mainFrame()->scrollPosition(), visibleSize());
    const std::pair<WidgetBorder *, std::optional<QRect>> placed[] = {
        { m_leftStrip, strips.left },
        { m_topStrip, strips.top },
        { m_rightStrip, strips.right },
        { m_bottomStrip, strips.bottom },
    };
    for (const auto &[strip, rect] : placed) {
        if (rect) {
            strip->setGeometry(*rect);
            strip->show();
        }
    }
}

void WebView::placeBlockMarker(WidgetBlock *marker)
{
    const QWebElement element = marker->element();
    if (element.isNull())
        return;
    // Page coordinates become view coordinates by subtracting the scroll position: an element at y
    // 1200 with the page scrolled down 1000 sits at y 200.
    const QRect geometry = element.geometry().translated(-page()->mainFrame()->scrollPosition());
    const QSize visible = visibleSize();
    // With a visible height of 800, a block at y 200 is shown and one at y 900 is hidden; only the
    // top-left corner is tested, so a negative y passes.
    if (geometry.x() < visible.width() && geometry.y() < visible.height()) {
        marker->setGeometry(geometry);
        marker->show();
    } else {
        marker->hide();
    }
}

} // namespace kv::selection
