#pragma once

#include <QList>
#include <QString>

class QDomNode;
class QTreeWidget;
class QTreeWidgetItem;

namespace kv {
class Log;
}

namespace kv::tray {

class DataBase;
class page;

// One watched site: a row of table `host`, the pages of it that are watched
// (in the order they were read; owned), the sums of their counts and its
// top-level item in the main window's tree. It reads the user's database
// through the shared connection and writes its steps to the tray log; GUI
// thread only.
//
// The sums are taken from the pages when the site is read from the database,
// after checkNewPages() and when the item is rewritten; a site restored from
// the saved tree keeps its saved sums until then.
class domen
{
    Q_DISABLE_COPY_MOVE(domen)

public:
    // From the database: the host row and the pages whose config is not
    // banned.
    explicit domen(int id);
    // From a "domain" element of the saved tree (`text` is its "address", the
    // text of the site's item, and `newLink` its "Unread" text) and the "page"
    // elements inside it. Nothing is read from the database.
    domen(const QDomNode &node, int id, const QString &text, const QString &newLink, int total, bool ban);
    ~domen();

    int id() const { return m_id; }
    QString host() const { return m_host; }
    bool ban() const { return m_ban; }
    int total() const { return m_total; }
    int newLocal() const { return m_newLocal; }
    int newServer() const { return m_newServer; }

    // Adds the site's pages that are watched but not in the list yet, each as
    // the last child of `item`.
    void checkNewPages(QTreeWidgetItem *item);
    // The site's item with the items of its pages, appended at the end of the
    // tree's top level.
    void createDomenItem(QTreeWidget *&tree);
    // Takes the sums from the pages and rewrites the item; the lock shows when
    // no page is scanned.
    void updateDomenItem(QTreeWidgetItem *item);

    // The first page with that id, or null.
    page *getPageById(int id) const;
    // Takes the first page with that id out of the list and deletes it.
    void removePage(int id);
    QList<page *> pageList() const { return m_pages; }
    void setPagesTop(bool top);
    bool hasTopPage() const;

    // Sums over the pages, not stored.
    int newLocalSum() const;
    int newServerSum() const;
    int totalSum() const;

    // Recounts the pages in order up to the first whose counts changed; true
    // when one did.
    bool updateLinks();

private:
    void takeSums();
    QString itemText() const;

    int m_id;
    QString m_host;
    bool m_ban = false;
    QList<page *> m_pages;
    DataBase *m_database;
    Log *m_log;
    int m_total = 0;
    int m_newLocal = 0;
    int m_newServer = 0;
};

} // namespace kv::tray
