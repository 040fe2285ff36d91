/*
 * Tests the main window's site tree, whose top-level items are hosts (domen) and whose children
 * are their pages. The tree is built either from the SQLite database that init fills before each
 * test or from the user's tree.sav that saveTree writes. describe flattens each item into
 * "text|id|unread|total|lock|font", so whole trees compare as string lists against expectations
 * built by line, such as fixtureTree. The cases cover site order and locks; count updates through
 * updateCounts, updateLinks and checkNewPages; failures with a table dropped by MissingTable;
 * saved trees read back or unreadable; selection by click and context menu; refresh; and column
 * widths checked while taking a screenshot. logSince cuts sync.log to what the current test wrote.
 */
#include <memory>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "tests/support/mainwindowtestenvironment.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/mainwindow/domen.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/page.h"

using kv::test::child;
using kv::test::clickTreeItem;
using kv::test::readFile;
using kv::test::showsImage;
using kv::test::SqlConnection;
using kv::test::treeItemById;
using kv::tray::domen;
using kv::tray::mainWindow;
using kv::tray::page;

namespace {

// savedTree looks in the folder named after this id, zero-padded to ten digits.
const int userId = 42;
const QString lockImage = QStringLiteral(":/images/lock.png");
const QString newsPage = QStringLiteral("http://example.org/news");
// Its parentheses look like the "(n)" page count that site items append to the host name.
const QString listPage = QStringLiteral("http://example.org/list(2).html");
// Non-ASCII address, used to check that the saved tree carries it as UTF-8.
const QString cyrillicPage = QStringLiteral("http://пример.рф/новости");

// The font an item carries of its own on columns 0, 2 and 3 ("-" for none),
// as "family size weight"; the columns are listed apart when they differ.
QString fontOf(const QTreeWidgetItem *item)
{
    // For example, an item with a bold font set on column 0 only gives "lucida 8 75", "-", "-",
    // which removeDuplicates turns into "lucida 8 75/-". Identical fonts on all three columns give
    // a single entry. Column 1, the id, is left out.
    QStringList fonts;
    for (int column : { 0, 2, 3 }) {
        // FontRole data is invalid when the item sets no font of its own, unlike font(), which
        // falls back to a default.
        const QVariant own = item->data(column, Qt::FontRole);
        const QFont font = own.value<QFont>();
        fonts << (own.isValid() ? QStringLiteral("%1 %2 %3").arg(font.family()).arg(font.pointSize()).arg(font.weight())
                                : QStringLiteral("-"));
    }
    fonts.removeDuplicates();
    return fonts.join(QLatin1Char('/'));
}

// One item as the tree shows it: text, id, "Unread", "Total", the lock image
// ("lock", "-" for no icon at all) and its font.
QString describe(const QTreeWidgetItem *item)
{
    const QIcon icon = item->icon(0);
    // Any icon other than the lock is named apart, so an unexpected icon fails every comparison.
    const QString mark = icon.isNull() ? QStringLiteral("-")
        : showsImage(icon, lockImage)  ? QStringLiteral("lock")
                                       : QStringLiteral("another icon");
    return QStringList { item->text(0), item->text(1), item->text(2), item->text(3), mark, fontOf(item) }.join(
        QLatin1Char('|'));
}

// Every site and, indented, its pages.
QStringList describe(const QTreeWidget *tree)
{
    // Two levels only: each site line, then its pages indented by two spaces.
    QStringList lines;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        lines << describe(tree->topLevelItem(i));
        for (int j = 0; j < tree->topLevelItem(i)->childCount(); ++j)
            lines << QStringLiteral("  ") + describe(tree->topLevelItem(i)->child(j));
    }
    return lines;
}

// Weights 75 and 50 are Qt 5's QFont::Bold and QFont::Normal.
const QString bold = QStringLiteral("lucida 8 75");
const QString normal = QStringLiteral("lucida 8 50");

// Builds the expected form of one item in describe's format. It has no way to say "another icon",
// so expecting one always fails.
QString line(const QString &text, int id, const QString &unread, int total, bool lock, const QString &font)
{
    return QStringList { text,
        QString::number(id),
        unread,
        QString::number(total),
        lock ? QStringLiteral("lock") : QStringLiteral("-"),
        font }
        .join(QLatin1Char('|'));
}

// The fixture's site as read from the database: page 7 with 3 unread links
// found here and 2 received, 10 in all; page 9 not scanned, without links.
const QStringList fixtureTree = {
    line(QStringLiteral("example.org (2)"), 1, QStringLiteral("3+2"), 10, false, bold),
    QStringLiteral("  ") + line(newsPage, 7, QStringLiteral("3+2"), 10, false, bold),
    QStringLiteral("  ") + line(listPage, 9, QString(), 0, true, QStringLiteral("-")),
};

// Site 1 read from the database, with its item in a tree of its own.
struct SiteInTree
{
    // createDomenItem takes a reference to a pointer, so it needs a named pointer variable and not
    // the temporary &tree.
    SiteInTree()
    {
        QTreeWidget *into = &tree;
        site.createDomenItem(into);
        // The item that createDomenItem has just added, the only top-level one.
        item = tree.topLevelItem(0);
    }

    QTreeWidget tree;
    // Declared after tree, so it is destroyed first, while the tree still holds its item.
    domen site { 1 };
    QTreeWidgetItem *item = nullptr;
};

