/*
 * Tests the link table of the tray's main window against a real window and the database of a
 * temporary install. Before each test, init rebuilds two sites, three pages and nine links, and
 * marks how far sync.log already reaches. Each test then builds a window with makeWindow, picks a
 * tree item with select and triggers actions by object name. It checks the table, the tree, the
 * database through its own connection, or the log written after m_logStart. Writes go to the
 * window's write queue and run on another thread, so results are polled with QTRY_*. A filter
 * dialog is answered by answerFilter, which has to be called before the action that opens the
 * dialog.
 */
#include <memory>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QSplitter>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include "tests/support/mainwindowtestenvironment.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/data/databasepool.h"
#include "tray/dialogs/filterdialog.h"
#include "tray/mainwindow/mainwindow.h"

using kv::test::child;
using kv::test::readFile;
using kv::test::showsImage;
using kv::test::SqlConnection;
using kv::tray::filterDialog;
using kv::tray::mainWindow;

namespace {

// The user whose folder is prepared and whose window is built; init's path to the saved tree uses
// the same id padded to ten digits.
const int userId = 42;

// Seconds since 1970 of a local time ("yyyy-MM-ddThh:mm:ss").
qint64 local(const char *time)
{
    // An ISO string without an offset is read as local time, so the result depends on the time
    // zone that initTestCase checks; in a zone one hour east of UTC, "2013-03-01T00:00:00" gives
    // 1362092400.
    return QDateTime::fromString(QLatin1String(time), Qt::ISODate).toSecsSinceEpoch();
}

// The titles of the table's rows; "(empty)" for a row a load left empty.
QStringList titles(const QTableWidget *table)
{
    // A row whose first item is null was counted in rowCount but never filled, as happens when a
    // load stops part way; it shows as "(empty)" so such rows can be compared too.
    QStringList shown;
    for (int row = 0; row < table->rowCount(); ++row)
        shown << (table->item(row, 0) ? table->item(row, 0)->text() : QStringLiteral("(empty)"));
    return shown;
}

// Describes the item's own font as "family pointSize weight", with " italic" added when set, or
// "-" when the item has no font of its own and so takes the table's; a bold lucida at 8 points
// reads "lucida 8 75".
QString fontOf(const QTableWidgetItem *item)
{
    const QVariant own = item->data(Qt::FontRole);
    if (!own.isValid())
        return QStringLiteral("-");
    const QFont font = own.value<QFont>();
    return QStringLiteral("%1 %2 %3%4")
        .arg(font.family())
        .arg(font.pointSize())
        .arg(font.weight())
        .arg(font.italic() ? QStringLiteral(" italic") : QString());
}

// The item's own foreground colour as "#rrggbb", or "-" when it sets none and the table's colour
// applies.
QString colourOf(const QTableWidgetItem *item)
{
    const QVariant own = item->data(Qt::ForegroundRole);
    return own.isValid() ? own.value<QBrush>().color().name() : QStringLiteral("-");
}

// One row as shown: title, date, URL, the id under role 1, and the fonts and
// colours of title, date and URL.
QString describeRow(const QTableWidget *table, int row)
{
    // All four items must exist, so this suits rows a load filled; rows it left empty are read
    // with titles.
    const QTableWidgetItem *title = table->item(row, 0);
    const QTableWidgetItem *date = table->item(row, 1);
    const QTableWidgetItem *url = table->item(row, 2);
    // The hidden fourth column carries the link id under role 1; printing the type name shows how
    // it was stored, e.g. "2 (int)".
    const QVariant id = table->item(row, 3)->data(1);
    return QStringList { title->text(),
        date->text(),
        url->text(),
        QStringLiteral("%1 (%2)").arg(id.toString(), QLatin1String(id.typeName())),
        fontOf(title),
        fontOf(date),
        fontOf(url),
        colourOf(title),
        colourOf(date),
        colourOf(url) }
        .join(QLatin1Char('|'));
}

// Takes the addresses the desktop is asked to open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // Registers this object's slot "open" for each scheme, so QDesktopServices::openUrl calls on
    // those schemes reach urls and never the desktop; it must exist before the action it watches
    // is triggered.
    explicit UrlCatcher(const QStringList &schemes)
        : m_schemes(schemes)
    {
        for (const QString &scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    // Removes the handlers again, so a later test or window gets the desktop's normal handling.
    ~UrlCatcher() override
    {
        for (const QString &scheme : qAsConst(m_schemes))
            QDesktopServices::unsetUrlHandler(scheme);
    }

    // Each address handed over, in the order the window asked for it.
    QList<QUrl> urls;

public slots:
    // Called by name from QDesktopServices, so it must stay a slot with this name and signature.
    void open(const QUrl &url) { urls << url; }

private:
    // The schemes registered, kept so the destructor removes exactly these.
    QStringList m_schemes;
};

} // namespace

// QtTest runs initTestCase once, init before each test function, and each function once per row of
// its _data function.
class TestLinkTable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void viewsListTheirLinks_data();
    void viewsListTheirLinks();
    void rowsShowTheirLinkInItsLook();
    void startViewShowsTheNewest500();

    void commandsQueueTheSelectedRows_data();
    void commandsQueueTheSelectedRows();
    void commandsWithoutRowsDoNothing();
    void rowsLeftEmptyAreIgnored();
    void openLinkHandsOnlyWebAddressesToTheDesktop();

    void newAllNeedsASelection();
    void newAllSwitchesThePageView();
    void filterDialogAsGiven();
    void filterStaysUntilAnotherViewIsChosen();
    void newestLoadWins();

