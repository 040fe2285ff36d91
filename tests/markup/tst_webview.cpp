/*
 * Tests the markup WebView against FakeHttpServer routes that initTestCase sets once for the whole
 * run. The tests cover loading and script injection and failed loads. They cover a load held open
 * by an image that is never answered, which counts as loaded past 75%. They cover injecting only
 * once per address until clearPrevUrl, and opening new-window links in the same view.
 * MarkupViewFixture supplies the view and its message log, runs JavaScript, sets HTML and finds
 * elements. Most checks read the view's log lines or its four WidgetBorder strips.
 * BorderStrips::place is tested as pure geometry. The page's markup.handlingOn* callbacks and the
 * WidgetBlock markers are driven directly.
 */
#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPalette>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWebElement>

#include "markup/widgetblock.h"
#include "markup/widgetborder.h"
#include "tests/markup/blockpathfixture.h"
#include "tests/markup/markupviewfixture.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/windowtesting.h"

using kv::selection::BorderStrips;
using kv::selection::SelectionTimings;
using kv::selection::WebView;
using kv::selection::WidgetBlock;
using kv::selection::WidgetBorder;
using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::MarkupViewFixture;

using Rect = std::optional<QRect>;
// An empty optional means the strip is not shown at all; the metatype lets it be a data column.
Q_DECLARE_METATYPE(Rect)

namespace {

// Only the page-load limit is shortened, so the slow page reaches it well within the tests' 10 s
// waits.
SelectionTimings quickTimings()
{
    SelectionTimings timings;
    timings.pageLoad = 1500;
    return timings;
}

// A page whose own resources arrive one after the other and far outweigh the
// one image that never comes.
const int slowImages = 6;

// Two links, six images served one after another (150 ms apart, the last after 900 ms) and one
// image that is never answered. The load cannot finish on its own, but its progress climbs high
// before the limit stops it.
QByteArray slowPage()
{
    QByteArray html = "<html><body><p><a href=\"/1\">One</a> <a href=\"/2\">Two</a></p>";
    for (int i = 1; i <= slowImages; ++i)
        html += "<img src=\"/big/" + QByteArray::number(i) + ".png\" width=\"10\" height=\"10\">";
    return html + "<img src=\"/never.png\" width=\"10\" height=\"10\"></body></html>";
}

// Counts mousemove events in window.moves, so forwarded mouse moves can be detected. Places two
// 200 x 100 blocks at (20, 20) and (300, 20), and adds a 3000 px spacer that forces a vertical
// scroll bar and room to scroll.
const QString movesPage = QStringLiteral(R"(<html><body style="margin:0">
<script>window.moves = 0; document.onmousemove = function () { window.moves++; };</script>
<div id="scanned" style="position:absolute;left:20px;top:20px;width:200px;height:100px"><a href="/1">1</a><a href="/2">2</a></div>
<div id="banned" style="position:absolute;left:300px;top:20px;width:200px;height:100px"><a href="/3">3</a><a href="/4">4</a></div>
<div style="height:3000px"></div>
</body></html>)");

int count(const QStringList &log, const QString &line)
{
    return log.count(line);
}

} // namespace

class TestWebView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loadsAndInjectsTheScript();
    void failedLoadIsReported();
    void loadStillRunningPastThreeQuartersCountsAsLoaded();
    void sameAddressIsInjectedOnceUntilCleared();
    void newWindowOpensInTheSameView();
    void stripPlacement_data();
    void stripPlacement();
    void stripsLeaveTheScrollBarsFree();
    void pageCallsMoveTheFrame();
    void markersAndTheirMouseHandling();
    void pictureOfFrameAndMarkers();

private:
    // One server for every test; its routes stay for the whole run, and only its request record is
    // cleared.
    FakeHttpServer m_server;
};

void TestWebView::initTestCase()
{
    QVERIFY(m_server.isListening());
    // The block-path page read from disk is the page most tests load and mark.
    m_server.setRoute("/page.html", HttpResponse::html(kv::test::readFile(kv::test::blockPathPage()).toUtf8()));
    m_server.setRoute("/slow.html", HttpResponse::html(slowPage()));
    m_server.setRoute("/never.png", HttpResponse::never());
    // 60000-byte images, each held 150 ms longer than the one before, so progress arrives in
    // steps.
    for (int i = 1; i <= slowImages; ++i) {
        m_server.setRoute("/big/" + QByteArray::number(i) + ".png",
            HttpResponse::content("image/png", QByteArray(60000, 'x')).delayedBy(150 * i));
    }
    // The link fills a 300 x 100 area at the page's corner, so a click at (50, 50) lands on it.
    m_server.setRoute("/opener.html",
        HttpResponse::html("<html><body style=\"margin:0\"><a id=\"pop\" target=\"_blank\" href=\"/page.html\" "
                           "style=\"display:block;width:300px;height:100px\">Open</a></body></html>"));
}

