/*
 * Tests the dictionary dialog, its list model and the add-wordform form against the database of a
 * temporary install. initTestCase prepares the install and opens the program's DataBase singleton,
 * plus a second SqlConnection that the tests use to seed and read back the words table directly.
 * init empties that table before each run, so every case sees only the rows it adds. Each case
 * builds a dialog, clicks its buttons, and compares the lists, selection, focus, stored
 * frequencies, message boxes and appended sync.log lines with what it expects. The last case
 * renders the dialogs at two desktop font sizes and checks the colour legend pixel by pixel.
 */
#include <functional>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "common/log.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/data/database.h"
#include "tray/dialogs/addwordformdialog.h"
#include "tray/dialogs/dictionarydialog.h"
#include "tray/dialogs/dictionarymodel.h"

using kv::test::child;
using kv::test::MessageBoxRecorder;
using kv::test::readFile;
using kv::test::SqlConnection;
using kv::tray::addWordformDialog;
using kv::tray::DataBase;
using kv::tray::dictionaryDialog;
using kv::tray::dictionaryModel;

namespace {

// The one user added to the temporary install before the database opens.
const int userId = 42;
// initTestCase stores this in dataBaseTimings before DataBase::instance()->open(), so the
// locked-database case fails after a short wait.
constexpr int busyTimeoutMs = 100; // how long a statement waits for the test's lock

// A wordform and its frequency.
using Word = QPair<QString, int>;

// Turns a BackgroundRole value into an upper-case "#RRGGBB" name, so it compares directly with the
// colour strings in coloursByInterest_data.
QString hex(const QVariant &colour)
{
    return colour.value<QColor>().name().toUpper();
}

// The wordforms a view lists, top to bottom.
QStringList listed(QTableView *view)
{
    // Reads column 1, which carries the "Wordform" header; column 0 is hidden in both views.
    QStringList words;
    for (int row = 0; row < view->model()->rowCount(); ++row)
        words << view->model()->index(row, 1).data().toString();
    return words;
}

// The wordform of the view's current row, "" without one; asserts that the
// current row is the one selected row.
QString selected(QTableView *view)
{
    // Returns marker strings instead of failing, so a QCOMPARE in the caller prints which
    // inconsistency it met.
    const QModelIndex current = view->selectionModel()->currentIndex();
    const QModelIndexList rows = view->selectionModel()->selectedRows(1);
    // A selection with no current row is reported as an inconsistency, not as "".
    if (!current.isValid())
        return rows.isEmpty() ? QString() : QStringLiteral("(selected without current row)");
    if (rows.size() != 1 || rows.first().row() != current.row())
        return QStringLiteral("(current row not selected)");
    return view->model()->index(current.row(), 1).data().toString();
}

// Fills in the form of "Add new..." once it runs and presses a button.
void answerForm(const QString &word, const QString &rating, bool ok = true)
{
    // The zero timer fires on the next event-loop pass, when the form opened by the caller's
    // following click is the active modal widget, so this must be queued before that click. A
    // failing QVERIFY here returns only from the lambda.
    QTimer::singleShot(0, qApp, [=] {
        auto *form = qobject_cast<addWordformDialog *>(QApplication::activeModalWidget());
        QVERIFY(form);
        form->wordEdit->setText(word);
        form->ratingEdit->setText(rating);
        // ok picks the button by object name: okButton accepts, cancelButton rejects.
        child<QPushButton>(form, ok ? QStringLiteral("okButton") : QStringLiteral("cancelButton"))->click();
    });
}

// Saves a picture of the window and checks that nothing of it is cut off.
void checkPicture(QWidget *window, const QString &name)
{
    // An empty path from savePicture counts as failure; cutOffWidgets names each clipped child,
    // and the names are joined into the failure message.
    QVERIFY(!kv::test::savePicture(window, name).isEmpty());
    const QStringList cutOff = kv::test::cutOffWidgets(window);
    QVERIFY2(cutOff.isEmpty(), qPrintable(cutOff.join(QStringLiteral("; "))));
}

} // namespace