// A table taken away for the time the object lives, as a damaged database
// lacks it; put back afterwards with its indexes and triggers.
class MissingTable
{
public:
    // The query gives the table's own statement and those of its indexes and triggers. "sql is not
    // null" skips SQLite's automatic indexes, which have no statement. "type <> 'table'" sorts the
    // table first (0 before 1), so the restore creates it before anything that depends on it.
    MissingTable(const SqlConnection &db, const QString &table)
        : m_db(db)
    {
        for (const QVariantMap &row :
            db.rows(QStringLiteral("select sql from sqlite_master where tbl_name = ? and sql is not null "
                                   "order by type <> 'table'"),
                { table })) {
            m_statements << row.value(QStringLiteral("sql")).toString();
        }
        // The statements are read before the drop, and the drop's error is kept for the test to
        // check.
        m_error = db.exec(QStringLiteral("drop table ") + table);
    }
    ~MissingTable()
    {
        // Replays the statements in their stored order; their errors are not looked at.
        for (const QString &statement : qAsConst(m_statements))
            m_db.exec(statement);
    }
    // A copy would replay the statements a second time.
    MissingTable(const MissingTable &) = delete;
    MissingTable &operator=(const MissingTable &) = delete;

    QString error() const { return m_error; }

private:
    // The connection must outlive this object; the test's m_db does.
    const SqlConnection &m_db;
    QStringList m_statements;
    QString m_error;
};

} // namespace

class TestSiteTree : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void buildsSitesFromTheDatabase();
    void sitesComeUnlockedFirstWithoutDeletedHosts();
    void lockFollowsTheScannedPages();
    void readLinksTurnTheBoldOffOnRewrite();
    void checkNewPagesAddsWatchedPagesOnly();
    void failedQueriesAreLoggedAndCountAsZero_data();
    void failedQueriesAreLoggedAndCountAsZero();

    void savedTreeComesBackAsItWasShown();
    void savedTreeValuesAreReadBack_data();
    void savedTreeValuesAreReadBack();
    void unreadableSavedTreeGivesAnEmptyTree_data();
    void unreadableSavedTreeGivesAnEmptyTree();

    void clickSelectsAPageOrASite_data();
    void clickSelectsAPageOrASite();
    void contextMenuSelectsItsItemFirst();
    void refreshAddsNewSitesAndPages();
    void refreshWithNothingChangedRewritesNoItem_data();
    void refreshWithNothingChangedRewritesNoItem();

    void screenshot();

private:
    std::unique_ptr<mainWindow> makeWindow();
    // Only what was appended to sync.log since m_logStart was taken in init or reset in a test.
    QString logSince() const { return readFile(m_install.filePath(QStringLiteral("sync.log"))).mid(m_logStart); }
    QString savedTree() const { return m_install.filePath(QStringLiteral("users/0000000042/tree.sav")); }
    void exec(const QString &sql, const QVariantList &values = {});
    void addLinks(int pageId, int count, int showed, const QVariant &device);
    // Host 2 with one scanned page with a non-ASCII address and one unread
    // received link.
    void addCyrillicSite();

    kv::test::TempInstall m_install;
    std::unique_ptr<SqlConnection> m_db;
    kv::test::MainWindowTestEnvironment m_environment;
    int m_logStart = 0;
};

void TestSiteTree::initTestCase()
{
    // Runs once, so every test shares one install and one open connection.
    QVERIFY(kv::test::prepareMainWindowFolder(m_install, userId));
    m_db = std::make_unique<SqlConnection>(m_install.databasePath());
    QVERIFY(m_db->isOpen());
}

// Host 1 "example.org" with page 7 (scanned, 3 unread links found here, one
// of them with no device, 2 unread received ones, 10 in all), page 9 (not
// scanned) and page 11 (no longer watched).
void TestSiteTree::init()
{
    // Without a saved tree the window builds its tree from the database; other tests write one on
    // purpose.
    QFile::remove(savedTree());
    // Links first and hosts last, the reverse of the order in which they refer to each other.
    for (const char *table : { "link", "config", "page", "host" })
        exec(QStringLiteral("delete from ") + QLatin1String(table));
    exec(QStringLiteral("insert into host (id, host, ban, deleted) values (1, 'example.org', 0, 0)"));
    exec(QStringLiteral("insert into page (id, url, title) values (7, ?, 'News'), (9, ?, 'List'), (11, ?, 'Gone')"),
        { newsPage, listPage, QStringLiteral("http://example.org/gone") });
    // Page 11's config is banned, so it is no longer watched.
    exec(QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values "
                        "(7, 1, 15, 1, 0), (9, 1, 15, 0, 0), (11, 1, 15, 1, 1)"));
    // Page 7 gets 2 unread links with device 0, 1 with no device and 2 with device 1. The fixture
    // counts these as 3 found here and 2 received, "3+2"; the 5 read links bring the total to 10.
    addLinks(7, 2, 0, 0);
    addLinks(7, 1, 0, QVariant());
    addLinks(7, 2, 0, 1);
    addLinks(7, 5, 1, 0);
    addLinks(11, 4, 0, 0);
    // Later log reads skip everything written before the test starts.
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();
}

void TestSiteTree::exec(const QString &sql, const QVariantList &values)
{
    const QString error = m_db->exec(sql, values);
    // The failure message carries the database's error followed by the statement.
    QVERIFY2(error.isEmpty(), qPrintable(error + QStringLiteral(": ") + sql));
}

// Inserts count links to pageId with the given showed flag and device, date 0; an invalid QVariant
// stores NULL. For example, addLinks(7, 2, 0, 1) adds two unread links with device 1.
void TestSiteTree::addLinks(int pageId, int count, int showed, const QVariant &device)
{
    for (int i = 0; i < count; ++i) {
        exec(QStringLiteral("insert into link (pageId, url, title, showed, date, device) values (?, ?, 't', ?, 0, ?)"),
            { pageId, QStringLiteral("http://example.org/%1/%2/%3").arg(pageId).arg(showed).arg(i), showed, device });
    }
}

