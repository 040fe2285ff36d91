/*
 * Tests the article ContentExtractor rebuilds from fixture pages served by an ArticleOrigin. Each
 * case loads a page through loadArticle with a title that no fixture heading matches, runs
 * extractMainContent and reads the request's result map. For small pages the exact "content" HTML
 * and the "contents" list of further pages are compared. A hostile fixture's output is also loaded
 * into an EnginePage at kv_server's local address, and every element and attribute is checked
 * there. One extractor, made in initTestCase, serves every test function.
 */
#include <QSignalSpy>
#include <QTest>
#include <QWebElement>
#include <QWebFrame>
#include <QWebSettings>

#include "common/enginepage.h"
#include "common/network.h"
#include "server/render/contentextractor.h"
#include "tests/server/articleorigin.h"

using kv::server::ContentExtractor;
using kv::test::ArticleOrigin;

// The rebuilt article ("content") and the further pages ("contents") of small
// fixture pages, and what a hostile page can get into them.
class TestArticleRebuild : public QObject
{
    Q_OBJECT

private slots:
    // A failure here stops the whole test case, so no test function runs without a working origin.
    void initTestCase();

    void writesTheArticle_data();
    void writesTheArticle();
    void pageWithoutMainBlockHasEmptyContent();
    void contentsListsFurtherPagesInOrder();
    void hostilePageComesOutHarmless();
    void playerInsideTheArticleHeadingIsGone();

private:
    QVariantMap extract(const QString &path);

    ArticleOrigin m_origin;
    std::unique_ptr<ContentExtractor> m_extractor;
};

void TestArticleRebuild::initTestCase()
{
    QVERIFY(m_origin.isValid());
    m_extractor = std::make_unique<ContentExtractor>();
}

// Returns an empty map when the page does not load, so the callers' comparisons fail on the keys.
QVariantMap TestArticleRebuild::extract(const QString &path)
{
    // No heading of the fixtures repeats this title.
    if (!kv::test::loadArticle(*m_extractor, path, QStringLiteral("Unrelated")))
        return QVariantMap();
    m_extractor->extractMainContent();
    return m_extractor->request().result;
}

