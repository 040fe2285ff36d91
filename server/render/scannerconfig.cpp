/*
 * Keeps one process-wide cache of watched pages, built from table config and joined with each
 * config's page and host rows. Entries are keyed by page id, with a list in load order for indexed
 * access and an address index for lookups. Every thread gets its own DataBase through thread-local
 * storage. A lookup by address rereads the matching rows, and it reloads only when a small count
 * and max-id query shows the table has changed since the last load.
 */
#include "server/render/scannerconfig.h"

#include <algorithm>

#include "server/web/database.h"

namespace kv::server {

namespace {

// A query whose only placeholder is :id.
SqlQuery byId(const QString &text, int id)
{
    SqlQuery query(text);
    query.bindValue(QStringLiteral(":id"), id);
    return query;
}

// Sets the page's changesCount to its number of unread links, those with showed 0. The same page
// id is bound to both placeholders.
SqlQuery changesCountUpdate(int pageId)
{
    SqlQuery query(QStringLiteral("update config set changesCount = (select count(id) from link where showed = :showed "
                                  "and pageId = :linkPageId) where pageId = :pageId"));
    query.bindValue(QStringLiteral(":showed"), 0);
    query.bindValue(QStringLiteral(":linkPageId"), pageId);
    query.bindValue(QStringLiteral(":pageId"), pageId);
    return query;
}

} // namespace

ScannerConfig &ScannerConfig::instance()
{
    // Created on the first call; local static initialisation runs once even when threads race.
    static auto *config = new ScannerConfig;
    return *config;
}

ScannerConfig::ScannerConfig() = default;

ScannerConfig::~ScannerConfig()
{
    if (m_dataBases.hasLocalData())
        m_dataBases.setLocalData(nullptr); // deletes this thread's object
}

DataBase *ScannerConfig::getDataBase()
{
    const QMutexLocker lock(&m_mutex);
    // One DataBase per calling thread, created lazily; other threads' objects are left alone.
    if (!m_dataBases.hasLocalData())
        m_dataBases.setLocalData(new DataBase(QString(), QStringLiteral("DataBase* ScannerConfig::getDataBase()")));
    return m_dataBases.localData();
}

void ScannerConfig::load()
{
    const QMutexLocker lock(&m_mutex);
    DataBase *db = getDataBase();
    const QList<QVariantMap> rows = db->select(QStringLiteral("select * from config"));
    qint64 maxId = 0;
    bool skipped = false;
    for (const QVariantMap &row : rows) {
        // The maximum covers every row, including rows already cached and rows skipped below.
        maxId = std::max(maxId, row.value(QStringLiteral("id")).toLongLong());
        const int pageId = row.value(QStringLiteral("pageId")).toInt();
        // A load only adds pages; configs already cached are not refreshed here.
        if (configs.contains(pageId))
            continue;
        PageConfig config;
        row >> config;
        if (!readPage(config)) {
            skipped = true; // tried again at the next load
            continue;
        }
        SqlQuery unread(
            QStringLiteral("select count(id) as count from link where showed = :showed and pageId = :pageId"));
        unread.bindValue(QStringLiteral(":showed"), 0);
        unread.bindValue(QStringLiteral(":pageId"), pageId);
        const QVariantMap counted = db->selectOne(unread);
        // With no count row, changesCount keeps the value read from the config column.
        if (!counted.isEmpty())
            config.changesCount = counted.value(QStringLiteral("count")).toInt();
        configs.insert(pageId, config);
        pageIds.append(pageId);
        // The address index may hold several page ids for one address.
        m_byUrl.insert(config.page.url, pageId);
    }
    // These are the figures configChangedSinceLoad compares against.
    m_loadedRows = rows.size();
    m_loadedMaxId = maxId;
    m_loadSkipped = skipped;
}

// Reads the page row and the site row of a config into it; false when the
// page row is missing.
bool ScannerConfig::readPage(PageConfig &config)
{
    DataBase *db = getDataBase();
    const QVariantMap pageRow =
        db->selectOne(byId(QStringLiteral("select id, url, mask, image from page where id = :id"), config.pageId));
    if (pageRow.isEmpty())
        return false;
    pageRow >> config.page;
    if (config.page.url.endsWith(QLatin1Char('/')))
        config.page.url.chop(1);
    const QVariantMap hostRow = db->selectOne(byId(QStringLiteral("select * from host where id = :id"), config.hostId));
    // Reset first, so a rereading config loses its old site when the host row is now missing.
    config.host.reset();
    if (!hostRow.isEmpty()) {
        HostRecord host;
        hostRow >> host;
        config.host = host;
    }
    return true;
}

void ScannerConfig::clear()
{
    const QMutexLocker lock(&m_mutex);
    configs.clear();
    pageIds.clear();
    m_byUrl.clear();
    // -1 never equals a real row count, so after a clear the next missed address lookup reloads.
    m_loadedRows = -1;
    m_loadedMaxId = -1;
    m_loadSkipped = false;
    if (m_dataBases.hasLocalData())
        m_dataBases.setLocalData(nullptr);
}

int ScannerConfig::count()
{
    const QMutexLocker lock(&m_mutex);
    return pageIds.size();
}

std::optional<PageConfig> ScannerConfig::at(int index)
{
    const QMutexLocker lock(&m_mutex);
    if (index < 0 || index >= pageIds.size())
        return std::nullopt;
    return cached(pageIds.at(index));
}

std::optional<PageConfig> ScannerConfig::cached(int pageId)
{
    const QMutexLocker lock(&m_mutex);
    const auto found = configs.constFind(pageId);
    if (found == configs.constEnd())
        return std::nullopt;
    // Returns a copy; later cache changes do not reach it.
    return *found;
}

std::optional<PageConfig> ScannerConfig::configByUrl(const QString &url)
{
    if (url.isEmpty())
        return std::nullopt;
    const QMutexLocker lock(&m_mutex);
    if (auto config = find(url))
        return config;
    // A miss reloads only when the table has changed, then tries the lookup once more.
    if (!configChangedSinceLoad())
        return std::nullopt;
    load();
    return find(url);
}

// The cached pages of that address, each read again, oldest page id first.
std::optional<PageConfig> ScannerConfig::find(const QString &url)
{
    QList<int> candidates = m_byUrl.values(url);
    // Ascending, so the lowest page id wins. For example, with ids 9 and 4 on one address, 4 is
    // tried first.
    std::sort(candidates.begin(), candidates.end());
    for (const int pageId : qAsConst(candidates)) {
        if (!reread(pageId))
            continue;
        const PageConfig &config = configs[pageId];
        // Checked again, since reread may have given the page a new address.
        if (config.page.url == url)
            return config;
    }
    return std::nullopt;
}

// Reads a cached page's config, page and site rows again; a page whose config
// or page row is gone leaves the cache.
bool ScannerConfig::reread(int pageId)
{
    // Callers pass only cached ids, so operator[] finds an existing entry.
    PageConfig &current = configs[pageId];
    const QVariantMap configRow =
        getDataBase()->selectOne(byId(QStringLiteral("select * from config where id = :id"), current.id));
    PageConfig fresh;
    configRow >> fresh;
    // The page leaves the cache when its config row is gone, now names another page, or its page
    // row is missing.
    if (configRow.isEmpty() || fresh.pageId != pageId || !readPage(fresh)) {
        remove(pageId);
        return false;
    }
    // Keeps the address index in step with the new address.
    if (fresh.page.url != current.page.url) {
        m_byUrl.remove(current.page.url, pageId);
        m_byUrl.insert(fresh.page.url, pageId);
    }
    // changesCount now comes from the config column, not from a link count as in load.
    current = fresh;
    return true;
}

void ScannerConfig::remove(int pageId)
{
    const auto found = configs.find(pageId);
    if (found == configs.end())
        return;
    // The address entry is removed while the iterator is still valid.
    m_byUrl.remove(found->page.url, pageId);
    configs.erase(found);
    pageIds.removeOne(pageId);
}

// One small select: whether table "config" has rows the last load did not
// see, or lost some, or the last load left pages out for want of their rows.
bool ScannerConfig::configChangedSinceLoad()
{
    // Skipped pages make every miss count as a change, so each one triggers a load.
    if (m_loadSkipped)
        return true;
    const QVariantMap row =
        getDataBase()->selectOne(QStringLiteral("select count(*) as n, ifnull(max(id), 0) as maxId from config"));
    // No result row counts as unchanged.
    if (row.isEmpty())
        return false;
    // Say 10 rows with max id 12 were loaded; one row deleted and another added gives 10 rows with
    // max id 13, which counts as a change.
    return row.value(QStringLiteral("n")).toLongLong() != m_loadedRows
        || row.value(QStringLiteral("maxId")).toLongLong() != m_loadedMaxId;
}

void ScannerConfig::updateChangesCount(int pageId)
{
    const QMutexLocker lock(&m_mutex);
    getDataBase()->write(changesCountUpdate(pageId));
}

void ScannerConfig::updateChangesCount(const QList<int> &pageIds)
{
    const QMutexLocker lock(&m_mutex);
    QList<SqlQuery> queries;
    queries.reserve(pageIds.size());
    for (const int pageId : pageIds)
        queries.append(changesCountUpdate(pageId));
    // All pages' updates go to the database in one write call.
    getDataBase()->write(queries);
}

void ScannerConfig::setTimer(int pageId, int timer)
{
    const QMutexLocker lock(&m_mutex);
    // Only the database changes; the cached timer keeps its old value until the page is reread.
    SqlQuery query(QStringLiteral("update config set timer = :timer where pageId = :pageId"));
    query.bindValue(QStringLiteral(":timer"), timer);
    query.bindValue(QStringLiteral(":pageId"), pageId);
    getDataBase()->write(query);
}

bool ScannerConfig::haveNew()
{
    const QMutexLocker lock(&m_mutex);
    // Stops at the first unread link instead of counting the table.
    return getDataBase()
        ->selectOne(QStringLiteral("select exists(select 1 from links where showed = 0) as have"))
        .value(QStringLiteral("have"))
        .toBool();
}

bool ScannerConfig::top(int pageId)
{
    const QMutexLocker lock(&m_mutex);
    SqlQuery query(QStringLiteral("select top from config where pageId = :pageId"));
    query.bindValue(QStringLiteral(":pageId"), pageId);
    // With no config row the value is empty, so the result is false; timer likewise gives 0.
    return getDataBase()->selectOne(query).value(QStringLiteral("top")).toBool();
}

int ScannerConfig::timer(int pageId)
{
    const QMutexLocker lock(&m_mutex);
    SqlQuery query(QStringLiteral("select timer from config where pageId = :pageId"));
    query.bindValue(QStringLiteral(":pageId"), pageId);
    return getDataBase()->selectOne(query).value(QStringLiteral("timer")).toInt();
}

} // namespace kv::server
