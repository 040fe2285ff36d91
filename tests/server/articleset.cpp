/*
 * Loads the article test set from disk, serves it from a FakeHttpServer and times one extraction
 * through kv_server's ContentExtractor. loadArticleSet reads each subfolder's source, expected
 * output and metadata, and serveArticleSet registers each source under the path of
 * ArticlePage::url(). runThroughExtractor runs a ContentExtractorData request in a thread of its
 * own while the calling thread's event loop serves the extractor. It hooks the page's finished()
 * and the extractor's ready() to split the elapsed time into loading and extraction.
 */
#include "tests/server/articleset.h"

#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include "server/render/contentextractor.h"
#include "server/render/contentextractordata.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/testpaths.h"

namespace kv::test {

namespace {

QByteArray fileBytes(const QString &path)
{
    // A missing or unreadable file reads as empty, which loadArticleSet treats as a broken set.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString languageOf(const QJsonObject &metadata)
{
    // Only the part before the first '-' is kept, lower-cased: "en-US" gives "en", and "DE" gives
    // "de".
    const QString lang = metadata.value(QStringLiteral("lang")).toString();
    if (lang.isEmpty())
        return QStringLiteral("unknown");
    return lang.section(QLatin1Char('-'), 0, 0).toLower();
}

} // namespace

QUrl ArticlePage::url() const
{
    return QUrl(QStringLiteral("http://fakehost/test/") + folder + QStringLiteral(".html"));
}

QString articleSetFolder()
{
    return kv::test::buildPath(QStringLiteral("tests/data/articles"));
}

QList<ArticlePage> loadArticleSet(const QString &folder)
{
    QList<ArticlePage> pages;
    const QStringList names = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // Subfolders are read in name order. A folder lacking source.html or readable metadata empties
    // the whole result rather than being skipped; a missing expected.html only leaves reference
    // empty.
    for (const QString &name : names) {
        const QString base = folder + QLatin1Char('/') + name + QLatin1Char('/');
        ArticlePage page;
        page.folder = name;
        page.source = fileBytes(base + QStringLiteral("source.html"));
        page.reference = QString::fromUtf8(fileBytes(base + QStringLiteral("expected.html")));
        const QJsonObject metadata =
            QJsonDocument::fromJson(fileBytes(base + QStringLiteral("expected-metadata.json"))).object();
        page.title = metadata.value(QStringLiteral("title")).toString();
        page.language = languageOf(metadata);
        if (page.source.isEmpty() || metadata.isEmpty())
            return {};
        pages.append(page);
    }
    return pages;
}

void serveArticleSet(FakeHttpServer &origin, const QList<ArticlePage> &pages)
{
    for (const ArticlePage &page : pages) {
        origin.setRoute(page.url().path().toUtf8(),
            HttpResponse::content(QByteArrayLiteral("text/html; charset=utf-8"), page.source));
    }
}

ExtractionRun runThroughExtractor(const QString &url, const QString &title, int timeoutMs)
{
    server::ContentExtractor *extractor = server::ContentExtractor::instance();
    server::WebPage *webPage = extractor->page();
    ExtractionRun run;
    QElapsedTimer clock;
    qint64 loaded = -1;
    qint64 ready = -1;

    // The page's finished() is seen before the extractor's analyze() runs on it.
    QObject::disconnect(webPage, &server::WebPage::finished, extractor, &server::ContentExtractor::analyze);
    const QMetaObject::Connection onFinished = QObject::connect(webPage, &server::WebPage::finished, [&] {
        loaded = clock.nsecsElapsed();
    });
    QObject::connect(webPage, &server::WebPage::finished, extractor, &server::ContentExtractor::analyze);
    const QMetaObject::Connection onReady = QObject::connect(extractor, &server::ContentExtractor::ready, [&] {
        ready = clock.nsecsElapsed();
    });

    // The worker's request; the clock starts when the extractor takes it up
    // (the queued call to load() comes right after this one).
    QObject context;
    // The worker thread owns the ContentExtractorData and its event loop. It blocks in loop.exec()
    // until ready() and then copies the result into run, which the calling thread reads only after
    // the thread has finished or been stopped.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        server::ContentExtractorData data;
        QEventLoop loop;
        QObject::connect(&data, &server::ContentExtractorData::ready, &loop, &QEventLoop::quit);
        // The context object lives in the calling thread, so this lambda runs in that thread's
        // event loop, where the clock is also read.
        QObject::connect(&data, &server::ContentExtractorData::startExtractContent, &context, [&] {
            clock.start();
        });
        data.extract(url, title);
        loop.exec();
        run.result = data.result();
    }));
    // A plain event loop: the waits of QtTest sleep between their turns, which
    // would hold up the extractor.
    QEventLoop wait;
    QObject::connect(worker.get(), &QThread::finished, &wait, &QEventLoop::quit);
    // Whichever comes first, the worker finishing or the timeout, ends the wait.
    QTimer::singleShot(timeoutMs, &wait, &QEventLoop::quit);
    worker->start();
    wait.exec();
    run.answered = worker->isFinished();
    // On timeout the worker thread is told to quit, which ends its nested event loop. It is then
    // joined before run and the lambdas' captures go out of scope.
    if (!run.answered) {
        worker->quit();
        worker->wait();
    }
    QObject::disconnect(onFinished);
    QObject::disconnect(onReady);
    // Times are kept only if both signals arrived, in order; otherwise both stay 0. Nanoseconds
    // become milliseconds: loaded at 2,500,000 ns and ready at 7,500,000 ns give loadMs 2.5 and
    // extractionMs 5.
    if (loaded >= 0 && ready >= loaded) {
        run.loadMs = double(loaded) / 1e6;
        run.extractionMs = double(ready - loaded) / 1e6;
    }
    return run;
}

} // namespace kv::test
