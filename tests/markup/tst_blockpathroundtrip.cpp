#include <QAction>
#include <QDir>
#include <QProcess>
#include <QTest>
#include <QToolBar>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

#include "common/pagehandofffile.h"
#include "markup/blockpath.h"
#include "markup/settingsdialog.h"
#include "scanner/htmlparser.h"
#include "tests/markup/blockpathfixture.h"
#include "tests/markup/markupviewfixture.h"
#include "tests/markup/selectionprocesses.h"
#include "tests/support/fakehttpserver.h"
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
    // Last: it reads another page into the parser.
    void scannerFindsTheSavedBlock_data();
    void scannerFindsTheSavedBlock();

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

void TestBlockPathRoundTrip::scannerFindsTheSavedBlock_data()
{
    QTest::addColumn<QString>("mark");
    QTest::addRow("inside an element with an id") << QStringLiteral("inside-id");
    QTest::addRow("reached from BODY") << QStringLiteral("second-item");
}

void TestBlockPathRoundTrip::scannerFindsTheSavedBlock()
{
    QFETCH(QString, mark);
    // The site is reached through the fake server as an HTTP proxy: pages on
    // this machine are not registered.
    kv::test::FakeHttpServer site;
    QVERIFY(site.isListening());
    site.setRoute("/page.html", kv::test::HttpResponse::html(kv::test::readFile(kv::test::blockPathPage()).toUtf8()));
    const QUrl url(QStringLiteral("http://paths.example.org/page.html"));

    // The user saves the block in the markup view, which registers the page.
    kv::test::MarkupViewFixture fixture;
    QVERIFY(fixture.isValid());
    fixture.useProxy(site.port());
    QVERIFY(fixture.load(url));
    fixture.view->handlingOnClickBlock(kv::test::markedElement(*fixture.view->page(), mark));
    kv::selection::SettingsDialog *dialog = fixture.view->blockDialog();
    QVERIFY(dialog);
    const auto actions = dialog->findChild<QToolBar *>()->actions();
    for (QAction *action : actions) {
        if (action->text() == QLatin1String("Scan this block"))
            action->trigger();
    }
    const int pageId = fixture.view->pageId();
    QVERIFY(pageId != 0);
    kv::test::SqlConnection db(fixture.install().databasePath());
    const QString path = db.value(QStringLiteral("select path from block where pageId = ?"), { pageId }).toString();
    QVERIFY(!path.isEmpty());

    // kv_scanner's page-loading child hands the page over as it scans it.
    fixture.install().setSetting(QStringLiteral("network/useProxy"), true);
    fixture.install().setSetting(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
    fixture.install().setSetting(QStringLiteral("network/proxyPort"), site.port());
    QProcess child;
    QProcessEnvironment environment = fixture.install().environment();
    environment.insert(QStringLiteral("KV_SCANNER_TIMINGS"), QStringLiteral("activeReply=200,pageRender=300"));
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(fixture.install().path());
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(kv::test::programPath(QStringLiteral("kv_scanner")),
        { QStringLiteral("scn"), QString::number(pageId) },
        QIODevice::ReadOnly);
    QVERIFY(kv::test::SelectionProcesses::waitForEnd(&child, 30000));
    QCOMPARE(child.exitCode(), 0);
    kv::PageHandoff handoff;
    QVERIFY(kv::PageHandoffFile::read(
        fixture.install().tempPath() + QStringLiteral("/KorvelTemp/") + kv::PageHandoffFile::fileName(url.toString()),
        &handoff));

    QVERIFY(m_parser->readBody(handoff.content));
    QCOMPARE(markOf(m_parser->findBlock(path)), mark);
}

QTEST_MAIN(TestBlockPathRoundTrip)
#include "tst_blockpathroundtrip.moc"
