/*
 * Qt Test suite for the arhiveDialog and for the main window's archive and delete actions, run
 * against a fixture user database. init empties the tables and fills them with two sites, and
 * installs triggers that write every archive copy, link deletion, ban and host deletion into a
 * trace table, so the tests can check the order of the writes. Dialog tests build arhiveDialog
 * from a list of page ids and read its table through choicesOf and its pageAction and rowAction
 * results. Window tests first wait for the window's first run, then select a tree item and call
 * answerArchive before triggering an action, because the modal dialog blocks the trigger. Writes
 * go through the window's write queue, so database results are polled with QTRY macros.
 */
#include <algorithm>
#include <functional>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "tests/support/mainwindowfixture.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/data/database.h"
#include "tray/data/databasepool.h"
#include "tray/dialogs/arhivedialog.h"
#include "tray/mainwindow/mainwindow.h"

using kv::test::child;
using kv::test::readFile;
using kv::test::showsImage;
using kv::test::treeItemById;
using kv::tray::arhiveDialog;
using kv::tray::mainWindow;

namespace {

// User whose database the fixture opens; init removes that user's tree.sav file, whose folder name
// is this id padded with zeros to ten digits.
const int userId = 42;
// Seconds in a day; init dates the links on page 7 at 10 days, 8 days, 1 day and 1 hour before
// m_now.
const int dayLength = 24 * 3600;

// Columns of the dialog's table. Column 0 holds the page title, and column 4 exists but is hidden,
// as dialogHeightFollowsItsRows checks.
enum Column
{
    ReadColumn = 1,
    DaysColumn = 2,
    AllColumn = 3,
};

// Each choice cell is a container widget with its check box inside. The cell must have a widget,
// or the findChild call dereferences null.
QCheckBox *choiceBox(QTableWidget *table, int row, int column)
{
    return table->cellWidget(row, column)->findChild<QCheckBox *>();
}

// The "For the last" cell holds both the check box and the day-count field.
QLineEdit *daysEdit(QTableWidget *table, int row)
{
    return table->cellWidget(row, DaysColumn)->findChild<QLineEdit *>();
}

// A row's choices as shown: "R" read, "L" for the last (with its days field,
// "+" when it is enabled), "A" all; "-" for a box that is not checked.
QString choicesOf(QTableWidget *table, int row)
{
    // Example: a fresh row gives "R-- 30". A row with "For the last" chosen and 7 typed gives "-L-
    // 7+".
    QLineEdit *days = daysEdit(table, row);
    return QString(choiceBox(table, row, ReadColumn)->isChecked() ? QLatin1Char('R') : QLatin1Char('-'))
        + (choiceBox(table, row, DaysColumn)->isChecked() ? QLatin1Char('L') : QLatin1Char('-'))
        + (choiceBox(table, row, AllColumn)->isChecked() ? QLatin1Char('A') : QLatin1Char('-')) + QLatin1Char(' ')
        + days->text() + (days->isEnabled() ? QStringLiteral("+") : QString());
}

// Clicks the middle of one header section. sectionViewportPosition follows horizontal scrolling,
// so the click lands on the section even when the table is scrolled.
void clickHeader(QTableWidget *table, int column)
{
    QHeaderView *header = table->horizontalHeader();
    QTest::mouseClick(header->viewport(),
        Qt::LeftButton,
        {},
        QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2));
}

} // namespace

// The archive dialog, the archive command and deleting a page or a site, on
// a user database of sites with pages and links of several ages.
class TestArchive : public QObject
{
    Q_OBJECT

private slots:
    // Runs once for the whole case, while init runs before every test function.
    void initTestCase();
    void init();

    void dialogHeightFollowsItsRows_data();
    void dialogHeightFollowsItsRows();
    void dialogKeepsOneChoicePerRow();
    void daysFieldTakesOneToThreeDigits_data();
    void daysFieldTakesOneToThreeDigits();
    void pageWithoutRowKeepsItsId();

    void archiveMovesTheChosenLinks_data();
    void archiveMovesTheChosenLinks();
    void archiveNeedsASelection();
    void refusedCopyKeepsLinksAndPage();

    void deletingTheOnlyPageLeavesAnEmptySite();
    void deletingASiteTakesItsPagesThenItself();
    void deleteWithoutCurrentItemDoesNothing();

