/*
 * Builds the markup window and keeps its tree, scan button and address line in step with the
 * WebView. The constructor opens the database, groups the watched pages (top = 1) by site into
 * m_sitePages and picks the start page. Only then does it build the splitter, tree, tool bar and
 * connections and load that page; an early return leaves the bare form. m_pageUrls and m_pageItems
 * map page ids to addresses and to tree items, and buildTree, addPageScan and cancelPageScan
 * change them together. Loads are asked for through loadPage, and startLoadingPage reacts to every
 * load start, including those the view begins itself.
 */
#include "markup/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QTreeWidget>
#include <QWebFrame>
#include <QWebPage>

#include "common/settings.h"
#include "markup/logfile.h"
#include "markup/markupdatabase.h"
#include "markup/pagenetwork.h"
#include "markup/sitename.h"
#include "markup/webview.h"

namespace kv::selection {

namespace {

// The rule is left open at the end: each user appends its own background rule and the closing
// brace.
const QString lineStyle = QStringLiteral("QLineEdit {border: 2px solid gray; border-radius: 10px; padding: 0 8px;");

} // namespace

// Creates the bare form: a central widget with a grid layout, a menu bar, a tool bar and a status
// bar. All are parented to the window, which owns and deletes them.
void MainWindow::Form::setupUi(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(400, 300);
    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    gridLayout = new QGridLayout(centralWidget);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setSpacing(5);
    gridLayout->setContentsMargins(3, 3, 3, 3);
    window->setCentralWidget(centralWidget);
    menuBar = new QMenuBar(window);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    menuBar->setGeometry(QRect(0, 0, 400, 21));
    window->setMenuBar(menuBar);
    mainToolBar = new QToolBar(window);
    mainToolBar->setObjectName(QStringLiteral("mainToolBar"));
    window->addToolBar(Qt::TopToolBarArea, mainToolBar);
    statusBar = new QStatusBar(window);
    statusBar->setObjectName(QStringLiteral("statusBar"));
    window->setStatusBar(statusBar);
    window->setWindowTitle(MainWindow::tr("MainWindow"));
}

MainWindow::MainWindow(int pageId, QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Form>())
{
    ui->setupUi(this);
    // Most of the screen, centred: a page can be worked in where no window
    // manager maximises the window, and after the user restores it.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Worked example: an available area of 1920x1040 gives a window of 1728x936, centred, so
    // restoring it from maximised leaves 96 pixels at each side and 52 above and below.
    const QSize size(screen.width() * 9 / 10, screen.height() * 9 / 10);
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, screen));
    setWindowState(Qt::WindowMaximized);
    setFocus(Qt::ActiveWindowFocusReason);
    raise();

    m_db = std::make_unique<MarkupDataBase>(databasePath());
    // Without the database the window stays bare, with m_webView and the other widgets null;
    // closeEvent and the accessors allow for that.
    if (!m_db->open())
        return;

    // Only rows with an address enter the tree. m_sitePages is a QMap, so buildTree meets the
    // sites, and the page ids within a site, in sorted order.
    const MarkupDataBase::Rows watched = m_db->select(QStringLiteral("SELECT id, url FROM pages WHERE top = 1"), 2);
    for (const QList<QVariant> &row : watched) {
        const QString url = row.value(1).toString();
        if (!url.isEmpty())
            m_sitePages[siteName(QUrl(url))].insert(row.value(0).toInt(), url);
    }

    // 0 asks for the lowest id. If that query finds no row, pageId stays 0, the next query finds
    // nothing and the window stays bare.
    if (pageId == 0) {
        const MarkupDataBase::Rows lowest = m_db->select(QStringLiteral("select id from page order by id limit 1"), 1);
        if (!lowest.isEmpty())
            pageId = lowest.first().value(0).toInt();
    }
    const MarkupDataBase::Rows start =
        m_db->select(QStringLiteral("SELECT url FROM page WHERE id = :id"), 1, { { QStringLiteral(":id"), pageId } });
    if (start.isEmpty())
        return;
    const QString startUrl = start.first().value(0).toString();

    setWindowTitle(tr("Korvel Markup Tool"));
    auto *splitter = new QSplitter(Qt::Horizontal, ui->centralWidget);
    m_tree = new QTreeWidget(splitter);
    m_tree->setMaximumWidth(250);
    // The view is owned by the splitter and so by the window, yet the destructor deletes it
    // explicitly before m_db goes.
    m_webView = new WebView(m_db.get(), pageId, splitter);
    ui->gridLayout->addWidget(splitter);
    splitter->setStretchFactor(1, 1); // a wider window widens the page
    m_tree->setHeaderLabel(tr("Urls"));
    buildTree(startUrl);
    buildToolBar();
    connectAll();

    // PageNetwork is set up on the view's own manager. m_request is kept and reused by every
    // loadPage, which changes only its URL.
    m_manager = m_webView->page()->networkAccessManager();
    PageNetwork::setUp(m_manager);
    m_request = PageNetwork::request();
    loadPage(startUrl);
}

