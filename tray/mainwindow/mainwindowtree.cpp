// The tree of sites and pages: building it, saving it, refreshing it,
// selecting in it and deleting from it.

#include <functional>

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QLabel>
#include <QProgressDialog>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QStatusBar>
#include <QStringList>
#include <QTableWidget>
#include <QTime>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include "common/log.h"
#include "common/programfolder.h"
#include "tray/data/database.h"
#include "tray/data/databasepool.h"
#include "tray/login/messageboxes.h"
#include "tray/mainwindow/domen.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/page.h"
#include "tray/mainwindow/sitemodel.h"

namespace kv::tray {

namespace {

// Hands every context-menu event of the objects it watches to a function
// before the event goes on.
class ContextMenuWatch : public QObject
{
public:
    // The handler is moved into the watch. The watch is a child of parent and is deleted with it.
    ContextMenuWatch(std::function<void(QObject *, QContextMenuEvent *)> handler, QObject *parent)
        : QObject(parent)
        , m_handler(std::move(handler))
    { }

protected:
    // Calls the handler first, then the base filter, which returns false, so the event is never
    // consumed and the menu still opens.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ContextMenu)
            m_handler(watched, static_cast<QContextMenuEvent *>(event));
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(QObject *, QContextMenuEvent *)> m_handler;
};

// The id in column 1 of a tree item.
int itemId(const QTreeWidgetItem *item, bool *number)
{
    // number is false when column 1 is not an integer; the returned 0 then means nothing.
    return item->text(1).toInt(number);
}

// The attributes of a "domain" or "page" element, read from its item.
QDomElement itemElement(QDomDocument &document, const QString &name, const QTreeWidgetItem *item)
{
    // Column 0 is the address, 1 the id, 2 newLink and 3 the total. lock is "true" whenever column
    // 0 carries any icon.
    QDomElement element = document.createElement(name);
    element.setAttribute(QStringLiteral("id"), item->text(1));
    element.setAttribute(QStringLiteral("address"), item->text(0));
    element.setAttribute(QStringLiteral("newLink"), item->text(2));
    element.setAttribute(QStringLiteral("total"), item->text(3));
    element.setAttribute(
        QStringLiteral("lock"), item->icon(0).isNull() ? QStringLiteral("false") : QStringLiteral("true"));
    return element;
}

} // namespace

// One file per userId, tree.sav in that user's folder.
QString mainWindow::savedTreeFile() const
{
    return ProgramFolder::userFolder(userId) + QStringLiteral("/tree.sav");
}

// Deletes the old model, then rebuilds sites either from the saved file or from the ids in table
// host, building a domen from each id. Finally each site adds its item to the tree.
void mainWindow::createTree()
{
    const QString function = QStringLiteral("void mainWindow::createTree()");
    log->write(function + QStringLiteral("\tstart"));
    qDeleteAll(sites);
    sites.clear();

    QFile saved(savedTreeFile());
    if (saved.exists()) {
        // A file that cannot be read leaves the tree empty until the next
        // refresh brings the sites back; the database is not asked.
        QDomDocument document;
        // Namespace processing is off; a failed open or parse loads nothing.
        if (saved.open(QIODevice::ReadOnly) && document.setContent(QString::fromUtf8(saved.readAll()), false))
            loadDomainsFromTree(document.documentElement());
        saved.close();
    } else {
        const QString hostError = QStringLiteral("Mainwindow: createTree: table host error ");
        QSqlQuery countQuery(db->database());
        int count = 0;
        // The count only sizes the progress dialog. If the query fails, count stays 0 and loading
        // goes on; if the result has no row or does not parse, createTree ends here.
        if (countQuery.exec(QStringLiteral("select count(id) from host where deleted = 0"))) {
            const QVariant value = countQuery.next() ? countQuery.value(0) : QVariant();
            bool number = false;
            count = value.toInt(&number);
            if (!number) {
                log->write(QStringLiteral("mainwindow: createTree: parse error value ") + value.toString());
                log->write(function + QStringLiteral("\tend with error"));
                return;
            }
        } else {
            log->write(hostError + countQuery.lastError().text());
        }

        QSqlQuery ids(db->database());
        ids.setForwardOnly(true);
        // order by ban puts hosts with ban 0, the scanned ones, ahead of banned ones in the tree.
        if (ids.exec(QStringLiteral("select id from host where deleted = 0 order by ban"))) {
            QProgressDialog progress(tr("Loading, wait please..."), QString(), 0, count, this);
            progress.setCancelButton(nullptr);
            // Shown only once loading is expected to take longer than a second; processEvents lets
            // it paint meanwhile.
            progress.setMinimumDuration(1000);
            progress.setWindowModality(Qt::WindowModal);
            int row = 0;
            while (ids.next()) {
                progress.setValue(++row);
                QCoreApplication::processEvents();
                bool number = false;
                const int id = ids.value(0).toInt(&number);
                // A non-numeric id ends the load. The sites read so far stay in the list, but
                // createTree returns before they get tree items.
                if (!number) {
                    log->write(QStringLiteral("mainwindow: createTree: parse error value ") + ids.value(0).toString());
                    log->write(function + QStringLiteral("\tend with error"));
                    progress.close();
                    return;
                }
                sites.append(new domen(id));
            }
            progress.setMaximum(count);
            progress.close();
        } else {
            log->write(hostError + ids.lastError().text());
        }
    }

    for (domen *site : qAsConst(sites))
        site->createDomenItem(tree);
    log->write(function + QStringLiteral("\tend"));
}

// Adds one domen per "domain" child of root, in file order. A missing id becomes 0, and lock is
// true unless the attribute is exactly "false", so a missing lock attribute means locked.
void mainWindow::loadDomainsFromTree(const QDomElement &root)
{
    for (QDomElement element = root.firstChildElement(QStringLiteral("domain")); !element.isNull();
         element = element.nextSiblingElement(QStringLiteral("domain"))) {
        sites.append(new domen(element,
            element.attribute(QStringLiteral("id")).toInt(),
            element.attribute(QStringLiteral("address")),
            element.attribute(QStringLiteral("newLink")),
            element.attribute(QStringLiteral("total")).toInt(),
            element.attribute(QStringLiteral("lock")) != QLatin1String("false")));
    }
}

// Writes what the tree shows rather than the model: each top-level item becomes a "domain" element
// holding one "page" element per child, the layout loadDomainsFromTree reads back.
void mainWindow::saveTree()
{
    QDomDocument document(QStringLiteral("tree"));
    QDomElement root = document.createElement(QStringLiteral("domains"));
    document.appendChild(root);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *siteItem = tree->topLevelItem(i);
        QDomElement site = itemElement(document, QStringLiteral("domain"), siteItem);
        for (int j = 0; j < siteItem->childCount(); ++j)
            site.appendChild(itemElement(document, QStringLiteral("page"), siteItem->child(j)));
        root.appendChild(site);
    }