    void screenshot_data();
    void screenshot();

private:
    std::unique_ptr<mainWindow> makeWindow();
    // Reads the whole log and drops its first m_logStart characters, so only entries written after
    // the last mark count.
    QString logSince() const { return readFile(m_install.filePath(QStringLiteral("sync.log"))).mid(m_logStart); }
    // Runs one statement on the test's own connection, with values bound to its "?" in order.
    void exec(const QString &sql, const QVariantList &values = {});
    // The write queue's first run, on its own thread, has ended.
    void waitForFirstRun()
    {
        // Polls the log after the mark until the queue's executeRequest logs its end; tests call
        // it before a command so the command's batch is the only one counted.
        QTRY_VERIFY(readFile(m_install.filePath(QStringLiteral("sync.log")))
                        .mid(m_logStart)
                        .contains(QLatin1String("void dataBasePool::executeRequest()\tend")));
    }
    // Selects a site or page in the tree with a click; 0 leaves the start view.
    void select(mainWindow *window, int id);
    // Answers the next filter dialog with these texts, Ok or Cancel.
    void answerFilter(const QString &from,
        const QString &to,
        const QString &sortBy = QStringLiteral("date"),
        const QString &mode = QStringLiteral("desc"),
        bool accept = true);

    // The temporary install: its database, the user folder and sync.log.
    kv::test::TempInstall m_install;
    // A separate connection to the install's database, used to seed data and to check what the
    // window wrote.
    std::unique_ptr<SqlConnection> m_db;
    // Settings handed to each window; init resets them, so a change such as a short refresh
    // interval stays in one test.
    kv::test::MainWindowTestEnvironment m_environment;
    // Character offset into sync.log where the current test's log begins.
    int m_logStart = 0;
};

// Checks the time zone once, then prepares the install and opens the test's connection, which
// every init needs.
void TestLinkTable::initTestCase()
{
    // The day the clock goes forward must be one here.
    QVERIFY2(local("2013-04-01T00:00:00") - local("2013-03-31T00:00:00") == 23 * 3600, "runs with TZ=Europe/Berlin");
    QVERIFY(kv::test::prepareMainWindowFolder(m_install, userId));
    m_db = std::make_unique<SqlConnection>(m_install.databasePath());
    QVERIFY(m_db->isOpen());
}

// Site 1 "example.org" with page 7 (news) and page 8 (a blog whose address
// holds markup), site 2 "пример.рф" with page 21; links read and unread,
// found here (device 0 or NULL) and received (1), over several days.
void TestLinkTable::init()
{
    // Removes the tree state the last test's window left in the user folder, so each window starts
    // from the same state.
    QFile::remove(m_install.filePath(QStringLiteral("users/0000000042/tree.sav")));
    // Empties the tables, links first and the hosts their pages belong to last, before writing
    // fresh rows.
    for (const char *table : { "link", "config", "page", "host" })
        exec(QStringLiteral("delete from ") + QLatin1String(table));
    exec(QStringLiteral("insert into host (id, host, ban, deleted) values (1, 'example.org', 0, 0), "
                        "(2, 'пример.рф', 0, 0)"));
    // The blog and Cyrillic addresses are bound as values rather than written into the SQL text.
    exec(QStringLiteral("insert into page (id, url) values (7, 'http://example.org/news'), (8, ?), (21, ?)"),
        { QStringLiteral("http://example.org/blog?tag=<i>x</i>&a=1"), QStringLiteral("http://пример.рф/новости") });
    // Places pages 7 and 8 under site 1 and page 21 under site 2; the tree and the site views use
    // these rows.
    exec(QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values "
                        "(7, 1, 15, 1, 0), (8, 1, 15, 1, 0), (21, 2, 15, 1, 0)"));
    // One seeded link; date is a local time for local(), and device is a QVariant so a row can
    // store NULL.
    struct Link
    {
        int id;
        int pageId;
        const char *title;
        const char *url;
        int showed;
        const char *date;
        QVariant device;
    };
    // Unread are links 1, 2, 4, 6, 7 and 8, six in all. Links 6 and 7 sit on either side of the
    // last midnight of March, and link 8 on the first second of 1 March, for the date filter's
    // edges. Link 4's file address and page 8's markup test what the window opens and shows.
    const Link links[] = {
        { 1, 7, "Morning news", "http://example.org/news/1", 0, "2013-03-01T08:00:00", 0 },
        { 2, 7, "O'Brien's column", "https://example.org/news/2", 0, "2013-03-01T23:59:59", 1 },
        { 3, 7, "Sale 50% off", "http://example.org/news/3", 1, "2013-02-28T23:59:59", 0 },
        { 4, 7, "Sale 50 percent", "file:///etc/passwd", 0, "2013-02-27T10:00:00", QVariant() },
        { 5, 8, "Blog post", "http://example.org/blog/5", 1, "2013-03-02T00:00:00", QVariant() },
        { 6, 8, "Last second", "http://example.org/blog/6", 0, "2013-03-31T23:59:59", 1 },
        { 7, 8, "Next day", "http://example.org/blog/7", 0, "2013-04-01T00:00:00", 0 },
        { 8, 21, "Новости дня", "http://пример.рф/новости/8", 0, "2013-03-01T00:00:00", 0 },
        { 9, 21, "Старое", "http://пример.рф/новости/9", 1, "2013-02-26T10:00:00", 1 },
    };
    for (const Link &link : links) {
        // href gets the same address as url for each seeded link.
        exec(QStringLiteral("insert into link (id, pageId, title, url, href, showed, date, device) "
                            "values (?, ?, ?, ?, ?, ?, ?, ?)"),
            { link.id,
                link.pageId,
                QString::fromUtf8(link.title),
                QString::fromUtf8(link.url),
                QString::fromUtf8(link.url),
                link.showed,
                local(link.date),
                link.device });
    }
    // Fresh settings for each test, undoing anything the last test changed.
    m_environment = kv::test::MainWindowTestEnvironment();
    // Marks the log after seeding, so logSince shows only what this test's window writes.
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();
}