MainWindow::~MainWindow()
{
    // The view works on the database to its end.
    delete m_webView;
}

void MainWindow::buildTree(const QString &startUrl)
{
    // Pages enter the tree in site order, then in id order. The item whose text equals the start
    // address becomes current; if several match, the last one wins.
    QTreeWidgetItem *current = nullptr;
    for (auto site = m_sitePages.cbegin(); site != m_sitePages.cend(); ++site) {
        auto *siteItem = new QTreeWidgetItem(m_tree, { site.key() });
        siteItem->setToolTip(0, site.key());
        for (auto page = site->cbegin(); page != site->cend(); ++page) {
            auto *pageItem = new QTreeWidgetItem(siteItem, { page.value() });
            pageItem->setToolTip(0, page.value());
            // Both maps get every watched page: m_pageUrls.key(url) later finds a page's id, and
            // m_pageItems.key(item) maps a click back to it.
            m_pageItems.insert(page.key(), pageItem);
            m_pageUrls.insert(page.key(), page.value());
            if (page.value() == startUrl)
                current = pageItem;
        }
    }
    if (current)
        m_tree->setCurrentItem(current);
}

void MainWindow::buildToolBar()
{
    QWebPage *page = m_webView->page();
    // Back, Forward and Stop are the page's own actions, so QWebPage keeps them enabled or
    // disabled as the history and load state change. Refresh is a plain action wired below.
    QAction *back = page->action(QWebPage::Back);
    back->setIcon(QIcon(QStringLiteral(":/img/img/back.png")));
    back->setText(tr("Back"));
    QAction *forward = page->action(QWebPage::Forward);
    forward->setIcon(QIcon(QStringLiteral(":/img/img/forward.png")));
    forward->setText(tr("Forward"));
    auto *refresh = new QAction(QIcon(QStringLiteral(":/img/img/refresh.png")), tr("Refresh"), this);
    refresh->setObjectName(QStringLiteral("refreshAction"));
    QAction *stop = page->action(QWebPage::Stop);
    stop->setIcon(QIcon());
    stop->setText(tr("Stop"));

    m_scanButton = new QPushButton(this);
    m_scanButton->setObjectName(QStringLiteral("scanButton"));
    m_scanButton->setIconSize(QSize(21, 21));
    m_urlLine = new QLineEdit(this);
    m_urlLine->setObjectName(QStringLiteral("urlLine"));
    m_urlLine->setStyleSheet(lineStyle + QLatin1Char('}'));

    ui->mainToolBar->addAction(back);
    ui->mainToolBar->addAction(forward);
    ui->mainToolBar->addAction(refresh);
    ui->mainToolBar->addAction(stop);
    ui->mainToolBar->addSeparator();
    ui->mainToolBar->addWidget(m_scanButton);
    ui->mainToolBar->addSeparator();
    ui->mainToolBar->addWidget(m_urlLine);

    // clearPrevUrl is connected first, so it runs before reload starts the new load.
    connect(refresh, &QAction::triggered, m_webView, &WebView::clearPrevUrl);
    connect(refresh, &QAction::triggered, m_webView, &QWebView::reload);
}