    // Replaces the old file only once the new one is complete: an end of the
    // program while writing must not leave half a tree behind.
    QSaveFile file(savedTreeFile());
    // If the file cannot be opened, nothing is written and the old file stays.
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(document.toString(1).toUtf8());
    file.commit();
}

// A linear search returning the first site with the id, or nullptr; it writes two log lines on
// every call.
domen *mainWindow::getDomenById(int id)
{
    const QString function = QStringLiteral("domen* mainWindow::getDomenById(int)");
    log->write(function + QStringLiteral("\tstart"));
    domen *found = nullptr;
    for (domen *site : qAsConst(sites)) {
        if (site->id() == id) {
            found = site;
            break;
        }
    }
    log->write(function + QStringLiteral("\tend"));
    return found;
}

// Lets the site add items for new pages, then recounts each page child and rewrites an item whose
// counts changed. A changed count, or changed passed in true, rewrites the site item after that
// child and every later child checked. A site with no children is not rewritten here.
void mainWindow::refreshSiteItem(QTreeWidgetItem *item, int pageId, bool changed)
{
    bool number = false;
    domen *site = getDomenById(itemId(item, &number));
    // An item the model does not know is left as it is.
    if (!number || !site)
        return;
    site->checkNewPages(item);
    const int children = item->childCount();
    for (int i = 0; i < children; ++i) {
        QTreeWidgetItem *child = item->child(i);
        const int childId = itemId(child, &number);
        // Children with an unparsable id are skipped. With pageId 7, only the child whose id is 7
        // is recounted.
        if (!number || (pageId != -1 && childId != pageId))
            continue;
        page *shown = site->getPageById(childId);
        if (shown && shown->updateCounts()) {
            shown->updateTreeItem(child);
            changed = true;
        }
        if (changed)
            site->updateDomenItem(item);
    }
}

