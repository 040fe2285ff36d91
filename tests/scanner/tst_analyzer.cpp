/*
 * Tests the Analyzer, which runs passes over the watched pages in the user database, queues the
 * due ones and hands them one at a time to a ScanDriver. ManualDriver stands in for real scans: it
 * records each page the analyzer starts and emits completeLoad when a test calls finish, so the
 * analyzer stores the adapted interval and starts the next queued page. Each test gets a fresh
 * TempInstall with one user and a settings file, with the working folder set to it. Results are
 * read back through a separate SQL connection and the scanner log. Tests call analyze() by hand
 * for each pass, except one that lets the pass timer fire.
 */
#include <QTest>

#include "common/logwriter.h"
#include "common/settings.h"
#include "scanner/analyzer.h"
#include "scanner/scandriver.h"
#include "scanner/scannerrecords.h"
#include "scanner/scannertimings.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::scanner::Analyzer;
using kv::scanner::ScanDriver;
using kv::scanner::ScannerData;

namespace {

// A driver whose scans end when the test says so.
class ManualDriver : public ScanDriver
{
public:
    // The analyzer calls this with the page it starts; the check fails the test if a second scan
    // begins before the first ends, which is how the tests prove scans run one at a time.
    void scan(ScannerData *page) override
    {
        QVERIFY2(!current, "a scan started while another was in progress");
        current = page;
        scanned.append(page->pageId);
    }
    // Counts calls instead of ending any process, so the close test can check the children are
    // killed exactly once.
    void killProcesses() override { ++kills; }

    // Ends the scan in progress with `changes` new links.
    void finish(int changes)
    {
        // current is cleared before the emit because the next queued page is scanned from within
        // it: right after finish(0) the first test already sees page 4 started, and scan rejects a
        // call while current is set.
        ScannerData *page = current;
        QVERIFY(page);
        current = nullptr;
        page->changes = changes;
        emit completeLoad(page->configId, changes);
    }
    // Ends every scan, the queued ones included.
    void finishAll(int changes)
    {
        // Relies on that same reaction: each finish starts the next queued page and sets current
        // again, so the loop ends only when the queue is empty.
        while (current)
            finish(changes);
    }

    ScannerData *current = nullptr;
    QList<int> scanned; // page ids, in the order their scans started
    int kills = 0;
};

// Builds a scan history from text: '1' becomes byte 1 and anything else byte 0, so marks("110")
// gives the bytes 1, 1, 0.
QByteArray marks(const char *text)
{
    QByteArray bytes(text);
    for (char &c : bytes)
        c = c == '1' ? 1 : 0;
    return bytes;
}

} // namespace

// QtTest runs the private slots in declaration order, with init and cleanup around each; the
// helpers share the install, connection and driver pointer set up there.
class TestAnalyzer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void pageIsDueWhenPassIsAMultipleOfItsInterval_data();
    void pageIsDueWhenPassIsAMultipleOfItsInterval();
    void intervalFollowsScanHistory_data();
    void intervalFollowsScanHistory();

    void firstPassQueuesEveryWatchedPageAndScansOneAtATime();
    void laterPassesQueueDuePagesOnce();
    void adaptedIntervalIsStored();
    void pagesChangedByTheUserAreFollowed();
    void passRecountsUnreadLinks();
    void pauseDrainsQueueAndQueuesNothing();
    void minuteTimerRunsLaterPasses();
    void closeKillsChildrenAndEndsTheEventLoop();

private:
    void exec(const QString &statement);
    int timerOf(int pageId);
    void addPage(int pageId, int timer, int top = 1, int ban = 0);
    std::unique_ptr<Analyzer> makeAnalyzer(const kv::scanner::ScannerTimings &timings = {});
    QString scannerLog();

    std::unique_ptr<kv::test::TempInstall> m_install;
    std::unique_ptr<kv::test::SqlConnection> m_db;
    QString m_previousDir;
    ManualDriver *m_driver = nullptr;
};

void TestAnalyzer::init()
{
    m_install = std::make_unique<kv::test::TempInstall>();
    QVERIFY(m_install->isValid());
    m_install->addUser(1);
    // The settings source and the writers of the process outlive one test:
    // each test names its own files.
    m_install->setSetting(QStringLiteral("about/dbPath"), m_install->databasePath());
    kv::setSettingsFile(m_install->filePath(QStringLiteral("configs.ini")));
    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_install->path())); // the scanner works in its program folder
    // A second connection to the same database file, which the tests use to seed rows and to read
    // back what the analyzer stored.
    m_db = std::make_unique<kv::test::SqlConnection>(m_install->databasePath());
    QVERIFY(m_db->isOpen());
}

