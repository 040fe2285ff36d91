#include "scanner/webloader.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include "common/inisettings.h"
#include "common/logwriter.h"
#include "common/network.h"
#include "common/pagehandofffile.h"
#include "common/settingskeys.h"
#include "scanner/webpage.h"

namespace kv::scanner {

WebLoader::WebLoader(QObject *parent)
    : QObject(parent)
    , webPage(new WebPage(this))
{
    connect(webPage, &WebPage::finished, this, &WebLoader::finishDocument);
}

WebLoader::~WebLoader() = default;

void WebLoader::write(const QString &message)
{
    LogWriter::instance()->write(QStringLiteral("webloader"), message, QStringLiteral("webpage.log"));
}

QVariantMap WebLoader::selectPage(int pageId)
{
    IniSettings settings;
    QString file = settings.value(ConfigKeys::dbPath()).toString();
    if (file.isEmpty())
        file = QStringLiteral("scan.db3");

    QVariantMap row;
    const QString connection = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(file);
        // Reading only: a missing file must not be created empty.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open()) {
            write(QStringLiteral("error open database %1").arg(db.lastError().text()));
        } else {
            QSqlQuery query(db);
            query.prepare(
                QStringLiteral("select url, cookie from page, config where page.id = :pageId and pageId = page.id"));
            query.bindValue(QStringLiteral(":pageId"), pageId);
            if (!query.exec()) {
                write(QStringLiteral("error query %1").arg(query.lastError().text()));
            } else if (query.next()) {
                const QSqlRecord record = query.record();
                for (int i = 0; i < record.count(); ++i)
                    row.insert(record.fieldName(i), record.value(i));
            }
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return row;
}

void WebLoader::load(const QStringList &arguments)
{
    if (arguments.isEmpty()) {
        // Without a page there is nothing to load or to hand back.
        write(QStringLiteral("no page id given"));
        QTimer::singleShot(0, this, &WebLoader::finished);
        return;
    }
    const int pageId = arguments.first().toInt(nullptr, 10);
    const QVariantMap row = selectPage(pageId);
    pageUrl = row.value(QStringLiteral("url")).toString();
    const QByteArray cookie = row.value(QStringLiteral("cookie")).toByteArray();
    const QUrl url(pageUrl);

    Network *network = Network::instance();
    network->setCookies(cookie, url);
    network->reloadProxy();
    webPage->load(network->makeRequest(url));
}

void WebLoader::finishDocument()
{
    PageHandoff handoff;
    handoff.content = webPage->markStyles().toLocal8Bit();
    handoff.baseUrl = webPage->baseUrl().toString().toLocal8Bit();
    handoff.cookie = Network::instance()->cookieString(webPage->requestedUrl());
    handoff.title = webPage->title().toLocal8Bit();
    const QVariantList rss = webPage->rss();
    for (const QVariant &document : rss)
        handoff.rss.append(document.toByteArray());

    const QString path = PageHandoffFile::filePath(pageUrl);
    QString error;
    if (path.isEmpty())
        write(QStringLiteral("no private temporary folder: the page file is not written"));
    else if (!PageHandoffFile::write(path, handoff, &error))
        write(QStringLiteral("can't write page file %1: %2").arg(path, error));
    emit finished();
}

} // namespace kv::scanner
