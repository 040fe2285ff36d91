/*
 * Tests UpdateScanner, the page-scan driver, inside the test process, each test against a fresh
 * temporary installation with one user, made the current folder. The fake program leaves its
 * traces in that folder: one line per start in kv_fakeprogram.calls and its process id in
 * kv_fakeprogram.pid, while KV_FAKE_HANG keeps it running. The tests cover the screenshot
 * staleness rule, the start of a scan and its completeLoad signal with config id and change count,
 * a child that cannot start or hangs, destruction during a run, cookie file permissions, and link
 * ranking when the driver is built.
 */
#include <cerrno>
#include <csignal>
#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include "common/logwriter.h"
#include "common/pagehandofffile.h"
#include "common/settings.h"
#include "common/worddictionary.h"
#include "scanner/scannerrecords.h"
#include "scanner/scannertimings.h"
#include "scanner/updatescanner.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"

using kv::scanner::ScanDriver;
using kv::scanner::ScannerData;
using kv::scanner::ScannerTimings;
using kv::scanner::UpdateScanner;
using kv::test::TempInstall;

namespace {

// Worked out once, when the test program loads.
const QString fakeProgram = kv::test::buildPath(QStringLiteral(KV_FAKE_PROGRAM));

// The user database as another program sees it.
using UserDatabase = kv::test::SqlConnection;

// A minimal record for page pageId of config configId; changes is the count completeLoad reports
// back when the child writes nothing.
ScannerData pageRecord(int configId, int pageId, const QString &url, int changes = 0)
{
    ScannerData page;
    page.configId = configId;
    page.pageId = pageId;
    page.url = QUrl(url);
    page.changes = changes;
    page.top = 1;
    page.timer = 1;
    return page;
}

// The lines the fake program recorded, one per start.
QStringList recordedCalls()
{
    // A relative path, read from the current folder, which is the installation during a test.
    QFile file(QStringLiteral("kv_fakeprogram.calls"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool processExists(qint64 pid)
{
    // Signal 0 only probes the process; an error other than ESRCH, such as EPERM, still counts as
    // existing.
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

} // namespace

// The page-scan driver inside the test process, with the fake program standing
// in for the markup tool and, where no real page is needed, for the page-loading
// child. The real child is driven by tst_scandriver.
class TestUpdateScanner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void staleScreenshots_data();
    void staleScreenshots();
    void scanStartsTheChildAndAsksForMissingScreenshots();
    void childThatCannotStartEndsTheScan();
    void hangingChildIsKilledAtTheLimit();
    void destroyingWhileAChildRunsEndsItQuietly();
    void cookieFileIsPrivateAndExact_data();
    void cookieFileIsPrivateAndExact();
    void newestThousandLinksAreRankedAtStart();

private:
    std::unique_ptr<TempInstall> m_install;
    std::unique_ptr<UserDatabase> m_db;
    // The folder that was current before init, made current again in cleanup.
    QString m_oldCurrent;
    // The folder the whole test program runs from; cleanupTestCase requires it to stay empty.
    QTemporaryDir m_startFolder;
    QString m_startedIn;
};

// The scanner's log lines, buffered while a test ran in its installation,
// were written out after the working folder was given back: "Logs/scanner.log"
// appeared wherever the test program had been started, the checkout itself
// when started there. Here the program runs from a folder of its own, which
// must stay empty.
void TestUpdateScanner::initTestCase()
{
    QVERIFY(m_startFolder.isValid());
    m_startedIn = QDir::currentPath();
    // Made current before the first init, so anything written by relative path outside a test
    // lands here.
    QVERIFY(QDir::setCurrent(m_startFolder.path()));
}

void TestUpdateScanner::cleanupTestCase()
{
    // Flushed while the start folder is still current, so the emptiness check below covers any
    // buffered lines.
    kv::LogWriter::instance()->flushAll();
    QDir::setCurrent(m_startedIn);
    QVERIFY2(QDir(m_startFolder.path()).isEmpty(), qPrintable(m_startFolder.path()));
}

void TestUpdateScanner::init()
{
    m_install = std::make_unique<TempInstall>();
    QVERIFY(m_install->isValid());
    m_install->addUser(1);
    // The process keeps one settings object and one writer per database name.
    kv::setSettingsFile(m_install->filePath(QStringLiteral("configs.ini")));
    // The settings point at this installation's database, and a second connection then opens the
    // same file as another program would.
    m_install->setSetting(QStringLiteral("about/dbPath"), m_install->databasePath());
    m_db = std::make_unique<UserDatabase>(m_install->databasePath());
    m_oldCurrent = QDir::currentPath();
    // Relative paths such as html/, the cookie folder and the fake program's files now resolve
    // inside the installation.
    QVERIFY(QDir::setCurrent(m_install->path()));
}

void TestUpdateScanner::cleanup()
{
    // Cleared first so a hanging test's setting never reaches the next test's children.
    qunsetenv("KV_FAKE_HANG");
    // What the test logged belongs to its installation.
    kv::LogWriter::instance()->flushAll();
    // The flush comes before the folder changes back, so the lines land in this installation's
    // Logs and go with it.
    QDir::setCurrent(m_oldCurrent);
    // The connection closes before the installation folder is deleted.
    m_db.reset();
    m_install.reset();
}

void TestUpdateScanner::staleScreenshots_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("ageSeconds"); // of the image file; no file when the image is empty or "missing"
    QTest::addColumn<QString>("expected");

    QTest::addRow("no screenshot yet") << QString() << 0 << QStringLiteral("5_");
    QTest::addRow("file missing") << QStringLiteral("screenshoots/missing.png") << 0 << QStringLiteral("5_");
    // The boundary is a full day: 86399 seconds is fresh and 86400 is stale; a stale, missing or
    // future-dated file puts the id with an underscore, "5_", in the list.
    QTest::addRow("a second short of a day") << QStringLiteral("screenshoots/5.png") << 86399 << QString();
    QTest::addRow("a day old") << QStringLiteral("screenshoots/5.png") << 86400 << QStringLiteral("5_");
    QTest::addRow("modified in the future") << QStringLiteral("screenshoots/5.png") << -60 << QStringLiteral("5_");
    QTest::addRow("fresh") << QStringLiteral("screenshoots/5.png") << 0 << QString();
}

void TestUpdateScanner::staleScreenshots()
{
    QFETCH(QString, image);
    QFETCH(int, ageSeconds);
    QFETCH(QString, expected);

    // Whole seconds, so the file time set below and the time passed in compare exactly.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    if (image.endsWith(QLatin1String("5.png"))) {
        QVERIFY(QDir().mkpath(QStringLiteral("html/screenshoots")));
        QFile file(QStringLiteral("html/") + image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Any content will do; the rows turn on existence and modification time.
        file.write("png");
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(now.addSecs(-ageSeconds), QFileDevice::FileModificationTime));
    }
    // Image paths are relative to html/, where the file above was written.
    const QVariantMap block { { QStringLiteral("id"), 5 }, { QStringLiteral("image"), image } };
    QCOMPARE(UpdateScanner::staleBlockList({ block }, now), expected);
}

void TestUpdateScanner::scanStartsTheChildAndAsksForMissingScreenshots()
{
    // Block 21 has no image and 22 names a missing file, so both are stale; 23's file is fresh,
    // and block 30 on page 5 shares it.
    QVERIFY(QDir().mkpath(QStringLiteral("html/screenshoots")));
    QFile fresh(QStringLiteral("html/screenshoots/23.png"));
    QVERIFY(fresh.open(QIODevice::WriteOnly));
    fresh.close();
    const QString insert = QStringLiteral("insert into block (id, pageId, path, ban, image) values (?, ?, ?, 0, ?)");
    QCOMPARE(m_db->exec(insert, { 21, 4, QStringLiteral("div#a"), QString() }), QString());
    QCOMPARE(m_db->exec(insert, { 22, 4, QStringLiteral("div#b"), QStringLiteral("screenshoots/22.png") }), QString());
    QCOMPARE(m_db->exec(insert, { 23, 4, QStringLiteral("div#c"), QStringLiteral("screenshoots/23.png") }), QString());
    QCOMPARE(m_db->exec(insert, { 30, 5, QStringLiteral("div#a"), QStringLiteral("screenshoots/23.png") }), QString());

    // A page file of an earlier scan of the address is never taken for this scan's.
    ScannerData page = pageRecord(11, 4, QStringLiteral("http://127.0.0.1:9/news.html"), 7);
    // The path depends only on the address, so an earlier scan's leftover sits exactly where this
    // scan's file would.
    const QString handoff = kv::PageHandoffFile::filePath(page.url.toString());
    kv::PageHandoff old;
    old.content = "<html><head></head><body><a href='/old'>Old news of yesterday</a></body></html>";
    old.cookie = "old=1;";
    QVERIFY(kv::PageHandoffFile::write(handoff, old));

    UpdateScanner driver({ fakeProgram, fakeProgram });
    QSignalSpy ended(&driver, &ScanDriver::completeLoad);
    // scan() stamps the page at once and has removed the old handoff file before it returns.
    driver.scan(&page);
    QVERIFY(page.firstScan);
    QVERIFY(page.timeupdate > 0);
    QVERIFY(!QFile::exists(handoff));

    // The child wrote nothing: the page's previous count stands, nothing else changes.
    QTRY_COMPARE(ended.count(), 1);
    // completeLoad carries the config id and the change count.
    QCOMPARE(ended.first(), QVariantList({ 11, 7 }));
    // No cookie file for page 4, since the child handed no page back.
    QVERIFY(!QFile::exists(UpdateScanner::cookieFile(4)));
    auto sortedCalls = [] {
        QStringList calls = recordedCalls(); // the two programs run side by side
        calls.sort();
        return calls;
    };
    // The page child starts as "scn 4" and the markup tool with page id 4 and its stale list
    // "21_22_"; sorting removes their start order.
    QTRY_COMPARE(sortedCalls(), QStringList({ QStringLiteral("4 21_22_"), QStringLiteral("scn 4") }));

    // Every screenshot of page 5 is fresh: no markup tool.
    QTRY_COMPARE(driver.markupProcess().state(), QProcess::NotRunning);
    ScannerData second = pageRecord(12, 5, QStringLiteral("http://127.0.0.1:9/other.html"));
    driver.scan(&second);
    QCOMPARE(driver.markupProcess().state(), QProcess::NotRunning);
    QTRY_COMPARE(ended.count(), 2);
    QCOMPARE(ended.last(), QVariantList({ 12, 0 }));
}

void TestUpdateScanner::childThatCannotStartEndsTheScan()
{
    // The first program path does not exist, so the page child cannot start.
    UpdateScanner driver({ m_install->filePath(QStringLiteral("no-such-program")), fakeProgram });
    QSignalSpy ended(&driver, &ScanDriver::completeLoad);
    ScannerData first = pageRecord(1, 1, QStringLiteral("http://127.0.0.1:9/a.html"), 3);
    ScannerData second = pageRecord(2, 2, QStringLiteral("http://127.0.0.1:9/b.html"));

    driver.scan(&first);
    QCOMPARE(ended.count(), 0); // never inside scan()
    QTRY_COMPARE(ended.count(), 1);
    // A failed start still reports the page with its unchanged count of 3.
    QCOMPARE(ended.first(), QVariantList({ 1, 3 }));
    // The queue goes on.
    driver.scan(&second);
    QTRY_COMPARE(ended.count(), 2);
    QCOMPARE(ended.last(), QVariantList({ 2, 0 }));
}

void TestUpdateScanner::hangingChildIsKilledAtTheLimit()
{
    // Makes the fake children hang so only the kill limit ends a scan; cleanup unsets it.
    qputenv("KV_FAKE_HANG", "1");
    ScannerTimings timings;
    // Shortened limit; the elapsed checks prove the driver waited at least this long before ending
    // the scan.
    timings.childKill = 400;
    UpdateScanner driver({ fakeProgram, fakeProgram }, timings);
    QSignalSpy ended(&driver, &ScanDriver::completeLoad);
    ScannerData first = pageRecord(1, 1, QStringLiteral("http://127.0.0.1:9/a.html"), 2);
    ScannerData second = pageRecord(2, 2, QStringLiteral("http://127.0.0.1:9/b.html"));

    QElapsedTimer clock;
    clock.start();
    driver.scan(&first);
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    QVERIFY2(clock.elapsed() >= 400, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(ended.first(), QVariantList({ 1, 2 }));

    clock.restart();
    // A second hang after a kill must hit the same limit again, so the driver stays usable after a
    // kill.
    driver.scan(&second);
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 2, 10000);
    QVERIFY(clock.elapsed() >= 400);
    QCOMPARE(ended.last(), QVariantList({ 2, 0 }));
}

void TestUpdateScanner::destroyingWhileAChildRunsEndsItQuietly()
{
    qputenv("KV_FAKE_HANG", "1");
    auto driver = std::make_unique<UpdateScanner>(UpdateScanner::Programs { fakeProgram, fakeProgram });
    QSignalSpy ended(driver.get(), &ScanDriver::completeLoad);
    ScannerData page = pageRecord(1, 1, QStringLiteral("http://127.0.0.1:9/a.html"));
    driver->scan(&page);
    // 0 until the fake child has written its pid file, or when it cannot be read.
    auto childPid = [] {
        QFile file(QStringLiteral("kv_fakeprogram.pid"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    };
    QTRY_VERIFY(childPid() > 0);
    const qint64 child = childPid();
    QVERIFY(processExists(child));
    // The starts recorded so far, to prove none follows killProcesses.
    const QStringList lines = recordedCalls();

    driver->killProcesses(); // as the scheduler does at close
    driver->scan(&page); // nothing starts any more
    // Destroying the driver must emit no completeLoad and leave the child gone.
    driver.reset();
    QCOMPARE(ended.count(), 0);
    QCOMPARE(recordedCalls(), lines);
    QVERIFY(!processExists(child));
}

void TestUpdateScanner::cookieFileIsPrivateAndExact_data()
{
    QTest::addColumn<QByteArray>("cookie");
    QTest::addColumn<bool>("folderExists");

    QTest::addRow("cookies, folder missing") << QByteArray("a=1;b=2;") << false;
    QTest::addRow("no cookies, open folder and longer old file") << QByteArray() << true;
    QTest::addRow("cookies replace an old file") << QByteArray("sid=x9;") << true;
}

void TestUpdateScanner::cookieFileIsPrivateAndExact()
{
    QFETCH(QByteArray, cookie);
    QFETCH(bool, folderExists);

    QDir cookies(UpdateScanner::cookieFolder());
    if (folderExists) {
        QVERIFY(QDir().mkpath(cookies.path()));
        // Open to group and others beforehand, so the check below shows writeCookieFile narrows an
        // existing folder as well.
        QVERIFY(QFile::setPermissions(cookies.path(), QFileDevice::Permissions(0x7755)));
        QFile old(UpdateScanner::cookieFile(17));
        QVERIFY(old.open(QIODevice::WriteOnly));
        // Longer than any new cookie, so leftover bytes would show in the exact comparison below.
        old.write("old=a-much-longer-value-than-any-new-one;");
        old.close();
        // Readable by group and others beforehand, so the file's own permissions must be set
        // again.
        QVERIFY(old.setPermissions(QFileDevice::Permissions(0x6644)));
    } else {
        // Succeeds also when the folder is already absent, so writeCookieFile must create it.
        QVERIFY(cookies.removeRecursively());
    }

    // An empty cookie still leaves a file, of zero bytes.
    QVERIFY(UpdateScanner::writeCookieFile(17, cookie));
    QCOMPARE(UpdateScanner::cookieFile(17), QStringLiteral("html/cookie/17.cookie"));
    QFile file(UpdateScanner::cookieFile(17));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), cookie);
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto user = QFileDevice::ReadUser | QFileDevice::WriteUser; // Qt reports both for the owner
    // Masking out the User bits leaves exactly owner read and write for the file and owner read,
    // write and execute for the folder: nothing for group or others.
    QCOMPARE(file.permissions() & ~(user | QFileDevice::ExeUser), owner);
    QCOMPARE(QFileInfo(cookies.path()).permissions() & ~(user | QFileDevice::ExeUser), owner | QFileDevice::ExeOwner);
}

void TestUpdateScanner::newestThousandLinksAreRankedAtStart()
{
    // A dictionary word that appears in every link's title below.
    QCOMPARE(m_db->exec(QStringLiteral("insert into words (word, frequency) values ('market', 50)")), QString());
    // One transaction for the 1003 inserts.
    QCOMPARE(m_db->exec(QStringLiteral("begin")), QString());
    // Every link starts with rang 99 and weight 9, values the ranking must replace.
    for (int id = 1; id <= 1003; ++id)
        QCOMPARE(m_db->exec(QStringLiteral("insert into link (id, pageId, url, title, showed, rang, weight) values "
                                           "(?, 1, ?, 'Stock market news today', 1, 99, 9)"),
                     { id, QStringLiteral("http://e.test/%1").arg(id) }),
            QString());
    QCOMPARE(m_db->exec(QStringLiteral("commit")), QString());
    kv::WordDictionary::resetLoadedEntries(); // this database's dictionary

    // Building the driver ranks the links at once, with no scan.
    UpdateScanner driver({ fakeProgram, fakeProgram });
    // Only the three oldest keep their marks: of ids 1 to 1003 the newest thousand are 4 to 1003,
    // each given a rang from 1 to 3 and a positive weight.
    QCOMPARE(m_db->value(QStringLiteral("select group_concat(id) from link where rang = 99 and weight = 9")),
        QVariant(QStringLiteral("1,2,3")));
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from link where rang between 1 and 3 and weight > 0")),
        QVariant(1000));
}

QTEST_GUILESS_MAIN(TestUpdateScanner)
#include "tst_updatescanner.moc"
