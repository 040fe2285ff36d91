// The JSON commands on the watched pages: registration ("setpageinfo"), the
// cookie of a page, and the page rules ("getrules", "getcss").
#include <QUrl>

#include "common/log.h"
#include "common/urldomain.h"
#include "common/watchedaddress.h"
#include "server/render/canonicalurl.h"
#include "server/render/scannerconfig.h"
#include "server/web/database.h"
#include "server/web/jsonworker.h"
#include "server/web/markuptool.h"
#include "server/web/percentdecoded.h"

namespace kv::server {

namespace {

// A key that is missing or holds JSON null.
bool isMissing(const QVariant &value)
{
    // A key that is absent and one sent as null count alike, so pageIdOf falls back to "url" in
    // both cases.
    return !value.isValid() || value.userType() == QMetaType::Nullptr;
}

// Matches the stored address exactly, so callers pass the canonical form used when the page was
// inserted.
SqlQuery pageByUrl(const QString &pageUrl)
{
    SqlQuery query(QStringLiteral("select id from page where url = :url"));
    query.bindValue(QStringLiteral(":url"), pageUrl);
    return query;
}

} // namespace

void JsonWorker::setPageInfo(const QVariantMap &data)
{
    // A success answers nothing; a refusal answers why, so that the client
    // can tell the two apart.
    const auto refuse = [this](const QString &why) {
        replyWith({ { QStringLiteral("error"), why } });
    };
    const QString reported = percentDecoded(data.value(QStringLiteral("url")));
    // Permission is checked before anything is read or written, so a refused sender changes
    // nothing.
    if (!senderMayActOn(reported)) {
        refuse(QStringLiteral("only the page itself, the server's pages and browser extensions may register it"));
        return;
    }
    const QUrl url(reported, QUrl::TolerantMode);
    // An empty reason means the address may be watched; any other reason is logged and sent back
    // as the error.
    const QString why = whyNotWatched(url);
    if (!why.isEmpty()) {
        Log::instance()->write(QStringLiteral("setpageinfo"), refusedRegistration(url, why));
        refuse(why);
        return;
    }
    // Page rows are keyed by the canonical address, while the link row is marked read under the
    // address exactly as reported.
    const QString pageUrl = canonicalUrl(reported);

    // The list keeps markRead, so the write after a forced registration runs the update again
    // together with the inserts.
    QList<SqlQuery> queries;
    SqlQuery markRead(QStringLiteral("update link set showed = :showed where url = :url"));
    markRead.bindValue(QStringLiteral(":showed"), 1);
    markRead.bindValue(QStringLiteral(":url"), reported);
    queries.append(markRead);

    // A page that is already watched returns with an empty reply, before the link is marked read
    // and before the scanner config is reloaded.
    if (!m_database->selectOne(pageByUrl(pageUrl)).isEmpty())
        return; // watched already
    const QString site = urlDomain(pageUrl);
    SqlQuery siteQuery(QStringLiteral("select * from host where host = :host"));
    siteQuery.bindValue(QStringLiteral(":host"), site);
    const QVariantMap siteRow = m_database->selectOne(siteQuery);
    // A host without a row reads "deleted" as false and passes; only a row marked deleted refuses.
    if (siteRow.value(QStringLiteral("deleted")).toBool()) {
        refuse(QStringLiteral("the site %1 was deleted from the watched sites").arg(site));
        return;
    }

    // Runs for every page that is new and allowed, forced or not.
    m_database->write(queries);

    // Without "force" the page is only marked read and the config reloaded; nothing is inserted.
    if (data.value(QStringLiteral("force")).toBool()) {
        // Two registrations of one page may meet (two tabs, two workers, the
        // markup tool saving it): each insert looks for its row first, within
        // the one transaction of the write.
        if (siteRow.isEmpty()) {
            SqlQuery siteInsert(QStringLiteral(
                "insert into host(host) select :host where not exists (select 1 from host where host = :host)"));
            siteInsert.bindValue(QStringLiteral(":host"), site);
            queries.append(siteInsert);
        }
        SqlQuery pageInsert(QStringLiteral("insert into page(url, title) select :url, :title "
                                           "where not exists (select 1 from page where url = :url)"));
        pageInsert.bindValue(QStringLiteral(":url"), pageUrl);
        pageInsert.bindValue(QStringLiteral(":title"), percentDecoded(data.value(QStringLiteral("title"))));
        queries.append(pageInsert);
        SqlQuery configInsert(QStringLiteral(
            "insert into config(pageId, hostId, top, userAgent, cookie) "
            "select (select id from page where url = :url), (select id from host where host = :host), "
            ":top, :userAgent, :cookie "
            "where exists (select 1 from page where url = :url) "
            "and not exists (select 1 from config join page on page.id = config.pageId where page.url = :url)"));
        configInsert.bindValue(QStringLiteral(":url"), pageUrl);
        configInsert.bindValue(QStringLiteral(":host"), site);
        // A site marked as banned gets top 0, and any other site, a new one included, gets 1;
        // getCss reads top != 0 as a scanned page.
        configInsert.bindValue(QStringLiteral(":top"), siteRow.value(QStringLiteral("ban")).toBool() ? 0 : 1);
        configInsert.bindValue(QStringLiteral(":userAgent"), QVariant());
        configInsert.bindValue(QStringLiteral(":cookie"), data.value(QStringLiteral("cookie")));
        queries.append(configInsert);
        m_database->write(queries);

        // The id is read again after the write, since the insert may have been skipped because
        // another registration stored the page first.
        const qint64 pageId = m_database->selectOne(pageByUrl(pageUrl)).value(QStringLiteral("id")).toLongLong();
        if (pageId > 0)
            MarkupTool::start(pageId);
        else
            Log::instance()->write(QStringLiteral("server"), QStringLiteral("page not stored: ") + pageUrl);
    }

    // Reloaded so that lookups through configByUrl, such as those of getCss and updateCookie, see
    // the new page.
    ScannerConfig::instance().load();
}

int JsonWorker::updateCookie(const QString &url, const QString &cookie)
{
    // The page is looked up by its normalizeUrl key in the loaded scanner config rather than by a
    // query; the user agent is the one from the last setRequest.
    const std::optional<PageConfig> config = ScannerConfig::instance().configByUrl(normalizeUrl(url));
    if (!config)
        return 0;
    SqlQuery query(QStringLiteral("update config set cookie = :cookie, useragent = :useragent where pageId = :pageId"));
    query.bindValue(QStringLiteral(":cookie"), cookie);
    query.bindValue(QStringLiteral(":useragent"), m_request.userAgent);
    query.bindValue(QStringLiteral(":pageId"), config->pageId);
    m_database->write(query);
    return config->pageId;
}

qint64 JsonWorker::pageIdOf(const QVariantMap &data)
{
    const QVariant id = data.value(QStringLiteral("id"));
    // A given "id" decides alone: {"id": "abc", "url": …} gives 0 without looking at the address.
    if (!isMissing(id))
        return wholeNumber(id);
    const QString address = data.value(QStringLiteral("url")).toString();
    if (address.isEmpty())
        return 0;
    // Looked up by the canonical address, whereas getCss and updateCookie use the normalizeUrl
    // key.
    const std::optional<PageConfig> config = ScannerConfig::instance().configByUrl(canonicalUrl(address));
    return config ? config->pageId : 0;
}

QVariantList JsonWorker::toVariantList(const QList<QVariantMap> &rows)
{
    QVariantList list;
    list.reserve(rows.size());
    for (auto row = rows.crbegin(); row != rows.crend(); ++row)
        list.append(*row);
    return list;
}

void JsonWorker::getRules(const QVariantMap &data)
{
    const qint64 pageId = pageIdOf(data);
    QVariantList banned;
    QVariantList scanned;
    QVariantList adverts;
    // Without an address the client asks for nothing but the id.
    if (!isMissing(data.value(QStringLiteral("url"))) && pageId != 0) {
        SqlQuery blocks(QStringLiteral("select * from blocks where pageId = :pageId"));
        blocks.bindValue(QStringLiteral(":pageId"), pageId);
        const QList<QVariantMap> rows = m_database->select(blocks);
        for (const QVariantMap &row : rows)
            (row.value(QStringLiteral("ban")).toBool() ? banned : scanned).append(row);
        // The adverts do not depend on the page and are listed in reverse of the order the query
        // returns them.
        adverts = toVariantList(m_database->select(QStringLiteral("select id, url from user_adv")));
    }
    replyWith({ { QStringLiteral("adv"), adverts },
        { QStringLiteral("block"), banned },
        { QStringLiteral("pageId"), pageId },
        { QStringLiteral("scan"), scanned } });
}

void JsonWorker::getCss(const QVariantMap &data)
{
    const QString key = normalizeUrl(data.value(QStringLiteral("url")).toString());
    const std::optional<PageConfig> config = ScannerConfig::instance().configByUrl(key);
    // A scanned page gets a null content, any other an empty one.
    const bool scanned = config && config->top != 0;
    // QVariant() is written as null and the empty string as "", so the client can tell the two
    // cases apart.
    replyWith({ { QStringLiteral("content"), scanned ? QVariant() : QVariant(QStringLiteral("")) } });
}

} // namespace kv::server
