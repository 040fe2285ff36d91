/*
 * Drives ContentExtractor::makeBlock on single elements, picked by id, of fixture pages served by
 * an ArticleOrigin. Each case checks the LayoutBlock it returns (kind, node, text length, media
 * count, style counts) and which of the extractor's lists took the element: removed, media, title
 * headings, best heading and page links. Some cases classify other elements first, because whether
 * a heading is the best one depends on those met before. initTestCase serves two fixtures under
 * several addresses, since the forum and page number rules read the page's address. One extractor
 * is reused, and each case loads its page before classifying.
 */
#include <QTest>

#include "server/render/contentextractor.h"
#include "tests/server/articleorigin.h"

using kv::server::ContentExtractor;
using kv::server::DomNode;
using kv::server::LayoutBlock;
using kv::test::ArticleOrigin;

// What makeBlock makes of single elements of small fixture pages, each page
// showing one rule, and the request lists it fills.
class TestBlockClassification : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void classifiesElements_data();
    void classifiesElements();
    void acceptsNextPages_data();
    void acceptsNextPages();
    void countsOwnText_data();
    void countsOwnText();

private:
    QStringList listsHolding(const DomNode *node) const;

    ArticleOrigin m_origin;
    std::unique_ptr<ContentExtractor> m_extractor;
};

void TestBlockClassification::initTestCase()
{
    QVERIFY(m_origin.isValid());
    // The same form page under /news and /forum: only the address differs, and the form is removed
    // only outside a forum.
    m_origin.serveFixtureAs("/news/forms.html", QStringLiteral("forms.html"));
    m_origin.serveFixtureAs("/forum/forms.html", QStringLiteral("forms.html"));
    // One page of links under four addresses; each address is the one its links' page numbers are
    // compared against.
    m_origin.serveFixtureAs("/news/story.html", QStringLiteral("nextpages.html"));
    m_origin.serveFixtureAs("/story/page1", QStringLiteral("nextpages.html"));
    m_origin.serveFixtureAs("/story/1", QStringLiteral("nextpages.html"));
    m_origin.serveFixtureAs("/list", QStringLiteral("nextpages.html"));
    m_extractor = std::make_unique<ContentExtractor>();
}

// Names the lists holding the node in a fixed order (removed, media, title, best), so expected
// lists must follow that order.
QStringList TestBlockClassification::listsHolding(const DomNode *node) const
{
    const ContentExtractor::WorkingState &state = m_extractor->working();
    QStringList lists;
    // The extractor's lists hold non-const pointers, hence the const_cast for the lookups.
    if (state.removedNodes.contains(const_cast<DomNode *>(node)))
        lists << QStringLiteral("removed");
    if (state.mediaNodes.contains(const_cast<DomNode *>(node)))
        lists << QStringLiteral("media");
    if (state.titleHeadings.contains(const_cast<DomNode *>(node)))
        lists << QStringLiteral("title");
    if (m_extractor->request().bestHeading == node)
        lists << QStringLiteral("best");
    return lists;
}

