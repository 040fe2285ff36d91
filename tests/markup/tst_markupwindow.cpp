/*
 * Drives the markup MainWindow in this process on a temporary installation whose database lists
 * two pages of example.com, with FakeHttpServer set as the proxy so the page addresses used here
 * reach its routes /x, /y, /m and /z. init builds the installation, proxy settings and rows before
 * each test; open creates and shows the window for a page id; loaded waits for the view's
 * signalLoaded; log, exec and value read the selection log and the database through connections of
 * their own. The tests cover the window's bare form, which page opens, typed addresses and
 * refresh, the address line's progress style, the site tree, the scan button, marking a block with
 * the mouse, closing, and screenshots at several font sizes.
 */
#include <memory>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QWebElement>
#include <QWebFrame>

#include "common/settings.h"
#include "markup/mainwindow.h"
#include "markup/settingsdialog.h"
#include "markup/webview.h"
#include "markup/widgetblock.h"
#include "markup/widgetborder.h"
#include "tests/markup/selectionlog.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"

using kv::selection::MainWindow;
using kv::selection::SettingsDialog;
using kv::selection::WebView;
using kv::selection::WidgetBlock;
using kv::selection::WidgetBorder;
using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::SqlConnection;
using kv::test::TempInstall;

namespace {

// The two watched pages init inserts as ids 1 and 2; the proxy serves their paths /x and /y.
const QString pageA = QStringLiteral("http://a.example.com/x");
const QString pageB = QStringLiteral("http://b.example.com/y");

// A news page: a heading, and three lists of links side by side with the
// text around them.
const QByteArray newsPage = R"(<html><head><title>City news</title></head>
<body style="margin:0;font-family:sans-serif">
<h1 style="margin:10px">City news</h1>
<div id="news" style="margin:10px;padding:5px"><h3>News</h3><ul>
<li><a href="/n/1">The bridge on the river opens in spring</a></li>
<li><a href="/n/2">Market hall keeps its doors open all night</a></li>
<li><a href="/n/3">New tram line reaches the northern suburbs</a></li></ul></div>
<div id="ads" style="margin:10px;padding:5px"><h3>Offers</h3><ul>
<li><a href="/ad/1">Cheap flights</a></li><li><a href="/ad/2">Cars for sale</a></li></ul></div>
<div id="sport" style="margin:10px;padding:5px"><h3>Sport</h3><ul>
<li><a href="/s/1">Local team wins the regional cup</a></li>
<li><a href="/s/2">Rowing club opens its new boat house</a></li></ul></div>
<p style="margin:10px">Contact: the editors.</p>
</body></html>)";

// Column 0 text of each item, in the list's order.
QStringList texts(const QList<QTreeWidgetItem *> &items)
{
    QStringList result;
    for (const QTreeWidgetItem *item : items)
        result << item->text(0);
    return result;
}

// Texts of all top-level items, i.e. the site entries of the tree.
QStringList topLevel(const QTreeWidget *tree)
{
    QList<QTreeWidgetItem *> items;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        items << tree->topLevelItem(i);
    return texts(items);
}

// Texts of the children of the top-level item whose text equals site; a single marker string when
// there is no such item, so a failed comparison shows the site was missing instead of printing an
// empty list.
QStringList pagesOf(const QTreeWidget *tree, const QString &site)
{
    const QList<QTreeWidgetItem *> found = tree->findItems(site, Qt::MatchExactly, 0);
    if (found.isEmpty())
        return { QStringLiteral("(no site item)") };
    QList<QTreeWidgetItem *> items;
    for (int i = 0; i < found.first()->childCount(); ++i)
        items << found.first()->child(i);
    return texts(items);
}

// Searches the QToolBar that findChild returns for an action with exactly this text; null when
// none matches.
QAction *actionNamed(const QWidget *parent, const QString &text)
{
    const auto actions = parent->findChild<QToolBar *>()->actions();
    for (QAction *action : actions) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// What of the widget lies outside the area, "" when nothing.
QString outside(const QWidget *widget, const QWidget *window)
{
    // The widget's rectangle in the window's coordinates; an empty result when it lies wholly
    // inside the window's rect, else one line naming the class, object name and box.
    const QRect box(widget->mapTo(window, QPoint(0, 0)), widget->size());
    if (window->rect().contains(box))
        return QString();
    return QStringLiteral("%1 %2 at %3,%4 %5x%6 is cut off\n")
        .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName())
        .arg(box.x())
        .arg(box.y())
        .arg(box.width())
        .arg(box.height());
}

} // namespace

