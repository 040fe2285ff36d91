/*
 * Tests the views-statistics dialog and the pie chart inside it, working on a temporary program
 * folder and its history table. initTestCase makes that folder the working directory, opens the
 * tray database and a second connection the tests use to fill history, and init empties history
 * before every test. The dialog tests click the radio buttons and read the statement the table's
 * model ran, its rows, and the totals of the chart that shares that model and selection. The chart
 * tests draw a diagrammView over a query model and check pixel colours at points from onPie, hits
 * from indexAt, legend rectangles, selection by rubber band and keys, and totals when rows go or
 * change.
 */
#include <cmath>
#include <memory>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QHeaderView>
#include <QMouseEvent>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

#include "common/log.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/data/database.h"
#include "tray/dialogs/diagrammview.h"
#include "tray/dialogs/mysqlquerymodel.h"
#include "tray/dialogs/watchtimedialog.h"

using kv::test::child;
using kv::test::readFile;
using kv::test::SqlConnection;
using kv::tray::diagrammView;
using kv::tray::mySqlQueryModel;
using kv::tray::watchTimeDialog;

namespace {

// The one user the temporary install is given before the tray database opens.
const int userId = 42;
// Centre of the pie in viewport pixels; every onPie point and pixel check depends on it, and the
// hit tests put the pie's edge between 104 and 106 pixels from here.
const QPoint centre(125, 125);

// Seconds since the epoch, the unit of history.date and of the bound the dialog puts in its
// statement.
qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The point `radius` pixels from the pie's centre at `degrees`
// (counter-clockwise from three o'clock), in viewport coordinates.
QPoint onPie(double degrees, double radius = 60)
{
    // Turns degrees into radians by dividing by the number of degrees in one radian.
    const double rad = degrees / 57.29577951308232;
    // The y offset is negated because screen y grows downwards; for example onPie(90) gives (125,
    // 65) and onPie(0) gives (185, 125).
    return centre + QPoint(int(std::lround(radius * std::cos(rad))), -int(std::lround(radius * std::sin(rad))));
}

// A chart alone over a query model of any statement on kv_tray's connection.
struct Chart
{
    // An empty QSqlDatabase() handle makes setQuery run on the default connection, the one
    // DataBase::instance() opened in initTestCase.
    explicit Chart(const QString &sql)
    {
        model.setQuery(sql, QSqlDatabase());
        view.setModel(&model);
        // Wide enough for the pie on the left and the legend, whose lines start at x = 250 and are
        // 230 pixels wide.
        view.resize(520, 280);
        // Shown so that qWaitForWindowExposed can wait for a real paint before grab().
        view.show();
    }
    // Only the viewport is grabbed, so image pixels use the same coordinates as onPie and indexAt.
    QImage grab() { return view.viewport()->grab().toImage(); }

    // Declared before the view, so the view is destroyed first and never outlives the model it
    // points to.
    mySqlQueryModel model;
    diagrammView view;
};

// "select 'r0', v0 union all select 'r1', v1 ...": one row per value, in order.
QString rowsOf(const QStringList &values)
{
    // For example {"1", "3"} gives "select 'r0' as Website, 1 as n union all select 'r1' as
    // Website, 3 as n"; values go in unquoted, so "'many'" becomes a text value.
    QStringList rows;
    for (int i = 0; i < values.size(); ++i)
        rows << QStringLiteral("select 'r%1' as Website, %2 as n").arg(i).arg(values.at(i));
    return rows.join(QStringLiteral(" union all "));
}

QSqlQueryModel *modelOf(watchTimeDialog &dialog)
{
    // The model behind the dialog's table, which the chart shares; null if it is not a
    // QSqlQueryModel.
    return qobject_cast<QSqlQueryModel *>(child<QTableView>(&dialog, QStringLiteral("table"))->model());
}

void sendMouse(QWidget *widget, QEvent::Type type, const QPoint &pos)
{
    // A press or move reports the left button held, a release reports none, as real events of a
    // drag do.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, pos, widget->mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
    // sendEvent delivers at once, so the selection is settled when the function returns.
    QApplication::sendEvent(widget, &event);
}

} // namespace

class TestWatchTimeDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void statementOfEachChoice_data();
    void statementOfEachChoice();
    void opensOnViewsOfSitesThisMonth();
    void rowColoursRepeatEvery81Rows();
    void nothingToShow_data();
    void nothingToShow();

    void pieSlicesInARowsColour_data();
    void pieSlicesInARowsColour();
    void hitsOfPieAndLegend();
    void removedRowLeavesTheTotals();
    void secondStatementDrawsOnlyItsSlices();
    void everyRowCountsInTheChart();
    void rubberBandAndKeysSelectInBothViews();

    void screenshot_data();
    void screenshot();

private:
    // Adds `views` rows for one host, each with its own link, the same page and the given date and
    // duration in seconds.
    void addViews(const QString &host, int views, qint64 date, int seconds = 10);

    kv::test::TempInstall m_install;
    // Created in initTestCase, once the install and its database file exist.
    std::unique_ptr<SqlConnection> m_sql;
};

void TestWatchTimeDialog::initTestCase()
{
    // The steps run in order: a valid folder, its user, then the folder as working directory,
    // which the log and the database are opened in.
    QVERIFY(m_install.isValid());
    m_install.addUser(userId);
    QVERIFY(QDir::setCurrent(m_install.path()));
    kv::Log::instance(); // "sync.log" of the program folder
    // The connection the dialog's statements run on.
    QVERIFY(kv::tray::DataBase::instance()->open());
    // A second connection to the same file, used only to add and delete history rows.
    m_sql = std::make_unique<SqlConnection>(m_install.databasePath());
}

void TestWatchTimeDialog::init()
{
    // exec returns the error text, empty on success; emptying history keeps each test's rows its
    // own.
    QCOMPARE(m_sql->exec(QStringLiteral("delete from history")), QString());
}