void TestSiteTree::addCyrillicSite()
{
    exec(QStringLiteral("insert into host (id, host, ban, deleted) values (2, 'пример.рф', 0, 0)"));
    exec(QStringLiteral("insert into page (id, url) values (21, ?)"), { cyrillicPage });
    exec(QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values (21, 2, 1, 1, 0)"));
    // Its one link has device 3, so the site reads "0+1" with total 1.
    addLinks(21, 1, 0, 3);
}

std::unique_ptr<mainWindow> TestSiteTree::makeWindow()
{
    // Each call builds a new window for userId on the shared test environment.
    return std::make_unique<mainWindow>(userId, 7, false, nullptr, m_environment.value);
}

void TestSiteTree::buildsSitesFromTheDatabase()
{
    auto window = makeWindow();
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    QCOMPARE(describe(tree), fixtureTree);
    // The ids are numbers, as the hidden column sorts and the commands read them.
    QCOMPARE(tree->topLevelItem(0)->data(1, Qt::DisplayRole).userType(), int(QMetaType::Int));

    const QString log = logSince();
    // The domen item is finished before createTree ends.
    QVERIFY(log.contains(QLatin1String("void mainWindow::createTree()\tstart")));
    QVERIFY(log.contains(QLatin1String("void domen::createDomenItem(QTreeWidget*&)\tend")));
    QVERIFY(log.indexOf(QLatin1String("void domen::createDomenItem(QTreeWidget*&)\tend"))
        < log.indexOf(QLatin1String("void mainWindow::createTree()\tend")));
    // Failed queries log messages that end in "is empty", so this line proves that none failed.
    QVERIFY2(!log.contains(QLatin1String("empty")), qPrintable(log));
}

void TestSiteTree::sitesComeUnlockedFirstWithoutDeletedHosts()
{
    // Host 2 is locked, host 3 is open with no pages, and host 4 is deleted.
    exec(QStringLiteral("insert into host (id, host, ban, deleted) values "
                        "(2, 'locked.example', 1, 0), (3, 'open.example', 0, 0), (4, 'deleted.example', 0, 1)"));
    // Looks at the progress dialog from inside the loop over the rows, the
    // first place that lets events through.
    QString seen;
    // Fires on the first event processing, which happens inside the window's constructor.
    QTimer::singleShot(0, this, [&seen] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *progress = widget->findChild<QProgressDialog *>()) {
                seen = QStringLiteral("%1 %2..%3 value %4 after %5 ms, modality %6, buttons %7")
                           .arg(progress->labelText())
                           .arg(progress->minimum())
                           .arg(progress->maximum())
                           .arg(progress->value())
                           .arg(progress->minimumDuration())
                           .arg(progress->windowModality())
                           .arg(progress->findChildren<QPushButton *>().size());
            }
        }
    });
    auto window = makeWindow();
    // The range 0..3 matches the three hosts that are not deleted.
    QCOMPARE(seen, QStringLiteral("Loading, wait please... 0..3 value 1 after 1000 ms, modality 1, buttons 0"));
    // The dialog is gone once the constructor returns.
    QVERIFY(!window->findChild<QProgressDialog *>());

    QStringList sites;
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        sites << tree->topLevelItem(i)->text(0);
    // The deleted host is missing, and the locked host comes after both open ones.
    QCOMPARE(sites,
        QStringList({ QStringLiteral("example.org (2)"),
            QStringLiteral("open.example (0)"),
            QStringLiteral("locked.example (0)") }));
    // A site without pages is one that is not scanned.
    QVERIFY(showsImage(tree->topLevelItem(1)->icon(0), lockImage));
}

void TestSiteTree::lockFollowsTheScannedPages()
{
    SiteInTree fixture;
    domen &site = fixture.site;
    QTreeWidgetItem *item = fixture.item;
    QCOMPARE(describe(&fixture.tree), fixtureTree);
    // Page 7 is the site's only scanned page.
    QVERIFY(site.hasTopPage());

    // Page 7 stops being scanned too: no page of the site is.
    site.getPageById(7)->setTop(false);
    // The model and the items change apart: each item shows the change only after its own update
    // call.
    site.getPageById(7)->updateTreeItem(item->child(0));
    site.updateDomenItem(item);
    QVERIFY(!site.hasTopPage());
    QVERIFY(showsImage(item->icon(0), lockImage));
    QVERIFY(showsImage(item->child(0)->icon(0), lockImage));

    // Sets every page to scanned; again the site and both page items are rewritten to show it.
    site.setPagesTop(true);
    site.updateDomenItem(item);
    for (int i = 0; i < 2; ++i)
        site.pageList().at(i)->updateTreeItem(item->child(i));
    QVERIFY(item->icon(0).isNull());
    QVERIFY(item->child(0)->icon(0).isNull());
    QVERIFY(item->child(1)->icon(0).isNull());

    // A site none of whose pages is watched any more.
    exec(QStringLiteral("update config set ban = 1 where hostId = 1"));
    const SiteInTree empty;
    // With no pages the site reads "(0)", is locked and carries no font of its own.
    QCOMPARE(describe(empty.item), line(QStringLiteral("example.org (0)"), 1, QString(), 0, true, "-"));
}