// domainId -1 refreshes every site; otherwise only top-level items whose id parses and equals
// domainId. force is handed on as changed.
void mainWindow::updateTreeItem(int domainId, int pageId, bool force)
{
    const QString function = QStringLiteral("void mainWindow::updateTreeItem(int, int, bool)");
    log->write(function + QStringLiteral("\tstart"));
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = tree->topLevelItem(i);
        bool number = false;
        const int id = itemId(item, &number);
        if (domainId == -1 || (number && id == domainId))
            refreshSiteItem(item, pageId, force);
    }
    log->write(function + QStringLiteral("\tend"));
}

// Adds the sites that appeared in table host, recounts every site item, reloads the shown view and
// puts the time in the status bar.
void mainWindow::onRefreshData()
{
    const QString function = QStringLiteral("void mainWindow::onRefreshData()");
    log->write(function + QStringLiteral("\tstart"));

    // Sites added to table host since the list was read.
    QStringList marks;
    // One "?" per known site, so the ids are bound as values: sites 3 and 5 give "id not in (?,?)"
    // bound to [3, 5].
    QVariantList known;
    for (const domen *site : qAsConst(sites)) {
        marks << QStringLiteral("?");
        known << site->id();
    }
    QSqlQuery query(db->database());
    QList<int> added;
    if (siteModel::run(query,
            QStringLiteral("select id from host where deleted = 0 and id not in (") + marks.join(QLatin1Char(','))
                + QLatin1Char(')'),
            known)) {
        while (query.next()) {
            bool number = false;
            const int id = query.value(0).toInt(&number);
            // A non-numeric id stops the whole refresh before any site is added, since sites are
            // added only after the loop.
            if (!number) {
                log->write(
                    QStringLiteral("MainWindow:onRefreshData: error parsing value ") + query.value(0).toString());
                log->write(function + QStringLiteral("\tend with error"));
                return;
            }
            added << id;
        }
    } else {
        log->write(QStringLiteral("MainWindow:onRefreshData: table host error") + query.lastError().text());
    }
    // Sites are created only after the whole result has been read.
    for (int id : qAsConst(added)) {
        auto *site = new domen(id);
        sites.append(site);
        site->createDomenItem(tree);
    }

    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        refreshSiteItem(tree->topLevelItem(i), -1, false);

    // The links of the selection, or with nothing selected the start view:
    // the last news of all sites come in as they are stored.
    if (currentDomenId > 0 || currentDomenId == -1)
        reloadShownView();
    statusBar()->showMessage(tr("Updated at ") + QTime::currentTime().toString(QStringLiteral("hh:mm:ss")));
    log->write(function + QStringLiteral("\tend"));
}

// A child item selects its page under the parent's site, shows the panel and loads the tools. A
// top-level item selects the site with page -1 and hides the panel. Either way the filter is
// turned off and the changes load sorted by date, newest first. An id that does not parse returns
// early.
void mainWindow::onTreeItemClicked(QTreeWidgetItem *item, int column)
{
    Q_UNUSED(column)
    if (!item)
        return;
    bool number = false;
    if (QTreeWidgetItem *parent = item->parent()) {
        const int domenId = itemId(parent, &number);
        if (!number) {
            log->write(QStringLiteral("mainWindow:onTreeItemClicked: error parse currentDomenId"));
            return;
        }
        currentDomenId = domenId;
        const int pageId = itemId(item, &number);
        if (!number) {
            log->write(QStringLiteral("mainWindow:onTreeItemClicked: error parse currentPageId"));
            return;
        }
        currentPageId = pageId;
        // Escaped: a page address can come from any local web page.
        caption->setTextFormat(Qt::RichText);
        caption->setText(tr("Changes for page") + QStringLiteral(" \"<b>") + item->text(0).toHtmlEscaped()
            + QStringLiteral("</b>\""));
        toolsPanel->show();
        loadTools(currentPageId);
    } else {
        const int domenId = itemId(item, &number);
        if (!number) {
            log->write(QStringLiteral("mainWindow:onTreeItemClicked: error parse currentDomenId"));
            return;
        }
        currentDomenId = domenId;
        currentPageId = -1;
        const domen *site = getDomenById(currentDomenId);
        // The host from the model, or the item text when the model lacks the site.
        const QString host = site ? site->host() : item->text(0);
        caption->setTextFormat(Qt::RichText);
        caption->setText(
            tr("Changes for domen") + QStringLiteral(" \"<b>") + host.toHtmlEscaped() + QStringLiteral("</b>\""));
        toolsPanel->hide();
    }
    showFilterOff();
    loadDataChanged(currentDomenId, currentPageId, QString(), 0, 0, QStringLiteral("date"), QStringLiteral("desc"));
}