void MainWindow::connectAll()
{
    // The order counts: the view's own handlers of a load start (connected by
    // the view) end the visit of the page left before this window gives the
    // view the new page's id.
    connect(m_webView, &QWebView::loadProgress, this, &MainWindow::setLineProgress);
    connect(m_webView, &QWebView::loadFinished, this, &MainWindow::clearLineProgress);
    connect(m_webView, &QWebView::loadFinished, this, &MainWindow::setDefaultCursor);
    connect(m_webView, &QWebView::loadStarted, this, &MainWindow::setWaitCursor);
    connect(m_webView, &QWebView::loadStarted, this, &MainWindow::startLoadingPage);
    connect(m_webView, &WebView::signalLoaded, this, &MainWindow::setEnabledButtonPageScan);
    connect(m_webView, &WebView::signalAddPageScan, this, &MainWindow::addPageScan);
    connect(m_webView, &WebView::signalCancelPageScan, this, &MainWindow::cancelPageScan);
    connect(this, &MainWindow::closeWindow, m_webView, &WebView::closeSettingsDialog);
    // Every way of leaving the page closes the settings dialog: a load start, a tree click, Enter
    // in the address line or closing the window.
    connect(m_webView, &QWebView::loadStarted, m_webView, &WebView::closeSettingsDialog);
    connect(m_scanButton, &QPushButton::clicked, this, &MainWindow::clickButtonAddPageScan);
    connect(m_tree, &QTreeWidget::itemClicked, this, &MainWindow::clickTreeWidget);
    connect(m_tree, &QTreeWidget::itemClicked, m_webView, &WebView::closeSettingsDialog);
    connect(m_urlLine, &QLineEdit::returnPressed, this, &MainWindow::pressEnter);
    connect(m_urlLine, &QLineEdit::returnPressed, m_webView, &WebView::closeSettingsDialog);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Closes the view's settings dialog through the connection made in connectAll.
    emit closeWindow();
    // What the visit left on a page that was never registered goes now: no
    // load follows.
    if (m_webView)
        m_webView->closeVisit();
    event->accept();
}

void MainWindow::loadPage(const QString &url)
{
    // Asking again for the address already loaded does nothing, so a second click on the current
    // tree item does not reload it; Refresh does that.
    if (url == m_loadedUrl)
        return;
    // key(url, 0) gives 0 for an address that is no page in the tree, and that 0 is passed on for
    // the cookie lookup.
    PageNetwork::loadCookieFile(m_manager, m_pageUrls.key(url, 0), QUrl(url));
    m_request.setUrl(QUrl(url));
    m_webView->load(m_request, QNetworkAccessManager::GetOperation, QByteArray());
}

void MainWindow::startLoadingPage()
{
    // requestedUrl is the address that was asked for, before any redirect.
    const QString url = m_webView->page()->mainFrame()->requestedUrl().toString();
    if (url == m_loadedUrl)
        return; // a reload changes nothing here
    LogFile::write(QStringLiteral("start load page ") + url);
    m_scanButton->setEnabled(false);
    // m_loadedUrl is set at load start, so loadPage refuses the same address even while it is
    // still loading.
    m_loadedUrl = url;

    // The first item whose text matches is used, and its site item is expanded. An address that
    // matches no item collapses the whole tree.
    const QList<QTreeWidgetItem *> found = m_tree->findItems(url, Qt::MatchWildcard | Qt::MatchRecursive, 0);
    if (found.isEmpty()) {
        m_tree->collapseAll();
    } else {
        if (QTreeWidgetItem *site = found.first()->parent())
            site->setExpanded(true);
        m_tree->setCurrentItem(found.first());
    }

    // Worked example: a watched page 7 gets key 7, so the button offers "Cancel scanning"; an
    // address outside the tree gets 0 and the offer "Scan a page". When table page has a row for
    // the address, the view gets that row's id, even for an unwatched page.
    int pageId = m_pageUrls.key(url, 0);
    setScanButtonState(pageId == 0);
    const MarkupDataBase::Rows rows =
        m_db->select(QStringLiteral("SELECT id FROM page WHERE url = :url"), 1, { { QStringLiteral(":url"), url } });
    if (!rows.isEmpty())
        pageId = rows.first().value(0).toInt();
    m_webView->setPageId(pageId);
    m_urlLine->setText(url);
}

void MainWindow::setScanButtonState(bool offer)
{
    // m_offerScan remembers which request clickButtonAddPageScan must pass to the view.
    m_offerScan = offer;
    if (offer) {
        m_scanButton->setIcon(QIcon(QStringLiteral(":/img/img/addPageScan.png")));
        m_scanButton->setText(tr("Scan a page"));
    } else {
        m_scanButton->setIcon(QIcon(QStringLiteral(":/img/img/cancelPageScan.png")));
        m_scanButton->setText(tr("Cancel scanning"));
    }
}