void TestSiteTree::readLinksTurnTheBoldOffOnRewrite()
{
    SiteInTree fixture;
    domen &site = fixture.site;
    QTreeWidgetItem *item = fixture.item;
    page *news = site.getPageById(7);
    // Both report no change while the database matches what the constructor read.
    QVERIFY(!news->updateCounts());
    QVERIFY(!site.updateLinks());

    exec(QStringLiteral("update link set showed = 1 where pageId = 7"));
    // All of page 7's links are now read, so its counts change and the call reports it.
    QVERIFY(news->updateCounts());
    news->updateTreeItem(item->child(0));
    site.updateDomenItem(item);
    // Without unread links the unread text empties and the font turns normal, while the total
    // stays 10.
    QCOMPARE(describe(&fixture.tree),
        QStringList({ line(QStringLiteral("example.org (2)"), 1, QString(), 10, false, normal),
            QStringLiteral("  ") + line(newsPage, 7, QString(), 10, false, normal),
            QStringLiteral("  ") + line(listPage, 9, QString(), 0, true, QStringLiteral("-")) }));
    // The new counts are already taken, so a second call reports nothing.
    QVERIFY(!news->updateCounts());

    // A link received for page 9: updateLinks stops at the first page that changed.
    addLinks(9, 1, 0, 2);
    QVERIFY(site.updateLinks());
    QCOMPARE(site.getPageById(9)->newServer(), 1);
    QVERIFY(logSince().contains(QLatin1String("bool domen::updateLinks()\tend")));
}

void TestSiteTree::checkNewPagesAddsWatchedPagesOnly()
{
    SiteInTree fixture;
    domen &site = fixture.site;
    QTreeWidgetItem *item = fixture.item;

    // Page 12 is watched and page 13 is banned.
    exec(QStringLiteral(
        "insert into page (id, url) values (12, 'http://example.org/new'), (13, 'http://example.org/no')"));
    exec(QStringLiteral(
        "insert into config (pageId, hostId, timer, top, ban) values (12, 1, 5, 1, 0), (13, 1, 5, 1, 1)"));
    addLinks(12, 1, 0, 0);
    // A page already shown stays when its config is banned later.
    exec(QStringLiteral("update config set ban = 1 where pageId = 7"));
    site.checkNewPages(item);
    QCOMPARE(item->childCount(), 3);
    // One unread link with device 0 gives "1+0" and total 1, in bold.
    QCOMPARE(describe(item->child(2)), line(QStringLiteral("http://example.org/new"), 12, "1+0", 1, false, bold));
    QCOMPARE(site.pageList().size(), 3);
    QCOMPARE(site.pageList().last()->id(), 12);
    QCOMPARE(site.getPageById(12)->timer(), 5);
    // The site's sums now include page 12: 3+1 found here, 2 received, 10+1 in all.
    QCOMPARE((QList<int> { site.newLocal(), site.newServer(), site.total() }), (QList<int> { 4, 2, 11 }));

    // Nothing new: the pages in the list are left out of the query.
    site.checkNewPages(item);
    QCOMPARE(item->childCount(), 3);
    const QString log = logSince();
    // Each call logs exactly one start and one end.
    QCOMPARE(log.count(QStringLiteral("void domen::checkNewPages(QTreeWidgetItem*)\tstart")), 2);
    QCOMPARE(log.count(QStringLiteral("void domen::checkNewPages(QTreeWidgetItem*)\tend")), 2);
    QVERIFY2(!log.contains(QLatin1String("checkNewPages: table page is empty")), qPrintable(log));

    // Without an item the page still joins the list.
    site.removePage(9);
    // An id not in the list is passed over.
    site.removePage(99);
    QVERIFY(!site.getPageById(9));
    // Page 9 is no longer in the list, so the query finds it again.
    site.checkNewPages(nullptr);
    QCOMPARE(site.pageList().last()->id(), 9);
    QVERIFY(logSince().contains(QLatin1String("void page::createTreeItem(QTreeWidgetItem*&)\tend with null")));
    // removePage leaves the tree alone, and a null item adds none, so page 9's old item is still
    // one of the three.
    QCOMPARE(item->childCount(), 3);
}

void TestSiteTree::failedQueriesAreLoggedAndCountAsZero_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("failures"); // each followed by the database's reason
    QTest::addColumn<QString>("site"); // the site's item after reading, checking and rewriting
    // Read from a page object built alone for id 7, not from the site.
    QTest::addColumn<QString>("news"); // page 7 made on its own: timer, top, total, newLocal, newServer

    // Without links every count is zero: the site keeps its pages but shows no unread text, total
    // 0 and a normal font. Page 7 alone still reads timer 15 and top 1 from its config.
    QTest::addRow("no links") << QStringLiteral("link")
                              << QStringList { QStringLiteral("Page: calcAllCount: database link is empty "),
                                     QStringLiteral("Page: calcNewLocalCount: database link is empty "),
                                     QStringLiteral("Page: calcNewServerCount: database link is empty ") }
                              << line(QStringLiteral("example.org (2)"), 1, QString(), 0, false, normal)
                              << QStringLiteral("15 1 0 0 0");
    // Without configs the site has no pages, so it reads "(0)" and is locked, yet it has a normal
    // font, unlike the banned-config case. Page 7 alone still counts its links: 10, 3 and 2.
    QTest::addRow("no configs") << QStringLiteral("config")
                                << QStringList { QStringLiteral("Domen : Init: table page is empty "),
                                       QStringLiteral("Domen: checkNewPages: table page is empty"),
                                       QStringLiteral("Init page: database config is empty ") }
                                << line(QStringLiteral("example.org (0)"), 1, QString(), 0, true, normal)
                                << QStringLiteral("0 0 10 3 2");
    // The pages still come through the check for new pages.
    QTest::addRow("no hosts") << QStringLiteral("host")
                              << QStringList { QStringLiteral("Domen: init: table host is empty") }
                              << line(QStringLiteral(" (2)"), 1, QStringLiteral("3+2"), 10, false, bold)
                              << QStringLiteral("15 1 10 3 2");
}