// A successful load reports true and logs success, and the injected script leaves
// getCorrectElement and markup.handlingOnClick defined on the page.
void TestWebView::loadsAndInjectsTheScript()
{
    MarkupViewFixture fixture;
    QSignalSpy loaded(fixture.view.get(), &WebView::signalLoaded);
    const QUrl url = m_server.url("/page.html");
    fixture.view->load(url);
    QVERIFY(loaded.wait(10000));
    QCOMPARE(loaded.first().first().toBool(), true);
    QVERIFY(fixture.log().contains(QStringLiteral("page loaded successfully ") + url.toString()));
    QCOMPARE(fixture.js(QStringLiteral("typeof getCorrectElement")).toString(), QStringLiteral("function"));
    QCOMPARE(fixture.js(QStringLiteral("typeof markup.handlingOnClick")).toString(), QStringLiteral("function"));
}

void TestWebView::failedLoadIsReported()
{
    // Also after a page that loaded: each load counts its own progress.
    MarkupViewFixture fixture;
    QSignalSpy loaded(fixture.view.get(), &WebView::signalLoaded);
    fixture.view->load(m_server.url("/page.html"));
    QVERIFY(loaded.wait(10000));
    loaded.clear();
    // A port from refusedPort() gets its connection refused, so this load must fail and report
    // false.
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/gone.html").arg(kv::test::FakeFramedServer::refusedPort()));
    fixture.view->load(url);
    QVERIFY(loaded.wait(10000));
    QCOMPARE(loaded.first().first().toBool(), false);
    QVERIFY2(fixture.log().contains(QStringLiteral("error loading page ") + url.toString()),
        qPrintable(fixture.log().join(QLatin1Char('\n'))));
}

// The page never finishes, so the load limit fires. Progress had passed 75%, so the view logs the
// timeout, then "loaded more 75%", then success, and injects the script exactly once.
void TestWebView::loadStillRunningPastThreeQuartersCountsAsLoaded()
{
    MarkupViewFixture fixture(quickTimings());
    QSignalSpy progress(fixture.view.get(), &WebView::loadProgress);
    QSignalSpy finished(fixture.view.get(), &WebView::loadFinished);
    const QUrl url = m_server.url("/slow.html");
    fixture.view->load(url);
    const QString timeout = QStringLiteral("timeout loading page ") + url.toString();
    QTRY_VERIFY_WITH_TIMEOUT(fixture.log().contains(timeout), 10000);
    // How far the load got before the stop reported its 100.
    int highest = 0;
    // The stop itself reports 100, so only values below 100 show how far the load really got.
    for (const QList<QVariant> &value : qAsConst(progress)) {
        if (value.first().toInt() < 100)
            highest = qMax(highest, value.first().toInt());
    }
    QVERIFY2(highest >= 75, qPrintable(QString::number(highest)));

    const QStringList log = fixture.log();
    // The three lines must follow each other directly from the timeout line on.
    QCOMPARE(log.mid(log.indexOf(timeout), 3),
        QStringList({ timeout,
            QStringLiteral("loaded more 75%"),
            QStringLiteral("page loaded successfully ") + url.toString() }));
    QCOMPARE(count(log, QStringLiteral("page loaded successfully ") + url.toString()), 1);
    QCOMPARE(fixture.js(QStringLiteral("typeof markup")).toString(), QStringLiteral("object"));
    QVERIFY(!finished.isEmpty() && finished.last().first().toBool());
}

