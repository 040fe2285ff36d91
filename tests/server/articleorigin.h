#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include "server/render/contentextractor.h"
#include "server/render/webpage.h"
#include "tests/support/fakehttpserver.h"

namespace kv::test {

// The outside web of kv_server's page loading: a FakeHttpServer that is the
// installation's HTTP proxy, so pages load under names such as
// "http://article.test/news/story.html" (the server sees absolute-form
// targets). It serves tests/data/extraction under "/" and any route a test
// adds. Make it before anything asks for Network::instance(): it writes the
// proxy into a "configs.ini" of its own and selects kv_server's build.
class ArticleOrigin
{
public:
    ArticleOrigin();

    bool isValid() const { return m_valid; }
    FakeHttpServer &server() { return m_server; }
    static QUrl url(const QString &path);
    // Serves the fixture tests/data/extraction/<fixture> under path as well.
    void serveFixtureAs(const QByteArray &path, const QString &fixture);

private:
    QTemporaryDir m_settingsFolder;
    FakeHttpServer m_server;
    bool m_valid = false;
};

// Loads url into page and waits for its finished(); false when none came in
// time. The content type it carried is stored in *type.
bool loadPage(
    kv::server::WebPage &page, const QUrl &url, kv::server::WebPage::ContentType *type, int timeoutMs = 20000);

// Starts a request of the extractor for the page at path (of ArticleOrigin)
// with the requester's title, loads the page and prepares its document, as
// the extraction does before it builds the block tree. False when the page
// did not load as HTML.
bool loadArticle(kv::server::ContentExtractor &extractor, const QString &path, const QString &title = QString());

// The element of the extractor's document whose "id" is id; null when none.
kv::server::DomNode *nodeById(kv::server::ContentExtractor &extractor, const QString &id);

} // namespace kv::test
