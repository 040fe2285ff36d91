/*
 * Tests the ScannerConfig cache of watched pages, and the Analyzer built on it, against a user
 * database that a second SQLite connection edits the way other programs would. OtherProgram writes
 * the page, config and link rows, and each test then makes a cache and checks what it returns
 * against those rows. initTestCase must run first because it sets the working folder, the settings
 * file and the server log variant. init then gives every test a fresh WAL database holding host id
 * 1. The later tests cover the analyzer's recount at start, its interval changes after a load,
 * lookups from eight threads while rows change, and a child process that crashes.
 */
#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QThread>

#include "common/log.h"
#include "common/settings.h"
#include "common/threadconnections.h"
#include "server/render/analyzer.h"
#include "server/render/scannerconfig.h"
#include "tests/support/messagecapture.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"

using kv::server::Analyzer;
using kv::server::PageConfig;
using kv::server::ScannerConfig;
using kv::test::TempInstall;

namespace {

// kv_tray, kv_scanner, kv_selection or kv_sync at work on the same file.
class OtherProgram : public kv::test::SqlConnection
{
public:
    using SqlConnection::SqlConnection;

    // Fails the current test with the driver's error and the statement whenever exec returns a
    // non-empty error text.
    void run(const QString &text, const QVariantList &values = {}) const
    {
        const QString error = exec(text, values);
        QVERIFY2(error.isEmpty(), qPrintable(error + QStringLiteral(" in: ") + text));
    }

    // A watched page: its page row and its config row (scanned, every 8 minutes).
    int addPage(const QString &url, int hostId = 1, const QString &cookie = QString()) const
    {
        run(QStringLiteral("insert into page(url) values(?)"), { url });
        // last_insert_rowid is kept per connection, so this is the id of the page row inserted
        // just above.
        const int pageId = value(QStringLiteral("select last_insert_rowid()")).toInt();
        // The config row is written after its page row, so it always names a page that exists.
        addConfig(pageId, hostId, cookie);
        return pageId;
    }

    void addConfig(int pageId, int hostId = 1, const QString &cookie = QString()) const
    {
        // top 1 and timer 8 are the values that the tests below expect to read back from the
        // cache.
        run(QStringLiteral("insert into config(pageId, hostId, top, timer, cookie) values(?, ?, 1, 8, ?)"),
            { pageId, hostId, cookie });
    }

    void addLinks(int pageId, int unread, int read) const
    {
        // The first `unread` links get showed 0 and the rest get 1. For example, addLinks(p, 2, 3)
        // makes links 0 and 1 unread and links 2 to 4 read. The addresses carry both the page id
        // and the index, so they never collide across pages.
        for (int i = 0; i < unread + read; ++i) {
            run(QStringLiteral("insert into link(pageId, url, title, showed) values(?, ?, 't', ?)"),
                { pageId, QStringLiteral("http://a.com/%1/%2").arg(pageId).arg(i), i < unread ? 0 : 1 });
        }
    }

    int changesCount(int pageId) const
    {
        // Reads the stored column rather than the cache, so it shows what the analyzer wrote back.
        return value(QStringLiteral("select changesCount from config where pageId = ?"), { pageId }).toInt();
    }

    int timer(int pageId) const
    {
        return value(QStringLiteral("select timer from config where pageId = ?"), { pageId }).toInt();
    }
};

} // namespace

class TestScannerConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void loadCachesPagesWithTheirRows();
    void lookupsFollowTheOtherPrograms();
    void haveNewTellsWhetherAnyLinkIsUnread_data();
    void haveNewTellsWhetherAnyLinkIsUnread();
    void analyzerRecountsEveryPageAtStart();
    void loadCompleteAdaptsTheInterval_data();
    void loadCompleteAdaptsTheInterval();
    void threadsShareTheCacheWhileOthersChangeIt();
    void sigsegvWritesTheLogsAndEndsWithCode3_data();
    void sigsegvWritesTheLogsAndEndsWithCode3();

