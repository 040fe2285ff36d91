// kv_tray's main window on a large user database: 50 sites of 10 pages with
// 2,000 links each (1,000,000 links; 2 % unread, 10 % received, dates over 30
// days). The window stays hidden, as it is at kv_tray's start. Each figure is
// printed next to its reference, measured in the same run (the median of a few
// runs each):
//   - a refresh with nothing changed and nothing selected, against the same
//     statements run bare through QtSql;
//   - the loads of the start view, of one page (2,000 links) and of one site
//     (20,000 links), each against a bare fill of a QTableWidget with the same
//     rows plus the bare recount statements of the tree that the load runs.
// Targets: the refresh within 1.5x its reference and under 250 ms; each load
// within 1.5x its reference; the start view's row statement under 10 ms.
// Run it from an optimised build (cmake --preset release).
//
//   bench_tray_views [runs]
#include <algorithm>
#include <functional>
#include <vector>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QHeaderView>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTextStream>
#include <QTreeWidget>

#include "tests/support/mainwindowtestenvironment.h"
#include "tests/support/tempinstall.h"
#include "tray/data/database.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/sitemodel.h"

using kv::tray::mainWindow;
using kv::tray::siteModel::run;

namespace {

// Fifty sites of ten pages of 2,000 links give the 1,000,000 links. Page ids run from 1 to 500,
// ten consecutive ids per site, and pagesOf repeats the same numbering.
constexpr int kSites = 50;
constexpr int kPagesPerSite = 10;
constexpr int kLinksPerPage = 2000;

QTextStream &out()
{
    // Every line of the bench goes through this one stream. report and main flush it so that each
    // figure appears as soon as it is measured.
    static QTextStream stream(stdout);
    return stream;
}

// The database of the benchmark, written through a connection of its own with
// the link indexes made after the rows.
bool fill(const QString &file)
{
    // A named connection of its own, so the window's connections are untouched. It is removed only
    // after the inner block below has destroyed every QSqlDatabase and QSqlQuery that uses it.
    const QString name = QStringLiteral("fill");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        ok = db.open();
        QSqlQuery query(db);
        QStringList indexes;
        // Each step runs only while ok holds, so the first failure skips all later statements. The
        // link table's index definitions are kept so that they can be dropped now and rebuilt
        // after the rows.
        ok = ok
            && query.exec(QStringLiteral("select sql from sqlite_master where type = 'index' and tbl_name = 'link' "
                                         "and sql is not null"));
        while (ok && query.next())
            indexes << query.value(0).toString();
        for (const QString &index : qAsConst(indexes)) {
            // The third word of the stored statement, as in "CREATE INDEX name ON link (...)".
            const QString indexName = index.section(QLatin1Char(' '), 2, 2);
            ok = ok && query.exec(QStringLiteral("drop index ") + indexName);
        }
        // Without syncing and inside one transaction, the million inserts go to disk at the commit
        // instead of statement by statement.
        ok = ok && query.exec(QStringLiteral("pragma synchronous = off"));
        ok = ok && query.exec(QStringLiteral("begin"));

        QSqlQuery host(db);
        QSqlQuery page(db);
        QSqlQuery config(db);
        QSqlQuery link(db);
        ok = ok && host.prepare(QStringLiteral("insert into host (id, host, ban, deleted) values (?, ?, 0, 0)"));
        ok = ok && page.prepare(QStringLiteral("insert into page (id, url, title) values (?, ?, ?)"));
        ok = ok
            && config.prepare(
                QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values (?, ?, 15, 1, 0)"));
        ok = ok
            && link.prepare(QStringLiteral("insert into link (id, pageId, url, href, title, showed, date, device) "
                                           "values (?, ?, ?, ?, ?, ?, ?, ?)"));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // 2,592,000 seconds, the window over which the dates spread.
        const qint64 month = 30 * 86400;
        int linkId = 0;
        for (int site = 1; ok && site <= kSites; ++site) {
            const QString address = QStringLiteral("http://site%1.example/").arg(site);
            host.addBindValue(site);
            host.addBindValue(QStringLiteral("site%1.example").arg(site));
            ok = host.exec();
            for (int p = 1; ok && p <= kPagesPerSite; ++p) {
                // Site 3, page 2 gives page id 22.
                const int pageId = (site - 1) * kPagesPerSite + p;
                const QString pageUrl = address + QStringLiteral("page%1").arg(p);
                page.addBindValue(pageId);
                page.addBindValue(pageUrl);
                page.addBindValue(QStringLiteral("Page %1").arg(pageId));
                config.addBindValue(pageId);
                config.addBindValue(site);
                ok = page.exec() && config.exec();
                for (int i = 0; ok && i < kLinksPerPage; ++i) {
                    ++linkId;
                    const QString url = pageUrl + QStringLiteral("/article-%1.html").arg(i);
                    link.addBindValue(linkId);
                    link.addBindValue(pageId);
                    link.addBindValue(url);
                    link.addBindValue(url);
                    link.addBindValue(
                        QStringLiteral("Article %1 of page %2: a title of some length").arg(i).arg(pageId));
                    // One link in 50 is unread, the 2 %. Such an i is 7 modulo 10, never 3, so
                    // unread links are never received ones.
                    link.addBindValue(i % 50 == 7 ? 0 : 1);
                    // A multiplier of 7919 scatters the dates within the last 30 days. Link 400
                    // gives 3,167,600 modulo 2,592,000, which is 575,600 seconds ago.
                    link.addBindValue(now - (qint64(linkId) * 7919) % month);
                    // One link in ten is received, the 10 %.
                    link.addBindValue(i % 10 == 3 ? 1 : 0);
                    ok = link.exec();
                }
            }
        }
        ok = ok && query.exec(QStringLiteral("commit"));
        // The saved statements rebuild the dropped indexes. analyze then refreshes the statistics
        // the query planner uses for the new rows.
        for (const QString &index : qAsConst(indexes))
            ok = ok && query.exec(index);
        ok = ok && query.exec(QStringLiteral("analyze"));
        if (!ok)
            out() << "could not fill the database: " << db.lastError().text() << "\n";
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Takes a copy so the caller's order stays. For an even count it returns the upper middle value.
// It needs at least one value, which main ensures with at least one run.
qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// The median time in microseconds of `runs` calls.
qint64 measure(int runs, const std::function<void()> &call)
{
    std::vector<qint64> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        call();
        // From nanoseconds to microseconds, the unit of every figure and limit here.
        times.push_back(timer.nsecsElapsed() / 1000);
    }
    return median(times);
}

void report(const char *what, qint64 measured, qint64 reference, double target, qint64 limit = 0)
{
    const double ratio = reference > 0 ? double(measured) / double(reference) : 0.0;
    // limit is in microseconds and 0 means none. Measured 180,000 against 150,000 gives a ratio of
    // 1.20; under a 1.5 target and a 250,000 limit that prints "180.0 ms ... met".
    const bool met = ratio <= target && (limit == 0 || measured <= limit);
    out() << qSetFieldWidth(44) << Qt::left << what << qSetFieldWidth(0) << QString::number(measured / 1000.0, 'f', 1)
          << " ms, reference " << QString::number(reference / 1000.0, 'f', 1) << " ms, ratio "
          << QString::number(ratio, 'f', 2) << " (target " << target << "x"
          << (limit ? QStringLiteral(", under %1 ms").arg(limit / 1000) : QString()) << ")"
          << (met ? " met" : " NOT MET") << "\n";
    out().flush();
}

// The statements of a refresh of the tree, bare: new sites, then per site its
// new pages and per page its three counts.
class BareStatements
{
public:
    // Holds the connection handle, so every statement runs on the database the window reads.
    explicit BareStatements(const QSqlDatabase &db)
        : m_db(db)
    { }

    void newSites(const QList<int> &sites)
    {
        // One placeholder per known site. Sites 1, 2 and 3 give "not in (?,?,?)".
        QStringList marks;
        QVariantList ids;
        for (int id : sites) {
            marks << QStringLiteral("?");
            ids << id;
        }
        QSqlQuery query(m_db);
        run(query,
            QStringLiteral("select id from host where deleted = 0 and id not in (") + marks.join(QLatin1Char(','))
                + QLatin1Char(')'),
            ids);
        // Each value is read and thrown away so that every row is really fetched, as the window
        // would fetch it.
        while (query.next())
            query.value(0).toInt();
    }

    // The site's new pages, then the counts of `counted` (all its pages when
    // empty).
    void recountSite(int site, const QList<int> &pages, const QList<int> &counted = {})
    {
        QStringList marks;
        // The site binds the hostId placeholder first, then the page ids fill the marks in order.
        QVariantList values { site };
        for (int id : pages) {
            marks << QStringLiteral("?");
            values << id;
        }
        QSqlQuery query(m_db);
        run(query,
            QStringLiteral("select id,url, title, keywords, timeupdate from page where id in "
                           "(select pageId from config where ban = 0 and hostId = ?) and id not in (")
                + marks.join(QLatin1Char(',')) + QLatin1Char(')'),
            values);
        while (query.next())
            query.value(0).toInt();
        // With all ten pages passed as known, the page statement finds none new and each page is
        // still recounted.
        for (int id : counted.isEmpty() ? pages : counted)
            recountPage(id);
    }

    void recountPage(int id)
    {
        // All links, unread ones not received, unread ones received. With fill's data the last
        // count is always zero.
        for (const char *sql : { "select count(id) from link where pageId = ?",
                 "select count(id) from link where showed = 0 and (device = 0 or device is NULL) and pageId = ?",
                 "select count(id) from link where showed = 0 and device > 0 and pageId = ?" }) {
            QSqlQuery query(m_db);
            run(query, QLatin1String(sql), { id });
            if (query.next())
                query.value(0).toInt();
        }
    }

private:
    QSqlDatabase m_db;
};

QList<int> pagesOf(int site)
{
    // pagesOf(3) gives 21 to 30.
    QList<int> pages;
    for (int p = 1; p <= kPagesPerSite; ++p)
        pages << (site - 1) * kPagesPerSite + p;
    return pages;
}

// The rows of a statement in a table, as the window shows them, without the
// window around it.
void bareFill(QTableWidget &table,
    const QSqlDatabase &db,
    const QString &count,
    const QString &rows,
    const QVariantList &values,
    int cap)
{
    QSqlQuery counted(db);
    run(counted, count, values);
    // The count sizes the table before any row is read. A cap of 500 keeps the start view at most
    // 500 rows.
    int total = counted.next() ? counted.value(0).toInt() : 0;
    if (cap > 0)
        total = qMin(total, cap);
    table.clear();
    table.setRowCount(total);
    // Four columns but three labels: the fourth stays hidden and carries the link's id.
    table.setColumnCount(4);
    table.setHorizontalHeaderLabels({ QStringLiteral("Title"), QStringLiteral("Date"), QStringLiteral("URL") });
    table.setColumnHidden(3, true);
    // Made once per fill, not once per row.
    const QFont unread(QStringLiteral("lucida"), 8, QFont::Bold, false);
    QSqlQuery query(db);
    run(query, rows, values);
    // Column numbers follow the select list of rowHead: 0 id, 1 url, 3 title, 4 showed, 5 date, 6
    // device. The loop stops at the counted total or at the last row, whichever comes first.
    for (int row = 0; row < total && query.next(); ++row) {
        const bool isUnread = query.value(4).toInt() == 0;
        auto *title = new QTableWidgetItem(query.value(3).toString());
        title->setFlags(title->flags() & ~Qt::ItemIsEditable);
        if (isUnread)
            title->setFont(unread);
        if (query.value(6).toInt() != 0)
            title->setForeground(Qt::darkGreen);
        table.setItem(row, 0, title);
        auto *date = new QTableWidgetItem(
            QDateTime::fromSecsSinceEpoch(query.value(5).toLongLong()).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")));
        date->setFlags(date->flags() & ~Qt::ItemIsEditable);
        if (isUnread)
            date->setFont(unread);
        table.setItem(row, 1, date);
        auto *url = new QTableWidgetItem(query.value(1).toString());
        url->setFlags(url->flags() & ~Qt::ItemIsEditable);
        url->setForeground(Qt::blue);
        if (isUnread)
            url->setFont(unread);
        table.setItem(row, 2, url);
        auto *id = new QTableWidgetItem;
        // The id is stored under DecorationRole in the hidden column.
        id->setData(Qt::DecorationRole, query.value(0).toInt());
        table.setItem(row, 3, id);
    }
}

void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Debug and info messages are dropped; warnings and worse still reach stderr.
    if (type != QtDebugMsg && type != QtInfoMsg)
        QTextStream(stderr) << message << "\n";
}

} // namespace

int main(int argc, char *argv[])
{
    // Offscreen unless the caller chose a platform, so the bench runs without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The count of runs per median, from the first argument, 5 by default and never below 1.
    const int runs = qMax(1, argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 5);

    kv::test::TempInstall install;
    if (!install.isValid())
        return 1;
    const QString file = install.addUser(1);
    // The temporary install becomes the working directory, so relative paths resolve inside it.
    QDir::setCurrent(install.path());
    QElapsedTimer filling;
    filling.start();
    if (!fill(file))
        return 1;
    out() << kSites * kPagesPerSite * kLinksPerPage << " links in " << filling.elapsed() << " ms\n";
    out().flush();

    // The window's log lines still go to "sync.log"; their echo stays off the
    // terminal.
    qInstallMessageHandler(quietMessages);
    kv::test::MainWindowTestEnvironment environment;
    mainWindow window(1, 1, false, nullptr, environment.value);
    // The bare statements use the window's own connection to the same file.
    const QSqlDatabase db = kv::tray::DataBase::instance()->database();
    BareStatements bare(db);
    QList<int> sites;
    for (int site = 1; site <= kSites; ++site)
        sites << site;

    // The refresh: nothing new, nothing selected.
    const qint64 refresh = measure(runs, [&] {
        // Nothing changes between runs, so each refresh finds no new sites or pages.
        window.onRefreshData();
    });
    const qint64 refreshBare = measure(runs, [&] {
        // The reference runs one sites statement, 50 page statements and 1,500 count statements
        // (50 sites x 10 pages x 3).
        bare.newSites(sites);
        for (int site : qAsConst(sites))
            bare.recountSite(site, pagesOf(site));
    });
    // 250,000 microseconds is the 250 ms ceiling.
    report("refresh, nothing changed", refresh, refreshBare, 1.5, 250000);

    QTableWidget table;
    // Its select order must match the column numbers bareFill reads.
    const QString rowHead = QStringLiteral("select id, url, href, title, showed, date, device from link where ");

    // The start view: a search for nothing reloads the view as it is.
    const qint64 startView = measure(runs, [&] {
        window.onSearch();
    });
    // The reference is the capped unread rows plus a recount of every site, the work the text
    // above says the load runs.
    const qint64 startViewBare = measure(runs, [&] {
        bareFill(table,
            db,
            QStringLiteral("select count(id) from link where showed = 0"),
            rowHead + QStringLiteral("showed = 0  order by date desc limit 0,500"),
            {},
            500);
        for (int site : qAsConst(sites))
            bare.recountSite(site, pagesOf(site));
    });
    report("load of the start view (500 rows)", startView, startViewBare, 1.5);
    // The row statement alone, against a fixed 10 ms (10,000 microseconds) rather than a ratio.
    const qint64 statement = measure(runs, [&] {
        QSqlQuery query(db);
        run(query, rowHead + QStringLiteral("showed = 0  order by date desc limit 0,500"), {});
        while (query.next())
            query.value(0).toInt();
    });
    out() << qSetFieldWidth(44) << Qt::left << "start view's row statement" << qSetFieldWidth(0)
          << QString::number(statement / 1000.0, 'f', 2) << " ms (target under 10 ms)"
          << (statement <= 10000 ? " met" : " NOT MET") << "\n";

    // One page, every link of it.
    auto *tree = window.findChild<QTreeWidget *>(QStringLiteral("tree"));
    // The 26th site of the tree. Its id is read from column 1 of the item rather than assumed.
    QTreeWidgetItem *siteItem = tree->topLevelItem(kSites / 2);
    const int site = siteItem->text(1).toInt();
    QTreeWidgetItem *pageItem = siteItem->child(0);
    const int pageId = pageItem->text(1).toInt();
    // The click and the check change set the state once; each timed search then reloads that view.
    window.onTreeItemClicked(pageItem, 0);
    window.onNewLinksCheckChanged(true);
    const qint64 pageView = measure(runs, [&] {
        window.onSearch();
    });
    const qint64 pageViewBare = measure(runs, [&] {
        bareFill(table,
            db,
            QStringLiteral("select count(id) from link where pageId = ?"),
            rowHead + QStringLiteral("pageId = ? order by date desc"),
            { pageId },
            0);
        // Only the chosen page is recounted, but the site's new-pages statement still runs.
        bare.recountSite(site, pagesOf(site), { pageId });
    });
    report("load of one page (2,000 rows)", pageView, pageViewBare, 1.5);

    // One site, every link of its pages.
    window.onTreeItemClicked(siteItem, 0);
    const qint64 siteView = measure(runs, [&] {
        window.onSearch();
    });
    const qint64 siteViewBare = measure(runs, [&] {
        // The site's pages come through config, so the reference selects the same 20,000 rows.
        const QString pages = QStringLiteral("pageId in ( select pageId from config where hostId = ?) ");
        bareFill(table,
            db,
            QStringLiteral("select count(id) from link where ") + pages,
            rowHead + pages + QStringLiteral(" order by date desc"),
            { site },
            0);
        bare.recountSite(site, pagesOf(site));
    });
    report("load of one site (20,000 rows)", siteView, siteViewBare, 1.5);
    out().flush();
    // Ends with 0 whatever the verdicts; a missed target is only printed as NOT MET.
    return 0;
}