void TestWatchTimeDialog::addViews(const QString &host, int views, qint64 date, int seconds)
{
    for (int i = 0; i < views; ++i) {
        const QString error =
            m_sql->exec(QStringLiteral("insert into history(page, host, link, time, date) values(?, ?, ?, ?, ?)"),
                { QStringLiteral("http://%1/news").arg(host),
                    host,
                    QStringLiteral("http://%1/a%2").arg(host).arg(i),
                    seconds,
                    date });
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
}

void TestWatchTimeDialog::statementOfEachChoice_data()
{
    // Each name is clicked in turn on a fresh dialog; an empty list checks the statement it opens
    // with.
    QTest::addColumn<QStringList>("clicks"); // radio buttons, in this order
    QTest::addColumn<QString>("statement"); // %1: the lower bound of `date`
    QTest::addColumn<qint64>("period");

    // The statements keep their exact spacing (two spaces before "where", a trailing space after
    // the duration ones), since only the trimmed ends are forgiven in the comparison.
    const QString hostCount =
        QStringLiteral("select history.host as Website, count(id) as 'Number of views' from history  where date >= %1"
                       " group by host order by count(id) desc");
    const QString hostTime =
        QStringLiteral("select history.host as Website, sum(time) as 'Duration (sec)' from history  where date >= %1"
                       " group by host order by sum(time) desc ");
    const QString pageCount =
        QStringLiteral("select history.page as Webpage, count(id) as 'Number of views' from history  where date >= %1"
                       " group by page order by count(id) desc");
    const QString pageTime =
        QStringLiteral("select history.page as Webpage, sum(time) as 'Duration (sec)' from history  where date >= %1"
                       " group by page order by sum(time) desc ");

    // 2592000 seconds is 30 days of 86400; the other periods are an hour (3600), a day (86400) and
    // a week (604800).
    QTest::addRow("opening") << QStringList() << hostCount << qint64(2592000);
    QTest::addRow("hour, duration, pages")
        << QStringList { QStringLiteral("hourButton"), QStringLiteral("timeButton"), QStringLiteral("pageButton") }
        << pageTime << qint64(3600);
    QTest::addRow("day, pages") << QStringList { QStringLiteral("dayButton"), QStringLiteral("pageButton") }
                                << pageCount << qint64(86400);
    QTest::addRow("week, duration") << QStringList { QStringLiteral("weekButton"), QStringLiteral("timeButton") }
                                    << hostTime << qint64(604800);
    // A later click in the same group overrides an earlier one: domainButton undoes pageButton
    // while timeButton still holds.
    QTest::addRow("pages, duration, sites")
        << QStringList { QStringLiteral("pageButton"), QStringLiteral("timeButton"), QStringLiteral("domainButton") }
        << hostTime << qint64(2592000);
    QTest::addRow("duration, pages, views")
        << QStringList { QStringLiteral("timeButton"), QStringLiteral("pageButton"), QStringLiteral("countButton") }
        << pageCount << qint64(2592000);
    QTest::addRow("hour, then month") << QStringList { QStringLiteral("hourButton"), QStringLiteral("monthButton") }
                                      << hostCount << qint64(2592000);
    // Clicking the already checked month button leaves the opening statement as it was.
    QTest::addRow("checked one again") << QStringList { QStringLiteral("monthButton") } << hostCount << qint64(2592000);
}

void TestWatchTimeDialog::statementOfEachChoice()
{
    QFETCH(QStringList, clicks);
    QFETCH(QString, statement);
    QFETCH(qint64, period);

    // `before` and `after` bracket the dialog's construction and clicks, so the bound must lie
    // between before - period and after - period whichever second the dialog read the clock.
    const qint64 before = now();
    watchTimeDialog dialog(nullptr);
    for (const QString &name : qAsConst(clicks))
        child<QRadioButton>(&dialog, name)->click();
    const qint64 after = now();

    // QSqlQuery trims a statement's ends before it runs it.
    const QString ran = modelOf(dialog)->query().lastQuery();
    // Splits the statement around its "%1"; for the site count it leaves "select ... where date >=
    // " and " group by host order by count(id) desc".
    const QStringList around = statement.trimmed().split(QStringLiteral("%1"));
    // Both parts are escaped so brackets and quotes match literally, and the anchors demand the
    // whole statement with only digits in between.
    const QRegularExpression shape(QLatin1Char('^') + QRegularExpression::escape(around.at(0))
        + QStringLiteral("(\\d+)") + QRegularExpression::escape(around.at(1)) + QLatin1Char('$'));
    const QRegularExpressionMatch match = shape.match(ran);
    QVERIFY2(match.hasMatch(), qPrintable(ran));
    const qint64 limit = match.captured(1).toLongLong();
    // With before = 1000000, after = 1000001 and an hour's period, the bound must be 996400 or
    // 996401.
    QVERIFY2(limit >= before - period && limit <= after - period, qPrintable(ran));
    // The statement must also have run without an error.
    QVERIFY2(!modelOf(dialog)->lastError().isValid(), qPrintable(modelOf(dialog)->lastError().text()));
}

void TestWatchTimeDialog::opensOnViewsOfSitesThisMonth()
{
    // old.com, 40 days back, falls outside the 30 days and gives no row; a.com's two views put it
    // above b.com's one.
    addViews(QStringLiteral("b.com"), 1, now() - 5 * 86400);
    addViews(QStringLiteral("a.com"), 2, now() - 100);
    addViews(QStringLiteral("old.com"), 3, now() - 40 * 86400);
    // The log's size before the dialog is made, so only lines written by this dialog are searched.
    const int logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();

    watchTimeDialog dialog(nullptr);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Views Statistics"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumSize(), QSize(700, 600));
    QCOMPARE(dialog.maximumSize(), QSize(700, 600));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QVERIFY(readFile(m_install.filePath(QStringLiteral("sync.log")))
                .mid(logStart)
                .contains(QStringLiteral("\t: WatchTimeDialog constructor\tstart\r\n")));
    QVERIFY(child<QRadioButton>(&dialog, QStringLiteral("monthButton"))->isChecked());
    QVERIFY(child<QRadioButton>(&dialog, QStringLiteral("countButton"))->isChecked());
    QVERIFY(child<QRadioButton>(&dialog, QStringLiteral("domainButton"))->isChecked());

    QSqlQueryModel *model = modelOf(dialog);
    QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Website"));
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Number of views"));
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->index(0, 0).data().toString(), QStringLiteral("a.com"));
    QCOMPARE(model->index(0, 1).data().toInt(), 2);
    QCOMPARE(model->index(1, 0).data().toString(), QStringLiteral("b.com"));
    QCOMPARE(model->index(1, 1).data().toInt(), 1);
    // Only the count column is centred; the site column returns no alignment at all.
    QCOMPARE(model->index(0, 1).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
    QVERIFY(!model->index(0, 0).data(Qt::TextAlignmentRole).isValid());

    auto *table = child<QTableView>(&dialog, QStringLiteral("table"));
    auto *chart = child<diagrammView>(&dialog, QStringLiteral("chart"));
    QCOMPARE(chart->model(), model);
    // Table and chart share one selection model, so a selection in either shows in both.
    QCOMPARE(chart->selectionModel(), table->selectionModel());
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(table->verticalHeader()->defaultSectionSize(), 20);
    QCOMPARE(chart->positiveRows(), 2);
    // The chart's totals: two rows with a positive value, 2 + 1 views.
    QCOMPARE(chart->sumOfValues(), 3.0);
}

void TestWatchTimeDialog::rowColoursRepeatEvery81Rows()
{
    mySqlQueryModel model;
    // A recursive statement yields 100 rows numbered 0 to 99.
    model.setQuery(QStringLiteral("with recursive n(i) as (select 0 union all select i + 1 from n where i < 99)"
                                  " select i as Website, 1 as n from n"),
        QSqlDatabase());
    // The model may fetch rows in batches; fetching until nothing is left makes all 100 rows
    // reachable.
    while (model.canFetchMore())
        model.fetchMore();
    QCOMPARE(model.rowCount(), 100);

    // Rows 81 and 91 repeat the colours of rows 0 and 10, and row 80's differs from row 0's, so
    // the colours repeat after 81 rows.
    const QList<QPair<int, QString>> swatches { { 0, QStringLiteral("#0000ff") },
        { 10, QStringLiteral("#00bfff") },
        { 71, QStringLiteral("#0a9a9a") },
        { 80, QStringLiteral("#b22222") },
        { 81, QStringLiteral("#0000ff") },
        { 91, QStringLiteral("#00bfff") } };
    for (const auto &swatch : swatches) {
        const QVariant colour = model.index(swatch.first, 0).data(Qt::DecorationRole);
        QCOMPARE(colour.value<QColor>().name(), swatch.second);
        QCOMPARE(colour.value<QColor>().alpha(), 255);
        QCOMPARE(colour.toString(), swatch.second); // the chart reads the colour by its name
    }
    // Only the first column carries a colour.
    QVERIFY(!model.index(0, 1).data(Qt::DecorationRole).isValid());
}

void TestWatchTimeDialog::nothingToShow_data()
{
    QTest::addColumn<bool>("dropTable");

    // Either rows exist but all older than the period, or the statement fails because the table is
    // gone.
    QTest::addRow("no view in the period") << false;
    QTest::addRow("no history table") << true;
}

void TestWatchTimeDialog::nothingToShow()
{
    QFETCH(bool, dropTable);

    addViews(QStringLiteral("old.com"), 2, now() - 40 * 86400);
    // Renamed rather than dropped so the scope guard can rename it back, even when a later check
    // ends the test early.
    if (dropTable)
        QCOMPARE(m_sql->exec(QStringLiteral("alter table history rename to history_kept")), QString());
    const auto restore = qScopeGuard([&] {
        if (dropTable)
            m_sql->exec(QStringLiteral("alter table history_kept rename to history"));
    });
    // Records any message box; none may appear, even when the statement fails.
    kv::test::MessageBoxRecorder boxes;

    watchTimeDialog dialog(nullptr);
    dialog.show();
    // Waits for the first paint, so the grab shows what the chart draws.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(modelOf(dialog)->rowCount(), 0);
    // An error is reported exactly when the table is missing; with no rows in the period the
    // statement still succeeds.
    QCOMPARE(modelOf(dialog)->lastError().isValid(), dropTable);
    auto *chart = child<diagrammView>(&dialog, QStringLiteral("chart"));
    QCOMPARE(chart->positiveRows(), 0);
    const QImage picture = chart->viewport()->grab().toImage();
    const QColor base = chart->palette().color(QPalette::Base);
    // The centre, a point of the pie, a point of the legend and a corner all show only the
    // background.
    for (const QPoint &point : { centre, onPie(45), QPoint(300, 30), QPoint(5, 5) })
        QCOMPARE(picture.pixelColor(point), base);
    QVERIFY(boxes.boxes.isEmpty());
}

void TestWatchTimeDialog::pieSlicesInARowsColour_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QList<double>>("angles");
    QTest::addColumn<QList<int>>("rows"); // the row whose colour shows at each angle; -1: the background

    // Values 1 and 3 sum to 4: row 0 takes 0 to 90 degrees counter-clockwise from three o'clock,
    // row 1 the remaining 270.
    QTest::addRow("1 and 3") << QStringList { QStringLiteral("1"), QStringLiteral("3") }
                             << QList<double> { 45, 80, 100, 180, 350 } << QList<int> { 0, 0, 1, 1, 1 };
    // A zero row gets no slice, so row 0's 7 fills the whole circle.
    QTest::addRow("one positive row") << QStringList { QStringLiteral("7"), QStringLiteral("0") }
                                      << QList<double> { 10, 100, 190, 280 } << QList<int> { 0, 0, 0, 0 };
    // Row 1's zero leaves rows 0 and 2 a half each: 0 to 180 and 180 to 360 degrees.
    QTest::addRow("zero row between") << QStringList { QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1") }
                                      << QList<double> { 90, 270 } << QList<int> { 0, 2 };
    // Zero, a negative number and text give no slice, so nothing is drawn.
    QTest::addRow("nothing positive") << QStringList { QStringLiteral("0"),
        QStringLiteral("-2"),
        QStringLiteral("'many'") } << QList<double> { 10, 100, 190, 280 }
                                      << QList<int> { -1, -1, -1, -1 };
}

void TestWatchTimeDialog::pieSlicesInARowsColour()
{
    QFETCH(QStringList, values);
    QFETCH(QList<double>, angles);
    QFETCH(QList<int>, rows);

    Chart chart(rowsOf(values));
    QVERIFY(QTest::qWaitForWindowExposed(&chart.view));
    // A fresh view has no current index and no selection, so every slice shows its plain row
    // colour.
    QVERIFY(!chart.view.currentIndex().isValid());
    QVERIFY(!chart.view.selectionModel()->hasSelection());
    const QImage picture = chart.grab();
    const QColor base = chart.view.palette().color(QPalette::Base);
    for (int i = 0; i < angles.size(); ++i) {
        const QColor expected = rows.at(i) < 0 ? base : mySqlQueryModel::rowColour(rows.at(i));
        QCOMPARE(picture.pixelColor(onPie(angles.at(i))), expected);
    }
    // Only the "nothing positive" case expects no row 0, and there the whole image must equal a
    // plain background fill.
    if (!rows.contains(0)) {
        // Only the background: the circle and the legend are not drawn either.
        QImage plain(picture.size(), picture.format());
        plain.fill(base);
        QVERIFY(picture == plain);
        QVERIFY(!chart.view.indexAt(onPie(45)).isValid());
        QVERIFY(!chart.view.indexAt(QPoint(300, 25)).isValid());
    }
}

void TestWatchTimeDialog::hitsOfPieAndLegend()
{
    // Values 1, 0 and 3 sum to 4: row 0 covers 0 to 90 degrees, row 2 90 to 360, row 1 nothing.
    Chart chart(rowsOf({ QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("3") }));
    QFont font = chart.view.font();
    // A fixed pixel size fixes the legend's line height h, which the points below are built from.
    font.setPixelSize(13);
    chart.view.setFont(font);
    const int h = QFontMetrics(font).height();
    // Over 10 pixels, so offsets such as h / 2 and 20 - 10 land where intended.
    QVERIFY2(h > 10, qPrintable(QString::number(h)));

    const auto hit = [&chart](const QPoint &point) {
        const QModelIndex index = chart.view.indexAt(point);
        return index.isValid() ? QPoint(index.row(), index.column()) : QPoint(-1, -1);
    };
    const QPoint none(-1, -1);
    // The exact centre hits no slice.
    QCOMPARE(hit(centre), none);
    // A slice hit gives column 1, the value column; radius 104 is inside the pie and 106 outside,
    // at any angle.
    QCOMPARE(hit(onPie(45, 104)), QPoint(0, 1));
    QCOMPARE(hit(onPie(45, 106)), none);
    QCOMPARE(hit(onPie(200, 106)), none);
    // Three o'clock, angle 0, is the start of row 0's slice.
    QCOMPARE(hit(onPie(0)), QPoint(0, 1));
    // Straight above the centre lies the boundary at 90 degrees: the later slice's.
    QCOMPARE(hit(QPoint(125, 60)), QPoint(2, 1));
    QCOMPARE(hit(onPie(300)), QPoint(2, 1));

    // The legend lists the rows with a slice, one font height each from y = 20.
    QCOMPARE(hit(QPoint(300, 20 - 10)), QPoint(0, 0));
    QCOMPARE(hit(QPoint(260, 20 + h / 2)), QPoint(0, 0));
    // The second legend line is row 2, since row 1 has no slice and no line.
    QCOMPARE(hit(QPoint(470, 20 + h + 1)), QPoint(2, 0));
    // Only two lines exist, so below the second nothing is hit.
    QCOMPARE(hit(QPoint(300, 20 + 2 * h + 1)), none);
    QCOMPARE(chart.view.visualRect(chart.model.index(2, 0)), QRect(250, 20 + h, 230, h));
    // A row without a slice has an empty rectangle.
    QCOMPARE(chart.view.visualRect(chart.model.index(1, 0)), QRect());
}

void TestWatchTimeDialog::removedRowLeavesTheTotals()
{
    // Values are text in this model; the view reads "5" and "15" as numbers.
    QStandardItemModel model(0, 2);
    model.appendRow({ new QStandardItem(QStringLiteral("five")), new QStandardItem(QStringLiteral("5")) });
    model.appendRow({ new QStandardItem(QStringLiteral("fifteen")), new QStandardItem(QStringLiteral("15")) });
    diagrammView view;
    view.setModel(&model);
    QCOMPARE(view.positiveRows(), 2);
    QCOMPARE(view.sumOfValues(), 20.0);

    double sum = -1;
    int rows = -1;
    // Connected after setModel, so this runs after the view's own handler: the totals seen here
    // already leave out row 0.
    connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [&] {
        sum = view.sumOfValues();
        rows = view.positiveRows();
    });
    model.removeRow(0);
    QCOMPARE(sum, 15.0);
    QCOMPARE(rows, 1);

    // Editing the remaining cell updates the sum to the new value.
    model.setData(model.index(0, 1), QStringLiteral("4"));
    QCOMPARE(view.sumOfValues(), 4.0);
}

