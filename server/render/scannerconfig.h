#pragma once

#include <optional>

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QRecursiveMutex>
#include <QString>
#include <QThreadStorage>

#include "server/render/pageconfig.h"

namespace kv::server {

class DataBase;

// kv_server's cache of the watched pages: the row of table "config" of every
// page with its page and its site, looked up by page address.
//
// Lookups give copies taken under the cache's one mutex. A page found by
// address is read again (its config, page and site rows) before it is handed
// out, so changes that kv_tray and the other programs make reach the caller,
// and a page whose config or page row is gone leaves the cache. A lookup that
// finds nothing loads the pages added since the last load first, when table
// "config" has changed since then.
//
// Every operation may run on any thread: each thread reads through a database
// object of its own, and writes go through the process's one writer.
class ScannerConfig
{
public:
    // The process's cache, made on first use and kept until the process ends.
    static ScannerConfig &instance();

    ScannerConfig();
    // Threads other than the destroying one must have ended.
    ~ScannerConfig();
    ScannerConfig(const ScannerConfig &) = delete;
    ScannerConfig &operator=(const ScannerConfig &) = delete;

    // The calling thread's database object, made on its first call and
    // removed with the thread.
    DataBase *getDataBase();

    // Adds every page of table "config" that is not cached yet and whose page
    // row exists. A page address loses one trailing "/"; changesCount is the
    // live count of the page's unread links.
    void load();
    int count();
    // Forgets every cached page and the calling thread's database object, as
    // at the start of the process (tests that move to another database).
    void clear();
    // The page at that position of the load order.
    std::optional<PageConfig> at(int index);
    // The page whose address is exactly `url`; none for an empty `url`.
    std::optional<PageConfig> configByUrl(const QString &url);
    // The cached record of a page as it is, without reading it again.
    std::optional<PageConfig> cached(int pageId);

    // Sets config.changesCount to the page's number of unread links; the
    // cached value stays.
    void updateChangesCount(int pageId);
    // The same for several pages in one transaction, in the order given.
    void updateChangesCount(const QList<int> &pageIds);
    // Sets config.timer; the cached value stays.
    void setTimer(int pageId, int timer);
    // Whether any unread link exists.
    bool haveNew();
    // config.top and config.timer as stored (false and 0 without a row).
    bool top(int pageId);
    int timer(int pageId);

private:
    std::optional<PageConfig> find(const QString &url);
    bool reread(int pageId);
    bool readPage(PageConfig &config);
    void remove(int pageId);
    bool configChangedSinceLoad();

    QRecursiveMutex m_mutex;
    QHash<int, PageConfig> configs; // by page id
    QList<int> pageIds; // load order
    QMultiHash<QString, int> m_byUrl;
    QThreadStorage<DataBase *> m_dataBases;
    // What the last load saw of table "config".
    qint64 m_loadedRows = -1;
    qint64 m_loadedMaxId = -1;
    bool m_loadSkipped = false;
};

} // namespace kv::server