void TestAnalyzer::cleanup()
{
    // The test's connection is closed first, and the logs are flushed while the install folder
    // still exists and is current; only then is the folder removed.
    m_db.reset();
    kv::LogWriter::instance()->flushAll();
    QDir::setCurrent(m_previousDir);
    m_install.reset();
}

void TestAnalyzer::exec(const QString &statement)
{
    // m_db->exec returns the error text, empty on success, and the failing statement goes into the
    // message.
    const QString error = m_db->exec(statement);
    QVERIFY2(error.isEmpty(), qPrintable(statement + QLatin1String(": ") + error));
}

int TestAnalyzer::timerOf(int pageId)
{
    const QVariant timer = m_db->value(QStringLiteral("select timer from config where pageId = ?"), { pageId });
    // -1000 marks a missing row, so a deleted configuration cannot be mistaken for any interval
    // the tests expect.
    return timer.isValid() ? timer.toInt() : -1000;
}

// Page n has configuration n + 100, so page and configuration ids never match by chance.
void TestAnalyzer::addPage(int pageId, int timer, int top, int ban)
{
    // Both rows use hostId 1 and timeupdate 0; by default top is 1 and ban is 0, a watched page
    // that is not removed.
    exec(QStringLiteral("insert into page (id, url, timeupdate) values (%1, 'http://example.com/%1', 0)").arg(pageId));
    exec(QStringLiteral("insert into config (id, pageId, hostId, timer, top, ban) values (%1, %2, 1, %3, %4, %5)")
             .arg(pageId + 100)
             .arg(pageId)
             .arg(timer)
             .arg(top)
             .arg(ban));
}

std::unique_ptr<Analyzer> TestAnalyzer::makeAnalyzer(const kv::scanner::ScannerTimings &timings)
{
    // The analyzer receives a factory and owns the driver it makes; the lambda keeps a raw pointer
    // in m_driver, which is set only when the analyzer calls the factory, so the tests read it
    // after analyze().
    const auto makeDriver = [this] {
        auto driver = std::make_unique<ManualDriver>();
        m_driver = driver.get();
        return driver;
    };
    return std::make_unique<Analyzer>(makeDriver, timings);
}