    void screenshot_data();
    void screenshot();

private:
    // Answers the next archive dialog: `choose` sets its rows, then it is
    // accepted (or cancelled).
    void answerArchive(std::function<void(QTableWidget *)> choose, bool accept = true);
    // Returns the first field of each result row as text, in the order the query gives.
    QStringList column(const QString &sql) const;

    // The fixture is built for userId and provides the install folder, the database handle, the
    // window factory and the log marks.
    kv::test::MainWindowFixture m_fixture { userId };
    // Time at which init dated the links; the link ages are measured from it.
    qint64 m_now = 0;
};

void TestArchive::initTestCase()
{
    // Prepares the install and database once; when it fails, every test is skipped.
    QVERIFY(m_fixture.prepare());
}

// Site 1 "example.org" with its only page 7: two links older than seven days
// and two newer ones, each pair one read and one unread. Site 2
// "news.example" with pages 21, 22 and 23, two links each. Every change the
// tests look for leaves a line in `trace`, in the order it was made.
void TestArchive::init()
{
    // A window's write queue closes the connection as it goes.
    QVERIFY(kv::tray::DataBase::instance()->open());
    // Starts every test without the tree.sav an earlier window may have left.
    QFile::remove(m_fixture.install.filePath(QStringLiteral("users/0000000042/tree.sav")));
    // Every table the tests fill or read is emptied, including the archive.
    for (const char *table : { "link", "config", "page", "host", "arhive" })
        m_fixture.exec(QStringLiteral("delete from ") + QLatin1String(table));
    // refuse_archive is created only by refusedCopyKeepsLinksAndPage; dropping it here keeps it
    // from refusing copies in later tests.
    m_fixture.exec(QStringLiteral("drop trigger if exists refuse_archive"));
    // trace is recreated rather than emptied, so its ids restart and "order by id" gives the order
    // of writes within one test.
    m_fixture.exec(QStringLiteral("drop table if exists trace"));
    m_fixture.exec(QStringLiteral("create table trace (id integer primary key, what text)"));
    // For each archived row, this trigger records the pageId of the link with the same url. The
    // link must still exist when its copy is inserted, so a copy made after its link is deleted
    // leaves no line.
    m_fixture.exec(
        QStringLiteral("create trigger if not exists trace_copy after insert on arhive begin "
                       "insert into trace (what) select 'copy ' || pageId from link where url = new.url; end"));
    // Writes one line per deleted link row. A page with two links therefore writes two equal lines
    // in a row.
    m_fixture.exec(QStringLiteral("create trigger if not exists trace_delete after delete on link begin "
                                  "insert into trace (what) values ('delete ' || old.pageId); end"));
    // Fires on any update that sets ban, even to the value it already had, so a page banned twice
    // shows two lines.
    m_fixture.exec(QStringLiteral("create trigger if not exists trace_ban after update of ban on config begin "
                                  "insert into trace (what) values ('ban ' || new.pageId); end"));
    // Records a site being marked deleted.
    m_fixture.exec(QStringLiteral("create trigger if not exists trace_host after update of deleted on host begin "
                                  "insert into trace (what) values ('host ' || new.id); end"));

    // Neither site is banned or deleted at the start.
    m_fixture.exec(QStringLiteral("insert into host (id, host, ban, deleted) values (1, 'example.org', 0, 0), "
                                  "(2, 'news.example', 0, 0)"));
    m_fixture.exec(
        QStringLiteral("insert into page (id, url) values (7, 'http://example.org/news'), "
                       "(21, 'http://news.example/a'), (22, 'http://news.example/b'), (23, 'http://news.example/c')"));
    // Every config has the same id as its page and ties that page to its site, with ban 0.
    m_fixture.exec(
        QStringLiteral("insert into config (id, pageId, hostId, timer, top, ban) values "
                       "(1, 7, 1, 15, 1, 0), (21, 21, 2, 15, 1, 0), (22, 22, 2, 15, 1, 0), (23, 23, 2, 15, 1, 0)"));
    m_now = QDateTime::currentSecsSinceEpoch();
    // showed 1 marks a read link. Page 7 gets one read and one unread link older than seven days,
    // and one of each newer than that.
    m_fixture.exec(
        QStringLiteral(
            "insert into link (pageId, title, url, showed, date) values "
            "(7, 'Old read', 'http://example.org/1', 1, ?), (7, 'Old unread', 'http://example.org/2', 0, ?), "
            "(7, 'New read', 'http://example.org/3', 1, ?), (7, 'New unread', 'http://example.org/4', 0, ?)"),
        { m_now - 10 * dayLength, m_now - 8 * dayLength, m_now - dayLength, m_now - 3600 });
    // The cross join with n in {1, 2} gives each page above 20 two links. "Story 21.1" is unread
    // (showed 0) and "Story 21.2" is read; their urls are the page url plus "/1" or "/2", all
    // dated m_now.
    m_fixture.exec(QStringLiteral("insert into link (pageId, title, url, showed, date) "
                                  "select id, 'Story ' || id || '.' || n, url || '/' || n, n - 1, ? from page, "
                                  "(select 1 as n union select 2) where id > 20"),
        { m_now });
    // Resets the window environment so a setting from an earlier test does not reach the next
    // window.
    m_fixture.environment = kv::test::MainWindowTestEnvironment();
    // logSince reads the log only from this mark; tests that count log lines mark it again just
    // before the action they measure.
    m_fixture.markLog();
}

