/*
 * Runs the real scanner program against a local fake HTTP site and checks the stage log it writes
 * against what the tray's page log dialog shows. The fake server serves one page. The temporary
 * install gets a user plus page and config rows for that page. The scanner is started with short
 * timings and the log is polled until the "handle changes" line for the page appears. The scanner
 * is then killed, so the file stops growing. Every log line must then match the shared stamp
 * format, and the first five stages must come in scan order. The dialog must show the same stages
 * in the same order, one view line per log line.
 */
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTextEdit>

#include "tests/support/fakehttpserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/dialogs/logdialog.h"

using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::TempInstall;

// The real kv_scanner scans a page of a local site; the stage log it writes
// is what kv_tray's page log view shows.
class TestPageStages : public QObject
{
    Q_OBJECT

private slots:
    void scanPassesEveryStage();
};

void TestPageStages::scanPassesEveryStage()
{
    FakeHttpServer site;
    QVERIFY(site.isListening());
    // The single page the scanner fetches, with two links in it.
    site.setRoute("/news.html",
        HttpResponse::html("<html><head><title>City news</title></head><body><ul>"
                           "<li><a href='/story/1.html'>The bridge on the river opens in spring</a></li>"
                           "<li><a href='/story/2.html'>Market hall keeps its doors open all night</a></li>"
                           "</ul></body></html>"));

    TempInstall install;
    QVERIFY(install.isValid());
    install.addUser(1);
    // Every stage line for this page ends in 17.
    const int pageId = 17;
    // The page row points at the fake server, so the scan never leaves this machine.
    const QString address = site.url("/news.html").toString();
    {
        // This block ends the connection's life before the scanner starts.
        kv::test::SqlConnection db(install.databasePath());
        // exec returns an empty string on success; anything else is the error text, which the
        // failing comparison then prints.
        QCOMPARE(db.exec(QStringLiteral("insert into page (id, url) values (?, ?)"), { pageId, address }), QString());
        // Due at the first pass only.
        QCOMPARE(db.exec(QStringLiteral("insert into config (pageId, top, timer) values (?, 1, 1000)"), { pageId }),
            QString());
    }

    QProcess scanner;
    QProcessEnvironment environment = install.environment();
    // These timings reach the scanner only through its environment.
    environment.insert(QStringLiteral("KV_SCANNER_TIMINGS"),
        QStringLiteral("passInterval=1500,childKill=20000,activeReply=200,pageRender=300,mailboxPoll=100"));
    // On failure the message is the process's own error string.
    QVERIFY2(install.startProgram(scanner, kv::test::programPath(QStringLiteral("kv_scanner")), environment),
        qPrintable(scanner.errorString()));
    // Kills the scanner and waits for it even when a failed check leaves the test early. After the
    // explicit kill further down, this kill finds nothing to stop.
    auto cleanup = qScopeGuard([&] {
        scanner.kill();
        scanner.waitForFinished(5000);
    });

    const QString log = install.filePath(QStringLiteral("log.log"));
    // The trailing CRLF anchors the id at the end of the line, so a line ending in 170 cannot
    // satisfy the wait.
    const QString handled = QStringLiteral("analyzer: handle changes from page %1\r\n").arg(pageId);
    // Polls for up to 30 seconds. On timeout, the message holds the log followed by the scanner's
    // error file.
    QTRY_VERIFY2_WITH_TIMEOUT(kv::test::readFile(log).contains(handled),
        qPrintable(kv::test::readFile(log) + kv::test::readFile(install.filePath(QStringLiteral("kv_scanner.err")))),
        30000);
    // Stopping the scanner here means no line is appended while the log is being checked.
    scanner.kill();
    scanner.waitForFinished(5000);

    // Five lines of the page, in the order of its scan, each in the shared
    // log format.
    const QStringList lines = kv::test::readFile(log).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // The stamp "[dd.mm.yyyy hh:mm:ss:mmm]", a tab, then ": "; the first capture group holds the
    // text that follows.
    const QRegularExpression format(
        QStringLiteral("^\\[\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3}\\]\t: (.*)$"));
    QStringList stages;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = format.match(line);
        // Every line must match, not only the lines of page 17.
        QVERIFY2(match.hasMatch(), qPrintable(line));
        stages << match.captured(1);
    }
    // The first five stages, in the order the scanner passed them.
    QCOMPARE(stages.mid(0, 5),
        QStringList({ QStringLiteral("analyzer: insert for scan page 17"),
            QStringLiteral("updatescanner: start page load 17"),
            QStringLiteral("webloader: send page to render 17"),
            QStringLiteral("updatescanner: start page parser 17"),
            QStringLiteral("analyzer: handle changes from page 17") }));

    // The page's view shows them in that order.
    QVERIFY(QDir::setCurrent(install.path()));
    // This runs after the working directory is set to the install, which holds the log.log the
    // scanner wrote.
    kv::tray::logDialog dialog(pageId, address, nullptr, QStringLiteral("Logs"));
    QStringList shown;
    for (const QString &line : kv::test::child<QTextEdit>(&dialog, QStringLiteral("logView"))
                                   ->toPlainText()
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        shown << line.mid(19);
    QCOMPARE(shown.mid(0, 5),
        QStringList({ QStringLiteral(":   Insert for scan page"),
            QStringLiteral(":   Start page load"),
            QStringLiteral(":   Send page to render"),
            QStringLiteral(":   Start page parser"),
            QStringLiteral(":   Handle changes from page") }));
    // Equal counts mean the view shows one line for every line in the log.
    QCOMPARE(shown.size(), stages.size());
}

QTEST_MAIN(TestPageStages)
#include "tst_pagestages.moc"