private:
    // Reads the whole log file on each call. Tests note its size before an action and inspect only
    // what was added after it.
    QString serverLog() const { return kv::test::readFile(m_install.filePath(QStringLiteral("serverlog.log"))); }

    // Shared by every test in this object. m_user grows by one per test, so each test gets a user
    // file of its own.
    TempInstall m_install;
    qint64 m_user = 0;
    QString m_file;
};

void TestScannerConfig::initTestCase()
{
    QVERIFY(m_install.isValid());
    QVERIFY(QDir::setCurrent(m_install.path()));
    kv::setSettingsFile(m_install.filePath(QStringLiteral("configs.ini")));
    // The tests read serverlog.log in this install, so the server variant has to be chosen before
    // any cache or analyzer is made.
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Server));
}

// Every test has a user database of its own with one site, id 1.
void TestScannerConfig::init()
{
    // The pre-increment gives user 1 to the first test. An empty path means addUser failed.
    m_file = m_install.addUser(++m_user, TempInstall::Journal::Wal);
    QVERIFY(!m_file.isEmpty());
    // Host 1 is addPage's default, so a page added with any other host id has no host in the
    // cache.
    OtherProgram(m_file).run(QStringLiteral("insert into host(id, host) values(1, 'a.com')"));
}

// Traces one load: config 77 has no page row yet and is skipped. The count comes from unread links
// (2 of 5) rather than the stored 40. Host 99 leaves host empty. A single trailing slash is
// dropped from the address, so "x//" becomes "x/".
void TestScannerConfig::loadCachesPagesWithTheirRows()
{
    OtherProgram other(m_file);
    const int slash = other.addPage(QStringLiteral("http://a.com/x/"));
    const int twoSlashes = other.addPage(QStringLiteral("http://a.com/x//"), 99); // no such site
    other.addLinks(slash, 2, 3);
    other.run(QStringLiteral("update config set changesCount = 40"));
    other.addConfig(77); // its page row comes later

    ScannerConfig cache;
    cache.load();
    // Only the two configs whose page rows exist are cached.
    QCOMPARE(cache.count(), 2);
    const auto first = cache.at(0);
    QVERIFY(first);
    QCOMPARE(first->pageId, slash);
    QCOMPARE(first->page.url, QStringLiteral("http://a.com/x"));
    QCOMPARE(first->changesCount, 2); // the live count, not the stored 40
    QCOMPARE(first->timer, 8);
    QVERIFY(first->host);
    QCOMPARE(first->host->host, QStringLiteral("a.com"));
    const auto second = cache.at(1);
    QVERIFY(second);
    QCOMPARE(second->pageId, twoSlashes);
    QCOMPARE(second->page.url, QStringLiteral("http://a.com/x/"));
    QCOMPARE(second->changesCount, 0);
    QVERIFY(!second->host);
    // An index past the end gives an empty pointer rather than an error.
    QVERIFY(!cache.at(2));

    other.run(QStringLiteral("insert into page(id, url) values(77, 'http://a.com/late')"));
    // A second load adds the now-complete page 77 at the end and leaves the earlier entries in
    // their places.
    cache.load();
    QCOMPARE(cache.count(), 3);
    QCOMPARE(cache.at(2)->pageId, 77);
    QCOMPARE(cache.at(0)->pageId, slash);
}