// The markup window in this process (offscreen), on a temporary installation
// whose watched pages come through a local proxy.
class TestMarkupWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void bareWindowShowsItsFormMaximised();
    void opensThePageAskedFor_data();
    void opensThePageAskedFor();
    void typedAddressesAndRefresh();
    void lineProgressAndTree();
    void scanButtonFollowsTheOutcome();
    void markingWithTheMouse();
    void closingTheLastWindowEndsTheRun();
    void screenshots_data();
    void screenshots();

private:
    // Replaces any earlier window held in m_window; null when the window is not exposed in time.
    MainWindow *open(int pageId);
    // Waits until the window's view has loaded its page.
    bool loaded(int timeoutMs = 10000);
    // Reads the installation's log file on each call, so the result holds what the tool has
    // written so far.
    QStringList log() const { return kv::test::selectionLog(m_install->filePath(QStringLiteral("selection.log"))); }
    QString exec(const QString &sql, const QVariantList &values = {}) const
    {
        // Each call opens its own connection, apart from the one the window uses.
        return SqlConnection(m_install->databasePath()).exec(sql, values);
    }
    QVariant value(const QString &sql, const QVariantList &values = {}) const
    {
        return SqlConnection(m_install->databasePath()).value(sql, values);
    }
    void type(const QString &address);

    // One server for the whole run, with routes set once in initTestCase; init clears its record
    // of requests.
    FakeHttpServer m_server;
    std::unique_ptr<TempInstall> m_install;
    // Destroyed in cleanup before the default connection is removed and the installation deleted.
    std::unique_ptr<MainWindow> m_window;
};

void TestMarkupWindow::initTestCase()
{
    QVERIFY(m_server.isListening());
    m_server.setRoute("/x", HttpResponse::html(newsPage));
    m_server.setRoute("/y", HttpResponse::html(newsPage));
    m_server.setRoute("/m", HttpResponse::html(newsPage));
    // Slow enough to see the button while the page loads.
    m_server.setRoute("/z", HttpResponse::html(newsPage).delayedBy(400));
}

void TestMarkupWindow::init()
{
    m_install = std::make_unique<TempInstall>();
    QVERIFY(m_install->isValid());
    m_install->addUser(1);
    // With these proxy settings every page request goes to m_server, which then sees the full
    // address as the request target.
    m_install->setSetting(QStringLiteral("network/useProxy"), true);
    m_install->setSetting(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
    m_install->setSetting(QStringLiteral("network/proxyPort"), m_server.port());
    QVERIFY(QDir::setCurrent(m_install->path()));
    kv::setSettingsFile(m_install->filePath(QStringLiteral("configs.ini")));
    QCOMPARE(exec(QStringLiteral("insert into page (id, url) values (1, ?), (2, ?)"), { pageA, pageB }), QString());
    QCOMPARE(exec(QStringLiteral("insert into host (id, host) values (1, 'example.com')")), QString());
    // top = 1 for both pages, so page 1 opens with the button offering to cancel scanning.
    QCOMPARE(exec(QStringLiteral("insert into config (pageId, hostId, top, timer) values (1, 1, 1, 1), (2, 1, 1, 1)")),
        QString());
    // Requests from earlier tests must not count in requestsFor.
    m_server.clearRequests();
}

void TestMarkupWindow::cleanup()
{
    // The window goes first, while its database and installation still exist.
    m_window.reset();
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    QDir::setCurrent(QDir::tempPath());
    m_install.reset();
}

MainWindow *TestMarkupWindow::open(int pageId)
{
    m_window = std::make_unique<MainWindow>(pageId);
    m_window->show();
    if (!QTest::qWaitForWindowExposed(m_window.get()))
        return nullptr;
    return m_window.get();
}

bool TestMarkupWindow::loaded(int timeoutMs)
{
    QSignalSpy spy(m_window->webView(), &WebView::signalLoaded);
    // The first argument of signalLoaded is taken as success; a timeout and a failed load both
    // give false.
    return spy.wait(timeoutMs) && spy.first().first().toBool();
}

void TestMarkupWindow::type(const QString &address)
{
    m_window->urlLine()->setText(address);
    // Return in the address line makes the window load its text.
    QTest::keyClick(m_window->urlLine(), Qt::Key_Return);
}

void TestMarkupWindow::bareWindowShowsItsFormMaximised()
{
    // No page 5 is stored, so the window keeps its designer form and creates neither tree nor
    // view.
    MainWindow window(5);
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.windowTitle(), QStringLiteral("MainWindow"));
    QVERIFY(window.windowState() & Qt::WindowMaximized);
    auto *grid = window.findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    QVERIFY(grid);
    QCOMPARE(grid->spacing(), 5);
    QCOMPARE(grid->contentsMargins(), QMargins(3, 3, 3, 3));
    QCOMPARE(window.centralWidget()->objectName(), QStringLiteral("centralWidget"));
    QVERIFY(window.findChild<QMenuBar *>(QStringLiteral("menuBar")));
    QVERIFY(window.findChild<QToolBar *>(QStringLiteral("mainToolBar")));
    QVERIFY(window.findChild<QStatusBar *>(QStringLiteral("statusBar")));
    QVERIFY(!window.findChild<QTreeWidget *>());
    QVERIFY(!window.webView());

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QString folder = kv::test::screenshotFolder();
    QVERIFY(window.grab().save(folder + QStringLiteral("/markupwindow-bare.png")));
}