void TestBlockClassification::classifiesElements_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title"); // the title the requester knows
    QTest::addColumn<QStringList>("before"); // classified first, in order
    QTest::addColumn<QString>("id");
    QTest::addColumn<LayoutBlock::Kind>("kind");
    QTest::addColumn<QStringList>("lists");
    QTest::addColumn<int>("textLength");

    const QString unlikely = QStringLiteral("/unlikely.html");
    const QString media = QStringLiteral("/media.html");
    const QString headings = QStringLiteral("/headings.html");
    const QString hidden = QStringLiteral("/hidden.html");
    const QStringList none;
    const QStringList removed { QStringLiteral("removed") };
    const QStringList accepted { QStringLiteral("media") };

    // "foot" and "menu" are found anywhere in the value; the pattern minds case.
    QTest::addRow("class footer-menu") << unlikely << QString() << none << QStringLiteral("footer-menu")
                                       << LayoutBlock::Unlikely << none << 30;
    // The class "Sidebar" has a capital letter, so the pattern does not match and the element
    // stays Generic.
    QTest::addRow("class Sidebar") << unlikely << QString() << none << QStringLiteral("capitals")
                                   << LayoutBlock::Generic << none << 34;
    // The id is matched too, not only the class.
    QTest::addRow("id comments") << unlikely << QString() << none << QStringLiteral("comments") << LayoutBlock::Unlikely
                                 << none << 12;

    QTest::addRow("form outside a forum") << QStringLiteral("/news/forms.html") << QString() << none
                                          << QStringLiteral("form") << LayoutBlock::Removed << removed << 0;
    QTest::addRow("form of a forum") << QStringLiteral("/forum/forms.html") << QString() << none
                                     << QStringLiteral("form") << LayoutBlock::Generic << none << 0;
    // The whole page is built inside it.
    QTest::addRow("form holding most of the text") << QStringLiteral("/rebuild-form.html") << QString() << none
                                                   << QStringLiteral("page") << LayoutBlock::Generic << none << 0;

    // A wide 300x200 iframe is accepted as media; the tall 200x300 and the small 100x100 ones are
    // removed.
    QTest::addRow("iframe 300x200") << media << QString() << none << QStringLiteral("wide") << LayoutBlock::Media
                                    << accepted << 1;
    QTest::addRow("iframe 200x300") << media << QString() << none << QStringLiteral("tall") << LayoutBlock::Removed
                                    << removed << 0;
    QTest::addRow("iframe 100x100") << media << QString() << none << QStringLiteral("small") << LayoutBlock::Removed
                                    << removed << 0;
    // A video player is accepted even at 100x100.
    QTest::addRow("video player 100x100")
        << media << QString() << none << QStringLiteral("player") << LayoutBlock::Media << accepted << 1;
    // Both images come back as Image, but only the large one is listed among the media.
    QTest::addRow("image 300x200") << media << QString() << none << QStringLiteral("lead") << LayoutBlock::Image
                                   << accepted << 1;
    QTest::addRow("image 100x100") << media << QString() << none << QStringLiteral("thumb") << LayoutBlock::Image
                                   << none << 1;

    const QString title = QStringLiteral("Story of the day");
    // A heading that repeats the known title is removed and kept in the title headings list.
    QTest::addRow("heading repeating the title")
        << headings << title << none << QStringLiteral("repeat") << LayoutBlock::Removed
        << QStringList({ QStringLiteral("removed"), QStringLiteral("title") }) << 0;
    // "near" is classified after "far" and still becomes the best heading, as it is closer to the
    // page's title.
    QTest::addRow("heading closer to the page's title")
        << headings << title << QStringList({ QStringLiteral("far") }) << QStringLiteral("near") << LayoutBlock::Heading
        << QStringList({ QStringLiteral("best") }) << 23;
    // Classified after "near", "far" does not take the best place, so order does not decide it.
    QTest::addRow("heading further from the page's title")
        << headings << title << QStringList({ QStringLiteral("near") }) << QStringLiteral("far") << LayoutBlock::Heading
        << none << 23;

    // Hidden elements, nav and script are removed with no text counted.
    QTest::addRow("display none") << hidden << QString() << none << QStringLiteral("none") << LayoutBlock::Removed
                                  << removed << 0;
    QTest::addRow("visibility hidden") << hidden << QString() << none << QStringLiteral("invisible")
                                       << LayoutBlock::Removed << removed << 0;
    QTest::addRow("nav") << hidden << QString() << none << QStringLiteral("nav") << LayoutBlock::Removed << removed
                         << 0;
    QTest::addRow("script") << hidden << QString() << none << QStringLiteral("script") << LayoutBlock::Removed
                            << removed << 0;
    QTest::addRow("shown") << hidden << QString() << none << QStringLiteral("shown") << LayoutBlock::Generic << none
                           << 6;
}

void TestBlockClassification::classifiesElements()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QFETCH(QStringList, before);
    QFETCH(QString, id);
    QFETCH(LayoutBlock::Kind, kind);
    QFETCH(QStringList, lists);
    QFETCH(int, textLength);

    QVERIFY(kv::test::loadArticle(*m_extractor, path, title));
    // Earlier elements are classified only for the state they leave; their blocks are not checked.
    for (const QString &earlier : before)
        m_extractor->makeBlock(kv::test::nodeById(*m_extractor, earlier));
    DomNode *node = kv::test::nodeById(*m_extractor, id);
    QVERIFY(node);
    const LayoutBlock block = m_extractor->makeBlock(node);
    QCOMPARE(block.kind, kind);
    // A removed block carries a null node; any other kind points back at the element.
    QCOMPARE(block.node, kind == LayoutBlock::Removed ? nullptr : node);
    QCOMPARE(listsHolding(node), lists);
    QCOMPARE(block.textLength, textLength);
    // mediaCount is 1 only for a Media block in the media list; the accepted large image still
    // counts 0.
    QCOMPARE(block.mediaCount, lists.contains(QStringLiteral("media")) && kind == LayoutBlock::Media ? 1 : 0);
}