void TestLinkTable::exec(const QString &sql, const QVariantList &values)
{
    const QString error = m_db->exec(sql, values);
    // A failing statement fails the test with the database error followed by the SQL.
    QVERIFY2(error.isEmpty(), qPrintable(error + QStringLiteral(": ") + sql));
}

std::unique_ptr<mainWindow> TestLinkTable::makeWindow()
{
    // The returned pointer owns the window, which closes when the test function returns.
    auto window = std::make_unique<mainWindow>(userId, 7, false, nullptr, m_environment.value);
    window->show();
    // A window that is not exposed only gives a warning; the checks that follow still run.
    if (!QTest::qWaitForWindowExposed(window.get()))
        qWarning("the window is not shown");
    return window;
}

void TestLinkTable::select(mainWindow *window, int id)
{
    // Id 0 keeps the start view the window opens with.
    if (id == 0)
        return;
    auto *tree = child<QTreeWidget>(window, QStringLiteral("tree"));
    // Sites and pages are found by id through the same lookup; the seeded ids 1, 2, 7, 8 and 21 do
    // not collide.
    QTreeWidgetItem *item = kv::test::treeItemById(tree, id);
    QVERIFY2(item, qPrintable(QString::number(id)));
    kv::test::clickTreeItem(tree, item);
}

void TestLinkTable::answerFilter(
    const QString &from, const QString &to, const QString &sortBy, const QString &mode, bool accept)
{
    // A zero timer fires only once the event loop runs again, here inside the modal dialog's own
    // exec, so the active modal widget is the dialog; the lambda copies its arguments because this
    // function has returned by then.
    QTimer::singleShot(0, this, [=] {
        auto *dialog = qobject_cast<filterDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->fromEdit->setText(from);
        dialog->toEdit->setText(to);
        dialog->sortBox->setCurrentText(sortBy);
        dialog->modeBox->setCurrentText(mode);
        // Ok accepts the texts as typed; Cancel leaves the view as it was.
        child<QPushButton>(dialog, accept ? QStringLiteral("okButton") : QStringLiteral("cancelButton"))->click();
    });
}

void TestLinkTable::viewsListTheirLinks_data()
{
    // Each row gives a view, a new-only or all state, a search text and a filter, and the titles
    // expected in table order.
    QTest::addColumn<int>("selected"); // a site or page id; 0 for the start view
    QTest::addColumn<bool>("newOnly");
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("filter"); // From, To, Sort by, Mode; empty for none
    QTest::addColumn<QStringList>("rows");

    const QString obrien = QStringLiteral("O'Brien's column");
    const QString morning = QStringLiteral("Morning news");
    const QString sale = QStringLiteral("Sale 50% off");
    const QString percent = QStringLiteral("Sale 50 percent");
    const QString blog = QStringLiteral("Blog post");
    const QString lastSecond = QStringLiteral("Last second");
    const QString nextDay = QStringLiteral("Next day");
    const QString cyrillic = QStringLiteral("Новости дня");
    const QString old = QStringLiteral("Старое");
    const auto filter = [](const char *from, const char *to, const char *sortBy = "date", const char *mode = "desc") {
        return QStringList { QLatin1String(from), QLatin1String(to), QLatin1String(sortBy), QLatin1String(mode) };
    };

    // The start view lists unread links of every site, newest first: link 7 on 1 April down to
    // link 4 on 27 February.
    QTest::addRow("start view") << 0 << true << QString() << QStringList()
                                << QStringList { nextDay, lastSecond, obrien, morning, cyrillic, percent };
    // Page 7's unread links are 2, 1 and 4; the all view adds the read link 3 by date.
    QTest::addRow("page, new only") << 7 << true << QString() << QStringList()
                                    << QStringList { obrien, morning, percent };
    QTest::addRow("page, all") << 7 << false << QString() << QStringList()
                               << QStringList { obrien, morning, sale, percent };
    // A site's view joins its pages' links, still newest first: page 8's links 7 and 6 come before
    // page 7's.
    QTest::addRow("site, new only") << 1 << true << QString() << QStringList()
                                    << QStringList { nextDay, lastSecond, obrien, morning, percent };
    QTest::addRow("site, all") << 1 << false << QString() << QStringList()
                               << QStringList { nextDay, lastSecond, blog, obrien, morning, sale, percent };
    QTest::addRow("other site, all") << 2 << false << QString() << QStringList() << QStringList { cyrillic, old };

    // The search is checked with text that has an apostrophe, "%" and "_" in it; "50%" must not
    // also find "Sale 50 percent", and "_" finds nothing since no title has one.
    QTest::addRow("search with an apostrophe")
        << 1 << false << QStringLiteral("O'Brien") << QStringList() << QStringList { obrien };
    QTest::newRow("search for 50%") << 1 << false << QStringLiteral("50%") << QStringList() << QStringList { sale };
    QTest::addRow("search for an underscore") << 1 << false << QStringLiteral("_") << QStringList() << QStringList();
    // Matching ignores case, in Latin and in Cyrillic letters alike.
    QTest::addRow("search in any case") << 7 << true << QStringLiteral("MORNING") << QStringList()
                                        << QStringList { morning };
    QTest::addRow("search in Cyrillic") << 2 << false << QStringLiteral("дня") << QStringList()
                                        << QStringList { cyrillic };
    // In the start view the search sees only unread links, so the read "Sale 50% off" is missing.
    QTest::addRow("search in the start view")
        << 0 << true << QStringLiteral("sale") << QStringList() << QStringList { percent };

    // From and To take whole days: link 5 at 00:00:00 on 2 March is out, link 8 at 00:00:00 on 1
    // March is in.
    QTest::addRow("one day") << 1 << false << QString() << filter("01-03-2013", "01-03-2013")
                             << QStringList { obrien, morning };
    QTest::addRow("first second of the day")
        << 2 << false << QString() << filter("01-03-2013", "01-03-2013") << QStringList { cyrillic };
    // On the 23-hour day, link 6 at 23:59:59 is in and link 7 at 00:00:00 the next day is out.
    QTest::addRow("day the clock goes forward")
        << 1 << false << QString() << filter("31-03-2013", "31-03-2013") << QStringList { lastSecond };
    // Site 1 in March holds links 1, 2, 5 and 6; sorted ascending by title they give Blog, Last,
    // Morning, O'Brien.
    QTest::addRow("ordered by title") << 1 << false << QString() << filter("01-03-2013", "31-03-2013", "title", "asc")
                                      << QStringList { blog, lastSecond, morning, obrien };
    // Descending by URL: "https:" sorts after "http:" since 's' follows ':', news/3 after news/1,
    // and "file:" comes last.
    QTest::addRow("ordered by URL") << 7 << false << QString() << filter("01-01-2013", "31-12-2013", "url", "desc")
                                    << QStringList { obrien, sale, morning, percent };
    // The search text also applies when the filter is used; only "Morning news" has NEWS in its
    // title.
    QTest::addRow("filter with a search")
        << 1 << false << QStringLiteral("NEWS") << filter("01-03-2013", "31-03-2013") << QStringList { morning };
    // An impossible From date of 31-02 leaves out no earlier link of site 1; links 3 and 4 from
    // late February are listed.
    QTest::addRow("date that does not exist") << 1 << false << QString() << filter("31-02-2013", "01-03-2013")
                                              << QStringList { obrien, morning, sale, percent };
    QTest::addRow("start view filtered") << 0 << true << QString() << filter("01-03-2013", "01-03-2013")
                                         << QStringList { obrien, morning, cyrillic };
}