// Each private slot is a test; a slot ending in _data supplies rows to its namesake. initTestCase
// runs once, and init runs before every test call, including each data row.
class TestDictionaryDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void coloursByInterest_data();
    void coloursByInterest();
    void opensWithTheFirstInterestSelected();
    void upFollowsTheWordform();
    void downToZeroLeavesBothLists();
    void blockThenUnblock();
    void addNew_data();
    void addNew();
    void deleteSelectsANeighbour_data();
    void deleteSelectsANeighbour();
    void lockedDatabaseWarnsAfterTheTransaction_data();
    void lockedDatabaseWarnsAfterTheTransaction();
    void addFormLooksAsSpecified();

    void screenshot_data();
    void screenshot();

private:
    void addWords(const QList<Word> &words);
    QVariant frequencyOf(const QString &word) const;
    // Reads the whole log on each call; tests take logSize() before an action and pass it here to
    // see only the lines that action appended.
    QString logSince(int start) const { return readFile(m_install.filePath(QStringLiteral("sync.log"))).mid(start); }
    int logSize() const { return readFile(m_install.filePath(QStringLiteral("sync.log"))).size(); }

    // The install folder that holds the database and sync.log for the whole run.
    kv::test::TempInstall m_install;
    // A connection separate from the dialog's, opened only after DataBase is open.
    std::unique_ptr<SqlConnection> m_sql;
};

void TestDictionaryDialog::initTestCase()
{
    QVERIFY(m_install.isValid());
    m_install.addUser(userId);
    // Log::instance() is created after this, so sync.log lands in the install folder where logSize
    // and logSince read it.
    QVERIFY(QDir::setCurrent(m_install.path()));
    kv::tray::dataBaseTimings().busyTimeoutMs = busyTimeoutMs;
    kv::Log::instance(); // "sync.log" of the program folder
    QVERIFY(DataBase::instance()->open());
    m_sql = std::make_unique<SqlConnection>(m_install.databasePath());
}

void TestDictionaryDialog::init()
{
    // exec returns the error text, so "" means success; starting empty makes the orders and ranges
    // depend only on each case's rows.
    QCOMPARE(m_sql->exec(QStringLiteral("delete from words")), QString());
}