void TestWatchTimeDialog::secondStatementDrawsOnlyItsSlices()
{
    // a.com's three views lie in the month but not the hour, b.com's one view in both.
    addViews(QStringLiteral("a.com"), 3, now() - 2 * 86400);
    addViews(QStringLiteral("b.com"), 1, now() - 60);

    watchTimeDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *chart = child<diagrammView>(&dialog, QStringLiteral("chart"));
    QCOMPARE(chart->sumOfValues(), 4.0);

    // The hour leaves only b.com, and the totals drop the earlier rows.
    child<QRadioButton>(&dialog, QStringLiteral("hourButton"))->click();
    QCOMPARE(modelOf(dialog)->rowCount(), 1);
    QCOMPARE(chart->positiveRows(), 1);
    QCOMPARE(chart->sumOfValues(), 1.0);
    // b.com's one slice is the whole pie, in the first row's colour.
    chart->selectionModel()->clear();
    const QImage picture = chart->viewport()->grab().toImage();
    // b.com's slice covers all four quarters, so nothing of the earlier statement's slices is
    // left.
    for (double angle : { 10.0, 100.0, 190.0, 280.0 })
        QCOMPARE(picture.pixelColor(onPie(angle)), mySqlQueryModel::rowColour(0));
}

void TestWatchTimeDialog::everyRowCountsInTheChart()
{
    QSqlQuery insert(m_sql->db());
    // All 1200 inserts go in one transaction, committed before the dialog reads.
    QVERIFY(m_sql->db().transaction());
    QVERIFY(insert.prepare(QStringLiteral("insert into history(page, host, link, time, date) values(?, ?, ?, ?, ?)")));
    int total = 0;
    for (int site = 0; site < 600; ++site) {
        // Each site gets site % 3 + 1 views, so 200 sites each with 1, 2 and 3 views: total ends
        // at 1200.
        for (int view = 0; view <= site % 3; ++view) {
            insert.addBindValue(QStringLiteral("http://s%1.com/").arg(site));
            insert.addBindValue(QStringLiteral("s%1.com").arg(site));
            insert.addBindValue(QStringLiteral("http://s%1.com/%2").arg(site).arg(view));
            insert.addBindValue(5);
            insert.addBindValue(now() - 100);
            QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
            ++total;
        }
    }
    QVERIFY(m_sql->db().commit());

    watchTimeDialog dialog(nullptr);
    // All 600 sites must be in the model and counted by the chart, including rows past any first
    // fetch batch.
    QCOMPARE(modelOf(dialog)->rowCount(), 600);
    auto *chart = child<diagrammView>(&dialog, QStringLiteral("chart"));
    QCOMPARE(chart->positiveRows(), 600);
    QCOMPARE(chart->sumOfValues(), double(total));

    child<QRadioButton>(&dialog, QStringLiteral("timeButton"))->click();
    QCOMPARE(chart->positiveRows(), 600);
    // With duration chosen each view adds its 5 seconds: 6000 in all.
    QCOMPARE(chart->sumOfValues(), double(total * 5));
}