QStringList TestArchive::column(const QString &sql) const
{
    QStringList values;
    for (const QVariantMap &row : m_fixture.db->rows(sql))
        values << row.first().toString();
    return values;
}

void TestArchive::answerArchive(std::function<void(QTableWidget *)> choose, bool accept)
{
    // A zero timer fires only when the event loop runs, which happens inside the modal dialog's
    // own loop. It must therefore be scheduled before the action that opens the dialog. A failing
    // QVERIFY here ends only this lambda.
    QTimer::singleShot(0, this, [=] {
        auto *dialog = qobject_cast<arhiveDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        // If the chosen button leaves the dialog open, rejecting it ends the dialog's loop, so the
        // triggered action returns and the test goes on.
        const auto close = qScopeGuard([dialog] {
            if (dialog->isVisible())
                dialog->reject();
        });
        choose(child<QTableWidget>(dialog, QStringLiteral("table")));
        // Clicking the button is what closes the dialog; the guard only acts when it stays
        // visible.
        child<QPushButton>(dialog, accept ? QStringLiteral("acceptButton") : QStringLiteral("cancelButton"))->click();
    });
}

void TestArchive::dialogHeightFollowsItsRows_data()
{
    QTest::addColumn<int>("pages");
    QTest::addColumn<int>("height");

    // Expected height is 120 plus 20 per row, capped at 520: one row gives 140, 20 rows give 520,
    // and 25 rows stay at 520.
    QTest::addRow("no page") << 0 << 120;
    QTest::addRow("one page") << 1 << 140;
    QTest::addRow("20 pages") << 20 << 520;
    QTest::addRow("25 pages") << 25 << 520;
}

void TestArchive::dialogHeightFollowsItsRows()
{
    QFETCH(int, pages);
    QFETCH(int, height);

    QList<int> ids;
    // Odd positions use page 7, and even positions use 21 + i % 3 (21, 23, 22, ...), so the rows
    // mix both sites.
    for (int i = 0; i < pages; ++i)
        ids << (i % 2 ? 7 : 21 + i % 3);
    arhiveDialog dialog(ids);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Arhivator"));
    QVERIFY(dialog.isModal());
    // Minimum and maximum are equal, so the dialog cannot be resized.
    QCOMPARE(dialog.minimumSize(), QSize(700, height));
    QCOMPARE(dialog.maximumSize(), QSize(700, height));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    auto *table = child<QTableWidget>(&dialog, QStringLiteral("table"));
    QCOMPARE(dialog.rowCount(), pages);
    QCOMPARE(table->rowCount(), pages);
    // The header check below reads only the four visible columns.
    QCOMPARE(table->columnCount(), 5);
    QStringList headers;
    for (int column = 0; column < 4; ++column)
        headers << table->horizontalHeaderItem(column)->text();
    QCOMPARE(headers,
        (QStringList { QStringLiteral("Page title"),
            QStringLiteral("Read"),
            QStringLiteral("For the last"),
            QStringLiteral("All") }));
    QVERIFY(table->isColumnHidden(4));
    QCOMPARE(child<QGroupBox>(&dialog, QStringLiteral("actionGroup"))->title(),
        QStringLiteral("Select action for selected pages"));
    QCOMPARE(
        child<QPushButton>(&dialog, QStringLiteral("acceptButton"))->text(), QStringLiteral("Remove to the archive"));
    QCOMPARE(child<QPushButton>(&dialog, QStringLiteral("cancelButton"))->text(), QStringLiteral("&Cancel"));
    // Every row at first: "Read", with 30 days ready but not in use.
    for (int row = 0; row < pages; ++row) {
        QCOMPARE(choicesOf(table, row), QStringLiteral("R-- 30"));
        // pageAction pairs the row's page id with its action: -1 for Read, -2 for All, or the day
        // count for "For the last".
        QCOMPARE(dialog.pageAction(row), qMakePair(ids.at(row), -1));
        // The title column shows the page's url; ids 21 to 23 map to the letters a to c.
        QCOMPARE(table->item(row, 0)->text(),
            ids.at(row) == 7 ? QStringLiteral("http://example.org/news")
                             : QStringLiteral("http://news.example/") + QLatin1Char(char('a' + ids.at(row) - 21)));
        QVERIFY(!(table->item(row, 0)->flags() & Qt::ItemIsEditable));
    }

    // Past 20 rows the table scrolls.
    if (pages > 20) {
        // The scroll range is set only once the dialog is shown and laid out.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(table->verticalScrollBar()->maximum() > 0);
    }
}