void TestSiteTree::failedQueriesAreLoggedAndCountAsZero()
{
    QFETCH(QString, table);
    QFETCH(QStringList, failures);
    QFETCH(QString, site);
    QFETCH(QString, news);

    // Declared before the fixture, so the table is restored only after the site objects are gone,
    // and before the next init.
    const MissingTable missing(*m_db, table);
    QVERIFY2(missing.error().isEmpty(), qPrintable(missing.error()));
    SiteInTree fixture;
    fixture.site.checkNewPages(fixture.item);
    fixture.site.updateDomenItem(fixture.item);
    QCOMPARE(describe(fixture.item), site);

    // Built straight from an id and an address; the test expects it to read its config and its
    // counts itself.
    const page alone(7, newsPage, QString(), QString(), 0);
    QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5")
                 .arg(alone.timer())
                 .arg(alone.top())
                 .arg(alone.total())
                 .arg(alone.newLocal())
                 .arg(alone.newServer()),
        news);

    const QString log = logSince();
    for (const QString &failure : qAsConst(failures)) {
        // Each failure text must be followed at once by SQLite's "no such table: " and the table's
        // name.
        QVERIFY2(log.contains(failure + QStringLiteral("no such table: ") + table), qPrintable(failure + log));
    }
}

void TestSiteTree::savedTreeComesBackAsItWasShown()
{
    addCyrillicSite();
    QStringList shown;
    {
        auto window = makeWindow();
        shown = describe(child<QTreeWidget>(window.get(), QStringLiteral("tree")));
        // Two sites and three pages.
        QCOMPARE(shown.size(), 5);
        window->saveTree();
    }

    QFile file(savedTree());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // One space indents the first domain element.
    QVERIFY2(bytes.startsWith("<!DOCTYPE tree>\n<domains>\n <domain "), bytes.constData());
    // The Cyrillic address is stored as raw UTF-8, not as character references.
    QVERIFY(bytes.contains(cyrillicPage.toUtf8()));
    QDomDocument document;
    QVERIFY(document.setContent(bytes));
    QCOMPARE(document.doctype().name(), QStringLiteral("tree"));
    QCOMPARE(document.documentElement().tagName(), QStringLiteral("domains"));
    // Every element: its name and its five attributes in a fixed order.
    QStringList elements;
    for (QDomElement site = document.documentElement().firstChildElement(); !site.isNull();
         site = site.nextSiblingElement()) {
        // Visits the site element and then each of its child elements: when element is the site it
        // moves to the first child, otherwise to the next sibling. Only two levels are walked.
        for (QDomElement element = site; !element.isNull();
             element = element == site ? site.firstChildElement() : element.nextSiblingElement()) {
            QStringList values { element.tagName() };
            for (const char *name : { "id", "address", "newLink", "total", "lock" })
                values << element.attribute(QLatin1String(name), QStringLiteral("(none)"));
            // No element carries any attribute beyond these five.
            QCOMPARE(element.attributes().size(), 5);
            elements << values.join(QLatin1Char('|'));
        }
    }
    QCOMPARE(elements,
        QStringList({ QStringLiteral("domain|1|example.org (2)|3+2|10|false"),
            QStringLiteral("page|7|") + newsPage + QStringLiteral("|3+2|10|false"),
            QStringLiteral("page|9|") + listPage + QStringLiteral("||0|true"),
            QStringLiteral("domain|2|пример.рф (1)|0+1|1|false"),
            QStringLiteral("page|21|") + cyrillicPage + QStringLiteral("|0+1|1|false") }));

    // Shown again from the file alone: the site deleted meanwhile too.
    exec(QStringLiteral("update host set deleted = 1 where id = 2"));
    // Only the second window's lines are checked below.
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();
    auto window = makeWindow();
    QCOMPARE(describe(child<QTreeWidget>(window.get(), QStringLiteral("tree"))), shown);
    const QString log = logSince();
    // One constructor start from tree.sav per domain element: two.
    QCOMPARE(
        log.count(QStringLiteral("domen::domen(QDomNode, int, QString, QString, int, bool)\tstart from tree.sav")), 2);
    QCOMPARE(log.count(QStringLiteral("domen::domen(QDomNode, int, QString, QString, int, bool)\tend")), 2);
    QVERIFY(log.contains(QLatin1String("void mainWindow::createTree()\tend")));
}

