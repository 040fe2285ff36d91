// Time and memory of the scan scheduler's passes over a large database:
// 10,000 watched pages with 1,000,000 links. The first pass queues every page
// (and writes a log line for each); the figure that matters is the second
// pass, which reads the page list and recounts every page's unread links.
// Targets: second pass under 100 ms; memory growing by less than 1 KB per page
// in it. Run it from an optimised build (cmake --preset release).
//
//   bench_scheduler [pages] [links-per-page]
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "bench/processmemory.h"
#include "scanner/analyzer.h"
#include "scanner/scandriver.h"
#include "scanner/scannerrecords.h"
#include "tests/support/testpaths.h"

using kv::scanner::Analyzer;
using kv::scanner::ScanDriver;
using kv::scanner::ScannerData;

namespace {

// Ends every scan from the event loop with no new links.
class QuietDriver : public ScanDriver
{
public:
    // completeLoad is posted, not emitted, so scan returns before the end is handled; the ends
    // arrive only when main spins the event loop, each with 0 new links.
    void scan(ScannerData *page) override
    {
        const int configId = page->configId;
        QMetaObject::invokeMethod(
            this,
            [this, configId] {
                emit completeLoad(configId, 0);
            },
            Qt::QueuedConnection);
    }
    // No processes are ever started, so there is nothing to stop.
    void killProcesses() override { }
};

using Memory = ProcessMemory;

// One transaction in write-ahead-log mode holds every page, its one config row and its
// linksPerPage link rows; the first failed insert stops the loops.
bool fill(const QString &file, int pages, int linksPerPage)
{
    const QString name = QStringLiteral("fill");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (!db.open())
            return false;
        QSqlQuery query(db);
        query.exec(QStringLiteral("pragma journal_mode = wal"));
        db.transaction();
        QSqlQuery page(db);
        page.prepare(QStringLiteral("insert into page (id, url, timeupdate) values (?, ?, 0)"));
        QSqlQuery config(db);
        config.prepare(
            QStringLiteral("insert into config (id, pageId, hostId, timer, top, ban) values (?, ?, ?, ?, 1, 0)"));
        QSqlQuery link(db);
        link.prepare(
            QStringLiteral("insert into link (pageId, url, title, hash, showed, date) values (?, ?, ?, ?, ?, ?)"));
        // No page is due at pass 2: the second pass reads and recounts only.
        const int timers[] = { 3, 5, 10, 15, 30, 60 };
        for (int p = 1; p <= pages && ok; ++p) {
            page.addBindValue(p);
            page.addBindValue(QStringLiteral("http://site%1.example.com/news/%2").arg(p % 500).arg(p));
            ok = page.exec();
            // Config ids start at 100001, so they never equal a page id for up to 100,000 pages:
            // page 7 gets config 100007, host 8 and timers[1], which is 5.
            config.addBindValue(p + 100000);
            config.addBindValue(p);
            config.addBindValue(p % 500 + 1);
            config.addBindValue(timers[p % 6]);
            ok = ok && config.exec();
            for (int l = 0; l < linksPerPage && ok; ++l) {
                link.addBindValue(p);
                link.addBindValue(QStringLiteral("http://site%1.example.com/a/%2/%3").arg(p % 500).arg(p).arg(l));
                link.addBindValue(QStringLiteral("Article %1 of page %2").arg(l).arg(p));
                // Unique per link only while linksPerPage stays at 1,000 or fewer; 10,000 pages of
                // 100 links reach 10,000,099, well within an int.
                link.addBindValue(p * 1000 + l);
                // Links 0, 3, 6 and so on get showed 0 and the rest 1, so 100 links give 34 rows
                // with showed 0 per page.
                link.addBindValue(l % 3 == 0 ? 0 : 1);
                link.addBindValue(1700000000 + l);
                ok = link.exec();
            }
            if (!ok)
                std::fprintf(stderr,
                    "fill: %s %s %s\n",
                    qPrintable(page.lastError().text()),
                    qPrintable(config.lastError().text()),
                    qPrintable(link.lastError().text()));
        }
        // Finished before the commit and the close, so no statement is still active on the
        // connection when it commits and closes.
        page.finish();
        config.finish();
        link.finish();
        query.finish();
        // The commit runs even after a failed insert, keeping the rows stored so far, while the
        // result still reports the failure.
        ok = db.commit() && ok;
        if (!ok)
            std::fprintf(stderr, "fill: %s\n", qPrintable(db.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The defaults, 10,000 pages of 100 links, give the 1,000,000 links that the targets are
    // about.
    const int pages = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int linksPerPage = argc > 2 ? std::atoi(argv[2]) : 100;

    QTemporaryDir folder;
    const QString database = folder.filePath(QStringLiteral("scan.db3"));
    if (!folder.isValid() || !QFile::copy(kv::test::templatePath(QStringLiteral("scan.db3")), database)) {
        std::fprintf(stderr, "cannot prepare the database\n");
        return 1;
    }
    // QFile::copy carries the template's permissions over, so a read-only template would otherwise
    // leave a copy that fill cannot write.
    QFile::setPermissions(database, QFile::ReadOwner | QFile::WriteOwner);
    {
        QSettings settings(folder.filePath(QStringLiteral("configs.ini")), QSettings::IniFormat);
        // The braces destroy the QSettings object, which writes the value to configs.ini before
        // the analyzer is built.
        settings.setValue(QStringLiteral("about/dbPath"), database);
    }
    QDir::setCurrent(folder.path());

    QElapsedTimer clock;
    clock.start();
    if (!fill(database, pages, linksPerPage)) {
        std::fprintf(stderr, "cannot fill the database\n");
        return 1;
    }
    std::printf("database: %d pages, %d links, filled in %lld ms\n",
        pages,
        pages * linksPerPage,
        static_cast<long long>(clock.elapsed()));

    // Installed after fill, so only the passes' messages are dropped and printing them adds
    // nothing to the timed passes.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {}); // the log echo

    Analyzer analyzer([] {
        return std::make_unique<QuietDriver>();
    });
    // Taken after the analyzer is built, so its construction is not part of the reported growth.
    const Memory before = Memory::now();

    clock.restart();
    analyzer.analyze();
    const qint64 firstPass = clock.elapsed();
    clock.restart();
    // QuietDriver's queued ends run only inside processEvents; the loop spins until the analyzer's
    // queue is empty, and drain is how long that took.
    while (!analyzer.queue().isEmpty())
        QCoreApplication::processEvents();
    const qint64 drain = clock.elapsed();
    // Taken once every first-pass scan has ended, so the second pass's growth starts from an empty
    // queue.
    const Memory afterFirst = Memory::now();

    clock.restart();
    analyzer.analyze();
    const qint64 secondPass = clock.elapsed();
    const Memory afterSecond = Memory::now();

    // Passes 3 to 8 for a steadier figure: pass 7 is due for no interval.
    qint64 seventhPass = 0;
    // Each pass first drains the scans the previous pass queued, so every analyze() call starts on
    // an empty queue; only pass 7 is timed.
    for (int pass = 3; pass <= 8; ++pass) {
        while (!analyzer.queue().isEmpty())
            QCoreApplication::processEvents();
        clock.restart();
        analyzer.analyze();
        if (pass == 7)
            seventhPass = clock.elapsed();
    }
    const Memory afterEighth = Memory::now();

    // 5,000 KiB of growth over 10,000 pages gives 512 bytes per page, under the 1,024-byte target.
    const auto perPage = [pages](long kib) {
        return kib * 1024.0 / pages;
    };
    std::printf("first pass (queues all %d pages, a log line each): %lld ms; the scans ended in %lld ms\n",
        pages,
        static_cast<long long>(firstPass),
        static_cast<long long>(drain));
    std::printf("second pass: %lld ms (target < 100 ms); pass 7: %lld ms\n",
        static_cast<long long>(secondPass),
        static_cast<long long>(seventhPass));
    std::printf("memory growth per page in the second pass: %.0f bytes resident, %.0f bytes heap in use "
                "(target < 1024)\n",
        perPage(afterSecond.residentKiB - afterFirst.residentKiB),
        perPage(afterSecond.heapKiB - afterFirst.heapKiB));
    std::printf("memory growth per page from before the first pass to after the second: %.0f bytes resident, "
                "%.0f bytes heap in use (page records, database caches)\n",
        perPage(afterSecond.residentKiB - before.residentKiB),
        perPage(afterSecond.heapKiB - before.heapKiB));
    std::printf("memory growth per page from pass 2 to pass 8: %.0f bytes resident, %.0f bytes heap in use\n",
        perPage(afterEighth.residentKiB - afterSecond.residentKiB),
        perPage(afterEighth.heapKiB - afterSecond.heapKiB));
    // Returns 0 whatever the figures; the targets are only printed beside them.
    return 0;
}
