/*
 * Runs the real kv_scanner against a page from a local fake HTTP server and checks that, during
 * its scans, it starts kv_selection once in screenshot mode for the page's two blocks that have no
 * picture. The database is seeded before the scanner starts. The test then polls the block table,
 * the two programs' logs and the selection mailbox segment, in that order, to see the pictures
 * written, the tool end, and two more scans pass with no new request. Finally it closes the
 * scanner through its mailbox and expects a zero exit code.
 */
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include "common/stringhash.h"
#include "tests/markup/selectionprocesses.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"

using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::SelectionProcesses;
using kv::test::SqlConnection;

namespace {

// Two coloured divs whose ids match the stored block paths DIV#first and DIV#second, each holding
// two story links.
QByteArray newsPage()
{
    return "<html><head><title>City news</title></head><body style='margin:0'>"
           "<h1>City news</h1>"
           "<div id='first' style='background:#eef'><ul>"
           "<li><a href='/story/a1.html'>The bridge on the river opens in spring</a></li>"
           "<li><a href='/story/a2.html'>Market hall keeps its doors open all night</a></li></ul></div>"
           "<div id='second' style='background:#efe'><ul>"
           "<li><a href='/story/b1.html'>Local team wins the regional football cup</a></li>"
           "<li><a href='/story/b2.html'>Library extends its opening hours on Sundays</a></li></ul></div>"
           "</body></html>";
}

} // namespace

// kv_scanner asking the real kv_selection for the screenshots of a page's
// blocks while it scans the page: both real programs side by side in the
// "bin" folder of a temporary installation.
class TestScannerScreenshots : public QObject
{
    Q_OBJECT

private slots:
    void scannerGetsTheBlockPictures();
};

