/*
 * Sets up a fake origin for kv_server page loading, reached through a proxy, plus helpers that
 * drive a WebPage or ContentExtractor by hand. ArticleOrigin's constructor writes proxy settings
 * into its own configs.ini and then points the process at that file, so it must run before
 * anything reads the network settings. loadArticle disconnects the extractor's analyze() and then
 * calls startRequest, loadPage, takeLoadedPage and prepareDocument in that order. nodeById then
 * searches the document those steps prepared.
 */
#include "tests/server/articleorigin.h"

#include <QSettings>
#include <QSignalSpy>

#include "common/processservices.h"
#include "common/settings.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/testpaths.h"

namespace kv::test {

ArticleOrigin::ArticleOrigin()
{
    // Without the temporary folder or a listening server, the object stays invalid and the
    // process-wide settings are left untouched.
    if (!m_settingsFolder.isValid() || !m_server.isListening())
        return;
    m_server.serveFolder("/", kv::test::testDataPath(QStringLiteral("extraction")));
    const QString file = m_settingsFolder.filePath(QStringLiteral("configs.ini"));
    {
        // The QSettings lives in its own scope, so it is destroyed before setSettingsFile() makes
        // the process read the file. A failed sync leaves the object invalid.
        QSettings configs(file, QSettings::IniFormat);
        configs.setValue(QStringLiteral("network/useProxy"), true);
        configs.setValue(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
        configs.setValue(QStringLiteral("network/proxyPort"), m_server.port());
        configs.sync();
        if (configs.status() != QSettings::NoError)
            return;
    }
    // QSignalSpy can store the finished() argument of this enum type only once the type is
    // registered.
    qRegisterMetaType<kv::server::WebPage::ContentType>();
    kv::setServiceBuild(kv::ServiceBuild::Server);
    kv::setSettingsFile(file);
    m_valid = true;
}

QUrl ArticleOrigin::url(const QString &path)
{
    return QUrl(QStringLiteral("http://article.test") + path);
}

void ArticleOrigin::serveFixtureAs(const QByteArray &path, const QString &fixture)
{
    m_server.setRoute(
        path, HttpResponse::html(readFile(kv::test::testDataPath(QStringLiteral("extraction/") + fixture)).toUtf8()));
}

bool loadPage(kv::server::WebPage &page, const QUrl &url, kv::server::WebPage::ContentType *type, int timeoutMs)
{
    // The spy exists before load() is called, so a finished() emitted during load() is counted
    // too. Exactly one emission is accepted.
    QSignalSpy finished(&page, &kv::server::WebPage::finished);
    page.load(url);
    if (!finished.wait(timeoutMs) || finished.count() != 1)
        return false;
    *type = finished.first().first().value<kv::server::WebPage::ContentType>();
    return true;
}

bool loadArticle(kv::server::ContentExtractor &extractor, const QString &path, const QString &title)
{
    // The stages are driven by hand here: the service's own analyze() stays out.
    QObject::disconnect(
        extractor.page(), &kv::server::WebPage::finished, &extractor, &kv::server::ContentExtractor::analyze);
    const QUrl url = ArticleOrigin::url(path);
    extractor.startRequest(url.toString(), title);
    kv::server::WebPage::ContentType type = kv::server::WebPage::Error;
    if (!loadPage(*extractor.page(), url, &type) || type != kv::server::WebPage::Html)
        return false;
    extractor.takeLoadedPage();
    extractor.prepareDocument();
    return true;
}

kv::server::DomNode *nodeById(kv::server::ContentExtractor &extractor, const QString &id)
{
    kv::server::DomTree &dom = extractor.document();
    // Walks the whole tree in iteration order and returns the first tag with that id, so duplicate
    // ids give the earliest element.
    for (auto it = dom.begin(); it != dom.end(); ++it) {
        if (it->isTag() && kv::server::ContentExtractor::attributeValue(it.node, QStringLiteral("id")) == id)
            return it.node;
    }
    return nullptr;
}

} // namespace kv::test