void TestMarkupWindow::opensThePageAskedFor_data()
{
    QTest::addColumn<int>("pageId");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("address"); // empty: the bare window

    QTest::addRow("page 1") << 1 << QStringLiteral("Korvel Markup Tool") << pageA;
    QTest::addRow("page 2") << 2 << QStringLiteral("Korvel Markup Tool") << pageB;
    // Id 0 opens the page with the lowest id, and the view then reports pageId 1.
    QTest::addRow("0: the lowest id") << 0 << QStringLiteral("Korvel Markup Tool") << pageA;
    // An unknown id leaves the bare window with its form title.
    QTest::addRow("no such page") << 99 << QStringLiteral("MainWindow") << QString();
}

void TestMarkupWindow::opensThePageAskedFor()
{
    QFETCH(int, pageId);
    QFETCH(QString, title);
    QFETCH(QString, address);
    // The cookies kv_scanner saved at its last scan of page 1.
    QFile cookies(m_install->filePath(QStringLiteral("html/cookie/1.cookie")));
    QVERIFY(cookies.open(QIODevice::WriteOnly));
    cookies.write("a=1;b=2;");
    cookies.close();

    MainWindow *window = open(pageId);
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), title);
    if (address.isEmpty()) {
        QVERIFY(!window->webView());
        QVERIFY(!window->findChild<QTreeWidget *>());
        return;
    }
    QVERIFY(loaded());
    QTreeWidget *tree = window->tree();
    QCOMPARE(tree->headerItem()->text(0), QStringLiteral("Urls"));
    QCOMPARE(tree->maximumWidth(), 250);
    QCOMPARE(topLevel(tree), QStringList { QStringLiteral("example.com") });
    QCOMPARE(pagesOf(tree, QStringLiteral("example.com")), QStringList({ pageA, pageB }));
    QCOMPARE(tree->currentItem()->text(0), address);
    QCOMPARE(window->urlLine()->text(), address);
    QCOMPARE(window->scanButton()->text(), QStringLiteral("Cancel scanning"));
    QVERIFY(window->scanButton()->isEnabled());
    // The view holds the page actually opened, so 0 becomes 1.
    QCOMPARE(window->webView()->pageId(), pageId == 0 ? 1 : pageId);
    QVERIFY(log().contains(QStringLiteral("start load page ") + address));

    const QByteArray path = QUrl(address).path().toLatin1();
    const QList<kv::test::HttpRequest> requests = m_server.requestsFor(path);
    QCOMPARE(requests.size(), 1);
    // A request through a proxy carries the absolute address as its target, which shows the proxy
    // settings took effect.
    QCOMPARE(requests.first().target, address.toLatin1()); // through the proxy
    QCOMPARE(requests.first().header("Cookie"), address == pageA ? QByteArray("a=1; b=2") : QByteArray());
}