// The cache is loaded once, and every later change by the other program must show up through
// configByUrl alone, with no further load() call.
void TestScannerConfig::lookupsFollowTheOtherPrograms()
{
    OtherProgram other(m_file);
    const int watched = other.addPage(QStringLiteral("http://a.com/x/"));
    const int again = other.addPage(QStringLiteral("http://a.com/again"));
    other.addConfig(200); // page row missing at the first load
    ScannerConfig cache;
    cache.load();
    QCOMPARE(cache.count(), 2);

    QVERIFY(!cache.configByUrl(QString()));
    QCOMPARE(cache.configByUrl(QStringLiteral("http://a.com/x"))->pageId, watched);
    // The lookup matches the stored form exactly: the address with its trailing slash is not
    // found.
    QVERIFY(!cache.configByUrl(QStringLiteral("http://a.com/x/")));

    // kv_tray stops scanning the page.
    other.run(QStringLiteral("update config set top = 0 where pageId = ?"), { watched });
    // The new top value is seen without reloading.
    QCOMPARE(cache.configByUrl(QStringLiteral("http://a.com/x"))->top, 0);

    // kv_tray deletes it.
    other.run(QStringLiteral("delete from config where pageId = ?"), { watched });
    QVERIFY(!cache.configByUrl(QStringLiteral("http://a.com/x")));
    // Only "again" is left.
    QCOMPARE(cache.count(), 1);

    // A page deleted and added again under the same address.
    other.run(QStringLiteral("delete from config where pageId = ?"), { again });
    other.run(QStringLiteral("delete from page where id = ?"), { again });
    const int renewed = other.addPage(QStringLiteral("http://a.com/again"));
    // After the delete and re-insert, the same address maps to the new page id, not the stale one.
    QCOMPARE(cache.configByUrl(QStringLiteral("http://a.com/again"))->pageId, renewed);

    // kv_selection or kv_sync adds a page.
    const int added = other.addPage(QStringLiteral("http://a.com/added"), 1, QStringLiteral("sid=5"));
    const auto found = cache.configByUrl(QStringLiteral("http://a.com/added"));
    QVERIFY(found);
    QCOMPARE(found->pageId, added);
    QCOMPARE(found->cookie, QByteArray("sid=5"));

    // The page row of the config skipped at the first load appears.
    other.run(QStringLiteral("insert into page(id, url) values(200, 'http://a.com/late')"));
    QCOMPARE(cache.configByUrl(QStringLiteral("http://a.com/late"))->pageId, 200);
    // The three entries are renewed, added and page 200.
    QCOMPARE(cache.count(), 3);
}

// haveNew is true only when at least one link anywhere is unread; read links alone do not count.
void TestScannerConfig::haveNewTellsWhetherAnyLinkIsUnread_data()
{
    QTest::addColumn<int>("unread");
    QTest::addColumn<int>("read");
    QTest::addColumn<bool>("haveNew");
    QTest::addRow("no links") << 0 << 0 << false;
    QTest::addRow("read links only") << 0 << 3 << false;
    QTest::addRow("one unread link") << 1 << 3 << true;
}

void TestScannerConfig::haveNewTellsWhetherAnyLinkIsUnread()
{
    QFETCH(int, unread);
    QFETCH(int, read);
    QFETCH(bool, haveNew);
    OtherProgram other(m_file);
    other.addLinks(other.addPage(QStringLiteral("http://a.com/")), unread, read);
    // No load() is called, so the answer does not depend on the cache having been filled.
    ScannerConfig cache;
    QCOMPARE(cache.haveNew(), haveNew);
}

// Creating the analyzer rewrites every config's stored count with its number of unread links: each
// stored 9 becomes 3, 0 and 1. The start of the program is logged as lines ending in CRLF.
void TestScannerConfig::analyzerRecountsEveryPageAtStart()
{
    OtherProgram other(m_file);
    const int first = other.addPage(QStringLiteral("http://a.com/1"));
    const int second = other.addPage(QStringLiteral("http://a.com/2"));
    const int third = other.addPage(QStringLiteral("http://a.com/3"));
    other.addLinks(first, 3, 1);
    other.addLinks(third, 1, 0);
    other.run(QStringLiteral("update config set changesCount = 9"));

    ScannerConfig cache;
    Analyzer analyzer(cache);
    QCOMPARE(other.changesCount(first), 3);
    QCOMPARE(other.changesCount(second), 0);
    QCOMPARE(other.changesCount(third), 1);
    const QString log = serverLog();
    QVERIFY2(log.contains(QLatin1String("]\t: ========================\r\n")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("]\t: scanner: start program\r\n")), qPrintable(log));
}