void TestSiteTree::savedTreeValuesAreReadBack_data()
{
    // Inserted as they are, after the site's attributes are substituted into the domain element.
    QTest::addColumn<QString>("pages"); // the "page" elements of site 1
    QTest::addColumn<QString>("siteAttributes");
    QTest::addColumn<QStringList>("tree");

    const QString news =
        QStringLiteral("<page id=\"7\" address=\"%1\" newLink=\"3+2\" total=\"10\" lock=\"false\"/>").arg(newsPage);
    const QString list =
        QStringLiteral("<page id=\"9\" address=\"%1\" newLink=\"\" total=\"0\" lock=\"true\"/>").arg(listPage);
    const QString site =
        QStringLiteral("id=\"1\" address=\"example.org (2)\" newLink=\"3+2\" total=\"10\" lock=\"false\"");
    const QString newsLine = QStringLiteral("  ") + line(newsPage, 7, QStringLiteral("3+2"), 10, false, bold);
    const QString listLine = QStringLiteral("  ") + line(listPage, 9, QString(), 0, true, QStringLiteral("-"));

    QTest::addRow("as written") << news + list << site << fixtureTree;
    // The site's "(5)" is replaced by "(1)", the one page actually read. Its other texts and its
    // lock come from its own attributes.
    QTest::addRow("count after the host")
        << list << QStringLiteral("id=\"1\" address=\"example.org (5)\" newLink=\"\" total=\"0\" lock=\"true\"")
        << QStringList { line(QStringLiteral("example.org (1)"), 1, QString(), 0, true, QStringLiteral("-")),
               listLine };
    // A count is appended even when the address has none.
    QTest::addRow("host without a count")
        << list << QStringLiteral("id=\"1\" address=\"example.org\" newLink=\"\" total=\"0\" lock=\"true\"")
        << QStringList { line(QStringLiteral("example.org (1)"), 1, QString(), 0, true, QStringLiteral("-")),
               listLine };
    // A page without a lock attribute counts as locked, and with no unlocked page left the site
    // shows the lock too.
    QTest::addRow("lock missing") << QString(news).remove(QStringLiteral(" lock=\"false\"")) + list << site
                                  << QStringList { line(QStringLiteral("example.org (2)"), 1, "3+2", 10, true, bold),
                                         QStringLiteral("  ") + line(newsPage, 7, "3+2", 10, true, bold),
                                         listLine };
    // Only "false" unlocks; "no" counts as locked.
    QTest::addRow("lock any other value")
        << QString(news).replace(QStringLiteral("\"false\""), QStringLiteral("\"no\"")) << site
        << QStringList { line(QStringLiteral("example.org (1)"), 1, "3+2", 10, true, bold),
               QStringLiteral("  ") + line(newsPage, 7, "3+2", 10, true, bold) };
    // Received links alone still give a bold page, while the site keeps the "3+2" its own
    // attribute gives.
    QTest::addRow("only received links") << QString(news).replace(QStringLiteral("3+2"), QStringLiteral("0+2")) << site
                                         << QStringList {
                                                line(QStringLiteral("example.org (1)"), 1, "3+2", 10, false, bold),
                                                QStringLiteral("  ") + line(newsPage, 7, "0+2", 10, false, bold)
                                            };
    // An empty unread text leaves the item without a font of its own, although the total is 10.
    QTest::addRow("empty unread texts")
        << QString(news).replace(QStringLiteral("3+2"), QString())
        << QString(site).replace(QStringLiteral("3+2"), QString())
        << QStringList { line(QStringLiteral("example.org (1)"), 1, QString(), 10, false, QStringLiteral("-")),
               QStringLiteral("  ") + line(newsPage, 7, QString(), 10, false, QStringLiteral("-")) };
    // Empty attributes read as id 0, empty texts and locked.
    QTest::addRow("no attributes") << QStringLiteral("<page/>") << QString()
                                   << QStringList { line(QStringLiteral(" (1)"), 0, QString(), 0, true, "-"),
                                          QStringLiteral("  ") + line(QString(), 0, QString(), 0, true, "-") };
}

void TestSiteTree::savedTreeValuesAreReadBack()
{
    QFETCH(QString, pages);
    QFETCH(QString, siteAttributes);
    QFETCH(QStringList, tree);

    QFile file(savedTree());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Other nodes between the elements are passed over.
    file.write(
        QStringLiteral("<!DOCTYPE tree>\n<domains>\n <!-- note -->\n <domain %1>%2</domain>\n <other/>\n</domains>\n")
            .arg(siteAttributes, pages)
            .toUtf8());
    file.close();
    // With no hosts in the database, any site shown can only have come from the file.
    exec(QStringLiteral("delete from host"));

    // The tree as the file gave it, seen from the first place that lets
    // events through: the start view's load, before it recounts the pages
    // from the database.
    QStringList read;
    QTimer::singleShot(0, this, [&read] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<mainWindow *>(widget))
                read = describe(child<QTreeWidget>(widget, QStringLiteral("tree")));
        }
    });
    auto window = makeWindow();
    QCOMPARE(read, tree);
}

void TestSiteTree::unreadableSavedTreeGivesAnEmptyTree_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::addRow("empty") << QByteArray();
    // Bytes that are not XML at all.
    QTest::addRow("not XML") << QByteArray("\x1f\x8b\x08\x00 binary");
    // The file ends inside the first domain element.
    QTest::addRow("cut short") << QByteArray(
        "<!DOCTYPE tree>\n<domains>\n <domain id=\"1\" address=\"example.org (2)\"");
}

void TestSiteTree::unreadableSavedTreeGivesAnEmptyTree()
{
    QFETCH(QByteArray, content);

    QFile file(savedTree());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    // Records any message box shown while it lives; the test expects none.
    kv::test::MessageBoxRecorder boxes;

    // Host 1 is in the database, but the database is not asked.
    auto window = makeWindow();
    QCOMPARE(child<QTreeWidget>(window.get(), QStringLiteral("tree"))->topLevelItemCount(), 0);
    QVERIFY(boxes.boxes.isEmpty());
    QVERIFY(!QApplication::activeModalWidget());
    const QString log = logSince();
    QVERIFY(log.contains(QLatin1String("void mainWindow::createTree()\tend")));
    // No site was built or logged, neither from the file nor from the database.
    QVERIFY2(!log.contains(QLatin1String("Domen")) && !log.contains(QLatin1String("domen::")), qPrintable(log));

    // The first refresh brings the sites back.
    child<QAction>(window.get(), QStringLiteral("refreshAction"))->trigger();
    QCOMPARE(describe(child<QTreeWidget>(window.get(), QStringLiteral("tree"))), fixtureTree);
}