void TestLinkTable::viewsListTheirLinks()
{
    QFETCH(int, selected);
    QFETCH(bool, newOnly);
    QFETCH(QString, search);
    QFETCH(QStringList, filter);
    QFETCH(QStringList, rows);

    auto window = makeWindow();
    select(window.get(), selected);
    // Views open as new-only; triggering this switches to all.
    if (!newOnly)
        child<QAction>(window.get(), QStringLiteral("newAllAction"))->trigger();
    child<QLineEdit>(window.get(), QStringLiteral("searchEdit"))->setText(search);
    // Without a filter, only a search action applies the text; with one, the filter action loads
    // the view and picks the search text up as well.
    if (filter.isEmpty()) {
        if (!search.isEmpty())
            child<QAction>(window.get(), QStringLiteral("searchAction"))->trigger();
    } else {
        // Scheduled before the trigger, whose modal dialog it answers.
        answerFilter(filter.at(0), filter.at(1), filter.at(2), filter.at(3));
        child<QAction>(window.get(), QStringLiteral("filterAction"))->trigger();
    }
    QCOMPARE(titles(child<QTableWidget>(window.get(), QStringLiteral("linkTable"))), rows);
    // No load in this run logged a failed change of the link table.
    QVERIFY2(!logSince().contains(QLatin1String("loadDataChanged: table link")), qPrintable(logSince()));
}

void TestLinkTable::rowsShowTheirLinkInItsLook()
{
    // A font small enough for rows of 20 pixels; larger ones make them
    // higher (see the screenshots).
    const kv::test::ScopedDesktopFont font(8);
    auto window = makeWindow();
    select(window.get(), 7);
    child<QAction>(window.get(), QStringLiteral("newAllAction"))->trigger();
    auto *table = child<QTableWidget>(window.get(), QStringLiteral("linkTable"));

    const QString bold = QStringLiteral("lucida 8 75");
    const QString green = QColor(Qt::darkGreen).name();
    const QString blue = QColor(Qt::blue).name();
    const auto row = [](const QStringList &values) {
        return values.join(QLatin1Char('|'));
    };
    QStringList shown;
    for (int i = 0; i < table->rowCount(); ++i)
        shown << describeRow(table, i);
    // Page 7's all view: unread rows are bold in title, date and URL, while read link 3 keeps the
    // table font. Only the title of link 2, device 1, is green. Every URL is blue. Dates read
    // dd.MM.yyyy hh:mm:ss.
    QCOMPARE(shown,
        QStringList({ row({ QStringLiteral("O'Brien's column"),
                          QStringLiteral("01.03.2013 23:59:59"),
                          QStringLiteral("https://example.org/news/2"),
                          QStringLiteral("2 (int)"),
                          bold,
                          bold,
                          bold,
                          green,
                          QStringLiteral("-"),
                          blue }),
            row({ QStringLiteral("Morning news"),
                QStringLiteral("01.03.2013 08:00:00"),
                QStringLiteral("http://example.org/news/1"),
                QStringLiteral("1 (int)"),
                bold,
                bold,
                bold,
                QStringLiteral("-"),
                QStringLiteral("-"),
                blue }),
            row({ QStringLiteral("Sale 50% off"),
                QStringLiteral("28.02.2013 23:59:59"),
                QStringLiteral("http://example.org/news/3"),
                QStringLiteral("3 (int)"),
                QStringLiteral("-"),
                QStringLiteral("-"),
                QStringLiteral("-"),
                QStringLiteral("-"),
                QStringLiteral("-"),
                blue }),
            row({ QStringLiteral("Sale 50 percent"),
                QStringLiteral("27.02.2013 10:00:00"),
                QStringLiteral("file:///etc/passwd"),
                QStringLiteral("4 (int)"),
                bold,
                bold,
                bold,
                QStringLiteral("-"),
                QStringLiteral("-"),
                blue }) }));

    // The frame of the rows.
    QCOMPARE(table->columnCount(), 4);
    // The hidden fourth column has no visible header, so only the first three are compared.
    QStringList headers;
    for (int column = 0; column < 3; ++column)
        headers << table->horizontalHeaderItem(column)->text();
    QCOMPARE(headers, (QStringList { QStringLiteral("Title"), QStringLiteral("Date"), QStringLiteral("URL") }));
    QVERIFY(table->isColumnHidden(3));
    QCOMPARE(table->columnWidth(0), 300);
    QCOMPARE(table->columnWidth(1), 180);
    QCOMPARE(table->horizontalHeader()->sectionResizeMode(2), QHeaderView::Stretch);
    QCOMPARE(table->verticalHeader()->defaultSectionSize(), 20);
    QCOMPARE(table->rowHeight(3), 20);
    QCOMPARE(table->verticalHeader()->width(), 40);
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    for (int column = 0; column < 3; ++column)
        QVERIFY(!(table->item(0, column)->flags() & Qt::ItemIsEditable));
}