// Each row feeds changeCounts to loadComplete one value at a time and expects the stored timer in
// timers after each call, so both lists must be the same length. For example, 3 changes gives 4,
// zero changes leaves 4 four times, and the sixth call gives 16. The result -1 gives 8, 8 and then
// 4.
void TestScannerConfig::loadCompleteAdaptsTheInterval_data()
{
    QTest::addColumn<QList<int>>("changeCounts");
    QTest::addColumn<QList<int>>("timers");

    // The cached interval is 8 minutes throughout: the cache is not read again.
    QTest::addRow("changes, then none") << QList<int> { 3, 0, 0, 0, 0, 0 } << QList<int> { 4, 4, 4, 4, 4, 16 };
    QTest::addRow("no result") << QList<int> { -1, -1, -1 } << QList<int> { 8, 8, 4 };
}

void TestScannerConfig::loadCompleteAdaptsTheInterval()
{
    QFETCH(QList<int>, changeCounts);
    QFETCH(QList<int>, timers);
    OtherProgram other(m_file);
    const int page = other.addPage(QStringLiteral("http://a.com/news"));
    other.addLinks(page, 2, 0);
    ScannerConfig cache;
    Analyzer analyzer(cache);
    const int logStart = serverLog().size();

    // page + 100 is not in the cache, so the call must write nothing to the log.
    analyzer.loadComplete(page + 100, 3); // not cached: nothing happens
    QCOMPARE(serverLog().size(), logStart);

    for (int i = 0; i < changeCounts.size(); ++i) {
        // The count is reset to 50 before every call, so a recount is visible as the 2 unread
        // links added above.
        other.run(QStringLiteral("update config set changesCount = 50"));
        analyzer.loadComplete(page, changeCounts.at(i));
        QCOMPARE(other.timer(page), timers.at(i));
        // Only a known result recounts the unread links.
        QCOMPARE(other.changesCount(page), changeCounts.at(i) >= 0 ? 2 : 50);
    }
    // The log must name the first result and the timer of 8 that was read for the page.
    const QString log = serverLog().mid(logStart);
    QVERIFY2(
        log.contains(QStringLiteral("analyzer: handle changes from page %1: %2").arg(page).arg(changeCounts.first())),
        qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("scanner: load timer 8 for page\t%1").arg(page)), qPrintable(log));
}

