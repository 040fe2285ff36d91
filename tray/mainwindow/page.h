#pragma once

#include <QString>

class QTreeWidgetItem;

namespace kv {
class Log;
}

namespace kv::tray {

class DataBase;

// One watched page of a site: a row of table `page` with its `config` row, the
// counts of its links and its item in the main window's tree (a child of the
// site's item). It reads the user's database through the shared connection
// and writes its steps to the tray log; GUI thread only.
class page
{
    Q_DISABLE_COPY_MOVE(page)

public:
    // From the database: the row's values as given; the scan interval and flag
    // from its config row (0 and false without one), the counts from `link`.
    page(int id, const QString &url, const QString &title, const QString &keywords, int timeupdate);
    // From a "page" element of the saved tree: url and title are the address,
    // the interval is 1, scanned unless `lock`, the counts as saved
    // ("newLink" as in the "Unread" column). Nothing is read from the database.
    page(int id, const QString &address, const QString &newLink, bool lock, int total);

    int id() const { return m_id; }
    QString url() const { return m_url; }
    QString title() const { return m_title; }
    QString keywords() const { return m_keywords; }
    int timeupdate() const { return m_timeupdate; }
    int total() const { return m_total; }
    int newLocal() const { return m_newLocal; }
    int newServer() const { return m_newServer; }
    bool hasUnread() const { return m_newLocal != 0 || m_newServer != 0; }

    // The scan interval in minutes and whether the page is scanned (a page
    // that is not shows the lock).
    int timer() const { return m_timer; }
    void setTimer(int minutes) { m_timer = minutes; }
    bool top() const { return m_top; }
    void setTop(bool top) { m_top = top; }

    // The counts from table `link`; 0 when the query fails (logged).
    int calcAllCount();
    int calcNewLocalCount(); // unread, found by this installation
    int calcNewServerCount(); // unread, received from the synchronisation server
    // Recounts total, newLocal and newServer; true when any of them changed.
    bool updateCounts();

    // The page's item, made as the last child of `parent`.
    void createTreeItem(QTreeWidgetItem *&parent);
    // Rewrites the item from the page as it stands (callers recount first):
    // the lock follows the scan flag.
    void updateTreeItem(QTreeWidgetItem *item);

private:
    int count(const QString &sql, const QString &failure);

    int m_id;
    QString m_url;
    QString m_title;
    QString m_keywords;
    int m_total = 0;
    int m_newLocal = 0;
    int m_newServer = 0;
    int m_timeupdate = 0;
    int m_timer = 0;
    bool m_top = false;
    DataBase *m_database;
    Log *m_log;
};

} // namespace kv::tray