void TestLinkTable::startViewShowsTheNewest500()
{
    // Counts i from 1 to 600 and adds an unread link on page 21 for each, i seconds after
    // 2014-01-01 with device i % 2; Link 600 is the newest and has device 0.
    exec(QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < 600) "
                        "insert into link (pageId, title, url, showed, date, device) "
                        "select 21, 'Link ' || i, 'http://пример.рф/' || i, 0, ? + i, i % 2 from n"),
        { local("2014-01-01T00:00:00") });
    // Read links are never part of it, however new.
    exec(QStringLiteral("insert into link (pageId, title, showed, date) values (7, 'Read', 1, ?)"),
        { local("2015-01-01T00:00:00") });

    // The start view is the one a new window opens with, so no selection is needed.
    auto window = makeWindow();
    auto *table = child<QTableWidget>(window.get(), QStringLiteral("linkTable"));
    QCOMPARE(table->rowCount(), 500);
    QStringList expected;
    // The 500 newest are Link 600 down to Link 101; Link 1 to Link 100 and all the older seeded
    // links are cut.
    for (int i = 600; i > 100; --i)
        expected << QStringLiteral("Link %1").arg(i);
    QCOMPARE(titles(table), expected);
    // Link 600 with device 0 has no colour; Link 599 with device 1 is green.
    QCOMPARE(colourOf(table->item(0, 0)), QStringLiteral("-"));
    QCOMPARE(colourOf(table->item(1, 0)), QColor(Qt::darkGreen).name());
    QCOMPARE(
        child<QLabel>(window.get(), QStringLiteral("caption"))->text(), QStringLiteral("Last news from all domains"));
    QVERIFY(child<QWidget>(window.get(), QStringLiteral("toolsPanel"))->isHidden());
}

void TestLinkTable::commandsQueueTheSelectedRows_data()
{
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("command");
    // Rows are given in two orders to show the order of selection does not matter.
    QTest::addColumn<QList<int>>("rows"); // the rows selected
    QTest::addColumn<QList<int>>("ids"); // their links
    QTest::addColumn<QStringList>("after"); // the table after the write batch
    QTest::addColumn<QString>("page7"); // its "Unread" and "Total" after the batch

    // In page 7's new view the rows are 2, 1 and 4; after rows 0 and 2 are marked or deleted, only
    // link 1 is left.
    const QStringList pageAfter { QStringLiteral("Morning news") };
    // In the start view rows 0 and 4 are links 7 and 8, so page 7's counts stay as they were.
    const QStringList startAfter { QStringLiteral("Last second"),
        QStringLiteral("O'Brien's column"),
        QStringLiteral("Morning news"),
        QStringLiteral("Sale 50 percent") };
    // The last value is page 7's "Unread" and "Total" texts: marking keeps a total of 4, deleting
    // two of its links leaves 2.
    QTest::addRow("mark as read in a page") << 7 << QStringLiteral("markLinksAction") << QList<int> { 0, 2 }
                                            << QList<int> { 2, 4 } << pageAfter << QStringLiteral("1+0 4");
    QTest::addRow("delete in a page") << 7 << QStringLiteral("deleteLinksAction") << QList<int> { 2, 0 }
                                      << QList<int> { 2, 4 } << pageAfter << QStringLiteral("1+0 2");
    QTest::addRow("mark as read in the start view") << 0 << QStringLiteral("markLinksAction") << QList<int> { 0, 4 }
                                                    << QList<int> { 7, 8 } << startAfter << QStringLiteral("2+1 4");
    QTest::addRow("delete in the start view") << 0 << QStringLiteral("deleteLinksAction") << QList<int> { 4, 0 }
                                              << QList<int> { 7, 8 } << startAfter << QStringLiteral("2+1 4");
}

