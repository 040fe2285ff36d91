// The link table: loading it for the selected page, the selected site or all
// sites, the commands on its rows, the switches of what it shows and the
// archive command.

#include <algorithm>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QFont>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QUrl>
#include <QtDebug>

#include "common/log.h"
#include "common/sqlquery.h"
#include "tray/data/database.h"
#include "tray/data/databasepool.h"
#include "tray/dialogs/arhivedialog.h"
#include "tray/dialogs/filterdialog.h"
#include "tray/login/messageboxes.h"
#include "tray/mainwindow/domen.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/page.h"
#include "tray/mainwindow/sitemodel.h"

namespace kv::tray {

namespace {

// The start view lists at most this many unread links.
const int startViewRows = 500;
// Ids per queued statement: each is a bound value.
const int idsPerStatement = 500;

// Bold face for the cells of unread rows; loadDataChanged builds it once per load and shares it
// with every unread cell.
QFont unreadFont()
{
    return QFont(QStringLiteral("lucida"), 8, QFont::Bold, false);
}

// The count and row statements of one view with the values to bind to both.
struct ViewStatements
{
    // Counts the rows the view holds; its result sizes the table and the progress dialog.
    QString count;
    // Fetches the columns loadDataChanged reads by position: 0 id, 1 url, 3 title, 4 showed, 5
    // date, 6 device.
    QString rows;
    // Bound in order to the placeholders; one list serves both statements because they share one
    // condition.
    QVariantList values;
};

// Builds the condition once and appends it to both statements, binding values in the order their
// placeholders appear. orderColumn and orderDirection go into the text unbound, so callers must
// pass only known names, as loadDataChanged ensures. Example: pageId 7, newOnly true, a search and
// from 100 give "showed = 0 and pageId = ? and title like ? escape '\' and date >= ?" with values
// 7, the escaped search between % signs, and 100.
ViewStatements viewStatements(int domenId,
    int pageId,
    bool newOnly,
    const QString &search,
    long from,
    long to,
    const QString &orderColumn,
    const QString &orderDirection)
{
    const QString count = QStringLiteral("select count(id) from link where ");
    const QString rows = QStringLiteral("select id, url, href, title, showed, date, device from link where ");
    QString condition;
    ViewStatements view;
    // A page wins over a site: with both set, only the page's links are read.
    if (pageId != -1) {
        condition = (newOnly ? QStringLiteral("showed = 0 and ") : QString()) + QStringLiteral("pageId = ?");
        view.values << pageId;
    } else if (domenId != -1) {
        // A site's links are those of every page the config table lists under its host id.
        condition = (newOnly ? QStringLiteral("showed = 0 and ") : QString())
            + QStringLiteral("pageId in ( select pageId from config where hostId = ?) ");
        view.values << domenId;
    } else {
        // With neither page nor site, the start view shows only unread links, whatever newOnly
        // says.
        condition = QStringLiteral("showed = 0 ");
    }
    if (!search.isEmpty()) {
        condition += QStringLiteral(" and title like ? escape '\\' ");
        view.values << QString(QLatin1Char('%') + likeEscaped(search) + QLatin1Char('%')); // anywhere in the title
    }
    // Zero or less means no bound, which is what startOfDay and endOfDay return for a text that is
    // no date.
    if (from > 0) {
        condition += QStringLiteral(" and date >= ?");
        view.values << qint64(from);
    }
    if (to > 0) {
        condition += QStringLiteral(" and date <= ?");
        view.values << qint64(to);
    }
    view.count = count + condition;
    view.rows = rows + condition + QStringLiteral(" order by ") + orderColumn + QLatin1Char(' ') + orderDirection;
    // Only the start view is capped; loadDataChanged caps its count the same way, so the row count
    // matches what this fetches.
    if (pageId == -1 && domenId == -1)
        view.rows += QStringLiteral(" limit 0,") + QString::number(startViewRows);
    return view;
}

// The user cannot edit these cells' text in place.
QTableWidgetItem *readOnlyItem(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// The seconds since 1970 of the start of a "dd-MM-yyyy" day in local time;
// 0 (no bound) for a text that is no date.
long startOfDay(const QString &text)
{
    const QDate day = QDate::fromString(text, QStringLiteral("dd-MM-yyyy"));
    return day.isValid() ? long(day.startOfDay().toSecsSinceEpoch()) : 0;
}

// Its last second: the start of the next day less one, which is right on the
// days the clock changes too.
long endOfDay(const QString &text)
{
    const QDate day = QDate::fromString(text, QStringLiteral("dd-MM-yyyy"));
    return day.isValid() ? long(day.addDays(1).startOfDay().toSecsSinceEpoch() - 1) : 0;
}

// The ids of the selected rows in the table's order; rows a load left empty
// are passed over.
QVariantList selectedIds(const QTableWidget *table)
{
    QList<int> rows;
    for (const QModelIndex &index : table->selectionModel()->selectedRows(0))
        rows << index.row();
    // Sorting puts the ids in table order, whatever order the selection model gives the rows in.
    std::sort(rows.begin(), rows.end());
    QVariantList ids;
    for (int row : qAsConst(rows)) {
        const QTableWidgetItem *item = table->item(row, 3);
        bool number = false;
        // The id lives in the hidden column 3 under DecorationRole, where loadDataChanged stores
        // it; a missing item or a non-numeric value leaves number false and the row out.
        const int id = item ? item->data(Qt::DecorationRole).toInt(&number) : 0;
        if (number)
            ids << id;
    }
    return ids;
}

// "<head>(?,?,…)" for each group of ids, with its ids bound.
void queueForIds(dataBasePool *pool, const QString &head, const QVariantList &ids)
{
    // Splits the ids into statements of at most idsPerStatement bound values: 1200 ids give three
    // statements with 500, 500 and 200 placeholders. An empty list queues nothing.
    for (int first = 0; first < ids.size(); first += idsPerStatement) {
        const QVariantList group = ids.mid(first, idsPerStatement);
        QString marks = QStringLiteral("?");
        for (int i = 1; i < group.size(); ++i)
            marks += QStringLiteral(",?");
        // Each group goes to the pool as its own request; nothing runs here.
        pool->addRequest(head + QLatin1Char('(') + marks + QLatin1Char(')'), group);
    }
}

} // namespace

// Reads the view's count first, sizes and formats the table, then fills it row by row from the
// rows statement while a progress dialog runs. loadGeneration guards the fill: each call takes a
// new number, and an older call that sees a newer one stops. A value that fails to parse ends the
// load with a log entry, leaving the rows filled so far.
void mainWindow::loadDataChanged(
    int domenId, int pageId, QString search, long from, long to, QString orderColumn, QString orderDirection)
{
    const QString function =
        QStringLiteral("void mainWindow::loadDataChanged(int, int, QString, long int, long int, QString, QString)");
    log->write(function + QStringLiteral("\tstart"));
    // Taken before any event processing, so a later call always holds the higher number.
    const int generation = ++loadGeneration;
    // Only the table's own columns and directions reach the statement.
    if (!QStringList { QStringLiteral("date"), QStringLiteral("title"), QStringLiteral("url") }.contains(orderColumn))
        orderColumn = QStringLiteral("date");
    // Anything but "asc", an empty text included, sorts descending.
    if (orderDirection != QLatin1String("asc"))
        orderDirection = QStringLiteral("desc");
    // Remembers the cleaned arguments so reloadShownView can repeat this view; the page and site
    // are not part of it.
    shownView = { search, from, to, orderColumn, orderDirection };

    const bool allSites = domenId == -1 && pageId == -1;
    if (allSites) {
        caption->setTextFormat(Qt::PlainText);
        caption->setText(tr("Last news from all domains"));
        toolsPanel->hide();
    }
    const ViewStatements view = viewStatements(domenId, pageId, newOnly, search, from, to, orderColumn, orderDirection);

    // Stays 0 when the count fails: the table is then cleared to no rows and the fill loop does
    // not run.
    int count = 0;
    {
        QSqlQuery counted(db->database());
        if (siteModel::run(counted, view.count, view.values)) {
            // The count statement yields one row; an unparsable value ends the load before the
            // table is cleared.
            while (counted.next()) {
                bool number = false;
                count = counted.value(0).toInt(&number);
                if (!number) {
                    log->write(
                        QStringLiteral("MainWindow: loadData(1): error parsing value ") + counted.value(0).toString());
                    log->write(function + QStringLiteral("\tend with error"));
                    return;
                }
            }
        } else {
            log->write(
                QStringLiteral("Mainwindow: loadDataChanged: table link is empty ") + counted.lastError().text());
        }
    }

    // Removes the items and header labels of the last load; the labels are set again below.
    linkTable->clear();
    // Matches the limit viewStatements puts on the start view.
    if (allSites)
        count = qMin(count, startViewRows);
    linkTable->setRowCount(count);
    // Three shown columns and the hidden column 3 that carries each row's id.
    linkTable->setColumnCount(4);
    linkTable->setHorizontalHeaderLabels({ tr("Title"), tr("Date"), tr("URL") });
    linkTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Higher where the font needs more: the header keeps rows to its minimum.
    linkTable->verticalHeader()->setDefaultSectionSize(20);
    linkTable->verticalHeader()->setFixedWidth(40);
    linkTable->setColumnWidth(0, 300);
    linkTable->setColumnWidth(1, 180);
    linkTable->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    linkTable->setColumnHidden(3, true);

    QSqlQuery rows(db->database());
    if (!siteModel::run(rows, view.rows, view.values)) {
        log->write(QStringLiteral("Mainwindow: loadDataChanged: table link error ") + rows.lastError().text());
        log->write(function + QStringLiteral("\tend"));
        return;
    }

    // No cancel button, and it appears only for a load that takes longer than a second.
    QProgressDialog progress(tr("Loading, wait please..."), QString(), 0, count, this);
    progress.setCancelButton(nullptr);
    progress.setMinimumDuration(1000);
    progress.setWindowModality(Qt::WindowModal);
    // Logs the bad value and closes the dialog; callers return through it, ending the load with
    // the rows filled so far.
    const auto failed = [&](const char *where, const QVariant &value) {
        log->write(QStringLiteral("MainWindow: loadData(") + QLatin1String(where)
            + QStringLiteral("): error parsing value ") + value.toString());
        log->write(function + QStringLiteral("\tend with error"));
        progress.close();
    };
    const QFont unread = unreadFont();
    // Stops at count or when the rows run out first; rows left short hold no items, which
    // selectedIds and onOpenLink pass over.
    for (int row = 0; row < count && rows.next(); ++row) {
        progress.setValue(row + 1);
        // Lets the dialog paint, but also lets timers and commands run, which is how a newer load
        // can start inside this loop.
        QCoreApplication::processEvents();
        // A load started meanwhile (by a timer or a command) owns the table now.
        if (generation != loadGeneration) {
            progress.close();
            log->write(function + QStringLiteral("\tend"));
            return;
        }

        bool number = false;
        // showed is 0 for an unread link; unread rows get the bold font in all three shown
        // columns.
        const bool isUnread = rows.value(4).toInt(&number) == 0;
        if (!number)
            return failed("2", rows.value(4));

        QTableWidgetItem *title = readOnlyItem(rows.value(3).toString());
        if (isUnread)
            title->setFont(unread);
        // A nonzero device value colours the title dark green.
        if (rows.value(6).toInt() != 0)
            title->setForeground(Qt::darkGreen);
        linkTable->setItem(row, 0, title);

        // The date holds seconds since 1970, shown in local time.
        const qint64 date = rows.value(5).toLongLong(&number);
        if (!number)
            return failed("4", rows.value(5));
        QTableWidgetItem *shownDate =
            readOnlyItem(QDateTime::fromSecsSinceEpoch(date).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")));
        if (isUnread)
            shownDate->setFont(unread);
        linkTable->setItem(row, 1, shownDate);

        QTableWidgetItem *url = readOnlyItem(rows.value(1).toString());
        url->setForeground(Qt::blue);
        if (isUnread)
            url->setFont(unread);
        linkTable->setItem(row, 2, url);

        const int id = rows.value(0).toInt(&number);
        if (!number)
            return failed("5", rows.value(0));
        auto *idItem = new QTableWidgetItem;
        // Kept as a number under DecorationRole so selectedIds can read it back with toInt.
        idItem->setData(Qt::DecorationRole, id);
        linkTable->setItem(row, 3, idItem);
    }
    progress.setMaximum(count);
    updateTreeItem(domenId, pageId, false);
    progress.close();
    log->write(function + QStringLiteral("\tend"));
}

// Repeats the last view for the current page or site. It copies shownView first, since
// loadDataChanged assigns shownView anew.
void mainWindow::reloadShownView()
{
    const LinkView view = shownView;
    // A page id below 1 counts as no page, so the site's view or the start view loads.
    loadDataChanged(currentDomenId,
        currentPageId >= 1 ? currentPageId : -1,
        view.search,
        view.from,
        view.to,
        view.orderColumn,
        view.orderDirection);
}

void mainWindow::showFilterOff()
{
    filterAction->setIcon(QIcon(QStringLiteral(":/images/filter_plus.png")));
    filterAction->setChecked(false);
}

// Opens the current row's URL with the desktop's handler; a row an interrupted load left empty has
// no items and is ignored.
void mainWindow::onOpenLink()
{
    const int row = linkTable->currentRow();
    if (row < 0 || !linkTable->item(row, 3) || !linkTable->item(row, 2))
        return;
    const QString text = linkTable->item(row, 2)->text();
    // TolerantMode accepts addresses with stray characters; the scheme test below still decides.
    const QUrl url(text, QUrl::TolerantMode);
    // Only web pages go to the browser: a link can come from any page, and
    // another scheme would open a local file or program.
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
        log->write(QStringLiteral("mainWindow: onOpenLink: not a web address, not opened: ") + text);
        return;
    }
    QDesktopServices::openUrl(url);
}

// Queues marking the selected links read; the table changes only when a later load re-reads it.
void mainWindow::onMarkAsReadLink()
{
    queueForIds(pool, QStringLiteral("update link set showed = 1 where id in "), selectedIds(linkTable));
}

// Queues deleting the selected links, in statements of at most idsPerStatement ids.
void mainWindow::onDeleteLink()
{
    queueForIds(pool, QStringLiteral("delete from link where id in "), selectedIds(linkTable));
}

// Focus first, so keys pressed next act on the table.
void mainWindow::onSelectLinks()
{
    linkTable->setFocus(Qt::OtherFocusReason);
    linkTable->selectAll();
}

void mainWindow::onSortChanged(int index)
{
    // The choices of a sort box: date, title, url; the direction reads as
    // ascending, there being no box for it.
    static const int columns[] = { 1, 0, 2 };
    // Sorts the rows already loaded, not the statement: index 1 sorts by the title column, any
    // index outside 0 to 2 by the date column.
    linkTable->sortByColumn(index >= 0 && index < 3 ? columns[index] : 1, Qt::AscendingOrder);
}

void mainWindow::onSortModeChanged(int index)
{
    // Index 0 sorts the date column ascending, every other index descending.
    linkTable->sortByColumn(1, index == 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// With nothing selected, the switch is turned back off and nothing loads.
void mainWindow::onNewLinksCheckChanged(bool checked)
{
    if (currentDomenId == -1 && currentPageId == -1) {
        MessageBoxes::warning(this, tr("Warning"), tr("Select page or domain"));
        newAllAction->setChecked(false);
        newAllAction->setIcon(QIcon(QStringLiteral(":/images/new_messages.png")));
        return;
    }
    // Checked means show all links, so newOnly is its opposite; the icon shows which mode is on.
    newOnly = !checked;
    newAllAction->setChecked(checked);
    newAllAction->setIcon(
        QIcon(checked ? QStringLiteral(":/images/old_messages.png") : QStringLiteral(":/images/new_messages.png")));
    showFilterOff();
    // Switching drops the search and the filter's dates and returns to newest first.
    loadDataChanged(currentDomenId, currentPageId, QString(), 0, 0, QStringLiteral("date"), QStringLiteral("desc"));
}

// Searches the current view's titles; the filter's date bounds and sort are dropped.
void mainWindow::onSearch()
{
    showFilterOff();
    loadDataChanged(
        currentDomenId, currentPageId, searchEdit->text(), 0, 0, QStringLiteral("date"), QStringLiteral("desc"));
}

// Checking opens the filter dialog, and accepting it loads with its dates and sort. Unchecking, or
// a cancelled dialog, turns the filter off and reloads with only the search.
void mainWindow::onFilterAction(bool checked)
{
    if (checked) {
        filterDialog dialog(nullptr);
        if (dialog.exec() == QDialog::Accepted) {
            filterAction->setIcon(QIcon(QStringLiteral(":/images/filter_minus.png")));
            filterAction->setChecked(true);
            // The sort and direction come as the boxes' texts; loadDataChanged falls back to date
            // and desc for any text it does not know.
            loadDataChanged(currentDomenId,
                currentPageId,
                searchEdit->text(),
                startOfDay(dialog.fromEdit->text()),
                endOfDay(dialog.toEdit->text()),
                dialog.sortBox->currentText(),
                dialog.modeBox->currentText());
            return;
        }
    }
    showFilterOff();
    loadDataChanged(
        currentDomenId, currentPageId, searchEdit->text(), 0, 0, QStringLiteral("date"), QStringLiteral("desc"));
}

// Runs when the pool has run what it held; it reloads only when refreshAfterWrite is set, as the
// archive command does for its last page.
void mainWindow::onDataPoolFinished()
{
    qDebug() << "data process finished";
    rebuildToolsAfterWrite();
    if (!refreshAfterWrite)
        return;
    qDebug() << "updating...";
    onRefreshData();
}

// Archives by page: a selected page alone, or every page of the selected site, each with the
// action the dialog gives it.
void mainWindow::onArhiveActionCLicked()
{
    if (currentDomenId == -1 && currentPageId == -1) {
        MessageBoxes::warning(this, tr("Warning"), tr("Select page or domain"));
        return;
    }
    QList<int> pageIds;
    if (currentPageId != -1) {
        pageIds << currentPageId;
    } else if (const domen *site = getDomenById(currentDomenId)) {
        // getDomenById may find no site, leaving the list empty.
        for (const page *each : site->pageList())
            pageIds << each->id();
    }

    arhiveDialog dialog(pageIds, nullptr);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const int rows = dialog.rowCount();
    for (int row = 0; row < rows; ++row) {
        // One refresh, after the batch that holds the last page's statements.
        refreshAfterWrite = row == rows - 1;
        const QPair<int, int> action = dialog.pageAction(row);
        archivePageLinks(action.first, action.second);
    }
}

// Copies the page's matching links into arhive and deletes them from link, queued as one group.
void mainWindow::archivePageLinks(int pageId, int action)
{
    QString condition;
    QVariantList values { pageId };
    switch (action) {
    case arhiveDialog::NoAction:
        return;
    case arhiveDialog::ReadAction:
        condition = QStringLiteral("showed = 1 and pageId = ?");
        break;
    case arhiveDialog::AllAction:
        condition = QStringLiteral("pageId = ?");
        break;
    // Any other action is a number of days: 30 keeps the links of the last 30 days and archives
    // those dated earlier.
    default:
        condition = QStringLiteral("pageId = ? and date < ?");
        // Local now less action days, in seconds since 1970, compared with the link's date.
        values << QDateTime::currentDateTime().addDays(-action).toSecsSinceEpoch();
        break;
    }
    // One group: the links leave `link` only together with their copy.
    pool->addGroup({
        { QStringLiteral("insert into arhive(title,url) select title, url from link where ") + condition, values },
        { QStringLiteral("delete from link where ") + condition, values },
    });
}

} // namespace kv::tray
