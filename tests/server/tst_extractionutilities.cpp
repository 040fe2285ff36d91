/*
 * Checks the content extractor's text, attribute, path, style and grouping helpers against the
 * markup of /utilities.html, which initTestCase loads once into a shared extractor. Static helpers
 * are called directly. elementFor, styleSignature and groupSimilarStructure run on an extractor
 * instance. The last two tests build extractors of their own and replace the parsed tree with
 * parseMarkup, so nodes found there by id come from that markup while the engine's document stays
 * the loaded page. Nodes are always found by their id attribute through nodeById.
 */
#include <QTest>

#include "server/render/contentextractor.h"
#include "tests/server/articleorigin.h"

using kv::server::ContentExtractor;
using kv::server::DomNode;
using kv::server::ElementPath;
using kv::test::ArticleOrigin;

// The content extractor's utilities: texts, node attributes, element paths,
// the way from a node to its element in the engine's document, and the
// helpers that no stage of the extraction calls.
class TestExtractionUtilities : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void normalizesText_data();
    void normalizesText();
    void commonPrefix_data();
    void commonPrefix();
    void levenshteinDistanceCountsBytes_data();
    void levenshteinDistanceCountsBytes();
    void readsAttributes();
    void elementPathCountsOnlyElements();
    void findsElementsOfNodes();
    void styleSignatureNamesStyleAndPlace();
    void isInSubtree();
    void uncalledHelpers();
    void groupsSimilarStructures();

private:
    // Checked first in initTestCase, where a failure stops the whole run before any test uses the
    // shared extractor.
    ArticleOrigin m_origin;
    // Shared by every test that reads nodes of /utilities.html; findsElementsOfNodes leaves an
    // entry for the node deep in its element cache.
    std::unique_ptr<ContentExtractor> m_extractor;
};

void TestExtractionUtilities::initTestCase()
{
    QVERIFY(m_origin.isValid());
    m_extractor = std::make_unique<ContentExtractor>();
    QVERIFY(kv::test::loadArticle(*m_extractor, QStringLiteral("/utilities.html")));
}

void TestExtractionUtilities::normalizesText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // The comma and exclamation mark go, letters are lowered and the double blank becomes one;
    // digits stay.
    QTest::addRow("punctuation and runs of blanks")
        << QStringLiteral("Hello,  World! 2013") << QStringLiteral("hello world 2013");
    // A text of punctuation alone yields an empty string, not blanks.
    QTest::addRow("nothing but punctuation") << QStringLiteral("---") << QString();
    // Lowering covers Cyrillic, and the dash between the words goes, with the blanks around it
    // collapsed to one.
    QTest::addRow("cyrillic") << QStringLiteral("Новости — Дня!") << QStringLiteral("новости дня");
}

void TestExtractionUtilities::normalizesText()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(ContentExtractor::normalizeText(text), expected);
}

void TestExtractionUtilities::commonPrefix_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("expected");

    // Compared character by character: "page2" and "page10" agree up to index 4, where '2' meets
    // '1', so four characters come back.
    QTest::addRow("numbered pages") << QStringLiteral("page2") << QStringLiteral("page10") << QStringLiteral("page");
    QTest::addRow("first characters differ") << QStringLiteral("a") << QStringLiteral("b") << QString();
    QTest::addRow("one empty") << QString() << QStringLiteral("b") << QString();
    // When one string begins the other, the shorter one comes back whole.
    QTest::addRow("one holds the other") << QStringLiteral("story") << QStringLiteral("sto") << QStringLiteral("sto");
}

void TestExtractionUtilities::commonPrefix()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, expected);
    QCOMPARE(ContentExtractor::commonPrefix(a, b), expected);
}

void TestExtractionUtilities::levenshteinDistanceCountsBytes_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");

    // kitten to sitting takes three edits: k to s, e to i and an added g.
    QTest::addRow("kitten") << QStringLiteral("kitten") << QStringLiteral("sitting") << 3;
    // A Cyrillic letter is two bytes in the local 8-bit encoding (UTF-8).
    QTest::addRow("cyrillic letter against nothing") << QStringLiteral("ж") << QString() << 2;
    QTest::addRow("equal") << QStringLiteral("same") << QStringLiteral("same") << 0;
}

