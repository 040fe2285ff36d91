/*
 * Tests how ContentExtractor builds a page's block tree and picks the article's block. Each test
 * loads a fixture page through choose(), which calls chooseMainBlock, then inspects the
 * extractor's working state: candidates, blocksByNode, unlikely and removed blocks, and title
 * headings. One extractor is created in initTestCase and shared by every test, so candidate()
 * reads the candidates of whichever page was loaded last and only makes sense after a choose()
 * call. Scores are checked against baseScore, with any bonus added as a separate step.
 */
#include <cmath>

#include <QRegularExpression>
#include <QTest>

#include "server/render/contentextractor.h"
#include "tests/server/articleorigin.h"

using kv::server::ContentExtractor;
using kv::server::DomNode;
using kv::server::LayoutBlock;
using kv::test::ArticleOrigin;
using kv::test::HttpResponse;

// The block tree of a page's body and the choice of the block that holds the
// article, on small fixture pages.
class TestMainBlock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void divOfParagraphsWins();
    void linkTextLowersTheScore();
    void bonusFollowsTheBestScore_data();
    void bonusFollowsTheBestScore();
    void playerLiftsItsParentAndGrandparent();
    void commentsLeaveTheCountsOfALongPage();
    void commentsStayOnAShortPage();
    void largerHeadingWithoutLinkWinsTheContest();
    void headingClosestToThePageTitleIsTheArticles();
    void earlierOfEqualScoresIsChosen();
    void pageWithoutTextOutsideDroppedElementsHasNoBlock();
    void deeplyNestedPageIsWalked();

private:
    // The candidate of the element with that id; a block with a null node
    // when it is none.
    LayoutBlock candidate(const QString &id);
    // Loads the page at that path, with the title when one is given, and returns the extractor's
    // chosen block. If loading fails it returns a default block, so later checks see a null node.
    LayoutBlock choose(const QString &path, const QString &title = QString());

    // Serves the fixture pages; deeplyNestedPageIsWalked also adds a route to it at run time.
    ArticleOrigin m_origin;
    // Created once and reused by every test, so its working state always belongs to the last page
    // loaded.
    std::unique_ptr<ContentExtractor> m_extractor;
};

// A candidate's score before any bonus: one per paragraph child holding its
// own text, and the logarithm of its text weighted by the share outside links.
static float baseScore(const LayoutBlock &block, int paragraphs)
{
    return float(paragraphs) + ContentExtractor::blockScore(block);
}

void TestMainBlock::initTestCase()
{
    // Checked before the extractor exists, so a failed origin stops the whole run.
    QVERIFY(m_origin.isValid());
    m_extractor = std::make_unique<ContentExtractor>();
}

LayoutBlock TestMainBlock::candidate(const QString &id)
{
    const DomNode *node = kv::test::nodeById(*m_extractor, id);
    for (const LayoutBlock &block : m_extractor->working().candidates) {
        // The node test matters: an unknown id gives a null node, and without the test it would
        // match a candidate whose node is null, such as a removed block.
        if (node && block.node == node)
            return block;
    }
    return LayoutBlock();
}

LayoutBlock TestMainBlock::choose(const QString &path, const QString &title)
{
    if (!kv::test::loadArticle(*m_extractor, path, title))
        return LayoutBlock();
    return m_extractor->chooseMainBlock();
}

void TestMainBlock::divOfParagraphsWins()
{
    const LayoutBlock chosen = choose(QStringLiteral("/paragraphs.html"));
    QCOMPARE(chosen.node, kv::test::nodeById(*m_extractor, QStringLiteral("article")));
    QCOMPARE(chosen.textLength, 240);
    QCOMPARE(chosen.children.size(), 3);
    // No title is passed, so no bonus applies and the score is the base with three paragraphs.
    QCOMPARE(chosen.score, baseScore(chosen, 3));
    QVERIFY(candidate(QStringLiteral("aside")).node);
    // The entry in blocksByNode has the same three children as the candidate copy.
    QVERIFY(m_extractor->working().blocksByNode.value(chosen.node).children.size() == 3);
}

void TestMainBlock::linkTextLowersTheScore()
{
    choose(QStringLiteral("/linkshare.html"));
    const LayoutBlock linked = candidate(QStringLiteral("linked"));
    QCOMPARE(linked.textLength, 120);
    QCOMPARE(linked.linkTextLength, 100);
    // Both blocks hold 120 characters, so the gap between about 0.83 and 4.79 comes only from 100
    // of the linked block's characters being link text. Each score is allowed a tolerance of
    // 0.005.
    QVERIFY2(qAbs(linked.score - 0.83f) < 0.005f, qPrintable(QString::number(linked.score)));
    const LayoutBlock plain = candidate(QStringLiteral("plain"));
    QCOMPARE(plain.textLength, 120);
    QVERIFY2(qAbs(plain.score - 4.79f) < 0.005f, qPrintable(QString::number(plain.score)));
}

