/*
 * Holds one page's scan settings and link counts, either read from table config and counted in
 * table link, or taken from a saved tree with no queries. It writes them into the page's tree item
 * through siteModel. updateCounts recounts and reports whether anything changed, so the caller
 * rewrites the item only then.
 */
#include "tray/mainwindow/page.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTreeWidgetItem>
#include <QVariant>

#include "common/log.h"
#include "tray/data/database.h"
#include "tray/mainwindow/sitemodel.h"

namespace kv::tray {

// timer and top come from the first config row of the page; with no row they keep the values the
// class gives them.
page::page(int id, const QString &url, const QString &title, const QString &keywords, int timeupdate)
    : m_id(id)
    , m_url(url)
    , m_title(title)
    , m_keywords(keywords)
    , m_timeupdate(timeupdate)
    , m_database(DataBase::instance())
    , m_log(Log::instance())
{
    m_database->open();
    QSqlQuery query(m_database->database());
    if (siteModel::run(query, QStringLiteral("select timer,top from config where pageId = ?"), { m_id })) {
        if (query.next()) {
            m_timer = query.value(0).toInt();
            m_top = query.value(1).toBool();
        }
    } else {
        m_log->write(QStringLiteral("Init page: database config is empty ") + query.lastError().text());
    }
    m_total = calcAllCount();
    m_newLocal = calcNewLocalCount();
    m_newServer = calcNewServerCount();
}

// Runs no queries: timer 1, top is the opposite of lock, the title is the address, and the two new
// counts are parsed from the newLink text.
page::page(int id, const QString &address, const QString &newLink, bool lock, int total)
    : m_id(id)
    , m_url(address)
    , m_title(address)
    , m_total(total)
    , m_timer(1)
    , m_top(!lock)
    , m_database(DataBase::instance())
    , m_log(Log::instance())
{
    siteModel::readUnread(newLink, &m_newLocal, &m_newServer);
}

// Runs a count query bound to the page id; a failed query is logged and gives 0, and so does a
// result without a row.
int page::count(const QString &sql, const QString &failure)
{
    QSqlQuery query(m_database->database());
    if (!siteModel::run(query, sql, { m_id })) {
        m_log->write(failure + query.lastError().text());
        return 0;
    }
    return query.next() ? query.value(0).toInt() : 0;
}

int page::calcAllCount()
{
    return count(QStringLiteral("select count(id) from link where pageId = ?"),
        QStringLiteral("Page: calcAllCount: database link is empty "));
}

// Local new links are unshown with device 0 or NULL; server ones below have device above 0.
int page::calcNewLocalCount()
{
    return count(
        QStringLiteral("select count(id) from link where showed = 0 and (device = 0 or device is NULL) and pageId = ?"),
        QStringLiteral("Page: calcNewLocalCount: database link is empty "));
}

int page::calcNewServerCount()
{
    return count(QStringLiteral("select count(id) from link where showed = 0 and device > 0 and pageId = ?"),
        QStringLiteral("Page: calcNewServerCount: database link is empty "));
}

// Stores all three new counts either way and returns whether any differs; a total going from 10 to
// 12 gives true.
bool page::updateCounts()
{
    const int total = calcAllCount();
    const int newLocal = calcNewLocalCount();
    const int newServer = calcNewServerCount();
    const bool changed = total != m_total || newLocal != m_newLocal || newServer != m_newServer;
    m_total = total;
    m_newLocal = newLocal;
    m_newServer = newServer;
    return changed;
}

// parent is taken by reference but never changed; a null parent is logged and nothing is added.
// The id goes into column 1 as display data, which the tree code reads back as text.
void page::createTreeItem(QTreeWidgetItem *&parent)
{
    if (!parent) {
        m_log->write(QStringLiteral("void page::createTreeItem(QTreeWidgetItem*&)\tend with null"));
        return;
    }
    auto *item = new QTreeWidgetItem;
    item->setData(1, Qt::DisplayRole, m_id);
    siteModel::showLock(item, !m_top);
    siteModel::writeItem(item, m_url, m_newLocal, m_newServer, m_total, hasUnread(), siteModel::Write::NewItem);
    parent->addChild(item);
}

void page::updateTreeItem(QTreeWidgetItem *item)
{
    if (!item) {
        m_log->write(QStringLiteral("void page::updateTreeItem(QTreeWidgetItem*)\tend with null"));
        return;
    }
    siteModel::showLock(item, !m_top);
    siteModel::writeItem(item, m_url, m_newLocal, m_newServer, m_total, hasUnread(), siteModel::Write::Rewrite);
}

} // namespace kv::tray