void TestMarkupWindow::typedAddressesAndRefresh()
{
    QVERIFY(open(1));
    QVERIFY(loaded());
    QPushButton *button = m_window->scanButton();

    // A typed host name is a web address; the button offers to scan the page,
    // but only once the page has loaded.
    type(QStringLiteral("example.org/z"));
    QCOMPARE(m_window->urlLine()->text(), QStringLiteral("http://example.org/z"));
    QTRY_VERIFY(log().contains(QStringLiteral("start load page http://example.org/z")));
    QCOMPARE(button->text(), QStringLiteral("Scan a page"));
    // The button stays disabled until the page has loaded.
    QVERIFY(!button->isEnabled());
    QVERIFY(loaded());
    QVERIFY(button->isEnabled());
    // An address typed by hand is no stored page, so the view's pageId is 0.
    QCOMPARE(m_window->webView()->pageId(), 0);

    // Refresh loads the page again, and nothing in the window changes.
    const int starts = log().filter(QStringLiteral("start load page ")).size();
    QSignalSpy finished(m_window->webView(), &QWebView::loadFinished);
    actionNamed(m_window.get(), QStringLiteral("Refresh"))->trigger();
    QVERIFY(finished.wait(10000));
    QCOMPARE(log().filter(QStringLiteral("start load page ")).size(), starts);
    QCOMPARE(button->text(), QStringLiteral("Scan a page"));
    QVERIFY(button->isEnabled());
    // The server did get a second request for /z, so the page was loaded again.
    QCOMPARE(m_server.requestsFor("/z").size(), 2);

    // An address with a scheme keeps it.
    type(QStringLiteral("https://example.org/s"));
    QCOMPARE(m_window->urlLine()->text(), QStringLiteral("https://example.org/s"));
    QTRY_VERIFY(log().contains(QStringLiteral("start load page https://example.org/s")));
}

void TestMarkupWindow::lineProgressAndTree()
{
    QVERIFY(open(1));
    QVERIFY(loaded());
    WebView *view = m_window->webView();
    QTreeWidget *tree = m_window->tree();

    // Progress 42 paints the address line green up to stop 0.42 and white from 0.43.
    emit view->loadProgress(42);
    QVERIFY2(m_window->urlLine()->styleSheet().endsWith(
                 QLatin1String("background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0.42 rgb(0,255,0), "
                               "stop: 0.43 white);}")),
        qPrintable(m_window->urlLine()->styleSheet()));
    // At 100 the green runs to stop 1, with white only past it.
    emit view->loadProgress(100);
    QVERIFY(m_window->urlLine()->styleSheet().contains(QLatin1String("stop:1 rgb(0,255,0), stop: 1.01 white);")));
    // A finished load resets the line to the plain white style.
    emit view->loadFinished(true);
    QCOMPARE(m_window->urlLine()->styleSheet(),
        QStringLiteral("QLineEdit {border: 2px solid gray; border-radius: 10px; padding: 0 8px; background: white}"));

    // A registration reported with a final "/" shows the address without it.
    emit view->signalAddPageScan(7, QStringLiteral("http://c.example.net/"));
    QCOMPARE(topLevel(tree), QStringList({ QStringLiteral("example.com"), QStringLiteral("example.net") }));
    QCOMPARE(pagesOf(tree, QStringLiteral("example.net")), QStringList { QStringLiteral("http://c.example.net") });
    QCOMPARE(tree->currentItem()->text(0), QStringLiteral("http://c.example.net"));

    // The only page of a site takes the site with it; one of two goes alone.
    emit view->signalCancelPageScan(7);
    QCOMPARE(topLevel(tree), QStringList { QStringLiteral("example.com") });
    emit view->signalCancelPageScan(2);
    QCOMPARE(pagesOf(tree, QStringLiteral("example.com")), QStringList { pageA });
    emit view->signalCancelPageScan(42); // no item: the tree stays
    QCOMPARE(pagesOf(tree, QStringLiteral("example.com")), QStringList { pageA });

    // A click on a page item loads the page.
    emit view->signalAddPageScan(2, pageB);
    QTreeWidgetItem *item = tree->findItems(pageB, Qt::MatchExactly | Qt::MatchRecursive, 0).value(0);
    QVERIFY(item);
    // Scrolled into view so the click lands on the item's rectangle.
    tree->scrollToItem(item);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualItemRect(item).center());
    QTRY_VERIFY(log().contains(QStringLiteral("start load page ") + pageB));
}

void TestMarkupWindow::scanButtonFollowsTheOutcome()
{
    QVERIFY(open(1));
    QVERIFY(loaded());
    type(QStringLiteral("example.org/z"));
    QVERIFY(loaded());
    QPushButton *button = m_window->scanButton();
    QCOMPARE(button->text(), QStringLiteral("Scan a page"));

    // A registration that fails leaves the offer.
    QCOMPARE(exec(QStringLiteral("create trigger refuse before insert on config begin select raise(abort, 'no'); end")),
        QString());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(button->text(), QStringLiteral("Scan a page"));
    QCOMPARE(topLevel(m_window->tree()), QStringList { QStringLiteral("example.com") });

    QCOMPARE(exec(QStringLiteral("drop trigger refuse")), QString());
    // With the trigger gone the click registers the page, lists it under example.org and turns the
    // button to cancel.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(button->text(), QStringLiteral("Cancel scanning"));
    QCOMPARE(pagesOf(m_window->tree(), QStringLiteral("example.org")),
        QStringList { QStringLiteral("http://example.org/z") });
    // A second click cancels: the site leaves the tree and the page's top becomes 0.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(button->text(), QStringLiteral("Scan a page"));
    QCOMPARE(topLevel(m_window->tree()), QStringList { QStringLiteral("example.com") });
    QCOMPARE(value(QStringLiteral("select top from pages where url = 'http://example.org/z'")).toInt(), 0);
}