void TestMainBlock::bonusFollowsTheBestScore_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("paragraphs");
    QTest::addColumn<float>("best");
    QTest::addColumn<float>("bonus");

    // The block that scores best holds a heading repeating the requested
    // title, so it gains the bonus itself.
    QTest::addRow("7.9") << QStringLiteral("/bonus-high.html") << 4 << 7.91f << 3.0f;
    // The rows pair the best base score with the bonus it brings: 7.91 gives 3, 5.91 gives 2, and
    // the negative -3.56 gives -1.
    QTest::addRow("5.9") << QStringLiteral("/bonus-middle.html") << 2 << 5.91f << 2.0f;
    // Comments inside a link are taken out; the link's share stays and
    // outweighs the story's own ten characters.
    QTest::addRow("-3.5") << QStringLiteral("/bonus-negative.html") << 0 << -3.56f << -1.0f;
}

void TestMainBlock::bonusFollowsTheBestScore()
{
    QFETCH(QString, path);
    QFETCH(int, paragraphs);
    QFETCH(float, best);
    QFETCH(float, bonus);

    choose(path, QStringLiteral("Lights"));
    const LayoutBlock story = candidate(QStringLiteral("story"));
    QVERIFY(story.node);
    // The base is rebuilt from the row's paragraph count, so whatever the score holds beyond the
    // base is the bonus alone.
    const float base = baseScore(story, paragraphs);
    QVERIFY2(qAbs(base - best) < 0.01f, qPrintable(QString::number(base)));
    QCOMPARE(story.score - base, bonus);
}

void TestMainBlock::playerLiftsItsParentAndGrandparent()
{
    const LayoutBlock chosen = choose(QStringLiteral("/player.html"));
    const LayoutBlock story = candidate(QStringLiteral("story"));
    QCOMPARE(story.mediaCount, 1);
    QCOMPARE(story.textLength, 51);
    // The best score, the story's own, is above 7: the bonus is 3.
    QCOMPARE(story.score, baseScore(story, 4) + 1.5f);
    QCOMPARE(candidate(QStringLiteral("frame")).score, 3.0f);
    QCOMPARE(chosen.node, story.node);
}

void TestMainBlock::commentsLeaveTheCountsOfALongPage()
{
    // Registered before choose(), because the removal is logged during loading. The test also
    // fails if that message never comes.
    QTest::ignoreMessage(
        QtDebugMsg, QRegularExpression(QStringLiteral("^remove filtered \"div\" \"comments\" \"comments\"$")));
    const LayoutBlock chosen = choose(QStringLiteral("/comments-long.html"));
    DomNode *comments = kv::test::nodeById(*m_extractor, QStringLiteral("comments"));
    const auto &blocks = m_extractor->working().blocksByNode;

    QCOMPARE(blocks.value(kv::test::nodeById(*m_extractor, QStringLiteral("page"))).textLength, 170);
    const LayoutBlock page = candidate(QStringLiteral("page"));
    QCOMPARE(page.textLength, 170);
    QCOMPARE(page.children.size(), 1);
    int styled = 0;
    // The style counts add up to the full 170 characters, so each character is counted in exactly
    // one style.
    for (int count : page.styleCounts)
        styled += count;
    QCOMPARE(styled, 170);
    // Nothing inside the removed comments subtree may remain a candidate.
    for (const LayoutBlock &block : m_extractor->working().candidates)
        QVERIFY(!ContentExtractor::isInSubtree(comments, block.node));
    QVERIFY(m_extractor->working().unlikelyBlocks.size() == 1);
    QCOMPARE(blocks.value(comments).kind, LayoutBlock::Removed);
    // The removed block keeps no node, which is why candidate() guards against null nodes.
    QCOMPARE(blocks.value(comments).node, nullptr);
    QCOMPARE(chosen.node, kv::test::nodeById(*m_extractor, QStringLiteral("article")));
}

void TestMainBlock::commentsStayOnAShortPage()
{
    choose(QStringLiteral("/comments-short.html"));
    DomNode *comments = kv::test::nodeById(*m_extractor, QStringLiteral("comments"));
    const auto &blocks = m_extractor->working().blocksByNode;
    QCOMPARE(blocks.value(kv::test::nodeById(*m_extractor, QStringLiteral("page"))).textLength, 210);
    // On this page the comments block is only marked Unlikely and stays a candidate.
    QCOMPARE(blocks.value(comments).kind, LayoutBlock::Unlikely);
    QCOMPARE(candidate(QStringLiteral("comments")).node, comments);
}

