// The page tools panel below the link table, the commands of its buttons, and
// the tree's lock, unlock and markup commands.

#include <QDateTime>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QProcess>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include "common/log.h"
#include "common/programfolder.h"
#include "tray/data/database.h"
#include "tray/data/databasepool.h"
#include "tray/dialogs/logdialog.h"
#include "tray/login/messageboxes.h"
#include "tray/mainwindow/cookieswindow.h"
#include "tray/mainwindow/domen.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/page.h"
#include "tray/mainwindow/scandialog.h"
#include "tray/mainwindow/sitemodel.h"
#include "tray/mainwindow/waitdialog.h"

namespace kv::tray {

namespace {

// Builds a new item for the table to own. With editable false only the editable flag is cleared,
// so the cell can still be selected.
QTableWidgetItem *toolsItem(const QString &text, bool editable = true)
{
    auto *item = new QTableWidgetItem(text);
    if (!editable)
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// A read-only item with an icon from the resource path ":/images/<image>.png"; for example,
// "cookies" gives ":/images/cookies.png".
QTableWidgetItem *toolsItem(const QString &text, const char *image)
{
    QTableWidgetItem *item = toolsItem(text, false);
    item->setIcon(QIcon(QStringLiteral(":/images/") + QLatin1String(image) + QStringLiteral(".png")));
    return item;
}

// Reads the id from column 1 of a tree item. number reports whether the text parsed, since toInt
// returns 0 on failure and 0 alone cannot tell.
int treeItemId(const QTreeWidgetItem *item, bool *number)
{
    return item->text(1).toInt(number);
}

} // namespace

// Fills the panel for one page from two queries: config rows give the cookie, scan, browser and
// depth rows, and the page row gives the address, title, keywords and update time. currentPageId
// is set first, so selectedPage() below finds this page. A row whose query fails or returns
// nothing is not rewritten.
void mainWindow::loadTools(int pageId)
{
    const QString function = QStringLiteral("void mainWindow::loadTools(int)");
    log->write(function + QStringLiteral("\tstart"));
    currentPageId = pageId;

    toolsPanel->setColumnCount(2);
    toolsPanel->setRowCount(ToolsRows);
    toolsPanel->setHorizontalHeaderLabels({ tr("Settings"), tr("Edit") });
    toolsPanel->setVerticalHeaderLabels({ tr("HTTP address:"),
        tr("Scan frequince"),
        tr("Cookie"),
        tr("Browser"),
        tr("Depth"),
        tr("Log"),
        tr("Title"),
        tr("Keywords"),
        tr("Update time") });
    toolsPanel->setSelectionBehavior(QAbstractItemView::SelectRows);
    toolsPanel->verticalHeader()->setDefaultSectionSize(20);
    toolsPanel->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    toolsPanel->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    toolsPanel->setColumnWidth(1, 40);
    // Puts a "..." button in column 1 of the row, connected to a slot of this window; its object
    // name carries the row, e.g. "toolsButton2" for row 2. Another call for the same row replaces
    // the earlier button through setCellWidget.
    const auto editButton = [this](int row, void (mainWindow::*slot)()) {
        auto *button = new QPushButton(QStringLiteral("..."));
        button->setObjectName(QStringLiteral("toolsButton%1").arg(row));
        connect(button, &QPushButton::clicked, this, slot);
        toolsPanel->setCellWidget(row, 1, button);
    };

    QSqlQuery config(db->database());
    if (siteModel::run(config,
            QStringLiteral("select id, timer, top, depth, cookie, changesCount, userAgent, browser from config "
                           "where pageId = ?"),
            { pageId })) {
        page *shown = selectedPage();
        while (config.next()) {
            // Any non-empty cookie text counts as set; the text itself never reaches the panel.
            const bool cookie = !config.value(4).toString().isEmpty();
            toolsPanel->setItem(CookieRow,
                0,
                cookie ? toolsItem(tr("Establish"), "cookies") : toolsItem(tr("Not establish"), "nocookies"));
            editButton(CookieRow, &mainWindow::onCookiesButtonClicked);

            // Column 2 is top: true means the page is scanned, shown with the unlock icon and the
            // timer in minutes from column 1.
            const bool top = config.value(2).toBool();
            if (top) {
                toolsPanel->setItem(ScanRow,
                    0,
                    toolsItem(QStringLiteral("Scan every ") + config.value(1).toString() + QStringLiteral(" minutes"),
                        "unlock"));
            } else {
                toolsPanel->setItem(ScanRow, 0, toolsItem(tr("Not scan"), "lock"));
            }
            // A page the model no longer holds is shown from the database alone.
            if (shown) {
                // Keeps the page in memory in step with the database, so the scan dialog opens
                // with these values. The timer is copied only while scanning, so a locked page
                // keeps its last timer.
                shown->setTop(top);
                if (top)
                    shown->setTimer(config.value(1).toInt());
            }
            editButton(ScanRow, &mainWindow::onScanButtonClicked);

            toolsPanel->setItem(BrowserRow, 0, toolsItem(config.value(7).toString()));
            // Depth 0 reads as the page alone; 3 shows "3 pages".
            const int depth = config.value(3).toInt();
            toolsPanel->setItem(
                DepthRow, 0, toolsItem(depth == 0 ? tr("Only this page") : QString::number(depth) + tr(" pages")));
        }
    } else {
        log->write(QStringLiteral("MainWindow: loadTools: table config error") + config.lastError().text());
    }

    QSqlQuery pageRow(db->database());
    if (siteModel::run(pageRow,
            QStringLiteral("select id, url, title, keywords, timeupdate from page where id = ?"),
            { pageId })) {
        while (pageRow.next()) {
            toolsPanel->setItem(AddressRow, 0, toolsItem(pageRow.value(1).toString()));
            toolsPanel->setItem(TitleRow, 0, toolsItem(pageRow.value(2).toString()));
            toolsPanel->setItem(KeywordsRow, 0, toolsItem(pageRow.value(3).toString()));
            // A page this device has never scanned (one received from another
            // device) has no time yet.
            const qint64 updated = pageRow.value(4).toLongLong();
            // A time of zero or less leaves the cell empty; otherwise the seconds since the epoch
            // are shown in Qt::TextDate form.
            toolsPanel->setItem(UpdateRow,
                0,
                toolsItem(updated > 0 ? QDateTime::fromSecsSinceEpoch(updated).toString(Qt::TextDate) : QString()));
        }
    } else {
        log->write(QStringLiteral("MainWindow: loadTools: table page error") + pageRow.lastError().text());
    }

    // The log row shows the absolute path of the stage log and cannot be edited; its button opens
    // the log dialog for the page.
    toolsPanel->setItem(LogRow, 0, toolsItem(QFileInfo(ProgramFolder::pageStageLog()).absoluteFilePath(), false));
    editButton(LogRow, &mainWindow::onLogButtonClicked);
    log->write(function + QStringLiteral("\tend"));
}

// Finds the page in the model through the current site and page ids. Returns nullptr when a site
// is selected (page id -1), the site is unknown, or the site does not hold the page.
page *mainWindow::selectedPage()
{
    if (currentPageId == -1)
        return nullptr;
    const domen *site = getDomenById(currentDomenId);
    return site ? site->getPageById(currentPageId) : nullptr;
}

// Returns the tree's current item only when it matches the selection ids. For a site it must be a
// top-level item with id currentDomenId; for a page it must be a child with id currentPageId under
// a parent with id currentDomenId, and the model must hold the page. Otherwise it returns nullptr,
// so callers never act on an item the ids do not name.
QTreeWidgetItem *mainWindow::selectedTreeItem()
{
    QTreeWidgetItem *item = tree->currentItem();
    if (!item || !getDomenById(currentDomenId))
        return nullptr;
    bool number = false;
    if (currentPageId == -1) {
        // number is checked as well, because an unparsable id yields 0 and could match an id of 0.
        const bool site = !item->parent() && treeItemId(item, &number) == currentDomenId && number;
        return site ? item : nullptr;
    }
    if (!item->parent() || !selectedPage())
        return nullptr;
    bool parentNumber = false;
    const bool shown = treeItemId(item, &number) == currentPageId && number
        && treeItemId(item->parent(), &parentNumber) == currentDomenId && parentNumber;
    return shown ? item : nullptr;
}

// Lock stops scanning the selection and unlock below resumes it; both go through
// setSelectionScanned.
void mainWindow::onLock()
{
    setSelectionScanned(false);
}

void mainWindow::onUnlock()
{
    setSelectionScanned(true);
}

// Queues the top and ban changes in the write pool and updates the model and the lock icons at
// once; the statements run later, not here.
void mainWindow::setSelectionScanned(bool scanned)
{
    // Only what the tree shows as selected: after a deletion or a menu on
    // empty space the selection may name an item that is gone.
    QTreeWidgetItem *item = selectedTreeItem();
    if (!item) {
        MessageBoxes::warning(this, tr("Warning"), tr("Select page or domain"));
        return;
    }
    // Not null here: selectedTreeItem returns nullptr when the site is unknown.
    domen *site = getDomenById(currentDomenId);
    const QVariantList siteId { currentDomenId };
    const QString hostBan = scanned ? QStringLiteral("update host set ban = 0 where id = ?")
                                    : QStringLiteral("update host set ban = 1 where id = ?");

    // The flag stays false while the statements are queued and is set true only after the last
    // one.
    refreshAfterWrite = false;
    // A site: all its pages get the new top value, the host's ban flips (scanned means ban 0),
    // every child item and the site item get the icon, and the config of every page of the host
    // changes.
    if (currentPageId == -1) {
        site->setPagesTop(scanned);
        pool->addRequest(hostBan, siteId);
        for (int i = 0; i < item->childCount(); ++i)
            siteModel::showLock(item->child(i), !scanned);
        siteModel::showLock(item, !scanned);
        pool->addRequest(scanned ? QStringLiteral("update config set top = 1 where hostId = ?")
                                 : QStringLiteral("update config set top = 0 where hostId = ?"),
            siteId);
    } else {
        // selectedPage() is not null here, because selectedTreeItem already checked it.
        selectedPage()->setTop(scanned);
        pool->addRequest(scanned ? QStringLiteral("update config set top = 1 where pageId = ?")
                                 : QStringLiteral("update config set top = 0 where pageId = ?"),
            { currentPageId });
        siteModel::showLock(item, !scanned);
        // The site is locked while none of its pages is scanned.
        if (site->hasTopPage() == scanned) {
            siteModel::showLock(item->parent(), !scanned);
            pool->addRequest(hostBan, siteId);
        }
        // Marks the page so that rebuildToolsAfterWrite refills the panel once the queue has run.
        toolsRebuildPage = currentPageId;
    }
    refreshAfterWrite = true;
}

// Acts only when a rebuild is pending and the pool is empty. The mark is cleared before loading,
// so it runs once, and the panel is filled only while the same page is still shown and held by the
// model.
void mainWindow::rebuildToolsAfterWrite()
{
    // Statements still queued (added meanwhile, or kept after a failed
    // commit) have not run yet.
    if (toolsRebuildPage == -1 || !pool->isEmpty())
        return;
    const int pageId = toolsRebuildPage;
    toolsRebuildPage = -1;
    if (pageId == currentPageId && selectedPage())
        loadTools(pageId);
}

// Opens the scan dialog with the page's current timer and scan flag; on accept it queues the
// config update and updates the model. In both cases a wait dialog follows, then the panel is
// refilled.
void mainWindow::onScanButtonClicked()
{
    const page *shown = selectedPage();
    if (!shown) {
        MessageBoxes::warning(this, tr("Warning"), tr("Select page or domain"));
        return;
    }
    auto *dialog = new scanDialog(this, tr("Scan params"), shown->timer(), shown->top());
    if (dialog->exec() == QDialog::Accepted) {
        pool->addRequest(QStringLiteral("update config set timer = ?, top = ? where pageId = ?"),
            { dialog->minutes(), dialog->scanning() ? 1 : 0, currentPageId });
        // Looked up again because the dialog's event loop may have changed the selection or the
        // model meanwhile.
        if (page *changed = selectedPage()) {
            changed->setTimer(dialog->minutes());
            changed->setTop(dialog->scanning());
        }
        // Should the statement outlast the wait, the panel is filled again
        // once it has run.
        toolsRebuildPage = currentPageId;
    }
    // The write queue runs meanwhile.
    waitDlg = new waitDialog(env.updatingWait, tr("Updating..."), nullptr);
    waitDlg->exec();
    if (waitDlg)
        waitDlg->deleteLater();
    // Refilled now in any case; if the statement has not run yet, toolsRebuildPage fills it again
    // later.
    loadTools(currentPageId);
    dialog->deleteLater();
}

// Reads the cookie from table config, because the panel only shows whether one is set.
void mainWindow::onCookiesButtonClicked()
{
    if (!selectedPage()) {
        MessageBoxes::warning(this, tr("Warning"), tr("Select page or domain"));
        return;
    }
    QSqlQuery query(db->database());
    if (!siteModel::run(query, QStringLiteral("select cookie from config where pageId = ?"), { currentPageId })) {
        log->write(QStringLiteral("mainWindow:onCookiesButtonClicked: table config error ") + query.lastError().text());
        return;
    }
    // Session cookies: shown on request only, never written to a log.
    QString cookie;
    // With several config rows, the last row's cookie is the one shown.
    while (query.next())
        cookie = query.value(0).toString();
    if (cookie.isEmpty()) {
        MessageBoxes::information(this, tr("Information"), tr("The Cookies for the site are not set"));
        return;
    }
    // A modal window on the stack, destroyed when the method returns.
    CookiesWindow window(this, QStringLiteral("Cookies"));
    window.setText(cookie);
    window.exec();
}

// Opens a non-modal log dialog for the page, freed on close by WA_DeleteOnClose. Does nothing when
// no page is selected.
void mainWindow::onLogButtonClicked()
{
    const page *shown = selectedPage();
    if (!shown)
        return;
    auto *dialog = new logDialog(currentPageId, shown->url(), this, tr("Logs"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

// Runs the markup program with the page id as its only argument and needs a page to be selected. A
// nonzero result leads to the error message: a failing exit code, or -2 and -1 when the process
// could not start or crashed.
void mainWindow::onMarkup()
{
    if (currentPageId == -1) {
        MessageBoxes::warning(
            nullptr, tr("Warning"), tr("Cannot run markup tool for the domain. Please select a page."));
        return;
    }
    if (!selectedPage()) {
        MessageBoxes::warning(this, tr("Warning"), tr("Select page or domain"));
        return;
    }
    // The window waits for the tool to end, processing no events meanwhile.
    const int result = QProcess::execute(env.markupProgram, { QString::number(currentPageId) });
    if (result != 0) {
        log->write(QStringLiteral("execute selection.exe error"));
        MessageBoxes::critical(nullptr, tr("Error"), tr("Can't execute Selection.exe"));
    }
}

} // namespace kv::tray