void TestSiteTree::clickSelectsAPageOrASite_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("column"); // where the click lands
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("toolsPanel");
    QTest::addColumn<int>("domenId");
    QTest::addColumn<int>("pageId");
    QTest::addColumn<int>("rows"); // the unread links listed

    const QString page = QStringLiteral("Changes for page \"<b>%1</b>\"").arg(newsPage);
    const QString site = QStringLiteral("Changes for domen \"<b>example.org</b>\"");
    // Page 7 lists its five unread links; a click on the total column selects it just as well.
    QTest::addRow("page") << 7 << 0 << page << true << 1 << 7 << 5;
    QTest::addRow("page, its total") << 7 << 3 << page << true << 1 << 7 << 5;
    // Every page configured for the site, the ones no longer watched too.
    QTest::addRow("site") << 1 << 0 << site << false << 1 << -1 << 9;
    QTest::addRow("site, its unread count") << 1 << 2 << site << false << 1 << -1 << 9;
    QTest::addRow("page without links") << 9 << 0 << QStringLiteral("Changes for page \"<b>%1</b>\"").arg(listPage)
                                        << true << 1 << 9 << 0;
}

void TestSiteTree::clickSelectsAPageOrASite()
{
    QFETCH(int, id);
    QFETCH(int, column);
    QFETCH(QString, caption);
    QFETCH(bool, toolsPanel);
    QFETCH(int, domenId);
    QFETCH(int, pageId);
    QFETCH(int, rows);

    auto window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    // Another selection first, which the click replaces.
    clickTreeItem(tree, treeItemById(tree, id == 1 ? 7 : 1));
    clickTreeItem(tree, treeItemById(tree, id), column);

    auto *label = child<QLabel>(window.get(), QStringLiteral("caption"));
    QCOMPARE(label->text(), caption);
    QCOMPARE(label->textFormat(), Qt::RichText);
    QCOMPARE(child<QWidget>(window.get(), QStringLiteral("toolsPanel"))->isVisible(), toolsPanel);
    // A site leaves the selected page at -1.
    QCOMPARE(window->selectedDomenId(), domenId);
    QCOMPARE(window->selectedPageId(), pageId);
    QCOMPARE(child<QTableWidget>(window.get(), QStringLiteral("linkTable"))->rowCount(), rows);
}

void TestSiteTree::contextMenuSelectsItsItemFirst()
{
    addCyrillicSite();
    auto window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    auto *label = child<QLabel>(window.get(), QStringLiteral("caption"));
    auto *table = child<QTableWidget>(window.get(), QStringLiteral("linkTable"));
    // Closes the menu once it is open; records what it offered.
    QStringList menus;
    // Polls every 10 ms, because the menu runs its own event loop and only a timer can reach it
    // while it is open.
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&menus] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            QStringList texts;
            for (const QAction *action : menu->actions())
                texts << action->text();
            menus << texts.join(QLatin1Char(','));
            menu->close();
        }
    });
    closer.start(10);
    // A right click as X11 gives it: the press moves the current item and
    // opens the menu at once.
    const auto rightClick = [tree](QTreeWidgetItem *item) {
        tree->scrollToItem(item);
        const QPoint at = tree->visualItemRect(item).center();
        // Press, then the context-menu event sent at once, then the release, so the menu opens
        // between press and release.
        QTest::mousePress(tree->viewport(), Qt::RightButton, {}, at);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
        QApplication::sendEvent(tree->viewport(), &event);
        QTest::mouseRelease(tree->viewport(), Qt::RightButton, {}, at);
    };

    clickTreeItem(tree, treeItemById(tree, 7));
    QCOMPARE(window->selectedPageId(), 7);
    rightClick(treeItemById(tree, 2));
    QCOMPARE(window->selectedDomenId(), 2);
    QCOMPARE(window->selectedPageId(), -1);
    QCOMPARE(label->text(), QStringLiteral("Changes for domen \"<b>пример.рф</b>\""));
    // The table lists the Cyrillic site's one link.
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(tree->currentItem(), treeItemById(tree, 2));

    // Page 21 needs its site expanded before it has a rectangle to click in.
    tree->expandAll();
    rightClick(treeItemById(tree, 21));
    QCOMPARE(window->selectedDomenId(), 2);
    QCOMPARE(window->selectedPageId(), 21);
    QVERIFY(child<QWidget>(window.get(), QStringLiteral("toolsPanel"))->isVisible());

    // The menu key opens it for the current item, which the arrow keys move
    // without a click.
    tree->setCurrentItem(treeItemById(tree, 9));
    // Sent to the tree, not its viewport, as a keyboard event with no item under it.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(5, 5), tree->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(tree, &key);
    QCOMPARE(window->selectedDomenId(), 1);
    QCOMPARE(window->selectedPageId(), 9);
    QCOMPARE(label->text(), QStringLiteral("Changes for page \"<b>%1</b>\"").arg(listPage));

    // Below the last item: nothing is selected anew.
    const QPoint empty(5, tree->viewport()->height() - 5);
    QVERIFY(!tree->itemAt(empty));
    QContextMenuEvent below(QContextMenuEvent::Mouse, empty, tree->viewport()->mapToGlobal(empty));
    QApplication::sendEvent(tree->viewport(), &below);
    QCOMPARE(window->selectedPageId(), 9);

    // The empty entry between the commas is a separator.
    const QString offered = QStringLiteral("Refresh data,Mark as read,Lock,Unlock,Page markup,Properties,,Delete item");
    // Four menus: both right clicks, the menu key and the click below the items, so a menu opens
    // even where there is no item.
    QCOMPARE(menus, QStringList(QVector<QString>(4, offered).toList()));
}