void TestArticleRebuild::writesTheArticle_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("content");

    const QString p1 =
        QStringLiteral("The boats came home late and the lights of the harbour were lit for them one by one.");
    const QString p2 =
        QStringLiteral("The town slept while the crews carried the catch up the steps to the market hall.");
    const QString p3 = QStringLiteral("By morning the nets were dry and the first buyers stood waiting at the doors.");
    // Wraps a sentence in a p element, as the rebuilt article writes its paragraphs.
    const auto paragraph = [](const QString &text) {
        return QStringLiteral("<p>%1</p>").arg(text);
    };
    // Rebuilt links are written with target="_blank" and a space before the closing ">", so
    // expected strings spell them that way.
    const QString links =
        QStringLiteral("<ul><li><a target=\"_blank\" href=\"http://article.test/one\" >First story</a>"
                       "</li><li><a target=\"_blank\" href=\"http://article.test/two\" >Second story"
                       "</a></li></ul>");

    // Three br become two line breaks, and one br is written as two.
    QTest::addRow("line breaks")
        << QStringLiteral("/rebuild-breaks.html")
        << QStringLiteral("<div><p>%1</br></br>%2</p><p>%3</br></br>%1</p></div>").arg(p1, p2, p3);
    // An "&" in a link address is written as "&amp;" in the rebuilt markup.
    QTest::addRow("links") << QStringLiteral("/rebuild-links.html")
                           << QStringLiteral(
                                  "<div><p>%1 See <a target=\"_blank\" href=\"http://article.test/abs\" >the "
                                  "record</a> and <a target=\"_blank\" "
                                  "href=\"http://article.test/a?x=1&amp;y=2\" >the list</a>.</p>%2</div>")
                                  .arg(p1, paragraph(p2));
    // The h1 outside is the one closest to the page's title, and goes.
    QTest::addRow("heading")
        << QStringLiteral("/rebuild-heading.html")
        << QStringLiteral("<div><h4>Night landing</h4>%1%2</div>").arg(paragraph(p1), paragraph(p2));
    // Links before the article's text are left out; between its paragraphs they stay.
    QTest::addRow("block of links") << QStringLiteral("/rebuild-edges.html")
                                    << QStringLiteral("<div>%1%2%3</div>").arg(paragraph(p1), links, paragraph(p2));
    // A player inside the text stays in its paragraph; a player from elsewhere on the page follows
    // the article under an h3 "Media from page".
    QTest::addRow("players")
        << QStringLiteral("/rebuild-media.html")
        << QStringLiteral("<div>%1<p>%2<iframe allowfullscreen=\"\" frameborder=\"0\" height=\"200\" "
                          "src=\"http://www.youtube.com/embed/inside\" width=\"300\"  ></iframe></p>%3</div>"
                          "<h3>Media from page</h3><div><iframe allowfullscreen=\"\" frameborder=\"0\" height=\"100\" "
                          "src=\"http://www.youtube.com/embed/outside\" width=\"100\"  ></iframe></div>")
               .arg(paragraph(p1), p2, paragraph(p3));
    // Outside forums only a form that holds most of the page's text stays.
    QTest::addRow("page inside one form")
        << QStringLiteral("/rebuild-form.html") << QStringLiteral("<div>%1%2</div>").arg(paragraph(p1), paragraph(p2));
    // A table cell's width attribute is kept in the rebuilt table.
    QTest::addRow("cell width") << QStringLiteral("/rebuild-table.html")
                                << QStringLiteral("<div>%1<table><tbody><tr><td width=\"50%\">Harbour</td><td>Market"
                                                  "</td></tr></tbody></table>%2</div>")
                                       .arg(paragraph(p1), paragraph(p2));
}

void TestArticleRebuild::writesTheArticle()
{
    QFETCH(QString, path);
    QFETCH(QString, content);

    const QVariantMap result = extract(path);
    // QVariantMap keeps its keys sorted, and a page with a main block has no "title" key at all.
    QCOMPARE(result.keys(), QStringList({ QStringLiteral("content"), QStringLiteral("contents") }));
    QCOMPARE(result.value(QStringLiteral("content")).toString(), content);
    QCOMPARE(result.value(QStringLiteral("contents")).toList(), QVariantList());
}

void TestArticleRebuild::pageWithoutMainBlockHasEmptyContent()
{
    // When no main block is found, the map also carries a "title" key, and all three values are
    // empty.
    const QVariantMap result = extract(QStringLiteral("/dropped.html"));
    QCOMPARE(
        result.keys(), QStringList({ QStringLiteral("content"), QStringLiteral("contents"), QStringLiteral("title") }));
    QCOMPARE(result.value(QStringLiteral("content")).toString(), QString());
    QCOMPARE(result.value(QStringLiteral("title")).toString(), QString());
    QCOMPARE(result.value(QStringLiteral("contents")).toList(), QVariantList());
}

void TestArticleRebuild::contentsListsFurtherPagesInOrder()
{
    const QVariantMap result = extract(QStringLiteral("/rebuild-pages.html"));
    // "contents" holds QUrl values, so they are compared as QVariant(QUrl) and in order of page
    // number.
    const QVariantList expected { QVariant(QUrl(QStringLiteral("http://article.test/rebuild-pages.html?page=2"))),
        QVariant(QUrl(QStringLiteral("http://article.test/rebuild-pages.html?page=3"))) };
    QCOMPARE(result.value(QStringLiteral("contents")).toList(), expected);
    QVERIFY(!result.value(QStringLiteral("content")).toString().isEmpty());
}