void TestMainBlock::largerHeadingWithoutLinkWinsTheContest()
{
    choose(QStringLiteral("/twoheadings.html"), QStringLiteral("Lights"));
    DomNode *upper = kv::test::nodeById(*m_extractor, QStringLiteral("upper"));
    DomNode *lower = kv::test::nodeById(*m_extractor, QStringLiteral("lower"));
    const ContentExtractor::WorkingState &state = m_extractor->working();
    // Both headings repeat the title "Lights", and they are listed in page order.
    QCOMPARE(state.titleHeadings, QList<DomNode *>({ upper, lower }));
    // Both were dropped as title headings; the winner joins again.
    QCOMPARE(state.removedNodes.count(lower), 2);
    QCOMPARE(state.removedNodes.count(upper), 1);

    const LayoutBlock story = candidate(QStringLiteral("story"));
    // The story's three paragraphs plus a bonus of 3, while the wrapping block with no paragraphs
    // gains 1.5.
    QCOMPARE(story.score, baseScore(story, 3) + 3.0f);
    const LayoutBlock wrap = candidate(QStringLiteral("wrap"));
    QCOMPARE(wrap.score, baseScore(wrap, 0) + 1.5f);
}

void TestMainBlock::headingClosestToThePageTitleIsTheArticles()
{
    choose(QStringLiteral("/bestheading.html"), QStringLiteral("Something else"));
    DomNode *head = kv::test::nodeById(*m_extractor, QStringLiteral("head"));
    // "Something else" matches no heading, yet a best heading is still chosen and dropped. The
    // scores then get the same bonuses as in the test above.
    QVERIFY(m_extractor->working().titleHeadings.isEmpty());
    QCOMPARE(m_extractor->request().bestHeading, head);
    QVERIFY(m_extractor->working().removedNodes.contains(head));
    const LayoutBlock story = candidate(QStringLiteral("story"));
    QCOMPARE(story.score, baseScore(story, 3) + 3.0f);
    const LayoutBlock wrap = candidate(QStringLiteral("wrap"));
    QCOMPARE(wrap.score, baseScore(wrap, 0) + 1.5f);
}

void TestMainBlock::earlierOfEqualScoresIsChosen()
{
    const LayoutBlock chosen = choose(QStringLiteral("/tie.html"));
    QCOMPARE(candidate(QStringLiteral("one")).score, candidate(QStringLiteral("two")).score);
    // On equal scores, the candidate that comes first on the page is the one chosen.
    QCOMPARE(chosen.node, kv::test::nodeById(*m_extractor, QStringLiteral("one")));
}

void TestMainBlock::pageWithoutTextOutsideDroppedElementsHasNoBlock()
{
    const LayoutBlock chosen = choose(QStringLiteral("/dropped.html"));
    QCOMPARE(chosen.node, nullptr);
    QCOMPARE(chosen.textLength, 0);
    QCOMPARE(chosen.linkTextLength, 0);
    QCOMPARE(chosen.mediaCount, 0);
    // Every field of the returned block is left at its default, and no candidate was made.
    QVERIFY(m_extractor->working().candidates.isEmpty());
}

void TestMainBlock::deeplyNestedPageIsWalked()
{
    const QByteArray paragraph = "At the bottom of five thousand blocks.";
    QByteArray html = "<html><head><title>Deep</title></head><body>";
    // 5000 nested divs are built in memory and served under a route added at run time, with the
    // one paragraph at the bottom.
    for (int i = 0; i < 5000; ++i)
        html += "<div>";
    html += "<p id='bottom'>" + paragraph + "</p>";
    for (int i = 0; i < 5000; ++i)
        html += "</div>";
    html += "</body></html>";
    m_origin.server().setRoute("/deep.html", HttpResponse::html(html));

    const LayoutBlock chosen = choose(QStringLiteral("/deep.html"));
    // The engine keeps a chain of 511 elements below the body.
    int depth = 0;
    // Follows the first-child chain down from the body's first element, counting each level.
    for (QWebElement element = m_extractor->page()->documentElement().findFirst(QStringLiteral("body")).firstChild();
         !element.isNull();
         element = element.firstChild())
        ++depth;
    QCOMPARE(depth, 511);
    QVERIFY(chosen.node);
    // The chosen block's text is only the 38 characters of the paragraph.
    QCOMPARE(chosen.textLength, paragraph.size());
    // The chosen block is an ancestor of the paragraph, or the paragraph itself, even though the
    // engine's chain stops at 511 levels.
    QVERIFY(ContentExtractor::isInSubtree(chosen.node, kv::test::nodeById(*m_extractor, QStringLiteral("bottom"))));
}

QTEST_MAIN(TestMainBlock)
#include "tst_mainblock.moc"