void MainWindow::clickButtonAddPageScan()
{
    // The face changes only with what the view reports: a registration or a
    // take-off that failed leaves the offer as it was.
    m_scanReported = false;
    m_webView->addPageScan(m_offerScan);
    if (m_scanReported)
        setScanButtonState(!m_offerScan);
}

void MainWindow::addPageScan(int idPage, const QString &url)
{
    m_scanReported = true;
    // A page already in the tree only confirms the report, so nothing is added twice.
    if (m_pageItems.contains(idPage))
        return;
    const QString site = siteName(QUrl(url));
    QString shown = url;
    if (shown.endsWith(QLatin1Char('/')))
        shown.chop(1);

    QTreeWidgetItem *siteItem = nullptr;
    // The item of a known site is looked up by its text; a new site gets a top-level item and its
    // own entry here.
    if (m_sitePages.contains(site)) {
        const QList<QTreeWidgetItem *> found = m_tree->findItems(site, Qt::MatchWildcard, 0);
        if (!found.isEmpty())
            siteItem = found.first();
    } else {
        m_sitePages.insert(site, { { idPage, shown } });
        siteItem = new QTreeWidgetItem(m_tree, { site });
        siteItem->setToolTip(0, site);
    }
    // This happens only when the site is in m_sitePages but no item carries its text. The page
    // then stays out of the maps as well.
    if (!siteItem)
        return;
    auto *pageItem = new QTreeWidgetItem(siteItem, { shown });
    pageItem->setToolTip(0, shown);
    m_pageItems.insert(idPage, pageItem);
    m_pageUrls.insert(idPage, shown);
    m_tree->setCurrentItem(pageItem);
}

void MainWindow::cancelPageScan(int idPage)
{
    m_scanReported = true;
    // take() removes the item from the map and gives null when there was none.
    QTreeWidgetItem *pageItem = m_pageItems.take(idPage);
    m_pageUrls.remove(idPage);
    if (!pageItem)
        return; // no item of that page: the tree stays as it is
    QTreeWidgetItem *siteItem = pageItem->parent();
    // The last page of a site takes its site item with it, and the site leaves m_sitePages, so a
    // later registration creates it afresh.
    if (siteItem && siteItem->childCount() < 2) {
        m_sitePages.remove(siteItem->text(0));
        delete siteItem; // with its page item
    } else {
        delete pageItem;
    }
}

void MainWindow::clickTreeWidget(QTreeWidgetItem *item, int)
{
    // Site items are in no map and give 0, so a click on a site loads nothing.
    const int pageId = m_pageItems.key(item, 0);
    if (pageId != 0)
        loadPage(m_pageUrls.value(pageId));
}

void MainWindow::pressEnter()
{
    // An address the user types without a scheme is a web address.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    QString text = m_urlLine->text();
    if (!scheme.match(text).hasMatch()) {
        text.prepend(QStringLiteral("http://"));
        m_urlLine->setText(text);
    }
    loadPage(text);
}

void MainWindow::setOverrideCursor(Qt::CursorShape shape)
{
    // One override for the whole run, changed at each load start and end.
    if (QApplication::overrideCursor())
        QApplication::changeOverrideCursor(QCursor(shape));
    else
        QApplication::setOverrideCursor(QCursor(shape));
}

void MainWindow::setWaitCursor()
{
    setOverrideCursor(Qt::WaitCursor);
}

void MainWindow::setDefaultCursor()
{
    setOverrideCursor(Qt::ArrowCursor);
}

void MainWindow::setEnabledButtonPageScan(bool val)
{
    m_scanButton->setEnabled(val);
}

void MainWindow::setLineProgress(int progress)
{
    // Worked example: progress 40 gives a green stop at 0.4 and a white stop at 0.41, a sharp edge
    // with green over the left 40 % of the line.
    const float p = static_cast<float>(progress) / 100.0f;
    m_urlLine->setStyleSheet(lineStyle + QStringLiteral("background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:")
        + QString::number(p, 'g', 6) + QStringLiteral(" rgb(0,255,0), stop: ") + QString::number(p + 0.01f, 'g', 6)
        + QStringLiteral(" white);") + QLatin1Char('}'));
}

void MainWindow::clearLineProgress()
{
    // This closes the brace that lineStyle leaves open.
    m_urlLine->setStyleSheet(lineStyle + QStringLiteral(" background: white}"));
}

} // namespace kv::selection