void TestLinkTable::commandsQueueTheSelectedRows()
{
    QFETCH(int, selected);
    QFETCH(QString, command);
    QFETCH(QList<int>, rows);
    QFETCH(QList<int>, ids);
    QFETCH(QStringList, after);
    QFETCH(QString, page7);

    auto window = makeWindow();
    select(window.get(), selected);
    auto *table = child<QTableWidget>(window.get(), QStringLiteral("linkTable"));
    const QStringList before = titles(table);
    // Waits for the queue's first run, so that run is over and the count below is this command's
    // batch alone.
    waitForFirstRun();
    for (int row : qAsConst(rows))
        table->selectionModel()->select(
            table->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    child<QAction>(window.get(), command)->trigger();

    // Queued only: the table stays as it was until the batch has run.
    QCOMPARE(window->writeQueue()->count(), 1);
    QCOMPARE(titles(table), before);
    const bool deleting = command == QLatin1String("deleteLinksAction");
    const QString check = deleting ? QStringLiteral("select count(*) from link where id in (?, ?)")
                                   : QStringLiteral("select sum(showed) from link where id in (?, ?)");
    // Polls the database until the batch has run: both links gone, or both read.
    QTRY_COMPARE(m_db->value(check, { ids.at(0), ids.at(1) }).toInt(), deleting ? 0 : 2);
    // The table reloads after the batch, so it is polled again rather than read at once.
    QTRY_COMPARE(titles(table), after);
    // Nine seeded links, two fewer after a delete.
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from link")).toInt(), deleting ? 7 : 9);
    QTreeWidgetItem *page = kv::test::treeItemById(child<QTreeWidget>(window.get(), QStringLiteral("tree")), 7);
    // Columns 2 and 3 of the tree item hold the page's "Unread" and "Total" texts.
    QCOMPARE(page->text(2) + QLatin1Char(' ') + page->text(3), page7);
}

void TestLinkTable::commandsWithoutRowsDoNothing()
{
    auto window = makeWindow();
    select(window.get(), 7);
    auto *table = child<QTableWidget>(window.get(), QStringLiteral("linkTable"));
    // Page 7's new view, with no row selected and no current cell, so no command has a row to act
    // on.
    QCOMPARE(table->rowCount(), 3);
    QVERIFY(table->selectionModel()->selectedRows().isEmpty());
    QCOMPARE(table->currentRow(), -1);
    // Catches http, https and file, so any open call at all would show up in urls.
    UrlCatcher desktop({ QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file") });

    for (const char *command : { "markLinksAction", "deleteLinksAction", "openLinkAction" })
        child<QAction>(window.get(), QLatin1String(command))->trigger();
    QVERIFY(window->writeQueue()->isEmpty());
    QVERIFY(desktop.urls.isEmpty());
    // Still the six unread links that init wrote.
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from link where showed = 0")).toInt(), 6);

    // "Select all" takes every row, for the commands to act on.
    child<QAction>(window.get(), QStringLiteral("selectAllAction"))->trigger();
    QCOMPARE(table->selectionModel()->selectedRows().size(), 3);
    // Select all also moves the focus to the table.
    QCOMPARE(window->focusWidget(), table);
}

void TestLinkTable::rowsLeftEmptyAreIgnored()
{
    // The third link of the page's full view has a flag that is not a number.
    exec(QStringLiteral("update link set showed = 'x' where id = 3"));
    auto window = makeWindow();
    waitForFirstRun();
    select(window.get(), 7);
    // Marked again after the first run and the page view, so only the all view's load counts.
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();
    child<QAction>(window.get(), QStringLiteral("newAllAction"))->trigger();
    auto *table = child<QTableWidget>(window.get(), QStringLiteral("linkTable"));
    // The table is sized for four rows but the load stops at the third, index 2, leaving it and
    // the fourth empty.
    QCOMPARE(titles(table),
        (QStringList { QStringLiteral("O'Brien's column"), QStringLiteral("Morning news"), "(empty)", "(empty)" }));
    const QString log = logSince();
    // The error names the row index and the value it could not read; the window writes lines
    // ending in "\r\n".
    QVERIFY2(log.contains(QLatin1String("MainWindow: loadData(2): error parsing value x\r\n")), qPrintable(log));
    QVERIFY(log.contains(QLatin1String(
        "void mainWindow::loadDataChanged(int, int, QString, long int, long int, QString, QString)\tend with error")));
    // The failed load leaves the tree items as they were.
    QVERIFY(!log.contains(QLatin1String("updateTreeItem")));

    UrlCatcher desktop({ QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file") });
    table->setCurrentCell(3, 0);
    // The current cell is in an empty row, so there is no address to open.
    child<QAction>(window.get(), QStringLiteral("openLinkAction"))->trigger();
    QVERIFY(desktop.urls.isEmpty());
    child<QAction>(window.get(), QStringLiteral("selectAllAction"))->trigger();
    child<QAction>(window.get(), QStringLiteral("markLinksAction"))->trigger();
    // Only the filled rows, links 1 and 2, are marked; link 4 stays unread although its empty row
    // was selected.
    QTRY_COMPARE(
        m_db->value(QStringLiteral("select group_concat(id) from link where showed = 1 and pageId = 7")).toString(),
        QStringLiteral("1,2"));
    QCOMPARE(m_db->value(QStringLiteral("select showed from link where id = 4")).toInt(), 0);
}

void TestLinkTable::openLinkHandsOnlyWebAddressesToTheDesktop()
{
    auto window = makeWindow();
    select(window.get(), 7);
    child<QAction>(window.get(), QStringLiteral("newAllAction"))->trigger();
    auto *table = child<QTableWidget>(window.get(), QStringLiteral("linkTable"));
    QAction *open = child<QAction>(window.get(), QStringLiteral("openLinkAction"));
    UrlCatcher desktop({ QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file") });

    // Rows 0, 1 and 3 of page 7's all view hold an https, an http and a file address.
    for (int row : { 0, 1, 3 }) {
        table->setCurrentCell(row, 0);
        open->trigger();
    }
    // Only the web addresses reach the desktop, in the order opened; the file address is logged
    // and dropped.
    QCOMPARE(desktop.urls,
        (QList<QUrl> {
            QUrl(QStringLiteral("https://example.org/news/2")), QUrl(QStringLiteral("http://example.org/news/1")) }));
    QVERIFY(logSince().contains(QLatin1String("not a web address, not opened: file:///etc/passwd")));
    // Opening does not mark the link read.
    QVERIFY(window->writeQueue()->isEmpty());
    QCOMPARE(m_db->value(QStringLiteral("select showed from link where id = 2")).toInt(), 0);
}

void TestLinkTable::newAllNeedsASelection()
{
    auto window = makeWindow();
    // Records each message box instead of showing it, so the warning cannot block the test.
    kv::test::MessageBoxRecorder boxes;
    QAction *newAll = child<QAction>(window.get(), QStringLiteral("newAllAction"));
    newAll->trigger();
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Warning);
    QCOMPARE(boxes.boxes.first().title, QStringLiteral("Warning"));
    QCOMPARE(boxes.boxes.first().text, QStringLiteral("Select page or domain"));
    // Refused, the action stays unchecked with its "new" icon, and the start view keeps its six
    // rows.
    QVERIFY(!newAll->isChecked());
    QVERIFY(showsImage(newAll->icon(), QStringLiteral(":/images/new_messages.png")));
    QCOMPARE(child<QTableWidget>(window.get(), QStringLiteral("linkTable"))->rowCount(), 6);
}

void TestLinkTable::newAllSwitchesThePageView()
{
    auto window = makeWindow();
    select(window.get(), 7);
    QAction *newAll = child<QAction>(window.get(), QStringLiteral("newAllAction"));
    auto *table = child<QTableWidget>(window.get(), QStringLiteral("linkTable"));

    // Switched to all, the action is checked and shows the "old" icon; page 7 lists four rows,
    // read ones too.
    newAll->trigger();
    QVERIFY(newAll->isChecked());
    QVERIFY(showsImage(newAll->icon(), QStringLiteral(":/images/old_messages.png")));
    QCOMPARE(table->rowCount(), 4);
    // It stays with the next selection, until switched back.
    select(window.get(), 2);
    QCOMPARE(titles(table), (QStringList { QStringLiteral("Новости дня"), QStringLiteral("Старое") }));
    newAll->trigger();
    QVERIFY(!newAll->isChecked());
    QVERIFY(showsImage(newAll->icon(), QStringLiteral(":/images/new_messages.png")));
    // Back to new-only, site 2 shows only its unread link.
    QCOMPARE(titles(table), QStringList { QStringLiteral("Новости дня") });
}

void TestLinkTable::filterDialogAsGiven()
{
    filterDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Filter panel"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumSize(), QSize(400, 150));
    QCOMPARE(dialog.maximumSize(), QSize(400, 150));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(child<QGroupBox>(&dialog, QStringLiteral("filterGroup"))->title(), QStringLiteral("Filter dialog"));
    // Both dates start as today, in the same day-month-year form the filter takes.
    const QString today = QDate::currentDate().toString(QStringLiteral("dd-MM-yyyy"));
    for (QLineEdit *edit : { dialog.fromEdit, dialog.toEdit }) {
        QCOMPARE(edit->inputMask(), QStringLiteral("00-00-0000"));
        QCOMPARE(edit->text(), today);
    }
    const auto items = [](const QComboBox *box) {
        QStringList texts;
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
        return texts;
    };
    QCOMPARE(items(dialog.sortBox),
        (QStringList { QStringLiteral("date"), QStringLiteral("title"), QStringLiteral("url") }));
    QCOMPARE(items(dialog.modeBox), (QStringList { QStringLiteral("desc"), QStringLiteral("asc") }));
    QVERIFY(!dialog.sortBox->isEditable() && !dialog.modeBox->isEditable());
    QStringList labels;
    // The labels are read in the order findChildren returns them.
    for (const QLabel *label : dialog.findChildren<QLabel *>())
        labels << label->text();
    QCOMPARE(labels,
        (QStringList {
            QStringLiteral("From:"), QStringLiteral("To:"), QStringLiteral("Sort by:"), QStringLiteral("Mode:") }));

    // A date that does not exist fits the mask; it is the caller's to judge.
    dialog.fromEdit->clear();
    // The mask places the eight digits around its dashes, and does not check the date.
    QTest::keyClicks(dialog.fromEdit, QStringLiteral("31022013"));
    QCOMPARE(dialog.fromEdit->text(), QStringLiteral("31-02-2013"));

    // exec blocks until the dialog closes, so the click is scheduled before it and runs inside its
    // event loop.
    QTimer::singleShot(0, this, [&dialog] {
        child<QPushButton>(&dialog, QStringLiteral("okButton"))->click();
    });
    // Ok ends exec with 1, Cancel with 0.
    QCOMPARE(dialog.exec(), 1);
    QCOMPARE(child<QPushButton>(&dialog, QStringLiteral("okButton"))->text(), QStringLiteral("&Ok"));
    QTimer::singleShot(0, this, [&dialog] {
        auto *cancel = child<QPushButton>(&dialog, QStringLiteral("cancelButton"));
        QCOMPARE(cancel->text(), QStringLiteral("&Cancel"));
        cancel->click();
    });
    QCOMPARE(dialog.exec(), 0);
}

void TestLinkTable::filterStaysUntilAnotherViewIsChosen()
{
    // Set before the window is built, which takes its settings at construction.
    m_environment.value.refreshInterval = 100;
    auto window = makeWindow();
    select(window.get(), 1);
    QAction *filter = child<QAction>(window.get(), QStringLiteral("filterAction"));
    auto *table = child<QTableWidget>(window.get(), QStringLiteral("linkTable"));
    const QStringList filtered { QStringLiteral("O'Brien's column"), QStringLiteral("Morning news") };
    // The action's checked state and its icon must agree: minus while the filter is on, plus while
    // it is off.
    const auto filterIs = [filter](bool on) {
        return filter->isChecked() == on
            && showsImage(filter->icon(),
                on ? QStringLiteral(":/images/filter_minus.png") : QStringLiteral(":/images/filter_plus.png"));
    };

    // Site 1's new view filtered to 1 March shows links 2 and 1.
    answerFilter(QStringLiteral("01-03-2013"), QStringLiteral("01-03-2013"));
    filter->trigger();
    QVERIFY(filterIs(true));
    QCOMPARE(titles(table), filtered);

    // The periodic refresh keeps what the user chose.
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();
    // Waits for a periodic refresh to finish, then stops the timer so no further refresh changes
    // the table under the checks that follow.
    QTRY_VERIFY(logSince().contains(QLatin1String("void mainWindow::onRefreshData()\tend")));
    window->timer(mainWindow::RefreshTimer)->stop();
    QVERIFY(logSince().contains(QLatin1String("void mainWindow::loadDataChanged")));
    QVERIFY(filterIs(true));
    QCOMPARE(titles(table), filtered);
    // So does the refresh after a write batch.
    table->selectRow(0);
    // Marks link 2 read; the reload after its batch keeps the filter and shows only link 1.
    child<QAction>(window.get(), QStringLiteral("markLinksAction"))->trigger();
    QTRY_COMPARE(titles(table), QStringList { QStringLiteral("Morning news") });
    QVERIFY(filterIs(true));

    // A click in the tree shows the default view and says so.
    select(window.get(), 7);
    QVERIFY(filterIs(false));
    // The default view of page 7 is new-only, with link 2 now read.
    QCOMPARE(titles(table), (QStringList { QStringLiteral("Morning news"), QStringLiteral("Sale 50 percent") }));

    // So does a search, and a filter dialog left with Cancel.
    answerFilter(QStringLiteral("01-03-2013"), QStringLiteral("01-03-2013"));
    filter->trigger();
    QCOMPARE(titles(table), QStringList { QStringLiteral("Morning news") });
    // A search with the empty text clears the filter and shows page 7's two unread links again.
    child<QAction>(window.get(), QStringLiteral("searchAction"))->trigger();
    QVERIFY(filterIs(false));
    QCOMPARE(table->rowCount(), 2);
    answerFilter(QStringLiteral("01-03-2013"),
        QStringLiteral("01-03-2013"),
        QStringLiteral("date"),
        QStringLiteral("desc"),
        false);
    // A dialog ended with Cancel leaves the filter off and the table unchanged.
    filter->trigger();
    QVERIFY(filterIs(false));
    QCOMPARE(table->rowCount(), 2);
}

void TestLinkTable::newestLoadWins()
{
    auto window = makeWindow();
    select(window.get(), 7);
    // A search that starts while "Show new/all changes" still loads, from the
    // events the load lets through.
    QTimer::singleShot(0, this, [&window] {
        child<QLineEdit>(window.get(), QStringLiteral("searchEdit"))->setText(QStringLiteral("Sale"));
        child<QAction>(window.get(), QStringLiteral("searchAction"))->trigger();
    });
    child<QAction>(window.get(), QStringLiteral("newAllAction"))->trigger();
    // The search's result in the all view, both Sale links and the read one too, is left in the
    // table, not the load it interrupted.
    QCOMPARE(titles(child<QTableWidget>(window.get(), QStringLiteral("linkTable"))),
        (QStringList { QStringLiteral("Sale 50% off"), QStringLiteral("Sale 50 percent") }));
}

void TestLinkTable::screenshot_data()
{
    // Each row takes a point size for the desktop font; 0 keeps the platform's.
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font

    QTest::addRow("desktop-9pt") << 9;
    QTest::addRow("desktop-10pt") << 10;
    QTest::addRow("default") << 0;
}

void TestLinkTable::screenshot()
{
    QFETCH(int, pointSize);

    const kv::test::ScopedDesktopFont font(pointSize);
    auto window = makeWindow();
    select(window.get(), 8);
    child<QAction>(window.get(), QStringLiteral("newAllAction"))->trigger();
    // Lets layout finish before sizes are measured.
    QApplication::processEvents();
    QVERIFY(child<QWidget>(window.get(), QStringLiteral("toolsPanel"))->isVisible());

    // Every text of the table is whole in its row.
    auto *table = child<QTableWidget>(window.get(), QStringLiteral("linkTable"));
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 0; column < 3; ++column) {
            const QTableWidgetItem *item = table->item(row, column);
            // An item without its own font is drawn in the table's font, so that is the one
            // measured.
            const QFont shown = item->data(Qt::FontRole).isValid() ? item->font() : table->font();
            QVERIFY2(QFontMetrics(shown).height() <= table->rowHeight(row), qPrintable(item->text()));
            // Only the date column has a fixed width that a text could overflow.
            if (column == 1) {
                QVERIFY2(QFontMetrics(shown).horizontalAdvance(item->text()) < table->columnWidth(1),
                    qPrintable(item->text()));
            }
        }
    }
    for (int column = 0; column < 3; ++column) {
        const QString text = table->horizontalHeaderItem(column)->text();
        QVERIFY(table->horizontalHeader()->fontMetrics().horizontalAdvance(text)
            < table->horizontalHeader()->sectionSize(column));
    }
    auto *caption = child<QLabel>(window.get(), QStringLiteral("caption"));
    // The caption is at least as wide as its text needs.
    QVERIFY(caption->width() >= caption->sizeHint().width());
    QVERIFY(!kv::test::savePicture(window.get(), QStringLiteral("linktable")).isEmpty());

    // The filter dialog: every field, label and button whole inside its
    // fixed size.
    QTimer::singleShot(0, this, [] {
        auto *dialog = qobject_cast<filterDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        const auto close = qScopeGuard([dialog] {
            dialog->reject();
        });
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QVERIFY(!kv::test::savePicture(dialog, QStringLiteral("filterdialog")).isEmpty());
        // Lists the dialog's widgets that do not fit whole in its fixed size.
        const QStringList cut = kv::test::cutOffWidgets(dialog);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    });
    child<QAction>(window.get(), QStringLiteral("filterAction"))->trigger();
}

// Creates the QApplication and runs every private slot in order; the moc include is needed because
// both Q_OBJECT classes are declared in this file.
QTEST_MAIN(TestLinkTable)
#include "tst_linktable.moc"