// Reloading the same address fetches the page again (exactly one request) but does not log or
// inject again, so the fresh page lacks getCorrectElement. After clearPrevUrl the same reload
// injects a second time.
void TestWebView::sameAddressIsInjectedOnceUntilCleared()
{
    MarkupViewFixture fixture;
    const QUrl url = m_server.url("/page.html");
    const QString injected = QStringLiteral("page loaded successfully ") + url.toString();
    QSignalSpy finished(fixture.view.get(), &WebView::loadFinished);
    fixture.view->load(url);
    QTRY_COMPARE_WITH_TIMEOUT(count(fixture.log(), injected), 1, 10000);
    // Cleared so the count below holds only the reload's request.
    m_server.clearRequests();
    finished.clear();
    fixture.view->reload();
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 10000);
    QCOMPARE(m_server.requestsFor("/page.html").size(), 1);
    QCOMPARE(count(fixture.log(), injected), 1);
    QCOMPARE(fixture.js(QStringLiteral("typeof getCorrectElement")).toString(), QStringLiteral("undefined"));

    fixture.view->clearPrevUrl();
    fixture.view->reload();
    QTRY_COMPARE_WITH_TIMEOUT(count(fixture.log(), injected), 2, 10000);
    QCOMPARE(fixture.js(QStringLiteral("typeof getCorrectElement")).toString(), QStringLiteral("function"));
}

void TestWebView::newWindowOpensInTheSameView()
{
    MarkupViewFixture fixture;
    fixture.view->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.view.get()));
    QSignalSpy loaded(fixture.view.get(), &WebView::signalLoaded);
    fixture.view->load(m_server.url("/opener.html"));
    QVERIFY(loaded.wait(10000));
    // The click hits the target="_blank" link; the new page must replace the current one in this
    // view and be injected.
    QTest::mouseClick(fixture.view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.view->url(), m_server.url("/page.html"), 10000);
    QTRY_VERIFY(
        fixture.log().contains(QStringLiteral("page loaded successfully ") + m_server.url("/page.html").toString()));
}

// The frame is in page coordinates and shifted by the scroll. Inside the view, (100, 50, 200, 100)
// gives a left strip 0..100 at full height, a top strip above it 50 high, and a right strip from x
// 300 that is 785 - 300 = 485 wide. The bottom strip starts at y 150 and is 600 - 150 = 450 high.
// A strip whose side falls outside the area is absent. A frame wholly out of view, or empty,
// leaves one left strip over the whole area.
void TestWebView::stripPlacement_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QPoint>("scroll");
    QTest::addColumn<Rect>("left");
    QTest::addColumn<Rect>("top");
    QTest::addColumn<Rect>("right");
    QTest::addColumn<Rect>("bottom");

    // The visible area is 785 x 600.
    QTest::addRow("inside the view") << QRect(100, 50, 200, 100) << QPoint(0, 0) << Rect(QRect(0, 0, 100, 600))
                                     << Rect(QRect(100, 0, 200, 50)) << Rect(QRect(300, 0, 485, 600))
                                     << Rect(QRect(100, 150, 200, 450));
    QTest::addRow("scrolled") << QRect(100, 1050, 200, 100) << QPoint(0, 1000) << Rect(QRect(0, 0, 100, 600))
                              << Rect(QRect(100, 0, 200, 50)) << Rect(QRect(300, 0, 485, 600))
                              << Rect(QRect(100, 150, 200, 450));
    QTest::addRow("wider than the view") << QRect(-10, 50, 900, 100) << QPoint(0, 0) << Rect()
                                         << Rect(QRect(0, 0, 785, 50)) << Rect() << Rect(QRect(0, 150, 785, 450));
    QTest::addRow("partly above") << QRect(100, 970, 200, 100) << QPoint(0, 1000) << Rect(QRect(0, 0, 100, 600))
                                  << Rect() << Rect(QRect(300, 0, 485, 600)) << Rect(QRect(100, 70, 200, 530));
    QTest::addRow("taller than the view") << QRect(100, 900, 200, 900) << QPoint(0, 1000) << Rect(QRect(0, 0, 100, 600))
                                          << Rect() << Rect(QRect(300, 0, 485, 600)) << Rect();
    QTest::addRow("below the view") << QRect(100, 700, 200, 100) << QPoint(0, 0) << Rect(QRect(0, 0, 785, 600))
                                    << Rect() << Rect() << Rect();
    QTest::addRow("scrolled out above") << QRect(100, 100, 200, 100) << QPoint(0, 200) << Rect(QRect(0, 0, 785, 600))
                                        << Rect() << Rect() << Rect();
    QTest::addRow("no element") << QRect(0, 0, 0, 0) << QPoint(0, 0) << Rect(QRect(0, 0, 785, 600)) << Rect() << Rect()
                                << Rect();
}

void TestWebView::stripPlacement()
{
    QFETCH(QRect, frame);
    QFETCH(QPoint, scroll);
    QFETCH(Rect, left);
    QFETCH(Rect, top);
    QFETCH(Rect, right);
    QFETCH(Rect, bottom);
    // A static calculation from the frame, the scroll offset and the visible size, with no widget
    // involved.
    const BorderStrips strips = BorderStrips::place(frame, scroll, QSize(785, 600));
    QCOMPARE(strips.left, left);
    QCOMPARE(strips.top, top);
    QCOMPARE(strips.right, right);
    QCOMPARE(strips.bottom, bottom);
}