void TestExtractionUtilities::levenshteinDistanceCountsBytes()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    QCOMPARE(ContentExtractor::levenshteinDistance(a, b), expected);
}

void TestExtractionUtilities::readsAttributes()
{
    DomNode *deep = kv::test::nodeById(*m_extractor, QStringLiteral("deep"));
    QVERIFY(deep);
    // An absent attribute gives an empty string.
    QCOMPARE(ContentExtractor::attributeValue(deep, QStringLiteral("missing")), QString());
    QCOMPARE(ContentExtractor::attributeValue(deep, QStringLiteral("title")), QStringLiteral("spaced out"));
    // The engine writes "&" of a value as "&amp;"; it is read back as "&".
    QCOMPARE(ContentExtractor::attributeValue(deep, QStringLiteral("data-link")), QStringLiteral("?id=5&page=2"));
    // tagName gives the name in lower case, unlike QWebElement::tagName further down, which gives
    // "SPAN".
    QCOMPARE(ContentExtractor::tagName(deep), QStringLiteral("span"));
}

void TestExtractionUtilities::elementPathCountsOnlyElements()
{
    // Text, a p, a comment and a second p: the second p is element 1.
    const ElementPath expected { qMakePair(QStringLiteral("div"), 0), qMakePair(QStringLiteral("p"), 1) };
    // The expected path starts at the div; each pair holds a tag name and that element's index
    // among its parent's element children.
    QCOMPARE(ContentExtractor::elementPath(kv::test::nodeById(*m_extractor, QStringLiteral("second"))), expected);
}

void TestExtractionUtilities::findsElementsOfNodes()
{
    DomNode *deep = kv::test::nodeById(*m_extractor, QStringLiteral("deep"));
    // elementFor follows the node's path into the loaded document and stores what it finds in
    // working().elementCache, which the check below relies on.
    const QWebElement element = m_extractor->elementFor(deep);
    QVERIFY(!element.isNull());
    QCOMPARE(element.tagName(), QStringLiteral("SPAN"));
    QCOMPARE(element.attribute(QStringLiteral("id")), QStringLiteral("deep"));
    QVERIFY(m_extractor->working().elementCache.contains(deep));

    // A node of other markup, whose path leads nowhere in the loaded document.
    ContentExtractor other;
    QVERIFY(kv::test::loadArticle(other, QStringLiteral("/utilities.html")));
    other.parseMarkup("<body><div><p>a</p><p>b</p><p>c</p><p id='far'>d</p></div></body>");
    DomNode *far = kv::test::nodeById(other, QStringLiteral("far"));
    QVERIFY(far);
    // No element matches, so a null QWebElement comes back and nothing is cached for the node.
    QVERIFY(other.elementFor(far).isNull());
    QVERIFY(!other.working().elementCache.contains(far));
    // styleSignature also gives an empty string when no element is found for the node.
    QCOMPARE(other.styleSignature(far), QString());
}

void TestExtractionUtilities::styleSignatureNamesStyleAndPlace()
{
    DomNode *second = kv::test::nodeById(*m_extractor, QStringLiteral("second"));
    // Fields are joined by '|'. The prefix holds colour and font size with two bars, and the tail
    // of tag names from the node up to html holds five. Eight bars in all leaves exactly one more,
    // so two fields sit between the font size and the tag chain.
    const QString signature = m_extractor->styleSignature(second);
    QVERIFY2(signature.startsWith(QStringLiteral("rgb(10, 20, 30)|14px|")), qPrintable(signature));
    QVERIFY2(signature.endsWith(QStringLiteral("|p|div|body|html|")), qPrintable(signature));
    QCOMPARE(signature.count(QLatin1Char('|')), 8);
}