void TestWatchTimeDialog::rubberBandAndKeysSelectInBothViews()
{
    for (int i = 0; i < 5; ++i)
        addViews(QStringLiteral("s%1.com").arg(i), 5 - i, now() - 100);
    watchTimeDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSqlQueryModel *model = modelOf(dialog);
    QCOMPARE(model->rowCount(), 5);
    auto *chart = child<diagrammView>(&dialog, QStringLiteral("chart"));
    auto *table = child<QTableView>(&dialog, QStringLiteral("table"));
    const int h = QFontMetrics(chart->font()).height();

    // From the middle of legend line 1 to the middle of line 3.
    QWidget *area = chart->viewport();
    // Legend line k spans y from 20 + k * h, so this presses in the middle of row 1's line and
    // releases in the middle of row 3's.
    sendMouse(area, QEvent::MouseButtonPress, QPoint(300, 20 + h + h / 2));
    sendMouse(area, QEvent::MouseMove, QPoint(320, 20 + 3 * h + h / 2));
    sendMouse(area, QEvent::MouseButtonRelease, QPoint(320, 20 + 3 * h + h / 2));

    const QItemSelection selection = chart->selectionModel()->selection();
    // The drag makes one range, rows 1 to 3 of column 0, which the table sees through the shared
    // selection model.
    QCOMPARE(selection.size(), 1);
    QCOMPARE(selection.first().topLeft(), model->index(1, 0));
    QCOMPARE(selection.first().bottomRight(), model->index(3, 0));
    for (int row = 0; row < 5; ++row)
        QCOMPARE(table->selectionModel()->isSelected(model->index(row, 0)), row >= 1 && row <= 3);

    // The arrow keys walk the slices and stop at either end.
    chart->setFocus();
    // Down on the last row stays there; Up moves one row and keeps column 1; Up on row 0 stays
    // there.
    chart->setCurrentIndex(model->index(4, 1));
    QTest::keyClick(chart, Qt::Key_Down);
    QCOMPARE(chart->currentIndex(), model->index(4, 1));
    QTest::keyClick(chart, Qt::Key_Up);
    QCOMPARE(chart->currentIndex(), model->index(3, 1));
    chart->setCurrentIndex(model->index(0, 1));
    QTest::keyClick(chart, Qt::Key_Up);
    QCOMPARE(chart->currentIndex(), model->index(0, 1));
}