// In a 600 x 400 view the tall page adds a vertical scroll bar, so the visible width falls below
// 600 while the height stays 400. The strips are sized to the visible area, not the widget.
void TestWebView::stripsLeaveTheScrollBarsFree()
{
    MarkupViewFixture fixture;
    fixture.view->resize(600, 400);
    QVERIFY(fixture.setHtml(movesPage));
    fixture.view->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.view.get()));
    const QSize visible = fixture.view->visibleSize();
    QVERIFY(visible.width() < 600); // a vertical scroll bar
    QCOMPARE(visible.height(), 400);

    const QWebElement block = fixture.find(QStringLiteral("#scanned"));
    // Entering a block makes it current and sets the frame to its page geometry.
    fixture.view->handlingEnterEvent(block);
    QCOMPARE(fixture.view->currentElement(), block);
    QCOMPARE(fixture.view->frameRect(), block.geometry());
    const QList<WidgetBorder *> strips = fixture.view->findChildren<WidgetBorder *>();
    QCOMPARE(strips.size(), 4);
    for (WidgetBorder *strip : strips)
        QVERIFY(strip->isVisible());
    // The block starts at x 20, so the left strip is 20 wide and as tall as the visible area.
    QCOMPARE(strips.at(0)->geometry(), QRect(0, 0, 20, visible.height())); // left
    QCOMPARE(strips.at(2)->geometry().right(), visible.width() - 1); // right, up to the scroll bar
    QCOMPARE(strips.at(0)->palette().color(QPalette::Window), QColor(Qt::black));

    // Every load progress hides them.
    emit fixture.view->loadProgress(50);
    for (WidgetBorder *strip : strips)
        QVERIFY(!strip->isVisible());
}

void TestWebView::pageCallsMoveTheFrame()
{
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(movesPage));
    fixture.view->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.view.get()));
    const QList<WidgetBorder *> strips = fixture.view->findChildren<WidgetBorder *>();

    // A burst of mouse-overs moves the frame once, after the last of them.
    fixture.js(
        QStringLiteral("markup.handlingOnMouseOver(5, 5, 10, 10); markup.handlingOnMouseOver(20, 20, 200, 100)"));
    QCOMPARE(fixture.view->frameRect(), QRect(20, 20, 200, 100));
    QVERIFY(!strips.first()->isVisible());
    QTRY_VERIFY(strips.first()->isVisible());
    QCOMPARE(strips.first()->geometry().width(), 20);

    // Resizing with no current block hides the strips; scrolling places them at once.
    fixture.js(QStringLiteral("markup.handlingOnResize()"));
    for (WidgetBorder *strip : strips)
        QVERIFY(!strip->isVisible());
    // Scrolled by 500, the block at y 20..120 is above the view, so the scroll handler puts one
    // strip over the whole visible area and hides the other three.
    fixture.view->page()->mainFrame()->setScrollPosition(QPoint(0, 500));
    fixture.js(QStringLiteral("markup.handlingOnScroll()"));
    QCOMPARE(strips.first()->geometry(), QRect(QPoint(0, 0), fixture.view->visibleSize())); // scrolled out of view
    for (int i = 1; i < strips.size(); ++i)
        QVERIFY(!strips.at(i)->isVisible());

    // The wheel nudges the pointer one pixel right, then back.
    QCursor::setPos(fixture.view->mapToGlobal(QPoint(100, 100)));
    const QPoint start = QCursor::pos();
    fixture.js(QStringLiteral("markup.handlingOnMouseWheel()"));
    QCOMPARE(QCursor::pos(), start + QPoint(1, 0));
    fixture.js(QStringLiteral("markup.handlingOnMouseWheel()"));
    QCOMPARE(QCursor::pos(), start);
}