void TestDictionaryDialog::addWords(const QList<Word> &words)
{
    for (const Word &word : words) {
        // Rows go in one by one; a failed insert reports the connection's error text and ends the
        // calling test.
        const QString error =
            m_sql->exec(QStringLiteral("insert into words(word, frequency) values(?, ?)"), { word.first, word.second });
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
}

QVariant TestDictionaryDialog::frequencyOf(const QString &word) const
{
    // Gives an invalid QVariant when no row matches; addNew uses that for "no row".
    return m_sql->value(QStringLiteral("select frequency from words where word = ?"), { word });
}

void TestDictionaryDialog::coloursByInterest_data()
{
    QTest::addColumn<QList<int>>("frequencies");
    QTest::addColumn<bool>("blockedList");
    QTest::addColumn<QStringList>("colours"); // of the listed rows, top to bottom
    QTest::addColumn<int>("smallest");
    QTest::addColumn<int>("largest");

    const QString low = QStringLiteral("#FBEC5D");
    const QString medium = QStringLiteral("#F4A460");
    const QString high = QStringLiteral("#98FF98");
    const QString blocked = QStringLiteral("#F984E5");

    // Rows list in falling frequency, 9 down to 1: the top four are high, 5 and 4 medium, and 3,
    // 2, 1 low.
    QTest::addRow("1 to 9") << QList<int> { 1, 2, 3, 4, 5, 6, 7, 8, 9 } << false
                            << QStringList { high, high, high, high, medium, medium, low, low, low } << 1 << 9;
    // With only three values there is no medium band: 3 and 2 are high, 1 is low.
    QTest::addRow("1 to 3") << QList<int> { 1, 2, 3 } << false << QStringList { high, high, low } << 1 << 3;
    QTest::addRow("single") << QList<int> { 4 } << false << QStringList { high } << 4 << 4;
    // Equal frequencies all count as high.
    QTest::addRow("all equal") << QList<int> { 2, 2, 2 } << false << QStringList { high, high, high } << 2 << 2;
    // The blocked list keeps only the negative rows, so 0 and 5 are dropped, and min and max come
    // from -7, -3 and -1 alone.
    QTest::addRow("blocked") << QList<int> { -1, -7, -3, 0, 5 } << true << QStringList { blocked, blocked, blocked }
                             << -7 << -1;
    // Neither 0 nor -2 enters the frequent list, so min and max stay at the values the model
    // reports for an empty result.
    QTest::addRow("empty") << QList<int> { 0, -2 } << false << QStringList() << 16777215 << -1;
}

void TestDictionaryDialog::coloursByInterest()
{
    QFETCH(QList<int>, frequencies);
    QFETCH(bool, blockedList);
    QFETCH(QStringList, colours);
    QFETCH(int, smallest);
    QFETCH(int, largest);

    QList<Word> words;
    // Names follow input order: w0, w1, … regardless of frequency.
    for (int i = 0; i < frequencies.size(); ++i)
        words << Word(QStringLiteral("w%1").arg(i), frequencies.at(i));
    addWords(words);

    dictionaryModel model;
    model.setQuery(
        blockedList ? dictionaryModel::blockedListSql() : dictionaryModel::frequentListSql(), QSqlDatabase());
    QCOMPARE(model.minFrequency(), smallest);
    QCOMPARE(model.maxFrequency(), largest);
    QCOMPARE(model.rowCount(), colours.size());
    for (int row = 0; row < model.rowCount(); ++row) {
        // Every column, including hidden column 0, carries the row's colour.
        for (int column = 0; column < 3; ++column)
            QCOMPARE(hex(model.index(row, column).data(Qt::BackgroundRole)), colours.at(row));
        // Only the frequency column sets an alignment; the wordform column leaves the view's
        // default.
        QCOMPARE(model.index(row, 2).data(Qt::TextAlignmentRole).toInt(), 132);
        QVERIFY(!model.index(row, 1).data(Qt::TextAlignmentRole).isValid());
    }
}

void TestDictionaryDialog::opensWithTheFirstInterestSelected()
{
    // beta is inserted before alpha yet listed after it, so equal frequencies sort by word. eta
    // (-1) lists above zeta (-2), and none (0) belongs to neither list.
    addWords({ { QStringLiteral("beta"), 3 },
        { QStringLiteral("alpha"), 3 },
        { QStringLiteral("gamma"), 8 },
        { QStringLiteral("zeta"), -2 },
        { QStringLiteral("eta"), -1 },
        { QStringLiteral("none"), 0 } });
    const int logStart = logSize();

    dictionaryDialog dialog(nullptr);
    // The constructor writes its start line to the log before returning.
    QVERIFY(logSince(logStart).contains(QStringLiteral("\t: dictionaryDialog constructor\tstart\r\n")));
    auto *frequent = child<QTableView>(&dialog, QStringLiteral("frequentView"));
    auto *blocked = child<QTableView>(&dialog, QStringLiteral("blockedView"));
    QCOMPARE(
        listed(frequent), (QStringList { QStringLiteral("gamma"), QStringLiteral("alpha"), QStringLiteral("beta") }));
    QCOMPARE(listed(blocked), (QStringList { QStringLiteral("eta"), QStringLiteral("zeta") }));
    QCOMPARE(frequent->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Wordform"));
    QCOMPARE(frequent->model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Usage Frequency"));
    QVERIFY(frequent->isColumnHidden(0) && !frequent->isColumnHidden(1) && !frequent->isColumnHidden(2));
    // The blocked view also hides the frequency column.
    QVERIFY(blocked->isColumnHidden(0) && !blocked->isColumnHidden(1) && blocked->isColumnHidden(2));
    QCOMPARE(selected(frequent), QStringLiteral("gamma"));
    // The blocked view opens without a current row.
    QCOMPARE(selected(blocked), QString());
    QCOMPARE(frequent->height(), 350);
    QCOMPARE(frequent->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(frequent->verticalHeader()->isHidden());
    QCOMPARE(frequent->verticalHeader()->defaultSectionSize(), 20);

    // Showing the dialog gives focus to the frequent view and keeps gamma selected.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(QApplication::focusWidget(), frequent);
    QCOMPARE(selected(frequent), QStringLiteral("gamma"));
}

void TestDictionaryDialog::upFollowsTheWordform()
{
    // Starting at a=5, b=3 and c=3, the first row a is current at open, so the first click raises
    // a to 6 and a stays on top.
    addWords({ { QStringLiteral("a"), 5 }, { QStringLiteral("b"), 3 }, { QStringLiteral("c"), 3 } });
    dictionaryDialog dialog(nullptr);
    auto *frequent = child<QTableView>(&dialog, QStringLiteral("frequentView"));
    auto *up = child<QPushButton>(&dialog, QStringLiteral("upButton"));

    up->click();
    QCOMPARE(frequencyOf(QStringLiteral("a")).toInt(), 6);
    QCOMPARE(listed(frequent).first(), QStringLiteral("a"));
    QCOMPARE(selected(frequent), QStringLiteral("a"));
    QVERIFY(frequent->isColumnHidden(0));

    // b and c tie at 3 and sort by word, so row 2 is c; raised to 4 it moves above b, and the
    // selection follows the word, not the row index.
    frequent->selectRow(2); // c, below b
    up->click();
    QCOMPARE(frequencyOf(QStringLiteral("c")).toInt(), 4);
    QCOMPARE(listed(frequent), (QStringList { QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("b") }));
    QCOMPARE(selected(frequent), QStringLiteral("c"));

    // "Down" follows it the other way.
    child<QPushButton>(&dialog, QStringLiteral("downButton"))->click();
    // The first click brings c to 3, tying b and sorting after it; the second brings it to 2,
    // below b.
    child<QPushButton>(&dialog, QStringLiteral("downButton"))->click();
    QCOMPARE(frequencyOf(QStringLiteral("c")).toInt(), 2);
    QCOMPARE(listed(frequent), (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
    QCOMPARE(selected(frequent), QStringLiteral("c"));
}

void TestDictionaryDialog::downToZeroLeavesBothLists()
{
    addWords({ { QStringLiteral("keep"), 2 }, { QStringLiteral("rare"), 1 } });
    dictionaryDialog dialog(nullptr);
    auto *frequent = child<QTableView>(&dialog, QStringLiteral("frequentView"));
    auto *blocked = child<QTableView>(&dialog, QStringLiteral("blockedView"));
    frequent->selectRow(1);
    QCOMPARE(selected(frequent), QStringLiteral("rare"));

    // At 0 the row stays in the table (frequencyOf gives 0, not invalid) but leaves both views:
    // frequent lists only positives, blocked only negatives.
    child<QPushButton>(&dialog, QStringLiteral("downButton"))->click();
    QCOMPARE(frequencyOf(QStringLiteral("rare")), QVariant(0));
    QCOMPARE(listed(frequent), QStringList { QStringLiteral("keep") });
    QCOMPARE(listed(blocked), QStringList());
    // No row is chosen in place of the vanished one, unlike a deletion.
    QCOMPARE(selected(frequent), QString());

    // Without a current row the frequency buttons change nothing.
    child<QPushButton>(&dialog, QStringLiteral("upButton"))->click();
    // The buttons act only on the current row; "keep" is not used as a default.
    QCOMPARE(frequencyOf(QStringLiteral("keep")).toInt(), 2);
    QCOMPARE(selected(frequent), QString());
}

void TestDictionaryDialog::blockThenUnblock()
{
    // Row 1 is "moved". Blocking stores -1 rather than the negated 7, so it sorts above old (-4)
    // in the blocked list.
    addWords({ { QStringLiteral("top"), 9 }, { QStringLiteral("moved"), 7 }, { QStringLiteral("old"), -4 } });
    dictionaryDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *frequent = child<QTableView>(&dialog, QStringLiteral("frequentView"));
    auto *blocked = child<QTableView>(&dialog, QStringLiteral("blockedView"));
    frequent->selectRow(1);

    child<QPushButton>(&dialog, QStringLiteral("blockButton"))->click();
    QCOMPARE(frequencyOf(QStringLiteral("moved")).toInt(), -1);
    QCOMPARE(listed(frequent), QStringList { QStringLiteral("top") });
    QCOMPARE(listed(blocked), (QStringList { QStringLiteral("moved"), QStringLiteral("old") }));
    // The blocked row becomes current in the blocked view, which also takes focus.
    QCOMPARE(selected(blocked), QStringLiteral("moved"));
    QCOMPARE(QApplication::focusWidget(), blocked);
    QVERIFY(blocked->isColumnHidden(0) && blocked->isColumnHidden(2));

    child<QPushButton>(&dialog, QStringLiteral("unblockButton"))->click();
    // Unblocking stores 1, so "moved" lands below top (9), and selection and focus return to the
    // frequent view.
    QCOMPARE(frequencyOf(QStringLiteral("moved")).toInt(), 1);
    QCOMPARE(listed(frequent), (QStringList { QStringLiteral("top"), QStringLiteral("moved") }));
    QCOMPARE(listed(blocked), QStringList { QStringLiteral("old") });
    QCOMPARE(selected(frequent), QStringLiteral("moved"));
    QCOMPARE(QApplication::focusWidget(), frequent);
    QVERIFY(blocked->isColumnHidden(0) && blocked->isColumnHidden(2));
    QVERIFY(frequent->isColumnHidden(0) && !frequent->isColumnHidden(2));
}

void TestDictionaryDialog::addNew_data()
{
    QTest::addColumn<QString>("rating"); // as typed
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QVariant>("stored"); // invalid: no row
    QTest::addColumn<bool>("listed");

    QTest::addRow("rating 5") << QStringLiteral("5") << true << QVariant(5) << true;
    // An empty rating is stored as 0, so the row exists but neither view lists it.
    QTest::addRow("empty rating") << QString() << true << QVariant(0) << false;
    // Cancelling inserts nothing, which frequencyOf reports as an invalid value.
    QTest::addRow("cancelled") << QStringLiteral("5") << false << QVariant() << false;
}

void TestDictionaryDialog::addNew()
{
    QFETCH(QString, rating);
    QFETCH(bool, ok);
    QFETCH(QVariant, stored);
    QFETCH(bool, listed);

    // Enough interests above the new one that it lies below the visible rows.
    QList<Word> words;
    // Two-digit names (w00…w39) make word order match number order. The view is 350 px high with
    // 20 px rows, so 40 rows at 10 push a new word rated 5 past the visible part.
    for (int i = 0; i < 40; ++i)
        words << Word(QStringLiteral("w%1").arg(i, 2, 10, QLatin1Char('0')), 10);
    addWords(words);
    MessageBoxRecorder boxes;
    dictionaryDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *frequent = child<QTableView>(&dialog, QStringLiteral("frequentView"));

    answerForm(QStringLiteral("новость"), rating, ok);
    child<QPushButton>(&dialog, QStringLiteral("addButton"))->click();
    QCOMPARE(frequencyOf(QStringLiteral("новость")), stored);
    // The bool listed fetched above hides the helper function, so it is called through the global
    // namespace.
    QCOMPARE(::listed(frequent).contains(QStringLiteral("новость")), listed);
    QVERIFY(!::listed(child<QTableView>(&dialog, QStringLiteral("blockedView"))).contains(QStringLiteral("новость")));
    // None of the three rows, including cancel and an empty rating, may raise a message box.
    QVERIFY(boxes.boxes.isEmpty());
    if (listed) {
        QCOMPARE(selected(frequent), QStringLiteral("новость"));
        const QRect row = frequent->visualRect(frequent->selectionModel()->currentIndex());
        // Selecting the new row must scroll the view so that its whole rectangle lies inside the
        // viewport.
        QVERIFY(frequent->verticalScrollBar()->value() > 0);
        QVERIFY2(frequent->viewport()->rect().contains(row),
            qPrintable(QStringLiteral("row at %1, %2").arg(row.top()).arg(row.bottom())));
    }
}

void TestDictionaryDialog::deleteSelectsANeighbour_data()
{
    // Frequencies are 10 - i, so w0 lists first and row n holds wn.
    QTest::addColumn<int>("count"); // wordforms w0 (highest) .. w<count-1>
    QTest::addColumn<int>("row"); // the current row; -1: none
    QTest::addColumn<QString>("selectedAfter");
    QTest::addColumn<int>("countAfter");

    // Deleting the last row selects the row above it; deleting a middle row selects the row that
    // moves into its place; deleting the only row leaves nothing selected.
    QTest::addRow("last row") << 3 << 2 << QStringLiteral("w1") << 2;
    QTest::addRow("middle row") << 3 << 1 << QStringLiteral("w2") << 2;
    QTest::addRow("only row") << 1 << 0 << QString() << 0;
    // With no current row nothing is deleted and one warning appears.
    QTest::addRow("no current row") << 2 << -1 << QString() << 2;
}

void TestDictionaryDialog::deleteSelectsANeighbour()
{
    QFETCH(int, count);
    QFETCH(int, row);
    QFETCH(QString, selectedAfter);
    QFETCH(int, countAfter);

    QList<Word> words;
    for (int i = 0; i < count; ++i)
        words << Word(QStringLiteral("w%1").arg(i), 10 - i);
    addWords(words);
    MessageBoxRecorder boxes;
    dictionaryDialog dialog(nullptr);
    auto *frequent = child<QTableView>(&dialog, QStringLiteral("frequentView"));
    // selectRow also makes the row current; QItemSelectionModel::clear removes both selection and
    // current index.
    if (row >= 0)
        frequent->selectRow(row);
    else
        frequent->selectionModel()->clear();

    child<QPushButton>(&dialog, QStringLiteral("deleteButton"))->click();
    QCOMPARE(m_sql->value(QStringLiteral("select count(*) from words")).toInt(), countAfter);
    QCOMPARE(listed(frequent).size(), countAfter);
    QCOMPARE(selected(frequent), selectedAfter);
    if (row < 0) {
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().title, QStringLiteral("Warning"));
        QCOMPARE(boxes.boxes.first().text, QStringLiteral("Please select the wordform"));
    } else {
        QVERIFY(boxes.boxes.isEmpty());
        // "select 1" yields an invalid value when the deleted word has no row left.
        QVERIFY(!m_sql->value(QStringLiteral("select 1 from words where word = ?"), { QStringLiteral("w%1").arg(row) })
                     .isValid());
    }
}

void TestDictionaryDialog::lockedDatabaseWarnsAfterTheTransaction_data()
{
    QTest::addColumn<QString>("buttonName");
    QTest::addColumn<QString>("errorLine");
    QTest::addColumn<QString>("warning");

    // Each row pairs a button with the prefix of the error line it logs and the warning text it
    // shows.
    QTest::addRow("add") << QStringLiteral("addButton")
                         << QStringLiteral("dictionaryDialog:onAddWordFormClick: DB Error ")
                         << QStringLiteral("Can not add the wordform, the DB is locked");
    QTest::addRow("delete") << QStringLiteral("deleteButton")
                            << QStringLiteral("dictionaryDialog:onDeleteDBButtonClick: DB Error ")
                            << QStringLiteral("Can not delete the wordform, the DB is locked");
}

void TestDictionaryDialog::lockedDatabaseWarnsAfterTheTransaction()
{
    QFETCH(QString, buttonName);
    QFETCH(QString, errorLine);
    QFETCH(QString, warning);

    // The only row, "held", is current at open, so delete acts on it without a selection step.
    addWords({ { QStringLiteral("held"), 4 } });
    dictionaryDialog dialog(nullptr);
    QCOMPARE(selected(child<QTableView>(&dialog, QStringLiteral("frequentView"))), QStringLiteral("held"));

    // Another program holds the database for writing.
    SqlConnection other(m_install.databasePath());
    // The second connection's exclusive transaction makes the dialog's writes fail as locked. The
    // guard rolls back even if a check returns early; its result is ignored, so running after the
    // explicit rollback below fails nothing.
    QCOMPARE(other.exec(QStringLiteral("begin exclusive")), QString());
    const auto release = qScopeGuard([&other] {
        other.exec(QStringLiteral("rollback"));
    });

    MessageBoxRecorder boxes;
    bool lockHeld = true;
    bool ownTransaction = false;
    // Runs while the warning is on screen. It records whether DataBase still holds its lock and
    // whether it can begin a transaction of its own, which shows the dialog's transaction ended
    // before the warning appeared. A transaction begun here is rolled back at once.
    boxes.whileShown = [&](const kv::tray::MessageBoxes::Box &) {
        DataBase *db = DataBase::instance();
        lockHeld = db->holdsLock();
        ownTransaction = db->transaction();
        if (ownTransaction)
            ownTransaction = db->rollback();
    };
    const int logStart = logSize();
    // Add needs its form answered; delete uses the current row.
    if (buttonName == QLatin1String("addButton"))
        answerForm(QStringLiteral("locked"), QStringLiteral("3"));
    child<QPushButton>(&dialog, buttonName)->click();

    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().title, QStringLiteral("Warning"));
    QCOMPARE(boxes.boxes.first().text, warning);
    QVERIFY(!lockHeld);
    QVERIFY(ownTransaction);
    QVERIFY(!DataBase::instance()->holdsLock());

    const QString log = logSince(logStart);
    int at = 0;
    // The lines exec0 to exec9 must appear in this order: each search starts where the previous
    // line was found.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const QString line = QStringLiteral("\t: Dictionary: lock on exec%1\r\n").arg(attempt);
        const int found = log.indexOf(line, at);
        QVERIFY2(found >= at, qPrintable(line.trimmed()));
        at = found;
    }
    // Exactly ten attempts, all at exec time; none at prepare.
    QVERIFY(!log.contains(QStringLiteral("lock on exec10")));
    QVERIFY(!log.contains(QStringLiteral("lock on prepare")));
    // The error line must come after the last attempt line, ending with the database's "database
    // is locked" text.
    QVERIFY2(log.indexOf(QStringLiteral("\t: ") + errorLine + QStringLiteral("database is locked"), at) > at,
        qPrintable(log));

    // Once the other program lets go, the same action goes through.
    other.exec(QStringLiteral("rollback"));
    boxes.boxes.clear();
    if (buttonName == QLatin1String("addButton"))
        answerForm(QStringLiteral("locked"), QStringLiteral("3"));
    else
        child<QTableView>(&dialog, QStringLiteral("frequentView"))->selectRow(0);
    child<QPushButton>(&dialog, buttonName)->click();
    QVERIFY(boxes.boxes.isEmpty());
    // Add stores "locked" and keeps "held"; delete removes "held" and never adds "locked".
    QCOMPARE(frequencyOf(QStringLiteral("locked")).isValid(), buttonName == QLatin1String("addButton"));
    QCOMPARE(frequencyOf(QStringLiteral("held")).isValid(), buttonName == QLatin1String("addButton"));
}

void TestDictionaryDialog::addFormLooksAsSpecified()
{
    // The form shows an empty word and a rating of "0"; its minimum and maximum sizes are both
    // 400×150.
    addWordformDialog empty(QString(), 0, nullptr);
    QCOMPARE(empty.windowTitle(), QStringLiteral("Add wordform dialog"));
    QVERIFY(empty.isModal());
    QCOMPARE(empty.minimumSize(), QSize(400, 150));
    QCOMPARE(empty.maximumSize(), QSize(400, 150));
    QCOMPARE(empty.wordEdit->text(), QString());
    QCOMPARE(empty.ratingEdit->text(), QStringLiteral("0"));
    // Mask "0000" takes up to four digits, so "12345x" is cut to "1234" below.
    QCOMPARE(empty.ratingEdit->inputMask(), QStringLiteral("0000"));

    addWordformDialog filled(QStringLiteral("word"), 1234, nullptr);
    QCOMPARE(filled.wordEdit->text(), QStringLiteral("word"));
    QCOMPARE(filled.ratingEdit->text(), QStringLiteral("1234"));
    filled.ratingEdit->setText(QStringLiteral("12345x"));
    QCOMPARE(filled.ratingEdit->text(), QStringLiteral("1234"));

    // The timers are parented to the form, so a pending one is dropped if the form goes away;
    // okButton makes exec return 1, and close() makes it return 0.
    QTimer::singleShot(0, &filled, [&filled] {
        child<QPushButton>(&filled, QStringLiteral("okButton"))->click();
    });
    QCOMPARE(filled.exec(), 1);
    QTimer::singleShot(0, &filled, [&filled] {
        filled.close();
    });
    QCOMPARE(filled.exec(), 0);
}

void TestDictionaryDialog::screenshot_data()
{
    QTest::addColumn<int>("pointSize");

    QTest::addRow("desktop-9pt") << 9;
    QTest::addRow("desktop-10pt") << 10;
}

void TestDictionaryDialog::screenshot()
{
    QFETCH(int, pointSize);

    // Holds the desktop font at this row's point size while the case runs; the dialog must still
    // be 700×600.
    const kv::test::ScopedDesktopFont font(pointSize);
    QList<Word> words;
    // Nine positive and two negative rows fill both lists and all three legend bands.
    for (int i = 1; i <= 9; ++i)
        words << Word(QStringLiteral("wordform%1").arg(i), i);
    words << Word(QStringLiteral("blocked"), -1) << Word(QStringLiteral("spam"), -3);
    addWords(words);
    dictionaryDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Dictionary of Interests"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.size(), QSize(700, 600));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));

    checkPicture(&dialog, QStringLiteral("dictionarydialog"));
    const QImage picture = dialog.grab().toImage();

    // The squares: outlined in black, filled high, medium, low. The dialog
    // paints them exactly; the legend box over them may tint them a little.
    QImage own(dialog.size(), QImage::Format_ARGB32);
    dialog.render(&own, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    // The first of each pair is a square's top row. Each square spans x 565 to 579 and 15 rows
    // from its top, with black corners and the fill just inside them.
    const QList<QPair<int, QString>> squares {
        { 55, QStringLiteral("#98FF98") }, { 80, QStringLiteral("#F4A460") }, { 104, QStringLiteral("#FBEC5D") }
    };
    const auto near = [](const QColor &a, const QColor &b) {
        return qAbs(a.red() - b.red()) <= 8 && qAbs(a.green() - b.green()) <= 8 && qAbs(a.blue() - b.blue()) <= 8;
    };
    for (const auto &square : squares) {
        const int top = square.first;
        const QColor fill(square.second);
        for (const QPoint &corner :
            { QPoint(565, top), QPoint(579, top), QPoint(565, top + 14), QPoint(579, top + 14) })
            QCOMPARE(own.pixelColor(corner), QColor(Qt::black));
        QCOMPARE(own.pixelColor(566, top + 1), fill);
        QCOMPARE(own.pixelColor(578, top + 13), fill);
        // The pixel left of the outline must match the background at (5, 5), so nothing is painted
        // outside the square.
        QCOMPARE(own.pixelColor(564, top + 7), own.pixelColor(5, 5)); // nothing left of the outline
        // In the full grab the centre stays near the fill, and the outline's left edge stays near
        // black.
        QVERIFY2(near(picture.pixelColor(572, top + 7), fill), qPrintable(picture.pixelColor(572, top + 7).name()));
        QVERIFY(near(picture.pixelColor(565, top + 7), Qt::black));
    }

    // Each legend line's text begins right of its square and stands at its height.
    const QList<QLabel *> lines = child<QGroupBox>(&dialog, QStringLiteral("legend"))->findChildren<QLabel *>();
    QCOMPARE(lines.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QLabel *line = lines.at(i);
        const QPoint topLeft = line->mapTo(&dialog, line->contentsRect().topLeft());
        // textLeft is where text would start after seven space widths; it must lie right of x 579,
        // the squares' right outline.
        const int textLeft = topLeft.x() + line->fontMetrics().horizontalAdvance(QStringLiteral("       "));
        // The full text width must end within the label's right edge.
        const int textRight = topLeft.x() + line->fontMetrics().horizontalAdvance(line->text());
        QVERIFY2(textLeft > 579, qPrintable(QStringLiteral("%1 begins at %2").arg(line->text()).arg(textLeft)));
        QVERIFY2(textRight <= line->mapTo(&dialog, QPoint(line->width(), 0)).x(), qPrintable(line->text()));
        // The square's middle row, top + 7, must fall within the label's content rectangle.
        const int middle = squares.at(i).first + 7;
        const QRect text(topLeft, QSize(line->contentsRect().width(), line->contentsRect().height()));
        QVERIFY2(text.top() <= middle && middle <= text.bottom(),
            qPrintable(QStringLiteral("%1 from %2 to %3").arg(line->text()).arg(text.top()).arg(text.bottom())));
    }

    // The add form at the same font must keep its 400×150 size and show no clipped child.
    addWordformDialog form(QStringLiteral("wordform"), 12, nullptr);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.size(), QSize(400, 150));
    checkPicture(&form, QStringLiteral("addwordformdialog"));
}

QTEST_MAIN(TestDictionaryDialog)
#include "tst_dictionarydialog.moc"