void TestArchive::dialogKeepsOneChoicePerRow()
{
    // Three rows, for pages 7, 21 and 22.
    arhiveDialog dialog({ 7, 21, 22 });
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *table = child<QTableWidget>(&dialog, QStringLiteral("table"));
    const auto rows = [&] {
        QStringList shown;
        for (int row = 0; row < table->rowCount(); ++row)
            shown << choicesOf(table, row) + QStringLiteral(" => ") + QString::number(dialog.rowAction(row));
        return shown;
    };

    // A typed day count stays through the header's changes.
    choiceBox(table, 1, DaysColumn)->click();
    // Row 1 gets its own day count before the header click sets every row to "For the last".
    daysEdit(table, 1)->setText(QStringLiteral("7"));
    clickHeader(table, DaysColumn);
    QCOMPARE(rows(),
        (QStringList {
            QStringLiteral("-L- 30+ => 30"), QStringLiteral("-L- 7+ => 7"), QStringLiteral("-L- 30+ => 30") }));
    // A click on the title header leaves all choices as they were.
    clickHeader(table, 0);
    QCOMPARE(rows(),
        (QStringList {
            QStringLiteral("-L- 30+ => 30"), QStringLiteral("-L- 7+ => 7"), QStringLiteral("-L- 30+ => 30") }));

    // A click on the box already checked leaves it checked.
    choiceBox(table, 0, DaysColumn)->click();
    // Clicking Read twice leaves it checked. Row 1's field keeps its 7 but is disabled, and
    // rowAction becomes -1.
    choiceBox(table, 1, ReadColumn)->click();
    choiceBox(table, 1, ReadColumn)->click();
    choiceBox(table, 2, AllColumn)->click();
    QCOMPARE(rows(),
        (QStringList {
            QStringLiteral("-L- 30+ => 30"), QStringLiteral("R-- 7 => -1"), QStringLiteral("--A 30 => -2") }));
    // The All header click turns every row to All and disables every day field, while each field
    // keeps its text.
    clickHeader(table, AllColumn);
    QCOMPARE(rows(),
        (QStringList {
            QStringLiteral("--A 30 => -2"), QStringLiteral("--A 7 => -2"), QStringLiteral("--A 30 => -2") }));
}

void TestArchive::daysFieldTakesOneToThreeDigits_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("action");

    QTest::addRow("three digits") << QStringLiteral("999") << QStringLiteral("999") << 999;
    // The field takes at most three digits and drops other characters, so "1234" shows "123" and
    // "1000" shows "100".
    QTest::addRow("four digits") << QStringLiteral("1234") << QStringLiteral("123") << 123;
    QTest::addRow("1000") << QStringLiteral("1000") << QStringLiteral("100") << 100;
    QTest::addRow("a minus sign") << QStringLiteral("-5") << QStringLiteral("5") << 5;
    QTest::addRow("letters") << QStringLiteral("7d") << QStringLiteral("7") << 7;
    QTest::addRow("0") << QStringLiteral("0") << QStringLiteral("0") << 0;
    // An empty field gives the action 0, as "0" does.
    QTest::addRow("empty") << QString() << QString() << 0;
}