void TestWebView::markersAndTheirMouseHandling()
{
    MarkupViewFixture fixture;
    QVERIFY(fixture.setHtml(movesPage));
    fixture.view->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.view.get()));
    // Arguments are an id, the element, whether the block is banned, and the parent view; the
    // colour follows the banned flag.
    auto *scanned = new WidgetBlock(1, fixture.find(QStringLiteral("#scanned")), false, fixture.view.get());
    auto *banned = new WidgetBlock(2, fixture.find(QStringLiteral("#banned")), true, fixture.view.get());
    auto *lost = new WidgetBlock(3, QWebElement(), false, fixture.view.get());
    QCOMPARE(scanned->palette().color(QPalette::WindowText), QColor(Qt::green));
    QCOMPARE(banned->palette().color(QPalette::WindowText), QColor(Qt::red));
    // Each marker is hidden first, so its visibility afterwards comes from placeBlockMarker alone:
    // the marker with a null element stays hidden.
    for (WidgetBlock *marker : { scanned, banned, lost }) {
        marker->hide();
        fixture.view->placeBlockMarker(marker);
    }
    QVERIFY(scanned->isVisible() && banned->isVisible());
    QCOMPARE(banned->geometry(), QRect(300, 20, 200, 100));
    QVERIFY(!lost->isVisible());

    // Scrolled far below the blocks, the markers keep their place above the view.
    fixture.view->page()->mainFrame()->setScrollPosition(QPoint(0, 1000));
    fixture.view->placeBlockMarker(banned);
    QCOMPARE(banned->geometry(), QRect(300, -980, 200, 100));
    // Scrolled back so the markers are over their blocks for the clicks below.
    fixture.view->page()->mainFrame()->setScrollPosition(QPoint(0, 0));
    fixture.view->placeBlockMarker(banned);

    QSignalSpy bannedClicks(banned, &WidgetBlock::signalClickBlock);
    QSignalSpy scannedClicks(scanned, &WidgetBlock::signalClickBlock);

    // A plain move at (50, 50), inside either 200 x 100 marker.
    const auto move = [](QWidget *widget) {
        QMouseEvent event(QEvent::MouseMove, QPointF(50, 50), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    };
    const int before = fixture.js(QStringLiteral("window.moves")).toInt();
    move(banned); // stops at a banned block
    QCOMPARE(fixture.js(QStringLiteral("window.moves")).toInt(), before);
    move(scanned); // passes through a scanned one
    // Waits, as the forwarded move reaches the page's counter only after the event is delivered.
    QTRY_VERIFY(fixture.js(QStringLiteral("window.moves")).toInt() > before);

    // A left-button release on a banned marker emits nothing; a right-button release emits
    // signalClickBlock with the banned element.
    QTest::mouseRelease(banned, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    QCOMPARE(bannedClicks.count(), 0);
    QTest::mouseRelease(banned, Qt::RightButton, Qt::NoModifier, QPoint(50, 50));
    QCOMPARE(bannedClicks.count(), 1);
    QCOMPARE(bannedClicks.first().first().value<QWebElement>(), fixture.find(QStringLiteral("#banned")));
    // The scanned marker does not emit on a right-button release; the release passes to the page,
    // whose click handler logs the element it opened.
    QTest::mouseRelease(scanned, Qt::RightButton, Qt::NoModifier, QPoint(50, 50));
    QCOMPARE(scannedClicks.count(), 0);
    // The release went on to the page, which opened the block under the pointer.
    QVERIFY(fixture.log().contains(QStringLiteral("element not null; selector: DIV#scanned;DIV#scanned")));

    // The info button opens the settings of either.
    scanned->findChild<QPushButton *>(QStringLiteral("pushButton"))->click();
    QCOMPARE(scannedClicks.count(), 1);
}

// Loads the block-path page, places one scanned and one banned marker on named elements, frames
// the "main" element and saves a picture of the view as markupview-frame-and-markers.png.
void TestWebView::pictureOfFrameAndMarkers()
{
    MarkupViewFixture fixture;
    QSignalSpy loaded(fixture.view.get(), &WebView::signalLoaded);
    fixture.view->load(m_server.url("/page.html"));
    QVERIFY(loaded.wait(10000));
    fixture.view->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.view.get()));
    const auto mark = [&](const QString &name) {
        return kv::test::markedElement(*fixture.view->page(), name);
    };
    for (auto *marker : { new WidgetBlock(1, mark(QStringLiteral("news")), false, fixture.view.get()),
             new WidgetBlock(2, mark(QStringLiteral("id-and-class")), true, fixture.view.get()) })
        fixture.view->placeBlockMarker(marker);
    fixture.view->handlingEnterEvent(mark(QStringLiteral("main")));
    const QString folder = kv::test::screenshotFolder();
    QVERIFY(fixture.view->grab().save(folder + QStringLiteral("/markupview-frame-and-markers.png")));
}

QTEST_MAIN(TestWebView)
#include "tst_webview.moc"