void TestBlockClassification::acceptsNextPages_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("links"); // ids, classified in order
    QTest::addColumn<QList<bool>>("accepted");
    QTest::addColumn<QStringList>("pageLinks");

    // page=2 and page=3 are taken as further pages; a second link to page 2 is neither accepted
    // nor listed again.
    QTest::addRow("numbered query") << QStringLiteral("/news/story.html")
                                    << QStringList({ QStringLiteral("query2"),
                                           QStringLiteral("query3"),
                                           QStringLiteral("query2again") })
                                    << QList<bool>({ true, true, false })
                                    << QStringList({ QStringLiteral("http://article.test/news/story.html?page=2"),
                                           QStringLiteral("http://article.test/news/story.html?page=3") });
    QTest::addRow("numbered name") << QStringLiteral("/story/page1") << QStringList({ QStringLiteral("page2") })
                                   << QList<bool>({ true })
                                   << QStringList({ QStringLiteral("http://article.test/story/page2") });
    // A bare number that shares no prefix is no page number.
    QTest::addRow("bare number") << QStringLiteral("/story/1") << QStringList({ QStringLiteral("number2") })
                                 << QList<bool>({ false }) << QStringList();
    // The page number may be in a later query item: id=5&page=1 accepts id=5&page=2.
    QTest::addRow("second query item") << QStringLiteral("/list?id=5&page=1")
                                       << QStringList({ QStringLiteral("id5page2") }) << QList<bool>({ true })
                                       << QStringList({ QStringLiteral("http://article.test/list?id=5&page=2") });
}

void TestBlockClassification::acceptsNextPages()
{
    QFETCH(QString, path);
    QFETCH(QStringList, links);
    QFETCH(QList<bool>, accepted);
    QFETCH(QStringList, pageLinks);

    QVERIFY(kv::test::loadArticle(*m_extractor, path));
    for (int i = 0; i < links.size(); ++i) {
        DomNode *link = kv::test::nodeById(*m_extractor, links.at(i));
        QVERIFY(link);
        const LayoutBlock block = m_extractor->makeBlock(link);
        // An accepted next-page link comes back Removed and is put in the removed list.
        QCOMPARE(block.kind == LayoutBlock::Removed, accepted.at(i));
        QCOMPARE(m_extractor->working().removedNodes.contains(link), accepted.at(i));
    }
    QStringList found;
    for (const QUrl &url : m_extractor->working().pageLinks)
        found << url.toString();
    QCOMPARE(found, pageLinks);
}

void TestBlockClassification::countsOwnText_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<LayoutBlock::Kind>("kind");
    QTest::addColumn<int>("textLength");
    QTest::addColumn<int>("styled"); // characters in styleCounts

    // The p counts its own words; the link's text is counted by the link, in
    // no style.
    QTest::addRow("paragraph with a link") << QStringLiteral("linked") << LayoutBlock::Generic << 9 << 9;
    QTest::addRow("link") << QStringLiteral("anchor") << LayoutBlock::Link << 11 << 0;
    // A no-break space counts as a space between the words.
    QTest::addRow("no-break space") << QStringLiteral("spaced") << LayoutBlock::Generic << 3 << 3;
}

void TestBlockClassification::countsOwnText()
{
    QFETCH(QString, id);
    QFETCH(LayoutBlock::Kind, kind);
    QFETCH(int, textLength);
    QFETCH(int, styled);

    QVERIFY(kv::test::loadArticle(*m_extractor, QStringLiteral("/text.html")));
    const LayoutBlock block = m_extractor->makeBlock(kv::test::nodeById(*m_extractor, id));
    QCOMPARE(block.kind, kind);
    QCOMPARE(block.textLength, textLength);
    int inStyles = 0;
    // Adds up the characters over all styles of the block.
    for (int count : block.styleCounts)
        inStyles += count;
    QCOMPARE(inStyles, styled);
    QCOMPARE(block.styleCounts.size(), styled > 0 ? 1 : 0);
    if (styled > 0)
        QVERIFY(block.styleCounts.firstKey().endsWith(QStringLiteral("|p|body|html|")));
}

QTEST_MAIN(TestBlockClassification)
#include "tst_blockclassification.moc"