void TestArchive::daysFieldTakesOneToThreeDigits()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(int, action);

    arhiveDialog dialog({ 7 });
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *table = child<QTableWidget>(&dialog, QStringLiteral("table"));
    choiceBox(table, 0, DaysColumn)->click();
    QLineEdit *days = daysEdit(table, 0);
    // The field starts at "30", so it is cleared before typing.
    days->clear();
    QTest::keyClicks(days, typed);
    QCOMPARE(days->text(), shown);
    QCOMPARE(dialog.pageAction(0), qMakePair(7, action));
}

void TestArchive::pageWithoutRowKeepsItsId()
{
    // Page 99 has no page row in the database.
    arhiveDialog dialog({ 99, 7 });
    auto *table = child<QTableWidget>(&dialog, QStringLiteral("table"));
    // The row exists but has no title text.
    QVERIFY(!table->item(0, 0) || table->item(0, 0)->text().isEmpty());
    QCOMPARE(table->item(1, 0)->text(), QStringLiteral("http://example.org/news"));
    choiceBox(table, 0, AllColumn)->click();
    // The dialog keeps the id it was given even though the page has no row.
    QCOMPARE(dialog.pageAction(0), qMakePair(99, -2));
    QCOMPARE(dialog.pageAction(1), qMakePair(7, -1));
}

void TestArchive::archiveMovesTheChosenLinks_data()
{
    QTest::addColumn<int>("selected");
    // 0 never clicks anything, so each row keeps its starting Read choice.
    QTest::addColumn<int>("choice"); // the column chosen in every row; 0 keeps "Read"
    QTest::addColumn<QString>("days"); // typed into every "For the last" field
    QTest::addColumn<QStringList>("archived");

    // With 7 days, the expected links are the two dated 10 and 8 days ago.
    QTest::addRow("for the last 7 days") << 7 << int(DaysColumn) << QStringLiteral("7")
                                         << QStringList { "Old read", "Old unread" };
    // Read takes only the links with showed 1.
    QTest::addRow("read") << 7 << 0 << QString() << QStringList { "New read", "Old read" };
    QTest::addRow("all") << 7 << int(AllColumn) << QString()
                         << QStringList { "New read", "New unread", "Old read", "Old unread" };
    // Both an empty and a zero day count queue nothing, as the test body checks.
    QTest::addRow("for the last, no days") << 7 << int(DaysColumn) << QString() << QStringList();
    QTest::addRow("for the last 0 days") << 7 << int(DaysColumn) << QStringLiteral("0") << QStringList();
    // Id 2 is the site news.example, so the dialog gets a row for each of its pages 21, 22 and 23.
    QTest::addRow("every page of a site")
        << 2 << int(AllColumn) << QString()
        << QStringList { "Story 21.1", "Story 21.2", "Story 22.1", "Story 22.2", "Story 23.1", "Story 23.2" };
}

void TestArchive::archiveMovesTheChosenLinks()
{
    QFETCH(int, selected);
    QFETCH(int, choice);
    QFETCH(QString, days);
    QFETCH(QStringList, archived);

    auto window = m_fixture.makeWindow();
    QTRY_VERIFY(m_fixture.firstRunEnded());
    // Selects the tree item with this id, which is a page (7) or a site (2).
    m_fixture.select(window.get(), selected);
    const QStringList before = column(QStringLiteral("select title from link order by title"));
    QStringList rowsShown;
    answerArchive([&](QTableWidget *table) {
        for (int row = 0; row < table->rowCount(); ++row) {
            rowsShown << table->item(row, 0)->text();
            if (choice != 0)
                choiceBox(table, row, choice)->click();
            // Every row's field is set, even when the choice is not "For the last"; an empty
            // string empties it.
            daysEdit(table, row)->setText(days);
        }
    });
    // Marks the log here, so the counts below cover only this archive.
    m_fixture.markLog();
    child<QAction>(window.get(), QStringLiteral("archiveAction"))->trigger();
    // The site's pages in its order.
    QCOMPARE(rowsShown,
        selected == 7 ? QStringList { QStringLiteral("http://example.org/news") }
                      : QStringList({ "http://news.example/a", "http://news.example/b", "http://news.example/c" }));

    // When no link qualifies, nothing at all is queued.
    if (archived.isEmpty()) {
        QVERIFY(window->writeQueue()->isEmpty());
        return;
    }
    // Polls until the queued batch has reached the database.
    QTRY_COMPARE(column(QStringLiteral("select title from arhive order by title")), archived);
    // Each archived title leaves the link table once; any other link stays.
    QStringList left = before;
    for (const QString &title : qAsConst(archived))
        left.removeOne(title);
    QCOMPARE(column(QStringLiteral("select title from link order by title")), left);
    // The copies keep title and address.
    QCOMPARE(m_fixture.db->value(QStringLiteral("select count(*) from arhive where url like 'http://%'")).toInt(),
        archived.size());
    // One batch, and one refresh after it.
    QTRY_VERIFY(m_fixture.logSince().contains(QLatin1String("void mainWindow::onRefreshData()\tend")));
    QVERIFY(window->writeQueue()->isEmpty());
    // The whole archive is one database timer run and one refresh.
    QCOMPARE(m_fixture.logSince().count(QStringLiteral("onDbTimer")), 1);
    QCOMPARE(m_fixture.logSince().count(QStringLiteral("void mainWindow::onRefreshData()\tstart")), 1);
}

