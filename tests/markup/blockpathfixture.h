#pragma once

#include <QList>
#include <QPair>
#include <QSignalSpy>
#include <QString>
#include <QTest>
#include <QUrl>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

#include "tests/support/sqlconnection.h"
#include "tests/support/testpaths.h"

namespace kv::test {

// "blockpaths.html": its elements with a data-mark attribute, each with the
// block path it must get. Shared by every reader and writer of block paths.
inline QString blockPathPage()
{
    return kv::test::testDataPath(QStringLiteral("html/blockpaths.html"));
}

inline QList<QPair<QString, QString>> blockPathMarks()
{
    return {
        { QStringLiteral("news"), QStringLiteral("BODY>DIV:nth-child(3);DIV.news.list") },
        { QStringLiteral("news-items"), QStringLiteral("BODY>DIV:nth-child(3)>UL:nth-child(1);DIV.news.list>UL(1)") },
        { QStringLiteral("second-item"),
            QStringLiteral("BODY>DIV:nth-child(3)>UL:nth-child(1)>LI:nth-child(2);DIV.news.list>UL(1)>LI(2)") },
        { QStringLiteral("main"), QStringLiteral("DIV#main;DIV#main.wrap") },
        { QStringLiteral("two-classes"), QStringLiteral("DIV#main>DIV:nth-child(2);DIV#main.wrap>DIV.a.b") },
        { QStringLiteral("third-in-main"),
            QStringLiteral("DIV#main>DIV:nth-child(2)>P:nth-child(3);DIV#main.wrap>DIV.a.b>P(3)") },
        { QStringLiteral("double-space"),
            QStringLiteral("BODY>DIV:nth-child(2)>DIV:nth-child(3);DIV.header>DIV.a..b") },
        { QStringLiteral("inside-id"),
            QStringLiteral("DIV#main>SECTION:nth-child(3)>UL:nth-child(1)>LI:nth-child(2);"
                           "DIV#main.wrap>SECTION(3)>UL(1)>LI(2)") },
        { QStringLiteral("id-and-class"), QStringLiteral("DIV#x;DIV#x.big") },
        // The engine puts the rows of a table into a TBODY.
        { QStringLiteral("cell"),
            QStringLiteral("BODY>TABLE:nth-child(6)>TBODY:nth-child(1)>TR:nth-child(1)>TD:nth-child(2);"
                           "TABLE(6)>TBODY(1)>TR(1)>TD(2)") },
    };
}

// The rows of a table test over the marked elements: columns "mark" and "path".
inline void addBlockPathRows()
{
    QTest::addColumn<QString>("mark");
    QTest::addColumn<QString>("path");
    for (const auto &[mark, path] : blockPathMarks())
        QTest::addRow("%s", qPrintable(mark)) << mark << path;
}

// Loads a fixture page into the page's main frame and waits for the end of the load.
inline bool loadFixture(
    QWebPage &page, const QString &file, const QUrl &url = QUrl(QStringLiteral("http://example.com/")))
{
    QSignalSpy finished(&page, &QWebPage::loadFinished);
    page.mainFrame()->setHtml(readFile(file), url);
    if (finished.isEmpty() && !finished.wait(10000))
        return false;
    return finished.first().first().toBool();
}

inline QWebElement markedElement(QWebPage &page, const QString &mark)
{
    return page.mainFrame()->documentElement().findFirst(QStringLiteral("[data-mark=\"%1\"]").arg(mark));
}

} // namespace kv::test