void TestWatchTimeDialog::screenshot_data()
{
    QTest::addColumn<int>("pointSize");

    // The picture is taken at two desktop font sizes, each in its own row.
    QTest::addRow("desktop-9pt") << 9;
    QTest::addRow("desktop-10pt") << 10;
}

void TestWatchTimeDialog::screenshot()
{
    QFETCH(int, pointSize);

    const kv::test::ScopedDesktopFont font(pointSize);
    const QStringList hosts { QStringLiteral("news.example.com"),
        QStringLiteral("a.com"),
        QStringLiteral("b.org"),
        QStringLiteral("weather.example.net"),
        QStringLiteral("c.ru") };
    for (int i = 0; i < hosts.size(); ++i)
        addViews(hosts.at(i), 2 * hosts.size() - 2 * i, now() - 100);
    watchTimeDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *chart = child<diagrammView>(&dialog, QStringLiteral("chart"));
    // One row is selected so the picture also shows a selected slice.
    chart->selectionModel()->select(modelOf(dialog)->index(1, 0), QItemSelectionModel::Select);

    QVERIFY(!kv::test::savePicture(&dialog, QStringLiteral("watchtimedialog")).isEmpty());
    // Saving must not resize the fixed 700 by 600 dialog, and no widget may be cut off.
    QCOMPARE(dialog.size(), QSize(700, 600));
    const QStringList cutOff = kv::test::cutOffWidgets(&dialog);
    QVERIFY2(cutOff.isEmpty(), qPrintable(cutOff.join(QStringLiteral("; "))));
    // The chart shows its whole content, pie and legend, without scrolling.
    QVERIFY(!chart->horizontalScrollBar()->isVisible() && !chart->verticalScrollBar()->isVisible());
    QVERIFY2(chart->viewport()->width() >= 500 && chart->viewport()->height() >= 250,
        qPrintable(QStringLiteral("%1x%2").arg(chart->viewport()->width()).arg(chart->viewport()->height())));
}

QTEST_MAIN(TestWatchTimeDialog)
#include "tst_watchtimedialog.moc"