void TestArchive::archiveNeedsASelection()
{
    auto window = m_fixture.makeWindow();
    // Records the warning box.
    kv::test::MessageBoxRecorder boxes;
    child<QAction>(window.get(), QStringLiteral("archiveAction"))->trigger();
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Warning);
    QCOMPARE(boxes.boxes.first().title, QStringLiteral("Warning"));
    // With no selection, the action stops at this warning.
    QCOMPARE(boxes.boxes.first().text, QStringLiteral("Select page or domain"));
    QVERIFY(window->writeQueue()->isEmpty());

    // A dialog left with Cancel queues nothing either.
    m_fixture.select(window.get(), 7);
    answerArchive(
        [](QTableWidget *table) {
            choiceBox(table, 0, AllColumn)->click();
        },
        false);
    child<QAction>(window.get(), QStringLiteral("archiveAction"))->trigger();
    // Cancel takes back the All choice made in the dialog, and nothing is queued.
    QVERIFY(window->writeQueue()->isEmpty());
}

void TestArchive::refusedCopyKeepsLinksAndPage()
{
    // Aborts every insert into arhive, so no copy can be made.
    m_fixture.exec(QStringLiteral("create trigger refuse_archive before insert on arhive begin "
                                  "select raise(abort, 'the archive is full'); end"));
    auto window = m_fixture.makeWindow();
    QTRY_VERIFY(m_fixture.firstRunEnded());
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    m_fixture.select(window.get(), 7);
    answerArchive([](QTableWidget *table) {
        choiceBox(table, 0, AllColumn)->click();
    });
    child<QAction>(window.get(), QStringLiteral("archiveAction"))->trigger();
    // Records any boxes the delete shows.
    kv::test::MessageBoxRecorder boxes;
    child<QAction>(window.get(), QStringLiteral("deleteItemAction"))->trigger();
    // The item goes at once, whatever becomes of the statements.
    QVERIFY(!treeItemById(tree, 7));

    // Waits until the queue has run every statement.
    QTRY_VERIFY(window->writeQueue()->isEmpty());
    // The test expects the refusal five times in the log.
    QTRY_COMPARE(m_fixture.logSince().count(QStringLiteral("the archive is full")), 5);
    // All four links are still there, config ban is still 0, and there is neither a copy nor a
    // trace line, so the deletions and the ban did not run after the copies failed.
    QCOMPARE(m_fixture.db->value(QStringLiteral("select count(*) from link where pageId = 7")).toInt(), 4);
    QCOMPARE(m_fixture.db->value(QStringLiteral("select ban from config where pageId = 7")).toInt(), 0);
    QCOMPARE(m_fixture.db->value(QStringLiteral("select count(*) from arhive")).toInt(), 0);
    QCOMPARE(column(QStringLiteral("select what from trace")), QStringList());
    // Its config is not banned: the next refresh brings it back.
    child<QAction>(window.get(), QStringLiteral("refreshAction"))->trigger();
    // The page is back in the tree after the refresh.
    QVERIFY(treeItemById(tree, 7));
}