void TestMarkupWindow::markingWithTheMouse()
{
    QVERIFY(open(1));
    QVERIFY(loaded());
    type(QStringLiteral("example.org/m"));
    QVERIFY(loaded());
    WebView *view = m_window->webView();
    const QWebElement list = view->page()->mainFrame()->findFirstElement(QStringLiteral("#sport"));
    const QWebElement link = list.findFirst(QStringLiteral("a"));
    const QPoint at = link.geometry().center() - view->page()->mainFrame()->scrollPosition();

    // Hovering a link frames its list with the strips.
    QTest::mouseMove(view, at - QPoint(5, 0));
    QTest::mouseMove(view, at);
    // The page's offsets round to whole pixels where the element's geometry
    // does not.
    const auto framesList = [&] {
        const QRect frame = view->frameRect();
        const QRect block = list.geometry();
        return frame.x() == block.x() && frame.width() == block.width() && qAbs(frame.y() - block.y()) <= 2
            && qAbs(frame.height() - block.height()) <= 2;
    };
    QTRY_VERIFY(framesList());
    // The framing strips are WidgetBorder children of the view; the check waits until the first
    // one is shown.
    const QList<WidgetBorder *> strips = view->findChildren<WidgetBorder *>();
    QTRY_VERIFY(strips.first()->isVisible());

    // A right-button release opens its settings.
    QTest::mouseRelease(view, Qt::RightButton, Qt::NoModifier, at);
    SettingsDialog *dialog = view->blockDialog();
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Block Settings"));
    QCOMPARE(view->currentElement(), list);

    // "Scan this block" adds one green marker, stores the path of #sport and registers the page,
    // which then appears under example.org.
    actionNamed(dialog, QStringLiteral("Scan this block"))->trigger();
    QCOMPARE(view->blockMarkers().size(), 1);
    WidgetBlock *marker = view->blockMarkers().first();
    QVERIFY(marker->isVisible());
    QCOMPARE(marker->palette().color(QPalette::WindowText), QColor(Qt::green));
    QCOMPARE(value(QStringLiteral("select path from block")).toString(), QStringLiteral("DIV#sport;DIV#sport"));
    QCOMPARE(pagesOf(m_window->tree(), QStringLiteral("example.org")),
        QStringList { QStringLiteral("http://example.org/m") });
}

void TestMarkupWindow::closingTheLastWindowEndsTheRun()
{
    QVERIFY(open(1));
    QVERIFY(loaded());
    // Page 1 taken off scanning: what is saved now belongs to no page.
    QTest::mouseClick(m_window->scanButton(), Qt::LeftButton);
    QCOMPARE(m_window->scanButton()->text(), QStringLiteral("Scan a page"));
    WebView *view = m_window->webView();
    // The block is picked through the view's handler directly, without the script.
    view->handlingOnClickBlock(view->page()->mainFrame()->findFirstElement(QStringLiteral("#news")));
    SettingsDialog *dialog = view->blockDialog();
    QVERIFY(dialog);
    // The channel name goes into the dialog's editable combo box.
    dialog->findChild<QComboBox *>()->lineEdit()->setText(QStringLiteral("Sport"));
    actionNamed(dialog, QStringLiteral("Ban this block"))->trigger();
    // With the page taken off, the banned block is stored under pageId 0 and a channel Sport is
    // created.
    QCOMPARE(value(QStringLiteral("select count(*) from block where pageId = 0")).toInt(), 1);
    QCOMPARE(value(QStringLiteral("select count(*) from channel where name = 'Sport'")).toInt(), 1);

    // Closing the window closes the dialog too, ends the visit and, as the
    // last window, the run.
    view->handlingOnClickBlock(view->page()->mainFrame()->findFirstElement(QStringLiteral("#ads")));
    dialog = view->blockDialog();
    QVERIFY(dialog->isVisible());
    // The close is queued so it runs inside qApp->exec, which returns 0 once the last window has
    // closed.
    QTimer::singleShot(0, m_window.get(), &QWidget::close);
    QCOMPARE(qApp->exec(), 0);
    QVERIFY(!dialog->isVisible());
    // At the end of the run the pageId 0 block and the Sport channel are both gone.
    QCOMPARE(value(QStringLiteral("select count(*) from block where pageId = 0")).toInt(), 0);
    QCOMPARE(value(QStringLiteral("select count(*) from channel where name = 'Sport'")).toInt(), 0);
}