void TestArticleRebuild::hostilePageComesOutHarmless()
{
    const QString content = extract(QStringLiteral("/hostile.html")).value(QStringLiteral("content")).toString();
    // What is harmless stays.
    QVERIFY2(content.contains(QStringLiteral("href=\"http://article.test/fine\"")), qPrintable(content));
    QVERIFY2(content.contains(QStringLiteral("src=\"http://video.test/fine\"")), qPrintable(content));
    QVERIFY2(content.contains(QStringLiteral("A cell of the harbour table")), qPrintable(content));
    // Markup that a raw-text element holds comes out as text.
    QVERIFY2(content.contains(QStringLiteral("&lt;img src=x onerror=steal()>")), qPrintable(content));

    // As a local page shows it: in kv_server's origin.
    kv::EnginePage page;
    // The page loads through the same manager kind as pages kv_server shows.
    std::unique_ptr<kv::NetworkAccessManager> manager(kv::Network::instance()->createPageManager());
    page.setNetworkAccessManager(manager.get());
    // With scripts and images off, loading the content runs nothing and fetches no image; the
    // checks read only the parsed elements.
    page.settings()->setAttribute(QWebSettings::JavascriptEnabled, false);
    page.settings()->setAttribute(QWebSettings::AutoLoadImages, false);
    QSignalSpy loaded(&page, &QWebPage::loadFinished);
    // The base address is kv_server's local origin, so a relative address in the content resolves
    // against it.
    page.mainFrame()->setHtml(QStringLiteral("<html><body>") + content + QStringLiteral("</body></html>"),
        QUrl(QStringLiteral("http://127.0.0.1:3000/")));
    // Waits up to ten seconds for loadFinished before reading the frame.
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 10000);

    const QWebElementCollection elements = page.mainFrame()->documentElement().findAll(QStringLiteral("*"));
    // More than twenty elements shows the content really parsed, so the checks below are not
    // passing on an empty page.
    QVERIFY(elements.count() > 20);
    int addresses = 0;
    for (const QWebElement &element : elements) {
        const QString tag = element.tagName().toLower();
        QVERIFY2(tag != QLatin1String("script") && tag != QLatin1String("style"), qPrintable(tag));
        for (const QString &name : element.attributeNames()) {
            const QString lower = name.toLower();
            const QString where = tag + QLatin1Char(' ') + name + QLatin1Char('=') + element.attribute(name);
            // Any attribute starting "on" (an event handler) or srcdoc fails, with the element and
            // attribute named.
            QVERIFY2(!lower.startsWith(QLatin1String("on")) && lower != QLatin1String("srcdoc"), qPrintable(where));
            if (lower != QLatin1String("href") && lower != QLatin1String("src") && lower != QLatin1String("data"))
                continue;
            ++addresses;
            const QUrl url = page.mainFrame()->baseUrl().resolved(QUrl(element.attribute(name)));
            QVERIFY2(
                url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"), qPrintable(where));
            QVERIFY2(
                !url.host().contains(QLatin1String("127.0.0.1")) && !url.host().contains(QLatin1String("localhost")),
                qPrintable(where));
        }
    }
    // At least four address attributes were examined, so the harmless links and players did reach
    // the loop.
    QVERIFY(addresses >= 4);
}

void TestArticleRebuild::playerInsideTheArticleHeadingIsGone()
{
    // The heading closest to the page's title goes with the player in it,
    // which was listed among the page's media; nothing reads it afterwards.
    const QString content =
        extract(QStringLiteral("/rebuild-heading-player.html")).value(QStringLiteral("content")).toString();
    QVERIFY2(content.startsWith(QStringLiteral("<div><p>The boats")), qPrintable(content));
    QVERIFY2(!content.contains(QStringLiteral("iframe")), qPrintable(content));
    QVERIFY2(!content.contains(QStringLiteral("Media from page")), qPrintable(content));
    // The removed player is no longer in the extractor's media list either.
    QVERIFY(m_extractor->working().mediaNodes.isEmpty());
}

QTEST_MAIN(TestArticleRebuild)
#include "tst_articlerebuild.moc"