// Eight threads look up random addresses, call haveNew and sometimes reload, while the main thread
// adds a page on every pass for 1.5 s. On even passes it also deletes the page added ten passes
// earlier. Each address is added only once, so pages stays the true record even for deleted pages.
void TestScannerConfig::threadsShareTheCacheWhileOthersChangeIt()
{
    struct Page
    {
        int id = 0;
        QByteArray cookie;
    };
    constexpr int threadCount = 8;
    QHash<QString, Page> pages; // every page the other program added, by address (main thread only)
    // Atomic because the workers read it to bound their random choice.
    std::atomic<int> added { 0 };
    std::atomic<bool> running { true };
    const auto address = [](int n) {
        return QStringLiteral("http://a.com/p%1").arg(n);
    };

    OtherProgram other(m_file);
    for (; added < 20; ++added) {
        const QString cookie = QStringLiteral("c%1").arg(added.load());
        pages.insert(address(added), { other.addPage(address(added), 1, cookie), cookie.toUtf8() });
    }
    ScannerConfig cache;
    cache.load();
    kv::test::MessageCapture messages;

    // Each thread appends only to its own vector, so no lock is needed.
    std::vector<std::vector<PageConfig>> found(threadCount);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back(QThread::create([&, t] {
            // Seeded by thread index, so each thread's sequence of numbers repeats from run to
            // run, though the interleaving does not.
            std::mt19937 random(t);
            while (running) {
                // Up to two addresses beyond the last one added are asked for. A config found for
                // an address never added would be checked against an empty Page and fail.
                const int n = int(random() % unsigned(added + 3));
                if (const auto config = cache.configByUrl(address(n)))
                    found[t].push_back(*config);
                cache.haveNew();
                // About one lookup in seven reloads the cache while the other threads are reading
                // it.
                if (n % 7 == 0)
                    cache.load();
            }
        }));
        threads.back()->start();
    }
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 1500) {
        const int n = added;
        const QString cookie = QStringLiteral("c%1").arg(n);
        pages.insert(address(n), { other.addPage(address(n), 1, cookie), cookie.toUtf8() });
        ++added;
        // For example, n = 20 deletes the page at address p10. The config row is deleted before
        // its page row.
        if (n % 2 == 0) {
            const int gone = pages.value(address(n - 10)).id;
            other.run(QStringLiteral("delete from config where pageId = ?"), { gone });
            other.run(QStringLiteral("delete from page where id = ?"), { gone });
        }
    }
    running = false;
    for (const auto &thread : threads)
        QVERIFY(thread->wait(30000));

    // That text comes from Qt SQL's warning when a connection is used from a thread other than the
    // one that made it.
    QVERIFY2(!messages.contains(QStringLiteral("does not belong to the calling thread")), qPrintable(messages.text()));
    int lookups = 0;
    for (const auto &records : found) {
        for (const PageConfig &config : records) {
            ++lookups;
            const Page page = pages.value(config.page.url);
            QCOMPARE(config.pageId, page.id);
            QCOMPARE(config.page.id, page.id);
            QCOMPARE(config.cookie, page.cookie);
            QCOMPARE(config.top, 1);
            QVERIFY(config.host && config.host->host == QLatin1String("a.com"));
        }
    }
    // Guards against the checks above passing without any lookup having succeeded.
    QVERIFY(lookups > 0);
}

// The arguments are passed to the child program. The crash is expected to end it with code 3
// either way.
void TestScannerConfig::sigsegvWritesTheLogsAndEndsWithCode3_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addRow("analyzer") << QStringList();
    // The extractor installs its handler last: a crash must still end with code 3.
    QTest::addRow("analyzer and extractor") << QStringList { QStringLiteral("extractor") };
}

// Runs the child in a fresh install with that install's environment. A normal exit with code 3
// means the crash did not end the process by signal. Logs/server.log must hold the line written
// before the crash, and serverlog.log must end with the crash line followed by CRLF.
void TestScannerConfig::sigsegvWritesTheLogsAndEndsWithCode3()
{
    QFETCH(QStringList, arguments);
    TempInstall install;
    QVERIFY(install.isValid());
    QVERIFY(!install.addUser(1, TempInstall::Journal::Wal).isEmpty());
    QProcess child;
    child.setWorkingDirectory(install.path());
    child.setProcessEnvironment(install.environment());
    child.start(kv::test::buildPath(QStringLiteral(KV_ANALYZER_CHILD)), arguments);
    QVERIFY2(child.waitForFinished(30000), qPrintable(child.errorString()));
    const QByteArray errors = child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 3, errors.constData());

    const QString buffered = kv::test::readFile(install.filePath(QStringLiteral("Logs/server.log")));
    QVERIFY2(buffered.contains(QLatin1String(" :\tserver\t: start content extractor for http://a.com/crash\n")),
        qPrintable(buffered));
    const QStringList lines =
        kv::test::readFile(install.filePath(QStringLiteral("serverlog.log"))).split(QStringLiteral("\r\n"));
    QVERIFY(lines.size() >= 2);
    QVERIFY2(
        lines.last().isEmpty() && lines.at(lines.size() - 2).endsWith(QLatin1String("]\t: scanner: SIGSEGV crash")),
        qPrintable(lines.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestScannerConfig)
#include "tst_scannerconfig.moc"