QString TestAnalyzer::scannerLog()
{
    // Flushes first so that lines still buffered by the process-wide writer are in the file; a log
    // that cannot be opened reads as an empty string.
    kv::LogWriter::instance()->flushAll();
    QFile file(m_install->filePath(QStringLiteral("Logs/scanner.log")));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

void TestAnalyzer::pageIsDueWhenPassIsAMultipleOfItsInterval_data()
{
    QTest::addColumn<int>("pass");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("timer");
    QTest::addColumn<bool>("due");

    // Each row is pass, top, timer and whether the page is due: top 0 is never due, and otherwise
    // the pass must be a multiple of the interval, with intervals below 1 counted as 1, so pass 10
    // is due at interval 5 and pass 6 is not.
    QTest::addRow("first pass, long interval") << 1 << 1 << 600 << true;
    QTest::addRow("first pass, locked page") << 1 << 0 << 1 << false;
    QTest::addRow("locked page, interval 1") << 4 << 0 << 1 << false;
    QTest::addRow("interval 1, any pass") << 7 << 1 << 1 << true;
    QTest::addRow("interval 5, pass 5") << 5 << 1 << 5 << true;
    QTest::addRow("interval 5, pass 10") << 10 << 1 << 5 << true;
    QTest::addRow("interval 5, pass 6") << 6 << 1 << 5 << false;
    QTest::addRow("interval 5, pass 2") << 2 << 1 << 5 << false;
    QTest::addRow("any top but 0 watches") << 3 << 2 << 3 << true;
    QTest::addRow("interval 0 counts as 1") << 3 << 1 << 0 << true;
    QTest::addRow("negative interval counts as 1") << 3 << 1 << -4 << true;
}

void TestAnalyzer::pageIsDueWhenPassIsAMultipleOfItsInterval()
{
    QFETCH(int, pass);
    QFETCH(int, top);
    QFETCH(int, timer);
    QFETCH(bool, due);
    QCOMPARE(Analyzer::isDue(pass, top, timer), due);
}

void TestAnalyzer::intervalFollowsScanHistory_data()
{
    QTest::addColumn<QByteArray>("history");
    QTest::addColumn<int>("timer");
    QTest::addColumn<QList<int>>("changes");
    QTest::addColumn<QList<int>>("expected"); // the interval after each scan, as stored and read back

    // Every row starts from a history of at most three marks and feeds one new-link count per
    // scan; firstPass shows that marks("111") is what each page gets on its first pass.
    const QByteArray fresh = marks("111"); // every page's history after a start
    QTest::addRow("changes at every scan: 8, 4, 2, 1 and stays")
        << fresh << 8 << QList<int> { 3, 1, 2, 5 } << QList<int> { 4, 2, 1, 1 };
    // Traced for this row: 111 becomes 110 and then 100 with the interval kept at 1, and only at
    // 000 does it double to 2; the table then doubles it each quiet scan while it is below 360, so
    // 256 goes to 512 and 512 stays, just as 359 goes to 718 and 360 stays.
    QTest::addRow("quiet from 1: doubles from the third scan up to 512")
        << fresh << 1 << QVector<int>(12, 0).toList() << QList<int> { 1, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512 };
    QTest::addRow("quiet at 359 doubles to 718")
        << marks("00") << 359 << QList<int> { 0, 0 } << QList<int> { 718, 718 };
    QTest::addRow("quiet at 360 stays") << marks("00") << 360 << QList<int> { 0 } << QList<int> { 360 };
    QTest::addRow("changes after quiet scans halve at once")
        << marks("000") << 16 << QList<int> { 1 } << QList<int> { 8 };
    QTest::addRow("one quiet scan after changes keeps the interval")
        << fresh << 16 << QList<int> { 0, 0 } << QList<int> { 16, 16 };
    // A negative count sets a mark but never halves by itself: from 10 the window becomes 101 and
    // then 011, never three marks, while from 11 a single -1 gives 111 and halves 8 to 4.
    QTest::addRow("a negative count marks a change but halves only on three")
        << marks("10") << 8 << QList<int> { -1, -1 } << QList<int> { 8, 8 };
    QTest::addRow("three marked scans halve even without new links")
        << marks("11") << 8 << QList<int> { -1 } << QList<int> { 4 };
    QTest::addRow("interval 1 with changes stays") << fresh << 1 << QList<int> { 2 } << QList<int> { 1 };
    QTest::addRow("quiet interval 0 is stored as 1") << marks("00") << 0 << QList<int> { 0 } << QList<int> { 1 };
    // With no marks yet, one quiet scan at 4 already doubles the interval to 8.
    QTest::addRow("no history yet") << QByteArray() << 4 << QList<int> { 0 } << QList<int> { 8 };
}

void TestAnalyzer::intervalFollowsScanHistory()
{
    QFETCH(QByteArray, history);
    QFETCH(int, timer);
    QFETCH(QList<int>, changes);
    QFETCH(QList<int>, expected);

    QList<int> intervals;
    for (int count : changes) {
        // adaptedTimer updates the history in place and returns the interval to store; the loop
        // treats 0 or less as nothing stored and keeps the old interval.
        const int stored = Analyzer::adaptedTimer(&history, count, timer);
        if (stored > 0)
            timer = stored;
        intervals.append(timer);
        // The history is a window of at most three marks, whatever its starting length.
        QVERIFY(history.size() <= 3);
    }
    QCOMPARE(intervals, expected);
}

void TestAnalyzer::firstPassQueuesEveryWatchedPageAndScansOneAtATime()
{
    addPage(1, 5);
    addPage(2, 1, 0); // locked
    addPage(3, 1, 1, 1); // removed
    addPage(4, 60);
    addPage(5, 1, 1, 2); // any ban but 1 is watched
    auto analyzer = makeAnalyzer();

    // The first pass queues the due pages by configuration id and starts the first at once; the
    // page being scanned stays at the head of the queue until its scan ends, as the next two
    // checks show.
    analyzer->analyze();
    QCOMPARE(analyzer->passCount(), 1);
    QCOMPARE(m_driver->scanned, QList<int>({ 1 }));
    QCOMPARE(analyzer->queue(), QList<int>({ 101, 104, 105 }));
    QCOMPARE(analyzer->history(101), marks("111"));

    m_driver->finish(0);
    QCOMPARE(m_driver->scanned, QList<int>({ 1, 4 }));
    QCOMPARE(analyzer->queue(), QList<int>({ 104, 105 }));
    m_driver->finishAll(0);
    QCOMPARE(m_driver->scanned, QList<int>({ 1, 4, 5 }));
    QVERIFY(analyzer->queue().isEmpty());
    // The newest mark goes at the end of the window: one quiet scan turned 111 into 110.
    QCOMPARE(analyzer->history(101), marks("110"));

    const QString log = scannerLog();
    // The log lines are matched exactly, tabs included; the line for the first page of a pass and
    // the one for a page started after a finished scan put different separators before the id.
    QVERIFY2(log.contains(QLatin1String("analyzer\t: insert for scan page\t1\n")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("analyzer\t: add to queue page\t4\n")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("analyzer\t: handle 0 changes from page 1\n")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("analyzer\t: insert for scan page 4\n")), qPrintable(log));
}

void TestAnalyzer::laterPassesQueueDuePagesOnce()
{
    addPage(1, 1);
    addPage(2, 2);
    addPage(3, 3);
    addPage(4, 0);
    auto analyzer = makeAnalyzer();
    analyzer->analyze();
    m_driver->finishAll(0); // quiet scans: the fresh history keeps every interval for two scans

    // Pass 2: intervals 1, 2 and 0 (counted as 1) divide 2 and interval 3 does not, so
    // configurations 101, 102 and 104 are queued.
    analyzer->analyze();
    QCOMPARE(analyzer->queue(), QList<int>({ 101, 102, 104 }));
    // The page being scanned and the pages waiting are not queued again.
    analyzer->analyze();
    // Pass 3 adds only 103: 101 and 104 are due again but already scanning or waiting, and 102 is
    // not due.
    QCOMPARE(analyzer->queue(), QList<int>({ 101, 102, 104, 103 }));
    m_driver->finishAll(0);
    QCOMPARE(m_driver->scanned, QList<int>({ 1, 2, 3, 4, 1, 2, 4, 3 }));
}

void TestAnalyzer::adaptedIntervalIsStored()
{
    addPage(1, 8);
    addPage(2, 8);
    auto analyzer = makeAnalyzer();
    analyzer->analyze();
    // With the fresh history, 2 new links halve the interval from 8 to 4, and the database holds
    // the new value at once.
    m_driver->finish(2);
    QCOMPARE(timerOf(1), 4);
    QCOMPARE(analyzer->pages().first()->timer, 8); // memory follows at the next pass
    m_driver->finish(0);
    // A quiet scan right after the fresh history keeps page 2 at 8.
    QCOMPARE(timerOf(2), 8);

    analyzer->analyze();
    QCOMPARE(analyzer->pages().first()->timer, 4);
    QVERIFY(scannerLog().contains(QLatin1String("analyzer\t: set timer 4 to page 1\n")));
}

void TestAnalyzer::pagesChangedByTheUserAreFollowed()
{
    addPage(1, 1);
    addPage(2, 1);
    addPage(3, 1);
    addPage(4, 1, 0);
    auto analyzer = makeAnalyzer();
    analyzer->analyze();
    QCOMPARE(analyzer->queue(), QList<int>({ 101, 102, 103 }));

    // Locked and removed while waiting: still scanned once.
    exec(QStringLiteral("update config set top = 0 where pageId = 2"));
    exec(QStringLiteral("update config set ban = 1 where pageId = 3"));
    m_driver->finishAll(1);
    QCOMPARE(m_driver->scanned, QList<int>({ 1, 2, 3 }));

    // From the next pass on they are left alone; a page unlocked and a page
    // added meanwhile join at once with interval 1.
    exec(QStringLiteral("update config set top = 1 where pageId = 4"));
    addPage(5, 1);
    analyzer->analyze();
    // Pass 2: locked page 2 and removed page 3 are left out, while unlocked page 4 and new page 5
    // join because interval 1 divides every pass.
    QCOMPARE(analyzer->queue(), QList<int>({ 101, 104, 105 }));
    m_driver->finishAll(1);

    // Rows deleted: not queued; back again: queued with their stored values.
    exec(QStringLiteral("delete from config where pageId = 5"));
    exec(QStringLiteral("update config set ban = 0 where pageId = 3"));
    analyzer->analyze();
    // Pass 3: page 3 comes back once its ban is cleared, and page 5 is not queued now that its row
    // is gone.
    QCOMPARE(analyzer->queue(), QList<int>({ 101, 103, 104 }));
    m_driver->finishAll(1);
    QCOMPARE(analyzer->pages().size(), 5);
}

void TestAnalyzer::passRecountsUnreadLinks()
{
    addPage(1, 1);
    addPage(2, 1);
    addPage(3, 1, 0); // locked pages are counted too
    addPage(4, 1, 1, 1); // removed pages are not
    for (int i = 0; i < 3; ++i)
        exec(QStringLiteral("insert into link (pageId, url, showed) values (1, 'http://example.com/n%1', 0)").arg(i));
    exec(QStringLiteral("insert into link (pageId, url, showed) values (1, 'http://example.com/read', 1)"));
    exec(QStringLiteral("insert into link (pageId, url, showed) values (3, 'http://example.com/x', 0)"));
    exec(QStringLiteral("insert into link (pageId, url, showed) values (4, 'http://example.com/y', 0)"));
    // Every count starts at 9, so any row the pass leaves alone still shows 9.
    exec(QStringLiteral("update config set changesCount = 9"));
    auto analyzer = makeAnalyzer();
    analyzer->pause(); // recounts run while paused as well
    analyzer->analyze();

    QList<QPair<int, int>> counts;
    const auto rows = m_db->rows(QStringLiteral("select pageId, changesCount from config order by pageId"));
    for (const QVariantMap &row : rows)
        counts.append(
            { row.value(QStringLiteral("pageId")).toInt(), row.value(QStringLiteral("changesCount")).toInt() });
    // Only unread links count: page 1 has three of its four, page 2 has none, locked page 3 has
    // one, and removed page 4 keeps its 9.
    QCOMPARE(counts, (QList<QPair<int, int>> { { 1, 3 }, { 2, 0 }, { 3, 1 }, { 4, 9 } }));
}

void TestAnalyzer::pauseDrainsQueueAndQueuesNothing()
{
    for (int page = 1; page <= 5; ++page)
        addPage(page, 1);
    auto analyzer = makeAnalyzer();
    analyzer->analyze();
    // Pausing after a pass leaves the queue in place, and the five pages already queued are still
    // scanned one after another.
    analyzer->pause();
    QVERIFY(!analyzer->isRunning());

    m_driver->finishAll(1);
    QCOMPARE(m_driver->scanned, QList<int>({ 1, 2, 3, 4, 5 }));
    // A pass while paused is still counted as pass 2, but it queues nothing and starts no scan.
    analyzer->analyze();
    QCOMPARE(analyzer->passCount(), 2);
    QVERIFY(analyzer->queue().isEmpty());
    QVERIFY(!m_driver->current);

    analyzer->pause(); // the same command resumes
    QVERIFY(analyzer->isRunning());
    analyzer->analyze();
    QCOMPARE(analyzer->queue().size(), 5);

    const QString log = scannerLog();
    // Both pause commands are logged, but the pause-mode line appears only once, for the pause and
    // not for the resume.
    QCOMPARE(log.count(QLatin1String("analyzer\t: pause signal\n")), 2);
    QCOMPARE(log.count(QLatin1String("analyzer\t: scanner is in pause mode now\n")), 1);
}

void TestAnalyzer::minuteTimerRunsLaterPasses()
{
    addPage(1, 2);
    kv::scanner::ScannerTimings timings;
    // A short pass interval lets the timer run pass 2 within the QTRY timeout, and interval 2
    // makes the page due there again; finish(0) first so that it is not still scanning.
    timings.passInterval = 20;
    auto analyzer = makeAnalyzer(timings);
    analyzer->analyze();
    m_driver->finish(0);
    QTRY_VERIFY(analyzer->passCount() >= 2);
    QTRY_COMPARE(m_driver->scanned.size(), 2); // due again at pass 2
}

void TestAnalyzer::closeKillsChildrenAndEndsTheEventLoop()
{
    addPage(1, 1);
    addPage(2, 1);
    auto analyzer = makeAnalyzer();
    analyzer->analyze();
    // Both closes are posted before the event loop starts and run from inside exec().
    QTimer::singleShot(0, analyzer.get(), &Analyzer::close);
    QTimer::singleShot(0, analyzer.get(), &Analyzer::close); // the command stays in the mailbox
    // exec returns once the first close quits the loop; the checks below show the second close
    // added nothing: one kill, and one stop line, the last in the log.
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(m_driver->kills, 1);
    const QString log = scannerLog();
    QVERIFY2(log.endsWith(QLatin1String("analyzer\t: stop signal. exit 0\n")), qPrintable(log));
    QCOMPARE(log.count(QLatin1String("stop signal")), 1);
    // A scan that ends after the close starts no other.
    m_driver->finish(0);
    QCOMPARE(m_driver->scanned, QList<int>({ 1 }));
}

// Creates a QCoreApplication, which the tests need for exec() and for the timers.
QTEST_GUILESS_MAIN(TestAnalyzer)

#include "tst_analyzer.moc"