void TestArchive::deletingTheOnlyPageLeavesAnEmptySite()
{
    auto window = m_fixture.makeWindow();
    QTRY_VERIFY(m_fixture.firstRunEnded());
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    m_fixture.select(window.get(), 7);
    kv::test::MessageBoxRecorder boxes;
    child<QAction>(window.get(), QStringLiteral("deleteItemAction"))->trigger();

    // Site 1 stays in the tree with a zero count and the lock icon, and a warning says it is
    // empty.
    QTreeWidgetItem *site = treeItemById(tree, 1);
    QVERIFY(!treeItemById(tree, 7));
    QCOMPARE(site->text(0), QStringLiteral("example.org (0)"));
    QVERIFY(showsImage(site->icon(0), QStringLiteral(":/images/lock.png")));
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Warning);
    QCOMPARE(boxes.boxes.first().title, QStringLiteral("Warning"));
    QCOMPARE(boxes.boxes.first().text, QStringLiteral("Domain is empty"));
    // The selection stays.
    QCOMPARE(window->selectedPageId(), 7);

    // Deleting the page copies its four links to the archive by url, deletes them and bans its
    // config. The site itself is not marked deleted.
    QTRY_COMPARE(m_fixture.db->value(QStringLiteral("select ban from config where pageId = 7")).toInt(), 1);
    QCOMPARE(m_fixture.db->value(QStringLiteral("select count(*) from link where pageId = 7")).toInt(), 0);
    QCOMPARE(column(QStringLiteral("select url from arhive order by url")),
        QStringList(
            { "http://example.org/1", "http://example.org/2", "http://example.org/3", "http://example.org/4" }));
    QCOMPARE(m_fixture.db->value(QStringLiteral("select deleted from host where id = 1")).toInt(), 0);
    child<QAction>(window.get(), QStringLiteral("refreshAction"))->trigger();
    // The page is banned, so a refresh does not bring it back.
    QVERIFY(!treeItemById(tree, 7));
    QCOMPARE(site->text(0), QStringLiteral("example.org (0)"));
}

void TestArchive::deletingASiteTakesItsPagesThenItself()
{
    auto window = m_fixture.makeWindow();
    QTRY_VERIFY(m_fixture.firstRunEnded());
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    // Id 2 selects the site news.example.
    m_fixture.select(window.get(), 2);
    // A page that joined the site after the tree was last read.
    m_fixture.exec(QStringLiteral("insert into page (id, url) values (24, 'http://news.example/d')"));
    m_fixture.exec(
        QStringLiteral("insert into config (id, pageId, hostId, timer, top, ban) values (24, 24, 2, 15, 1, 0)"));
    kv::test::MessageBoxRecorder boxes;
    child<QAction>(window.get(), QStringLiteral("deleteItemAction"))->trigger();
    // The site and all its pages leave the tree at once, and no box is shown.
    QVERIFY(!treeItemById(tree, 2));
    for (int page : { 21, 22, 23 })
        QVERIFY(!treeItemById(tree, page));
    QVERIFY(boxes.boxes.isEmpty());

    QTRY_COMPARE(m_fixture.db->value(QStringLiteral("select deleted from host where id = 2")).toInt(), 1);
    QStringList order = column(QStringLiteral("select what from trace order by id"));
    // Drops adjacent repeats from two-link pages. The expected list still requires each page's
    // copies to come before its deletions, and those before its ban.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    // Each tree page is handled in order: copy, delete, ban. Next the site is marked deleted, then
    // every config of the site is banned again, including page 24.
    QCOMPARE(order,
        QStringList({ "copy 21",
            "delete 21",
            "ban 21",
            "copy 22",
            "delete 22",
            "ban 22",
            "copy 23",
            "delete 23",
            "ban 23",
            "host 2",
            "ban 21",
            "ban 22",
            "ban 23",
            "ban 24" }));
    // All four configs of site 2 are banned, page 24 included.
    QCOMPARE(
        m_fixture.db->value(QStringLiteral("select count(*) from config where hostId = 2 and ban = 1")).toInt(), 4);
    QCOMPARE(m_fixture.db->value(QStringLiteral("select count(*) from link where pageId > 20")).toInt(), 0);
    // Six copies: two links for each of the three pages.
    QCOMPARE(m_fixture.db->value(QStringLiteral("select count(*) from arhive")).toInt(), 6);

    child<QAction>(window.get(), QStringLiteral("refreshAction"))->trigger();
    // After the refresh only site 1 remains.
    QCOMPARE(tree->topLevelItemCount(), 1);
    for (int id : { 2, 21, 22, 23, 24 })
        QVERIFY2(!treeItemById(tree, id), qPrintable(QString::number(id)));
}

