/*
 * Runs the real kv_selection in its screenshot modes against a local FakeHttpServer, each test in
 * a fresh SelectionProcesses installation made by init and dropped by cleanup. Block mode (a page
 * id, then block ids each followed by "_") is checked through the log, the request the server saw,
 * the block rows' image column and the picture files. Page mode ("urlScr" and an address) is
 * checked for pictures in the temporary folder and a byte-identical database. Further tests check
 * that failing or empty runs still exit with 0 and leave no pictures, and how a screenshot
 * instance and a selection window share the mailbox segment.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTest>

#include "common/stringhash.h"
#include "tests/markup/selectionprocesses.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/testpaths.h"

using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::SelectionProcesses;
using kv::test::SqlConnection;

namespace {

// Given only to everyRunEnds, so the "load never ends" row gives the hanging page up soon and the
// run ends within runToEnd's wait.
const QString shortLoad = QStringLiteral("KV_SELECTION_TIMINGS=pageLoad=1500");

// The name the pictures of a block (or, without an id, of a page) get.
QString pictureName(const QString &address, const QString &id = QString())
{
    // Hashes address and id as Latin-1 and casts to quint32, so the name is an unsigned decimal;
    // without an id only the address is hashed, as page mode names its pictures.
    return QString::number(static_cast<quint32>(kv::stringHash((address + id).toLatin1())));
}

QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened yields an empty digest, so two missing files compare equal.
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1)
                                          : QByteArray();
}

QStringList picturesIn(const QString &folder)
{
    // Names only, sorted by name: "N.png" comes before "N_mini.png" because '.' sorts before '_',
    // which the exact list at 169 relies on.
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

} // namespace

// kv_selection's screenshot modes as kv_scanner and others start them: the
// real program on a local site, in a temporary installation.
class TestScreenshotMode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void blockScreenshots_data();
    void blockScreenshots();
    void pageScreenshotTouchesNoDatabase();
    void everyRunEnds_data();
    void everyRunEnds();
    void screenshotInstanceLeavesTheMailboxAlone();
    void newMarkupWindowEndsAWaitingScreenshot();

private:
    // Page 12 at that address, with the blocks 3 (a list of news) and 4 (an
    // element with an id) and no pictures yet.
    void addPage(const QString &address);
    // Where block pictures go; the block rows store the path relative to html,
    // "screenshoots/N.png".
    QString screenshotFolder() const { return m_processes->install->filePath(QStringLiteral("html/screenshoots")); }

    // Shared by all tests: routes are set once in initTestCase and the recorded requests are
    // cleared in init.
    FakeHttpServer m_server;
    std::unique_ptr<SelectionProcesses> m_processes;
};

void TestScreenshotMode::initTestCase()
{
    // Every route and URL below needs the server bound to its port.
    QVERIFY(m_server.isListening());
    m_server.setRoute("/page.html",
        HttpResponse::html(
            kv::test::readFile(kv::test::testDataPath(QStringLiteral("html/blockpaths.html"))).toUtf8()));
    // The page's script comes from /never.js, which never answers, so the page load never
    // completes.
    m_server.setRoute("/hang.html",
        HttpResponse::html("<html><body><p><a href='/1'>1</a><a href='/2'>2</a></p>"
                           "<script src='/never.js'></script></body></html>"));
    m_server.setRoute("/never.js", HttpResponse::never());
}

void TestScreenshotMode::init()
{
    // Keeps requestsFor at 142 to this test's own fetches.
    m_server.clearRequests();
    m_processes = std::make_unique<SelectionProcesses>();
    QVERIFY(m_processes->isValid());
}

void TestScreenshotMode::cleanup()
{
    m_processes.reset();
}

void TestScreenshotMode::addPage(const QString &address)
{
    SqlConnection db(m_processes->install->databasePath());
    // exec returns the error text, so an empty string means the insert worked.
    QCOMPARE(db.exec(QStringLiteral("insert into page (id, url) values (12, ?)"), { address }), QString());
    // Block 4 is stored with ban 1, yet blockScreenshots still expects a picture for it.
    QCOMPARE(db.exec(QStringLiteral("insert into block (id, pageId, path, ban) values "
                                    "(3, 12, 'BODY>DIV:nth-child(3);DIV.news.list', 0), "
                                    "(4, 12, 'DIV#main;DIV#main.wrap', 1)")),
        QString());
}

void TestScreenshotMode::blockScreenshots_data()
{
    QTest::addColumn<bool>("proxy");
    QTest::addRow("direct") << false;
    QTest::addRow("through the proxy") << true;
}

void TestScreenshotMode::blockScreenshots()
{
    QFETCH(bool, proxy);
    kv::test::TempInstall &install = *m_processes->install;
    // Through the proxy the site's name need not resolve: the proxy fetches it.
    const QString address =
        proxy ? QStringLiteral("http://a.example.com/page.html") : m_server.url("/page.html").toString();
    addPage(address);
    if (proxy) {
        install.setSetting(QStringLiteral("network/useProxy"), true);
        install.setSetting(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
        // The proxy is the fake server itself: it receives the absolute address and answers with
        // page.html, which 145 checks through the request target.
        install.setSetting(QStringLiteral("network/proxyPort"), m_server.port());
    }
    // The cookies kv_scanner saved at its last scan of the page.
    QFile cookies(install.filePath(QStringLiteral("html/cookie/12.cookie")));
    // The cookie file is named by page id 12, the id passed as first argument.
    QVERIFY(cookies.open(QIODevice::WriteOnly));
    cookies.write("a=1;b=2;");
    cookies.close();

    // The call kv_scanner makes: every id followed by "_".
    QCOMPARE(m_processes->runToEnd({ QStringLiteral("12"), QStringLiteral("3_4_") }), 0);

    const QStringList log = m_processes->logTexts();
    for (const QString &line : QStringList { QStringLiteral("start Selection; mode: screenshot; parameters: 12 3_4_"),
             QStringLiteral("start load page ") + address,
             QStringLiteral("page loaded successfully ") + address,
             QStringLiteral("start screenshot") })
        QVERIFY2(log.contains(line), qPrintable(line + QStringLiteral(" missing in:\n") + log.join(QLatin1Char('\n'))));

    const QList<kv::test::HttpRequest> requests = m_server.requestsFor("/page.html");
    QCOMPARE(requests.size(), 1);
    // The stored "a=1;b=2;" arrives split on ';' with the trailing empty part dropped and rejoined
    // with "; ".
    QCOMPARE(requests.first().header("Cookie"), QByteArray("a=1; b=2"));
    QCOMPARE(requests.first().target.startsWith("http://a.example.com/"), proxy);

    SqlConnection db(install.databasePath());
    // Both blocks are checked the same way: the row's image path, the full picture's width and the
    // mini picture's width.
    for (const QString &id : { QStringLiteral("3"), QStringLiteral("4") }) {
        const QString name = pictureName(address, id);
        QCOMPARE(db.value(QStringLiteral("select image from block where id = ?"), { id }).toString(),
            QStringLiteral("screenshoots/") + name + QStringLiteral(".png"));
        const QImage picture(screenshotFolder() + QLatin1Char('/') + name + QStringLiteral(".png"));
        QCOMPARE(picture.width(), 800); // the offscreen screen's width
        // The mini picture is 165 pixels wide.
        QCOMPARE(QImage(screenshotFolder() + QLatin1Char('/') + name + QStringLiteral("_mini.png")).width(), 165);
    }
    // Two blocks, each with a full and a mini picture, give 4 files and nothing else.
    QCOMPARE(picturesIn(screenshotFolder()).size(), 4);
}

void TestScreenshotMode::pageScreenshotTouchesNoDatabase()
{
    kv::test::TempInstall &install = *m_processes->install;
    // Taken before the run so 171 can show page mode left the database file unchanged byte for
    // byte.
    const QByteArray before = fileDigest(install.databasePath());
    const QString address = m_server.url("/page.html").toString();
    QCOMPARE(m_processes->runToEnd({ QStringLiteral("urlScr"), address }), 0);

    // kv_scanner may never have run: every missing folder is made.
    const QString folder = install.tempPath() + QStringLiteral("/KorvelTemp/Screenshots");
    const QString name = pictureName(address);
    QCOMPARE(picturesIn(folder), QStringList({ name + QStringLiteral(".png"), name + QStringLiteral("_mini.png") }));
    QCOMPARE(QImage(folder + QLatin1Char('/') + name + QStringLiteral(".png")).width(), 800);
    QCOMPARE(fileDigest(install.databasePath()), before);
    const QStringList log = m_processes->logTexts();
    QVERIFY(log.contains(QStringLiteral("start full screenshot")));
    // No log line may mention dbName, as a sign the database was not opened.
    QVERIFY(!log.join(QLatin1Char('\n')).contains(QLatin1String("dbName")));
    // The block picture folder of the installation stays empty in page mode.
    QVERIFY(picturesIn(screenshotFolder()).isEmpty());
}

void TestScreenshotMode::everyRunEnds_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("row"); // page 12 exists
    QTest::addColumn<QString>("address"); // page 12's
    QTest::addColumn<QString>("line"); // the log line that tells how the run ended
    QTest::addColumn<bool>("loads"); // a load was started

    // An address whose connection is refused, for the "load fails" row.
    const QString refused =
        QStringLiteral("http://127.0.0.1:%1/gone.html").arg(kv::test::FakeFramedServer::refusedPort());
    const QString hang = m_server.url("/hang.html").toString();
    const QStringList blocks { QStringLiteral("12"), QStringLiteral("3_4_") };
    QTest::addRow("load fails") << blocks << true << refused << QStringLiteral("error loading page ") + refused << true;
    QTest::addRow("load never ends") << blocks << true << hang << QStringLiteral("timeout loading page ") + hang
                                     << true;
    // Without page 12 the address looked up is empty, so the run stops before any load.
    QTest::addRow("no page row") << blocks << false << QString() << QStringLiteral("bad params: url is empty") << false;
    QTest::addRow("page with an empty address")
        << blocks << true << QString() << QStringLiteral("bad params: url is empty") << false;
    QTest::addRow("page mode without address") << QStringList { QStringLiteral("urlScr"), QString() } << false
                                               << QString() << QStringLiteral("bad params: url is empty") << false;
    const QString page = m_server.url("/page.html").toString();
    // Block id "a" matches no row: the page loads, but no screenshot is taken.
    QTest::addRow("no block row") << QStringList { QStringLiteral("12"), QStringLiteral("a") } << true << page
                                  << QStringLiteral("page loaded successfully ") + page << true;
}

void TestScreenshotMode::everyRunEnds()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, row);
    QFETCH(QString, address);
    QFETCH(QString, line);
    QFETCH(bool, loads);
    if (row)
        addPage(address);

    // Exit code 0 is expected in every row, failures included.
    QCOMPARE(m_processes->runToEnd(arguments, { shortLoad }), 0);
    const QStringList log = m_processes->logTexts();
    QVERIFY2(log.contains(line), qPrintable(log.join(QLatin1Char('\n'))));
    // filter matches substrings, so this counts load starts for any address; exactly 1 when the
    // row says a load began, else 0.
    QCOMPARE(log.filter(QStringLiteral("start load page ")).size(), loads ? 1 : 0);
    // Asserted for every row, "no block row" included.
    QVERIFY(!log.contains(QStringLiteral("start screenshot")));
    QVERIFY(picturesIn(screenshotFolder()).isEmpty());
    SqlConnection db(m_processes->install->databasePath());
    // No block row may have got an image path.
    QCOMPARE(db.value(QStringLiteral("select count(*) from block where image is not null")).toInt(), 0);
}

void TestScreenshotMode::screenshotInstanceLeavesTheMailboxAlone()
{
    addPage(m_server.url("/hang.html").toString());
    // Argument "99" starts a selection window, not a screenshot; its segment text turns to " "
    // once it is up.
    QProcess *window = m_processes->start({ QStringLiteral("99") });
    QTRY_COMPARE(m_processes->readSegmentText(), QStringLiteral(" "));
    QProcess *screenshot = m_processes->start({ QStringLiteral("12"), QStringLiteral("3_") });
    QTRY_VERIFY(
        m_processes->logTexts().contains(QStringLiteral("start load page ") + m_server.url("/hang.html").toString()));

    // Both outlive two more polls, and the segment still reads " ".
    QVERIFY(!SelectionProcesses::waitForEnd(screenshot, 1200));
    QCOMPARE(window->state(), QProcess::Running);
    QCOMPARE(m_processes->readSegmentText(), QStringLiteral(" "));
}

void TestScreenshotMode::newMarkupWindowEndsAWaitingScreenshot()
{
    addPage(m_server.url("/hang.html").toString());
    // The screenshot starts first and hangs on the page's script.
    QProcess *screenshot = m_processes->start({ QStringLiteral("12"), QStringLiteral("3_") });
    QTRY_VERIFY(
        m_processes->logTexts().contains(QStringLiteral("start load page ") + m_server.url("/hang.html").toString()));

    // The screenshot would give the page up only after a minute: ending
    // well before that is the new window's doing.
    QProcess *window = m_processes->start({ QStringLiteral("99") });
    // 15000 ms is well below the minute the screenshot would wait, so ending here shows the new
    // window ended it.
    QVERIFY(SelectionProcesses::waitForEnd(screenshot, 15000));
    QCOMPARE(screenshot->exitStatus(), QProcess::NormalExit);
    QCOMPARE(screenshot->exitCode(), 0);
    QCOMPARE(window->state(), QProcess::Running);
    // It ended before taking any picture.
    QVERIFY(!m_processes->logTexts().contains(QStringLiteral("start screenshot")));
}

// No GUI in this process; the tests only drive child processes and read their files.
QTEST_GUILESS_MAIN(TestScreenshotMode)
#include "tst_screenshotmode.moc"