void TestSiteTree::refreshAddsNewSitesAndPages()
{
    auto window = makeWindow();
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    // A site the markup tool added with a watched page, a deleted one, and a
    // new page of site 1.
    exec(QStringLiteral("insert into host (id, host, ban, deleted) values (3, 'new.example', 0, 0), "
                        "(4, 'deleted.example', 0, 1)"));
    exec(QStringLiteral(
        "insert into page (id, url) values (31, 'http://new.example/'), (41, 'http://deleted.example/'), "
        "(12, 'http://example.org/new')"));
    exec(QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values (31, 3, 5, 1, 0), "
                        "(41, 4, 5, 1, 0), (12, 1, 5, 1, 0)"));
    addLinks(31, 2, 0, 0);
    addLinks(12, 1, 0, 0);

    child<QAction>(window.get(), QStringLiteral("refreshAction"))->trigger();
    // Taken just after the refresh, to compare with the time the status bar shows.
    const QTime now = QTime::currentTime();
    // The new page is appended to site 1 and the new site after it; the deleted host is left out.
    // Site 1's own line still reads "(2)".
    QCOMPARE(describe(tree),
        QStringList({ fixtureTree.at(0),
            fixtureTree.at(1),
            fixtureTree.at(2),
            QStringLiteral("  ") + line(QStringLiteral("http://example.org/new"), 12, "1+0", 1, false, bold),
            line(QStringLiteral("new.example (1)"), 3, QStringLiteral("2+0"), 2, false, bold),
            QStringLiteral("  ") + line(QStringLiteral("http://new.example/"), 31, "2+0", 2, false, bold) }));
    const QRegularExpressionMatch shown = QRegularExpression(QStringLiteral("^Updated at (\\d\\d:\\d\\d:\\d\\d)$"))
                                              .match(window->statusBar()->currentMessage());
    QVERIFY2(shown.hasMatch(), qPrintable(window->statusBar()->currentMessage()));
    // The shown time may differ from now by at most two seconds.
    QVERIFY(qAbs(QTime::fromString(shown.captured(1), QStringLiteral("hh:mm:ss")).secsTo(now)) <= 2);

    // The site's own item follows its pages only once one of their counts
    // changes.
    addLinks(7, 1, 0, 0);
    child<QAction>(window.get(), QStringLiteral("refreshAction"))->trigger();
    // Now three pages: unread 3+1+1 found here plus 2 received, total 10+1+1.
    QCOMPARE(describe(tree->topLevelItem(0)), line(QStringLiteral("example.org (3)"), 1, "5+2", 12, false, bold));
}

void TestSiteTree::refreshWithNothingChangedRewritesNoItem_data()
{
    // Covers the refresh both with and without a selected page.
    QTest::addColumn<int>("selected"); // a page id, or 0 for none

    QTest::addRow("page selected") << 7;
    QTest::addRow("nothing selected") << 0;
}

void TestSiteTree::refreshWithNothingChangedRewritesNoItem()
{
    QFETCH(int, selected);

    auto window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    if (selected)
        clickTreeItem(tree, treeItemById(tree, selected));
    // Items the model does not know are passed over.
    tree->addTopLevelItem(new QTreeWidgetItem({ QStringLiteral("ghost (1)"), QStringLiteral("99") }));
    // Ids 99, 98 and 97 are unknown to the model: a ghost site with a page, and a lost page under
    // site 1.
    tree->topLevelItem(1)->addChild(new QTreeWidgetItem({ QStringLiteral("http://ghost/"), QStringLiteral("98") }));
    tree->topLevelItem(0)->addChild(new QTreeWidgetItem({ QStringLiteral("http://lost/"), QStringLiteral("97") }));
    // The tree as shown before the refresh, ghosts included.
    const QStringList before = describe(tree);
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();

    child<QAction>(window.get(), QStringLiteral("refreshAction"))->trigger();
    QCOMPARE(describe(tree), before);
    QVERIFY(window->statusBar()->currentMessage().startsWith(QLatin1String("Updated at ")));
    const QString log = logSince();
    // No site item was rewritten.
    QVERIFY2(!log.contains(QLatin1String("updateDomenItem")), qPrintable(log));
    // The view shown is loaded again, the start view too.
    QVERIFY(log.contains(QLatin1String("void mainWindow::loadDataChanged")));
    // Log lines end with "\r\n".
    QVERIFY(log.contains(QLatin1String("void mainWindow::onRefreshData()\tend\r\n")));
}

void TestSiteTree::screenshot()
{
    addCyrillicSite();
    const kv::test::ScopedDesktopFont font(10);
    auto window = makeWindow();
    child<QAction>(window.get(), QStringLiteral("controlPanelAction"))->trigger();
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    tree->expandAll();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Lets the layout settle before the column widths are measured.
    QApplication::processEvents();

    // Every "Unread" and "Total" text is whole in its item's font.
    const int margin = 2 * tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 2;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        for (int column : { 2, 3 }) {
            // Measured in the item's own font, since bold text is wider than normal.
            const int needed = QFontMetrics((*it)->font(column)).horizontalAdvance((*it)->text(column)) + margin;
            QVERIFY2(tree->header()->sectionSize(column) >= needed, qPrintable((*it)->text(column)));
        }
        // Page addresses may be cut short with an ellipsis; site names are whole.
        if (!(*it)->parent()) {
            // Site names count one indentation in front of their text.
            const int needed =
                tree->indentation() + QFontMetrics((*it)->font(0)).horizontalAdvance((*it)->text(0)) + margin;
            QVERIFY2(tree->header()->sectionSize(0) >= needed, qPrintable((*it)->text(0)));
        }
    }

    const QString path = QDir(kv::test::screenshotFolder()).filePath(QStringLiteral("sitetree.png"));
    // The picture is saved in the screenshot folder, and its path is printed.
    QVERIFY(window->grab().save(path));
    qInfo("picture: %s", qPrintable(path));
}

QTEST_MAIN(TestSiteTree)
#include "tst_sitetree.moc"
