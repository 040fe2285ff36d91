#include <QDir>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

#include "markup/blockpath.h"
#include "scanner/htmlparser.h"
#include "tests/markup/blockpathfixture.h"
#include "tests/support/tempinstall.h"

using kv::scanner::HtmlNode;
using kv::scanner::HtmlParser;

// The paths the markup tool writes are read by kv_scanner from the page as its
// page-loading child hands it over (the main frame's HTML). A change on either
// side of the format fails here.
class TestBlockPathRoundTrip : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scannerFindsWhatMarkupWrote_data();
    void scannerFindsWhatMarkupWrote();

private:
    QString markOf(HtmlNode node) const;

    kv::test::TempInstall m_install;
    QWebPage m_page;
    std::unique_ptr<HtmlParser> m_parser;
};

void TestBlockPathRoundTrip::initTestCase()
{
    QVERIFY(m_install.isValid());
    QVERIFY(QDir::setCurrent(m_install.path())); // the parser's database and lists
    QVERIFY(kv::test::loadFixture(m_page, kv::test::blockPathPage()));
    m_parser = std::make_unique<HtmlParser>();
    QVERIFY(m_parser->readBody(m_page.mainFrame()->toHtml().toLocal8Bit()));
}

QString TestBlockPathRoundTrip::markOf(HtmlNode node) const
{
    if (kv::scanner::isNone(node))
        return QStringLiteral("(nothing)");
    const auto value = kv::scanner::TagAttributes::find(node->text(), "data-mark");
    return value ? QString::fromLocal8Bit(value->data(), static_cast<int>(value->size())) : QStringLiteral("(no mark)");
}

void TestBlockPathRoundTrip::scannerFindsWhatMarkupWrote_data()
{
    kv::test::addBlockPathRows();
}

void TestBlockPathRoundTrip::scannerFindsWhatMarkupWrote()
{
    QFETCH(QString, mark);
    QFETCH(QString, path);
    QCOMPARE(kv::selection::selectorOfElement(kv::test::markedElement(m_page, mark)), path);

    QCOMPARE(markOf(m_parser->findBlock(path)), mark);

    // With its last position step pointing past the last sibling, the scanner
    // falls back on the class selector.
    const QString position = path.section(QLatin1Char(';'), 0, 0);
    if (!position.contains(QLatin1Char('>')))
        return; // a single step: a missing id ends the search, and there is no number to spoil
    QString spoilt = position;
    spoilt.replace(spoilt.lastIndexOf(QLatin1Char('(')), spoilt.size(), QStringLiteral("(99)"));
    const QString fallback = spoilt + QLatin1Char(';') + path.section(QLatin1Char(';'), 1);
    QVERIFY(kv::selection::elementBySelector(
        m_page.mainFrame()->documentElement().findFirst(QStringLiteral("body")), fallback)
                .isNull());
    QCOMPARE(markOf(m_parser->findBlock(fallback)), mark);
}

QTEST_MAIN(TestBlockPathRoundTrip)
#include "tst_blockpathroundtrip.moc"