void TestExtractionUtilities::isInSubtree()
{
    DomNode *outer = kv::test::nodeById(*m_extractor, QStringLiteral("outer"));
    DomNode *deep = kv::test::nodeById(*m_extractor, QStringLiteral("deep"));
    // A node counts as inside its own subtree, and a null at either end is never inside.
    QVERIFY(ContentExtractor::isInSubtree(outer, deep));
    QVERIFY(ContentExtractor::isInSubtree(deep, deep));
    QVERIFY(!ContentExtractor::isInSubtree(deep, outer));
    QVERIFY(!ContentExtractor::isInSubtree(nullptr, deep));
    QVERIFY(!ContentExtractor::isInSubtree(outer, nullptr));
}

void TestExtractionUtilities::uncalledHelpers()
{
    // Compared within 0.0001, and counts of 0 and 0 return exactly 0.
    QVERIFY(qAbs(ContentExtractor::wilsonLowerBound(8, 2) - 0.5482f) < 0.0001f);
    QCOMPARE(ContentExtractor::wilsonLowerBound(0, 0), 0.0f);
    // The eight values have mean 5 and squared deviations summing to 32, so the deviation comes to
    // 2.
    QCOMPARE(ContentExtractor::roundedDeviation({ 2, 4, 4, 4, 5, 5, 7, 9 }), 2.0f);
    // For {1, 2} the plain deviation is 0.5, or about 0.71 when divided by n − 1, yet exactly 1 is
    // expected, so the value is rounded to a whole number.
    QCOMPARE(ContentExtractor::roundedDeviation({ 1, 2 }), 1.0f);
    // An empty list gives 0.
    QCOMPARE(ContentExtractor::roundedDeviation({}), 0.0f);
    // "abc" and "def" are both common runs three long, and the test expects "def", so the tie rule
    // is part of what is checked.
    QCOMPARE(ContentExtractor::longestCommonSubstring(QStringLiteral("abcXdef"), QStringLiteral("defYabc")),
        QStringLiteral("def"));
    // With Cyrillic text the common run comes back as whole letters.
    QCOMPARE(
        ContentExtractor::longestCommonSubstring(QStringLiteral("жук"), QStringLiteral("ук")), QStringLiteral("ук"));
    kv::server::LayoutBlock block;
    block.textLength = 120;
    block.linkTextLength = 100;
    // Only the two lengths are set and the other fields keep their defaults; 120 characters with
    // 100 of them in links score about 0.8308.
    QVERIFY(qAbs(ContentExtractor::blockScore(block) - 0.8308f) < 0.001f);
}

void TestExtractionUtilities::groupsSimilarStructures()
{
    ContentExtractor extractor;
    QVERIFY(kv::test::loadArticle(extractor, QStringLiteral("/utilities.html")));
    // parseMarkup replaces the parsed tree while the engine keeps /utilities.html, so the ids
    // below come from this markup.
    extractor.parseMarkup("<body><ul id='five'><li>1</li><li>2</li><li>3</li><li>4</li><li>5</li></ul>"
                          "<ul id='six'><li>1</li><li>2</li><li>3</li><li>4</li><li>5</li><li>6</li></ul>"
                          "<p id='short'><b>x</b></p></body>");
    DomNode *five = kv::test::nodeById(extractor, QStringLiteral("five"));
    DomNode *six = kv::test::nodeById(extractor, QStringLiteral("six"));
    // Six tag names, each followed by a bar: the ul and its five li children.
    const QString fiveSignature = QStringLiteral("ul|li|li|li|li|li|");
    QCOMPARE(extractor.groupSimilarStructure(five), fiveSignature);
    QCOMPARE(extractor.groupSimilarStructure(six), fiveSignature + QStringLiteral("li|"));
    // six's signature is one li longer, yet both lists land in the group keyed by five's
    // signature, in call order.
    QCOMPARE(extractor.working().similarStructures.value(fiveSignature), QList<DomNode *>({ five, six }));
    // Fewer than five elements: no signature, no group.
    QCOMPARE(extractor.groupSimilarStructure(kv::test::nodeById(extractor, QStringLiteral("short"))), QString());
    // The short paragraph added nothing, so the one group holding both lists is the only group.
    QCOMPARE(extractor.working().similarStructures.size(), 1);
}

QTEST_MAIN(TestExtractionUtilities)
#include "tst_extractionutilities.moc"
