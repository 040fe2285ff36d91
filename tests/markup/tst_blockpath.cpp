/*
 * Tests the block-path functions against one fixture page loaded into a shared QWebPage.
 * selectorOfElement writes a path for a marked element, elementBySelector walks that path back
 * down from BODY, and findById searches the elements below a root for an id. A path has a position
 * selector before ";" and a class selector after it. initTestCase must load the page before any
 * other slot runs, because every test reads m_page.
 */
#include <QTest>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

#include "markup/blockpath.h"
#include "tests/markup/blockpathfixture.h"

using kv::selection::elementBySelector;
using kv::selection::findById;
using kv::selection::selectorOfElement;

class TestBlockPath : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writesAndFindsMarkedElements_data();
    void writesAndFindsMarkedElements();
    void bodyAndNullElement();
    void followsPositionsWhateverTheTags();
    void brokenPathsFindNothing_data();
    void brokenPathsFindNothing();
    void findByIdGoesDepthFirstBelowRoot();

private:
    // Every lookup starts from BODY, found again from the main frame's document element on each
    // call.
    QWebElement body() const { return m_page.mainFrame()->documentElement().findFirst(QStringLiteral("body")); }

    QWebPage m_page;
};

void TestBlockPath::initTestCase()
{
    QVERIFY(kv::test::loadFixture(m_page, kv::test::blockPathPage()));
}

void TestBlockPath::writesAndFindsMarkedElements_data()
{
    kv::test::addBlockPathRows();
}

void TestBlockPath::writesAndFindsMarkedElements()
{
    QFETCH(QString, mark);
    QFETCH(QString, path);
    const QWebElement element = kv::test::markedElement(m_page, mark);
    QVERIFY(!element.isNull());
    QCOMPARE(selectorOfElement(element), path);
    QCOMPARE(elementBySelector(body(), path), element);
    // Only the position selector counts for the lookup.
    QCOMPARE(elementBySelector(body(), path.section(QLatin1Char(';'), 0, 0)), element);
    // A class selector that does not match still finds the element, because the position selector
    // alone resolves it.
    QCOMPARE(elementBySelector(body(), path.section(QLatin1Char(';'), 0, 0) + QStringLiteral(";DIV.other")), element);
}

void TestBlockPath::bodyAndNullElement()
{
    // BODY's path is its tag followed by an empty class selector.
    QCOMPARE(selectorOfElement(body()), QStringLiteral("BODY;"));
    QCOMPARE(elementBySelector(body(), QStringLiteral("BODY;")), body());
    QCOMPARE(elementBySelector(body(), QStringLiteral("BODY")), body());
    // A null element gives a null string rather than a path.
    QCOMPARE(selectorOfElement(QWebElement()), QString());
}

void TestBlockPath::followsPositionsWhateverTheTags()
{
    // Resolves through the id step DIV#main and then the child position in each later step.
    QCOMPARE(elementBySelector(body(), QStringLiteral("DIV#main>UL:nth-child(2)>LI:nth-child(3)")),
        kv::test::markedElement(m_page, QStringLiteral("third-in-main")));
}

void TestBlockPath::brokenPathsFindNothing_data()
{
    QTest::addColumn<QString>("path");

    // Each row must give a null element: bad positions, malformed numbers, unknown ids and empty
    // paths.
    QTest::addRow("beyond the last sibling") << QStringLiteral("BODY>DIV:nth-child(3)>UL:nth-child(1)>LI:nth-child(3)");
    QTest::addRow("child of a leaf") << QStringLiteral("DIV#a>b>SPAN:nth-child(1)>B:nth-child(1)");
    QTest::addRow("unknown id") << QStringLiteral("DIV#gone>UL:nth-child(1)");
    QTest::addRow("number missing") << QStringLiteral("BODY>DIV");
    QTest::addRow("empty number") << QStringLiteral("BODY>DIV:nth-child()");
    QTest::addRow("no number") << QStringLiteral("BODY>DIV:nth-child(x)");
    QTest::addRow("zero") << QStringLiteral("BODY>DIV:nth-child(0)");
    QTest::addRow("negative") << QStringLiteral("BODY>DIV:nth-child(-2)");
    // Even the largest int finds nothing, since the page has far fewer siblings than that.
    QTest::addRow("huge") << QStringLiteral("BODY>DIV:nth-child(2147483647)");
    QTest::addRow("parentheses reversed") << QStringLiteral("BODY>DIV:nth-child)3(");
    // The position selector holds only separators, so the class selector after ";" does not rescue
    // the lookup.
    QTest::addRow("no step") << QStringLiteral(">>;DIV.news");
    QTest::addRow("empty position selector") << QStringLiteral(";DIV.news.list");
    QTest::addRow("empty") << QString();
}

void TestBlockPath::brokenPathsFindNothing()
{
    QFETCH(QString, path);
    QVERIFY(elementBySelector(body(), path).isNull());
}

void TestBlockPath::findByIdGoesDepthFirstBelowRoot()
{
    // Ids holding ">" or ";" are written unescaped; their paths cannot find them.
    for (const QString &mark : { QStringLiteral("id-with-gt"), QStringLiteral("id-with-semicolon") }) {
        const QWebElement element = kv::test::markedElement(m_page, mark);
        const QString path = selectorOfElement(element);
        // On failure, QVERIFY2 prints the path that unexpectedly matched.
        QVERIFY2(elementBySelector(body(), path).isNull(), qPrintable(path));
    }
    // The raw id "a>b" reappears in the path, where its ">" reads as a step separator.
    QCOMPARE(selectorOfElement(kv::test::markedElement(m_page, QStringLiteral("id-with-gt"))),
        QStringLiteral("DIV#a>b;DIV#a>b"));

    const QWebElement main = kv::test::markedElement(m_page, QStringLiteral("main"));
    QCOMPARE(findById(QStringLiteral("main"), body()), main);
    QVERIFY(findById(QStringLiteral("main"), main).isNull()); // the root itself is not tested
    // findById matches the id "c;d" directly, even though the path written for that element cannot
    // find it.
    QCOMPARE(
        findById(QStringLiteral("c;d"), body()), kv::test::markedElement(m_page, QStringLiteral("id-with-semicolon")));
}

QTEST_MAIN(TestBlockPath)
#include "tst_blockpath.moc"
