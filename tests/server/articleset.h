#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace kv::test {

class FakeHttpServer;

// One page of the article test set (tests/data/articles): the page as
// fetched, the reference extraction and two items of its metadata.
struct ArticlePage
{
    QString folder;
    QString title; // the metadata's "title"
    QString language; // the first subtag of its "lang", lower-cased; "unknown" without one
    QByteArray source; // source.html, UTF-8
    QString reference; // expected.html

    // The address against which the page resolves its links:
    // http://fakehost/test/<folder>.html
    QUrl url() const;
};

// The folder the build unpacks the set into.
QString articleSetFolder();
// Every page of the set, by folder name; empty when the set cannot be read.
QList<ArticlePage> loadArticleSet(const QString &folder = articleSetFolder());

// Serves each page under its address, as "text/html; charset=utf-8" (the
// set stores every page in UTF-8). Every other address is answered 404 at
// once.
void serveArticleSet(FakeHttpServer &origin, const QList<ArticlePage> &pages);

// One page through kv_server's extractor as the link-description command
// asks for it: a ContentExtractorData in a worker thread of its own, with the
// page's title. The calling thread must be the extractor's; it runs its
// event loop meanwhile.
struct ExtractionRun
{
    bool answered = false; // false: no answer within the time given
    QVariantMap result;
    double loadMs = 0; // from the extractor's load() to the page's finished()
    double extractionMs = 0; // from finished() to ready()
};
ExtractionRun runThroughExtractor(const QString &url, const QString &title, int timeoutMs = 60000);

} // namespace kv::test
