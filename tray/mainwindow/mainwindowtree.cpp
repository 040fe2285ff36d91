// The tree of sites and pages: building it, saving it, refreshing it,
// selecting in it and deleting from it. Refreshing, selecting and deleting are
// not built yet.

#include <QCoreApplication>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QProgressDialog>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include "common/log.h"
#include "common/programfolder.h"
#include "tray/data/database.h"
#include "tray/mainwindow/domen.h"
#include "tray/mainwindow/mainwindow.h"

namespace kv::tray {

namespace {

// The attributes of a "domain" or "page" element, read from its item.
QDomElement itemElement(QDomDocument &document, const QString &name, const QTreeWidgetItem *item)
{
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

QString mainWindow::savedTreeFile() const
{
    return ProgramFolder::userFolder(userId) + QStringLiteral("/tree.sav");
}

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
        if (saved.open(QIODevice::ReadOnly) && document.setContent(QString::fromUtf8(saved.readAll()), false))
            loadDomainsFromTree(document.documentElement());
        saved.close();
    } else {
        const QString hostError = QStringLiteral("Mainwindow: createTree: table host error ");
        QSqlQuery countQuery(db->database());
        int count = 0;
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
        if (ids.exec(QStringLiteral("select id from host where deleted = 0 order by ban"))) {
            QProgressDialog progress(tr("Loading, wait please..."), QString(), 0, count, this);
            progress.setCancelButton(nullptr);
            progress.setMinimumDuration(1000);
            progress.setWindowModality(Qt::WindowModal);
            int row = 0;
            while (ids.next()) {
                progress.setValue(++row);
                QCoreApplication::processEvents();
                bool number = false;
                const int id = ids.value(0).toInt(&number);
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
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(document.toString(1).toUtf8());
    file.commit();
}

void mainWindow::onRefreshData()
{ }

void mainWindow::onTreeItemClicked(QTreeWidgetItem *item, int column)
{
    Q_UNUSED(item)
    Q_UNUSED(column)
}

void mainWindow::onDeleteItem()
{ }

} // namespace kv::tray