void TestMarkupWindow::screenshots_data()
{
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font
    QTest::addRow("desktop-9pt") << 9;
    QTest::addRow("desktop-10pt") << 10;
    QTest::addRow("default") << 0;
}

void TestMarkupWindow::screenshots()
{
    QFETCH(int, pointSize);
    const kv::test::ScopedDesktopFont font(pointSize);
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    const QString folder = kv::test::screenshotFolder();

    // Page 1 with a scanned and a banned block.
    QCOMPARE(exec(QStringLiteral("insert into block (pageId, path, ban) values "
                                 "(1, 'DIV#news;DIV#news', 0), (1, 'DIV#ads;DIV#ads', 1)")),
        QString());
    QVERIFY(open(1));
    // As the desktop's window manager maximises it (a bare X server has none).
    m_window->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    QVERIFY(loaded());
    WebView *view = m_window->webView();
    QCOMPARE(view->blockMarkers().size(), 2);
    // The third block framed, and its settings open.
    const QWebElement sport = view->page()->mainFrame()->findFirstElement(QStringLiteral("#sport"));
    // #sport is framed and its settings opened through the view's handlers, without mouse events.
    view->handlingEnterEvent(sport);
    view->handlingOnClickBlock(sport);
    SettingsDialog *dialog = view->blockDialog();
    QVERIFY(dialog && dialog->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    qInfo("window %dx%d, dialog %dx%d with a %d pt font",
        m_window->width(),
        m_window->height(),
        dialog->width(),
        dialog->height(),
        QApplication::font().pointSize());

    // Collects every layout problem so one failure message lists them all.
    QString cut;
    QToolBar *toolBar = m_window->findChild<QToolBar *>(QStringLiteral("mainToolBar"));
    const auto actions = toolBar->actions();
    for (QAction *action : actions) {
        QWidget *widget = toolBar->widgetForAction(action);
        // widgetForAction gives null for actions without a widget.
        if (!widget)
            continue; // separators
        if (!widget->isVisible())
            cut += action->text() + QStringLiteral(" is not shown\n");
        else
            cut += outside(widget, m_window.get());
    }
    QPushButton *button = m_window->scanButton();
    // A button narrower than its size hint cannot show its whole text.
    if (button->width() < button->sizeHint().width())
        cut += QStringLiteral("the scan button's text is cut\n");
    cut += outside(m_window->urlLine(), m_window.get());
    for (QWidget *widget : dialog->findChildren<QWidget *>()) {
        // Widgets whose parent is a combo box are skipped; visibility is judged relative to the
        // dialog.
        if (widget->isVisibleTo(dialog) && !widget->parent()->inherits("QComboBox"))
            cut += outside(widget, dialog);
    }
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
    // With a fixed point size the dialog must keep its design size; with the default font only
    // cut-off widgets are checked.
    if (pointSize > 0)
        QCOMPARE(dialog->size(), QSize(SettingsDialog::designWidth, SettingsDialog::designHeight));

    // The window with the dialog where it stands over it.
    QPixmap picture = m_window->grab();
    {
        QPainter painter(&picture);
        // The dialog's own picture is painted onto the window's at the offset between their
        // geometries.
        painter.drawPixmap(dialog->geometry().topLeft() - m_window->geometry().topLeft(), dialog->grab());
    }
    QVERIFY(picture.save(folder + QStringLiteral("/markupwindow-%1.png").arg(tag)));
    QVERIFY(dialog->grab().save(folder + QStringLiteral("/markupwindow-dialog-%1.png").arg(tag)));

    // An unknown page id shows the bare window, pictured at the same font.
    MainWindow bare(99);
    bare.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bare));
    QVERIFY(bare.grab().save(folder + QStringLiteral("/markupwindow-bare-%1.png").arg(tag)));
}

QTEST_MAIN(TestMarkupWindow)
#include "tst_markupwindow.moc"
