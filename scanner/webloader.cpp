/*
 * Runs inside the page-loading child. load() reads one page's URL and stored cookie from the
 * database, gives that cookie and a fresh proxy setting to the shared Network, and passes the
 * request to WebPage. When WebPage reports finished, finishDocument() fills a PageHandoff with
 * either the failure reason alone or the styled HTML, base URL, current cookies, title and feed
 * bodies. writeHandoff() then saves it under the path derived from the page URL. finished is
 * emitted on every path, including a missing page id or a file that cannot be written, so the
 * caller always learns the child is done.
 */
#include "scanner/webloader.h"

#include <QTimer>
#include <QUrl>

#include "common/logwriter.h"
#include "common/network.h"
#include "common/pagehandofffile.h"
#include "scanner/database.h"
#include "scanner/pagestagelog.h"
#include "common/sqlquery.h"
#include "scanner/webpage.h"

namespace kv::scanner {

WebLoader::WebLoader(QObject *parent)
    : QObject(parent)
    , webPage(new WebPage(this))
    , db(std::make_unique<DataBase>(QStringLiteral("scan.db3")))
{
    connect(webPage, &WebPage::finished, this, &WebLoader::finishDocument);
}

WebLoader::~WebLoader() = default;

void WebLoader::write(const QString &message)
{
    LogWriter::instance()->write(QStringLiteral("webloader"), message, QStringLiteral("webpage.log"));
}

void WebLoader::load(const QStringList &arguments)
{
    if (arguments.isEmpty()) {
        // Without a page there is nothing to load or to hand back.
        write(QStringLiteral("no page id given"));
        // Zero-delay single shot: finished arrives from the event loop after load() has returned,
        // not inside it.
        QTimer::singleShot(0, this, &WebLoader::finished);
        return;
    }
    // toInt gives 0 for text that is not a decimal number, and the query then runs with page id 0.
    const int pageId = arguments.first().toInt(nullptr, 10);
    SqlQuery query(QStringLiteral("select url, cookie from page, config where page.id = :pageId and pageId = page.id"));
    query.bindValue(QStringLiteral(":pageId"), pageId);
    const QVariantMap row = db->selectOne(query);
    pageUrl = row.value(QStringLiteral("url")).toString();
    const QByteArray cookie = row.value(QStringLiteral("cookie")).toByteArray();
    const QUrl url(pageUrl);

    Network *network = Network::instance();
    network->setCookies(cookie, url);
    network->reloadProxy();
    PageStageLog::write(PageStageLog::SentToRender, pageId);
    webPage->load(network->makeRequest(url));
}

void WebLoader::finishDocument()
{
    PageHandoff handoff;
    // A non-empty failure from WebPage decides the hand-off alone; nothing else is read from the
    // page.
    const QString failure = webPage->documentFailure();
    if (!failure.isEmpty()) {
        // Whatever the frame holds now (the engine's error page, say) is no
        // document of the page.
        handoff.failure = failure.toLocal8Bit();
        writeHandoff(handoff);
        return;
    }
    handoff.content = webPage->markStyles().toLocal8Bit();
    handoff.baseUrl = webPage->baseUrl().toString().toLocal8Bit();
    // The cookies are taken from the Network for the requested address, so they include any set
    // during this load, not only the stored ones.
    handoff.cookie = Network::instance()->cookieString(webPage->requestedUrl());
    handoff.title = webPage->title().toLocal8Bit();
    const QVariantList rss = webPage->rss();
    for (const QVariant &document : rss)
        handoff.rss.append(document.toByteArray());
    writeHandoff(handoff);
}

void WebLoader::writeHandoff(const PageHandoff &handoff)
{
    // The same URL that load() read is used here, because kv_scanner derives the file path from
    // the page's URL in the same way.
    const QString path = PageHandoffFile::filePath(pageUrl);
    QString error;
    if (path.isEmpty())
        write(QStringLiteral("no private temporary folder: the page file is not written"));
    else if (!PageHandoffFile::write(path, handoff, &error))
        write(QStringLiteral("can't write page file %1: %2").arg(path, error));
    emit finished();
}

} // namespace kv::scanner