void TestArchive::deleteWithoutCurrentItemDoesNothing()
{
    auto window = m_fixture.makeWindow();
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    // Clears the current item so the delete has nothing to act on.
    tree->setCurrentItem(nullptr);
    kv::test::MessageBoxRecorder boxes;
    child<QAction>(window.get(), QStringLiteral("deleteItemAction"))->trigger();
    // Both sites stay, nothing is queued and no box appears.
    QCOMPARE(tree->topLevelItemCount(), 2);
    QVERIFY(window->writeQueue()->isEmpty());
    QVERIFY(boxes.boxes.isEmpty());
}

void TestArchive::screenshot_data()
{
    // The 25-row case is tall enough to scroll.
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font
    QTest::addColumn<int>("pages");

    QTest::addRow("desktop-9pt") << 9 << 3;
    QTest::addRow("desktop-10pt") << 10 << 25;
    QTest::addRow("default") << 0 << 3;
}

void TestArchive::screenshot()
{
    QFETCH(int, pointSize);
    QFETCH(int, pages);

    // The desktop font applies only while this object lives.
    const kv::test::ScopedDesktopFont font(pointSize);
    QList<int> ids;
    for (int i = 0; i < pages; ++i)
        ids << (i == 1 ? 99 : i % 2 ? 7 : 21 + i % 3);
    arhiveDialog dialog(ids);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *table = child<QTableWidget>(&dialog, QStringLiteral("table"));
    // Row 0's day field is enabled in the picture.
    choiceBox(table, 0, DaysColumn)->click();
    QVERIFY(!kv::test::savePicture(&dialog, QStringLiteral("arhivedialog")).isEmpty());
    // The table clips its cells; those are checked one by one below.
    QStringList cut;
    // Any other widget reported as cut off fails the test with the widget's description.
    for (const QString &widget : kv::test::cutOffWidgets(&dialog)) {
        if (!widget.startsWith(QLatin1String("QWidget sticks out")) && !widget.startsWith(QLatin1String("QCheckBox"))
            && !widget.startsWith(QLatin1String("QLineEdit")) && !widget.startsWith(QLatin1String("QLabel \"days\"")))
            cut << widget;
    }
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    // Each choice of the rows in view is whole in its cell.
    QVERIFY(table->rowViewportPosition(1) + table->rowHeight(1) <= table->viewport()->height());
    for (int row = 0; row < pages; ++row) {
        // Checks stop at the first row that does not end inside the viewport.
        if (table->rowViewportPosition(row) + table->rowHeight(row) > table->viewport()->height())
            break;
        for (int column : { ReadColumn, DaysColumn, AllColumn }) {
            QWidget *cell = table->cellWidget(row, column);
            const QString where = QStringLiteral("row %1 column %2").arg(row).arg(column);
            // The cell lies wholly inside the viewport, and each of its children lies inside the
            // cell.
            QVERIFY2(table->viewport()->rect().contains(QRect(cell->pos(), cell->size())), qPrintable(where));
            for (QWidget *part : cell->findChildren<QWidget *>()) {
                QVERIFY2(cell->rect().contains(QRect(part->pos(), part->size())), qPrintable(where));
                const QString size = QStringLiteral(" %1: %2x%3 of %4x%5")
                                         .arg(QLatin1String(part->metaObject()->className()))
                                         .arg(part->width())
                                         .arg(part->height())
                                         .arg(part->minimumSizeHint().width())
                                         .arg(part->minimumSizeHint().height());
                // No child is smaller than its minimum size hint; the message names its class and
                // both sizes.
                QVERIFY2(part->height() >= part->minimumSizeHint().height(), qPrintable(where + size));
                QVERIFY2(part->width() >= part->minimumSizeHint().width(), qPrintable(where + size));
            }
        }
    }
    // The longest header text fits its section.
    QVERIFY(table->horizontalHeader()->fontMetrics().horizontalAdvance(QStringLiteral("For the last"))
        < table->horizontalHeader()->sectionSize(DaysColumn));
}

// Creates the application and runs every private slot as a test, with init before each one.
QTEST_MAIN(TestArchive)
#include "tst_archive.moc"
