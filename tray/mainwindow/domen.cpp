/*
 * Holds one watched site and the pages of it that are watched, read either from the database or
 * from a "domain" element of the saved tree. The site builds its top-level tree item from the
 * pages' own items. It keeps three stored sums (total, unread local, unread server) that
 * takeSums() refreshes from the pages. checkNewPages() reuses the same open-ended page query as
 * the database constructor, so the query text and pageFromRow() must keep the same column order.
 */
#include "tray/mainwindow/domen.h"

#include <algorithm>

#include <QDomElement>
#include <QDomNode>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVariant>

#include "common/log.h"
#include "tray/data/database.h"
#include "tray/mainwindow/page.h"
#include "tray/mainwindow/sitemodel.h"

namespace kv::tray {

namespace {

// The site's watched pages; the subquery stays open for checkNewPages().
QString pageQueryHead()
{
    // The parenthesis is left open on purpose: the constructor closes it with ")", and
    // checkNewPages() closes it and adds an "id not in" list.
    return QStringLiteral("select id,url, title, keywords, timeupdate from page where id in "
                          "(select pageId from config where ban = 0 and hostId = ?");
}

// Reads the columns in the order of pageQueryHead()'s select. The caller owns the returned page.
page *pageFromRow(const QSqlQuery &query)
{
    return new page(query.value(0).toInt(),
        query.value(1).toString(),
        query.value(2).toString(),
        query.value(3).toString(),
        query.value(4).toInt());
}

// The host of a site item's text: "example.org (3)" gives "example.org".
QString hostOfItemText(const QString &text)
{
    const int bracket = text.indexOf(QLatin1Char('('));
    // For "example.org (3)" the bracket is at 12 and left(11) gives "example.org". A text without
    // "(" is kept whole. For "(3)", qMax turns left(-1), which would return the whole string, into
    // left(0), an empty host.
    return bracket < 0 ? text : text.left(qMax(0, bracket - 1));
}

} // namespace

domen::domen(int id)
    : m_id(id)
    , m_database(DataBase::instance())
    , m_log(Log::instance())
{
    m_database->open();
    QSqlQuery site(m_database->database());
    // If the host query fails, the host stays empty, no pages are read and the sums keep their
    // zero defaults.
    if (!siteModel::run(site, QStringLiteral("select id,host,ban from host where id = ?"), { m_id })) {
        m_log->write(QStringLiteral("Domen: init: table host is empty") + site.lastError().text());
        return;
    }
    // Only the first row is used. With no row, the host stays empty and there are no pages, so the
    // sums taken below are all 0.
    if (site.next()) {
        m_host = site.value(1).toString();
        m_ban = site.value(2).toBool();
        QSqlQuery pages(m_database->database());
        if (siteModel::run(pages, pageQueryHead() + QLatin1Char(')'), { m_id })) {
            while (pages.next())
                m_pages.append(pageFromRow(pages));
        } else {
            m_log->write(QStringLiteral("Domen : Init: table page is empty ") + pages.lastError().text());
        }
    }
    takeSums();
}

domen::domen(const QDomNode &node, int id, const QString &text, const QString &newLink, int total, bool ban)
    : m_id(id)
    , m_host(hostOfItemText(text))
    , m_ban(ban)
    , m_database(DataBase::instance())
    , m_log(Log::instance())
    , m_total(total)
{
    const QString function = QStringLiteral("domen::domen(QDomNode, int, QString, QString, int, bool)");
    m_log->write(function + QStringLiteral("\tstart from tree.sav"));
    // Fills m_newLocal and m_newServer from the saved Unread text, which are the sums this site
    // shows until takeSums() runs.
    siteModel::readUnread(newLink, &m_newLocal, &m_newServer);
    for (QDomElement element = node.firstChildElement(QStringLiteral("page")); !element.isNull();
         element = element.nextSiblingElement(QStringLiteral("page"))) {
        // Any lock value other than "false", including a missing attribute, counts as locked. A
        // missing id or total becomes 0.
        m_pages.append(new page(element.attribute(QStringLiteral("id")).toInt(),
            element.attribute(QStringLiteral("address")),
            element.attribute(QStringLiteral("newLink")),
            element.attribute(QStringLiteral("lock")) != QLatin1String("false"),
            element.attribute(QStringLiteral("total")).toInt()));
    }
    m_log->write(function + QStringLiteral("\tend"));
}

domen::~domen()
{
    qDeleteAll(m_pages);
}

void domen::checkNewPages(QTreeWidgetItem *item)
{
    const QString function = QStringLiteral("void domen::checkNewPages(QTreeWidgetItem*)");
    m_log->write(function + QStringLiteral("\tstart"));
    // "… hostId = ?) and id not in (?,?)": the ids of the list close the
    // subquery's condition; an empty list gives "not in ()", which matches
    // every page.
    QVariantList values { m_id };
    QStringList marks;
    // The values follow the placeholders in order. With pages 5 and 9 the values are {site id, 5,
    // 9} and the query ends in "not in (?,?)".
    for (const page *known : qAsConst(m_pages)) {
        values << known->id();
        marks << QStringLiteral("?");
    }
    QSqlQuery query(m_database->database());
    const QString sql =
        pageQueryHead() + QStringLiteral(") and id not in (") + marks.join(QLatin1Char(',')) + QLatin1Char(')');
    if (siteModel::run(query, sql, values)) {
        while (query.next()) {
            page *added = pageFromRow(query);
            added->createTreeItem(item);
            m_pages.append(added);
        }
    } else {
        m_log->write(QStringLiteral("Domen: checkNewPages: table page is empty") + query.lastError().text());
    }
    // The sums are retaken, but the site's item is not rewritten here.
    takeSums();
    m_log->write(function + QStringLiteral("\tend"));
}

void domen::createDomenItem(QTreeWidget *&tree)
{
    const QString function = QStringLiteral("void domen::createDomenItem(QTreeWidget*&)");
    m_log->write(function + QStringLiteral("\tstart"));
    // With a null tree, nothing is created and no end line is logged.
    if (!tree)
        return;
    auto *item = new QTreeWidgetItem;
    for (page *child : qAsConst(m_pages))
        child->createTreeItem(item);
    // Column 1 holds the id, and the main window hides that column.
    item->setData(1, Qt::DisplayRole, m_id);
    siteModel::showLock(item, !hasTopPage());
    // Whether anything is unread comes from the pages, the numbers shown from
    // the site's own sums (the saved ones for a restored site).
    const bool unread = newLocalSum() != 0 || newServerSum() != 0;
    siteModel::writeItem(item, itemText(), m_newLocal, m_newServer, m_total, unread, siteModel::Write::NewItem);
    tree->addTopLevelItem(item);
    m_log->write(function + QStringLiteral("\tend"));
}

void domen::updateDomenItem(QTreeWidgetItem *item)
{
    const QString function = QStringLiteral("void domen::updateDomenItem(QTreeWidgetItem*)");
    m_log->write(function + QStringLiteral("\tstart"));
    // Runs first, so the item shows the sums just taken from the pages.
    takeSums();
    if (item) {
        siteModel::showLock(item, !hasTopPage());
        const bool unread = m_newLocal != 0 || m_newServer != 0;
        siteModel::writeItem(item, itemText(), m_newLocal, m_newServer, m_total, unread, siteModel::Write::Rewrite);
    }
    m_log->write(function + QStringLiteral("\tend"));
}

page *domen::getPageById(int id) const
{
    for (page *candidate : m_pages) {
        if (candidate->id() == id)
            return candidate;
    }
    return nullptr;
}

void domen::removePage(int id)
{
    page *found = getPageById(id);
    if (!found)
        return;
    // removeOne() drops the first entry with that pointer. The page's tree item, if any, is left
    // in place.
    m_pages.removeOne(found);
    delete found;
}

void domen::setPagesTop(bool top)
{
    for (page *each : qAsConst(m_pages))
        each->setTop(top);
}

bool domen::hasTopPage() const
{
    // An empty list gives false, so the lock shows.
    return std::any_of(m_pages.cbegin(), m_pages.cend(), [](const page *each) {
        return each->top();
    });
}

int domen::newLocalSum() const
{
    int sum = 0;
    for (const page *each : m_pages)
        sum += each->newLocal();
    return sum;
}

int domen::newServerSum() const
{
    int sum = 0;
    for (const page *each : m_pages)
        sum += each->newServer();
    return sum;
}

int domen::totalSum() const
{
    int sum = 0;
    for (const page *each : m_pages)
        sum += each->total();
    return sum;
}

bool domen::updateLinks()
{
    const QString function = QStringLiteral("bool domen::updateLinks()");
    m_log->write(function + QStringLiteral("\tstart"));
    // Stops at the first page whose updateCounts() returns true, so later pages are not recounted
    // in this call.
    for (page *each : qAsConst(m_pages)) {
        if (each->updateCounts()) {
            m_log->write(function + QStringLiteral("\tend"));
            return true;
        }
    }
    m_log->write(function + QStringLiteral("\tend"));
    return false;
}

void domen::takeSums()
{
    m_total = totalSum();
    m_newLocal = newLocalSum();
    m_newServer = newServerSum();
}

QString domen::itemText() const
{
    // Gives the format that hostOfItemText() parses back. A host "example.org" with 3 pages
    // becomes "example.org (3)".
    return m_host + QStringLiteral(" (") + QString::number(m_pages.size()) + QLatin1Char(')');
}

} // namespace kv::tray