// One filter goes on both the tree and its viewport. Before a menu opens, the item under it, or
// the current item for the menu key, is selected unless it already is, so the menu's commands act
// on it.
void mainWindow::watchTreeContextMenus()
{
    // A right click moves the tree's current item without itemClicked, and
    // the menu opens on the press; the menu key opens it for the current item.
    auto *watch = new ContextMenuWatch(
        [this](QObject *watched, QContextMenuEvent *event) {
            QTreeWidgetItem *item = nullptr;
            // Mouse events on the viewport already have viewport coordinates; those on the tree
            // itself are mapped into them, as itemAt expects.
            if (event->reason() == QContextMenuEvent::Keyboard)
                item = tree->currentItem();
            else if (watched == tree->viewport())
                item = tree->itemAt(event->pos());
            else
                item = tree->itemAt(tree->viewport()->mapFrom(tree, event->pos()));
            if (!item)
                return;
            bool number = false;
            const int id = itemId(item, &number);
            // Already selected means a page whose id is currentPageId, or a site whose id is
            // currentDomenId while no page is selected. Otherwise the click handler reloads the
            // caption, tools and list.
            const bool selected =
                number && (item->parent() ? currentPageId == id : currentPageId == -1 && currentDomenId == id);
            if (!selected)
                onTreeItemClicked(item, 0);
        },
        tree);
    tree->installEventFilter(watch);
    tree->viewport()->installEventFilter(watch);
}

// Queues the archive, delete and ban group for the page, deletes the item, removes the page from
// the model and rewrites the site item. Returns whether the site has no pages left, or, for a site
// the model lacks, whether its item has no children. An unparsable page id queues nothing, but the
// item is still deleted.
bool mainWindow::deletePageItem(QTreeWidgetItem *item)
{
    QTreeWidgetItem *siteItem = item->parent();
    bool pageNumber = false;
    bool siteNumber = false;
    const int pageId = itemId(item, &pageNumber);
    const int siteId = siteItem ? itemId(siteItem, &siteNumber) : -1;
    if (pageNumber) {
        // One group: a copy that is given up must not leave the deletion to
        // go through alone, and a page whose links are kept stays watched.
        const QVariantList id { pageId };
        pool->addGroup({
            { QStringLiteral("insert into arhive(title,url) select title, url from link where pageId = ?"), id },
            { QStringLiteral("delete from link where pageId = ?"), id },
            { QStringLiteral("update config set ban = 1 where pageId = ?"), id },
        });
        refreshAfterWrite = true;
    } else {
        log->write(QStringLiteral("mainWindow:deletePageItem: error parse pageId"));
    }
    // Deleting a QTreeWidgetItem removes it from its parent, so siteItem's child count drops at
    // once.
    delete item;

    domen *site = siteNumber ? getDomenById(siteId) : nullptr;
    if (!site)
        return siteItem && siteItem->childCount() == 0;
    if (pageNumber)
        site->removePage(pageId);
    const bool empty = site->pageList().isEmpty();
    site->updateDomenItem(siteItem);
    return empty;
}

// Queues host deleted = 1 and ban = 1 for every config row of the host as one group, then deletes
// the top-level item.
void mainWindow::deleteDomainItem(QTreeWidgetItem *item)
{
    bool number = false;
    const int siteId = itemId(item, &number);
    if (number) {
        refreshAfterWrite = true;
        // Every page of the host, those the tree has not shown yet included.
        const QVariantList id { siteId };
        pool->addGroup({
            { QStringLiteral("update host set deleted = 1 where id = ?"), id },
            { QStringLiteral("update config set ban = 1 where hostId = ?"), id },
        });
    } else {
        log->write(QStringLiteral("mainWindow:deleteDomainItem: error parse domainId"));
    }
    delete item;
}

// A page item removes only that page and warns when its site is left empty. A site item removes
// every page and then the site. There is no confirmation here.
void mainWindow::onDeleteItem()
{
    QTreeWidgetItem *item = tree->currentItem();
    if (!item)
        return;
    if (item->parent()) {
        if (deletePageItem(item))
            MessageBoxes::warning(this, tr("Warning"), tr("Domain is empty"));
        return;
    }
    // Always child(0), because each call deletes that child and the rest move down.
    while (item->childCount() > 0)
        deletePageItem(item->child(0));
    deleteDomainItem(item);
}

} // namespace kv::tray
