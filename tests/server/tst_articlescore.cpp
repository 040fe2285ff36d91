/*
 * Runs table rows through scoreArticle, which takes the visible text of an extracted and a
 * reference HTML fragment and compares them as multisets of words. Each row gives both fragments
 * and the expected precision, recall and F1, and the rows together fix the tokenising rules:
 * letter case, entity references, inline versus block tags, script and style, and Han and kana
 * letters each counted as a word.
 */
#include <QTest>

#include "tests/server/articlescore.h"

using kv::test::ArticleScore;
using kv::test::scoreArticle;

// The scorer of the article benchmark and its quality check: the visible
// text of two HTML fragments compared as multisets of words.
class TestArticleScore : public QObject
{
    Q_OBJECT

private slots:
    void scoresWordsInCommon_data();
    void scoresWordsInCommon();
};

void TestArticleScore::scoresWordsInCommon_data()
{
    QTest::addColumn<QString>("extracted");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<double>("precision");
    QTest::addColumn<double>("recall");
    QTest::addColumn<double>("f1");

    const auto row =
        [](const char *name, const char *extracted, const char *reference, double precision, double recall, double f1) {
            QTest::newRow(name) << QString::fromUtf8(extracted) << QString::fromUtf8(reference) << precision << recall
                                << f1;
        };
    // Three of four words are shared on each side: precision and recall 3/4, F1 0.75.
    row("three of four", "a b c d", "b c d e", 0.75, 0.75, 0.75);
    // "a" is common once and "b" once, so 2 of 3 words on each side match: 2/3 throughout.
    row("repeated words count as often as both have them", "a a b", "a b b", 2.0 / 3, 2.0 / 3, 2.0 / 3);
    row("Cyrillic and letter case", "<p>Москва ЗИМОЙ</p>", "москва зимой", 1, 1, 1);
    row("references and tags", "<p>Fish&amp;<b>Chips</b></p><div>&#x41;&eacute;</div>", "fish chips aé", 1, 1, 1);
    row("inline tags keep a word whole, blocks part words", "<p>wa<i>ter</i></p><p>side</p>", "water side", 1, 1, 1);
    row("script and style count for nothing",
        "<p>harbour</p><script>var boats = 1;</script><style>p { color: red }</style>",
        "harbour",
        1,
        1,
        1);
    // Three extracted words, two reference words, two in common: precision 2/3, recall 1, F1 =
    // 2·(2/3)·1 / (2/3 + 1) = 0.8.
    row("each Han letter is a word", "東京都", "東京", 2.0 / 3, 1, 0.8);
    // Two words against one, one in common: precision 1/2, recall 1, F1 2/3.
    row("kana letters too", "すし", "す", 0.5, 1, 2.0 / 3);
    // No word extracted gives 0 for all three values.
    row("empty extraction", "<p> </p>", "harbour", 0, 0, 0);
    // With no words on either side, all three scores are 1.
    row("nothing on either side", "", "<script>x</script>", 1, 1, 1);
}

void TestArticleScore::scoresWordsInCommon()
{
    QFETCH(QString, extracted);
    QFETCH(QString, reference);
    QFETCH(double, precision);
    QFETCH(double, recall);
    QFETCH(double, f1);

    const ArticleScore score = scoreArticle(extracted, reference);
    QCOMPARE(score.precision, precision);
    QCOMPARE(score.recall, recall);
    QCOMPARE(score.f1, f1);
}

QTEST_GUILESS_MAIN(TestArticleScore)

#include "tst_articlescore.moc"