void TestScannerScreenshots::scannerGetsTheBlockPictures()
{
    FakeHttpServer site;
    QVERIFY(site.isListening());
    // no-store asks clients not to cache the page, so each scan fetches it again.
    site.setRoute("/news.html", HttpResponse::html(newsPage()).withHeader("Cache-Control", "no-store"));

    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    install.addUser(1);
    QVERIFY(QDir(install.path()).mkpath(QStringLiteral("bin")));
    const QString bin = install.filePath(QStringLiteral("bin"));
    // Both programs go side by side into the bin folder that kv_scanner is started from.
    for (const QString &program : { QStringLiteral("kv_scanner"), QStringLiteral("kv_selection") })
        QVERIFY(kv::test::placeProgram(kv::test::programPath(program), bin + QLatin1Char('/') + program));

    // Page 2 has two marked blocks without a picture.
    const QString address = site.url("/news.html").toString();
    SqlConnection db(install.databasePath());
    // exec returns an empty string on success, so any other result is shown by QCOMPARE.
    QCOMPARE(db.exec(QStringLiteral("insert into page (id, url) values (2, ?)"), { address }), QString());
    QCOMPARE(db.exec(QStringLiteral("insert into config (id, pageId, top, timer) values (2, 2, 1, 1)")), QString());
    // Both blocks start with an empty image, so the first scan finds neither picture; block 22 is
    // banned yet still gets one.
    QCOMPARE(db.exec(QStringLiteral("insert into block (id, pageId, path, ban, image) values "
                                    "(21, 2, 'DIV#first;DIV#first', 0, ''), (22, 2, 'DIV#second;DIV#second', 1, '')")),
        QString());

    QProcess scanner;
    QProcessEnvironment environment = install.environment();
    environment.insert(QStringLiteral("KV_SCANNER_TIMINGS"),
        QStringLiteral("passInterval=1000,childKill=6000,activeReply=200,pageRender=300,mailboxPoll=100"));
    environment.insert(QStringLiteral("KV_SELECTION_TIMINGS"), QStringLiteral("pageLoad=8000,mailboxPoll=100"));
    QVERIFY2(install.startProgram(scanner, bin + QStringLiteral("/kv_scanner"), environment),
        qPrintable(scanner.errorString()));
    // Kills the scanner if a check returns early; after the normal close it is already NotRunning
    // and nothing happens.
    auto cleanup = qScopeGuard([&] {
        if (scanner.state() != QProcess::NotRunning) {
            scanner.kill();
            scanner.waitForFinished(5000);
        }
    });
    const auto scannerLog = [&] {
        return kv::test::readFile(install.filePath(QStringLiteral("Logs/scanner.log")));
    };
    const auto selectionLog = [&] {
        return kv::test::selectionLog(install.filePath(QStringLiteral("selection.log")));
    };
    // Counts the lines that end a scan of page 2, used below to wait for later passes.
    const auto scansEnded = [&] {
        return scannerLog().count(QLatin1String(" changes from page 2"));
    };
    // True while kv_mailbox can read the selection process's segment, that is, it exits with code
    // 0 within 10 seconds.
    const auto segment = [&] {
        QProcess tool;
        tool.setProcessEnvironment(install.environment());
        tool.start(kv::test::programPath(QStringLiteral("kv_mailbox")),
            { QStringLiteral("read-text"), QStringLiteral("_KV_SELECTION_PROCESS_") });
        return tool.waitForFinished(10000) && tool.exitCode() == 0;
    };

    // The first scan asks for both pictures, and the tool renders them.
    const QString images =
        QStringLiteral("select group_concat(image, ' ') from (select image from block where pageId = 2 order by id)");
    // Each name is the unsigned 32-bit stringHash of the Latin-1 page address followed by the
    // decimal block id, e.g. the address plus "21" for block 21.
    const QStringList names { QString::number(
                                  static_cast<quint32>(kv::stringHash((address + QStringLiteral("21")).toLatin1()))),
        QString::number(static_cast<quint32>(kv::stringHash((address + QStringLiteral("22")).toLatin1()))) };
    const QString expected = QStringLiteral("screenshoots/%1.png screenshoots/%2.png").arg(names.at(0), names.at(1));
    // On timeout the message shows the whole selection log and the last 3000 characters of the
    // scanner log.
    QTRY_VERIFY2_WITH_TIMEOUT(db.value(images).toString() == expected,
        qPrintable(selectionLog().join(QLatin1Char('\n')) + QLatin1Char('\n') + scannerLog().right(3000)),
        30000);
    // One request names page 2 and blocks 21 and 22, each followed by an underscore.
    const QString call = QStringLiteral("start Selection; mode: screenshot; parameters: 2 21_22_");
    QCOMPARE(selectionLog().count(call), 1);

    // Once the tool has ended (its mailbox segment goes with the last
    // instance), later scans find fresh pictures and ask for nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!segment(), 10000);
    // Waiting for two more ended scans, not one, makes sure at least one whole scan begins after
    // the tool is gone.
    const int ended = scansEnded();
    QTRY_VERIFY_WITH_TIMEOUT(scansEnded() >= ended + 2, 30000);
    QCOMPARE(selectionLog().count(call), 1);
    // No other start of the tool, in any mode, may appear in the log.
    QCOMPARE(selectionLog().filter(QStringLiteral("start Selection")).size(), 1);

    const QString folder = kv::test::screenshotFolder();
    // Each picture must be 800 pixels wide; a copy replaces any old one in the shared screenshot
    // folder, since QFile::copy does not overwrite.
    for (const QString &name : names) {
        const QString file = install.filePath(QStringLiteral("html/screenshoots/") + name + QStringLiteral(".png"));
        const QImage picture(file);
        QCOMPARE(picture.width(), 800);
        QVERIFY(picture.height() > 0);
        QFile::remove(folder + QStringLiteral("/scanner-block-") + name + QStringLiteral(".png"));
        QVERIFY(QFile::copy(file, folder + QStringLiteral("/scanner-block-") + name + QStringLiteral(".png")));
    }

    QProcess mailbox;
    mailbox.setProcessEnvironment(install.environment());
    // The close message lets the scanner end by itself, which the zero exit code then checks.
    mailbox.start(kv::test::programPath(QStringLiteral("kv_mailbox")),
        { QStringLiteral("send"), QStringLiteral("_KV_SCANNER_PROCESS_"), QStringLiteral("_KV_SCANNER_CLOSE_") });
    QVERIFY(mailbox.waitForFinished(10000));
    QVERIFY(SelectionProcesses::waitForEnd(&scanner, 15000));
    QCOMPARE(scanner.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestScannerScreenshots)
#include "tst_scannerscreenshots.moc"
