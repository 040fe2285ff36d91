// The page-scan driver under the real scheduler: 100 pages of a local site,
// 30 content links each, every page loaded by the real page-loading child
// ("kv_scanner scn <id>" of the build's program folder), parsed and stored.
// The scheduler runs in this process, so its time and memory are measured
// here; the site runs in a thread of its own.
//
// Two rounds through the scheduler's passes: the first scans every page for
// the first time and stores its links (the database grows by 3000 links),
// the second scans every page again and finds nothing new (the database
// stays as it is). For each round it prints pages per minute, the
// scheduler's own time per page (the round less the children's runs, from
// each child's start to its end) and the scheduler's memory after 20 pages
// and after the last.
// Targets: under 50 ms per page beyond the child's own run; memory after 100
// pages within 10% of the memory after 20. Run it from an optimised build.
// Ends with 3 when a target was missed.
//
//   bench_scandriver [pages] [links-per-page]
#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <dlfcn.h>

#include "bench/processmemory.h"
#include "bench/quietdebug.h"
#include "common/settings.h"
#include "scanner/analyzer.h"
#include "scanner/scannertimings.h"
#include "scanner/updatescanner.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/tempinstall.h"

using kv::scanner::Analyzer;
using kv::scanner::ScanDriver;
using kv::scanner::ScannerTimings;
using kv::scanner::UpdateScanner;
using kv::test::FakeHttpServer;
using kv::test::HttpResponse;

namespace {

// SQLite's own heap in use (page caches, statements), in bytes; -1 when the
// library Qt's driver loaded cannot be found.
long long sqliteBytes()
{
    using MemoryUsed = long long (*)();
    static MemoryUsed memoryUsed = [] {
        void *library = dlopen("libsqlite3.so.0", RTLD_LAZY | RTLD_NOLOAD);
        return library ? reinterpret_cast<MemoryUsed>(dlsym(library, "sqlite3_memory_used")) : nullptr;
    }();
    return memoryUsed ? memoryUsed() : -1;
}

// The process's memory and the part of the heap that SQLite holds, in KiB.
struct Memory : ProcessMemory
{
    long sqliteKiB = -1;

    static Memory now()
    {
        Memory memory;
        static_cast<ProcessMemory &>(memory) = ProcessMemory::now();
        const long long sqlite = sqliteBytes();
        memory.sqliteKiB = sqlite < 0 ? -1 : static_cast<long>(sqlite / 1024);
        return memory;
    }
};

// A headline of six made-up words: headlines of a real site share few words,
// so the link store groups few of them.
QByteArray headline(quint32 seed)
{
    static const char *const syllables[] = { "ka",
        "lo",
        "mi",
        "ne",
        "ru",
        "sa",
        "to",
        "vi",
        "de",
        "po",
        "gu",
        "be",
        "ri",
        "an",
        "el",
        "or",
        "us",
        "fa",
        "zo",
        "he" };
    QByteArray title;
    for (int word = 0; word < 6; ++word) {
        if (word > 0)
            title += ' ';
        for (int syllable = 0; syllable < 3; ++syllable) {
            seed = seed * 1103515245u + 12345u;
            title += syllables[(seed >> 16) % 20];
        }
    }
    return title;
}

QByteArray sitePage(int page, int links)
{
    QByteArray body = "<html><head><title>Page " + QByteArray::number(page) + "</title></head><body><ul>";
    for (int link = 1; link <= links; ++link) {
        body += "<li><a href='/p" + QByteArray::number(page) + "/story" + QByteArray::number(link) + ".html'>"
            + headline(quint32(page * 1000 + link)) + "</a></li>";
    }
    return body + "</ul></body></html>";
}

bool addPages(const QString &file, const FakeHttpServer &site, int pages)
{
    const QString name = QStringLiteral("bench");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        ok = db.open() && db.transaction();
        QSqlQuery page(db);
        page.prepare(QStringLiteral("insert into page (id, url) values (?, ?)"));
        QSqlQuery config(db);
        config.prepare(QStringLiteral("insert into config (pageId, top, timer) values (?, 1, 1)"));
        for (int id = 1; ok && id <= pages; ++id) {
            page.addBindValue(id);
            page.addBindValue(site.url("/page" + QByteArray::number(id) + ".html").toString());
            config.addBindValue(id);
            ok = page.exec() && config.exec();
        }
        if (!ok)
            std::fprintf(stderr, "can't add the pages: %s\n", qPrintable(page.lastError().text()));
        ok = ok && db.commit();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    const int pages = argc > 1 ? QByteArray(argv[1]).toInt() : 100;
    const int links = argc > 2 ? QByteArray(argv[2]).toInt() : 30;
    if (pages < 20 || links < 1) {
        std::fprintf(stderr, "usage: bench_scandriver [pages >= 20] [links-per-page]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen"); // for the children's web pages
    // Read once by this process and by every child it starts. The bench
    // itself calls the two passes; the minute timer never comes.
    qputenv(ScannerTimings::environmentName(), "activeReply=100,pageRender=200,passInterval=600000,childKill=20000");
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropDebugOutput);

    kv::test::TempInstall install;
    if (!install.isValid())
        return 1;
    install.addUser(1);
    QDir().mkpath(install.tempPath());
    qputenv("TMPDIR", QFile::encodeName(install.tempPath()));
    QDir::setCurrent(install.path());
    kv::setSettingsFile(install.filePath(QStringLiteral("configs.ini")));

    // The site, in a thread of its own.
    QThread siteThread;
    siteThread.start();
    QObject siteAnchor;
    siteAnchor.moveToThread(&siteThread);
    std::unique_ptr<FakeHttpServer> site;
    QMetaObject::invokeMethod(
        &siteAnchor,
        [&] {
            site = std::make_unique<FakeHttpServer>();
            for (int id = 1; id <= pages; ++id)
                site->setRoute("/page" + QByteArray::number(id) + ".html", HttpResponse::html(sitePage(id, links)));
        },
        Qt::BlockingQueuedConnection);
    if (!site->isListening() || !addPages(install.databasePath(), *site, pages))
        return 1;

    const UpdateScanner::Programs programs { kv::test::programPath(QStringLiteral("kv_scanner")), QString() };
    Analyzer analyzer(
        [&programs] {
            return std::make_unique<UpdateScanner>(programs);
        },
        ScannerTimings::current());
    auto *driver = static_cast<UpdateScanner *>(analyzer.driver());

    struct Round
    {
        qint64 startNs = 0;
        qint64 endNs = 0;
        qint64 childNs = 0;
        qint64 slowestChildNs = 0;
        int scanned = 0;
        Memory after20;
        Memory atEnd;
    };
    Round rounds[2];
    int round = 0;
    QElapsedTimer clock;
    qint64 childStarted = 0;
    // A child's end comes before its finished(), whose handling starts the next child.
    QObject::connect(&driver->loaderProcess(), &QProcess::stateChanged, [&](QProcess::ProcessState state) {
        if (state == QProcess::Starting) {
            childStarted = clock.nsecsElapsed();
        } else if (state == QProcess::NotRunning) {
            const qint64 run = clock.nsecsElapsed() - childStarted;
            rounds[round].childNs += run;
            rounds[round].slowestChildNs = qMax(rounds[round].slowestChildNs, run);
        }
    });
    QObject::connect(driver, &ScanDriver::completeLoad, &app, [&] {
        Round &current = rounds[round];
        if (++current.scanned == 20)
            current.after20 = Memory::now();
        if (current.scanned < pages)
            return;
        current.endNs = clock.nsecsElapsed();
        current.atEnd = Memory::now();
        if (++round == 2) {
            app.quit();
            return;
        }
        // The next pass finds every page due again (interval 1).
        QMetaObject::invokeMethod(
            &analyzer,
            [&] {
                rounds[round].startNs = clock.nsecsElapsed();
                analyzer.analyze();
            },
            Qt::QueuedConnection);
    });

    clock.start();
    analyzer.analyze();
    app.exec();

    qint64 stored = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
        db.setDatabaseName(install.databasePath());
        QSqlQuery count(db.open() ? QStringLiteral("select count(*) from link") : QString(), db);
        stored = count.next() ? count.value(0).toLongLong() : -1;
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));

    std::printf("%d pages of %d links; %lld links stored, %d expected\n", pages, links, stored, pages * links);
    const char *names[2] = { "first scans, links stored", "second scans, nothing new" };
    bool met = true;
    for (int r = 0; r < 2; ++r) {
        const Round &current = rounds[r];
        const qint64 elapsedNs = current.endNs - current.startNs;
        const auto change = [](long before, long after) {
            return 100.0 * double(after - before) / double(before);
        };
        std::printf("round %d (%s): %d pages\n", r + 1, names[r], current.scanned);
        std::printf("  pages per minute:         %.1f (%.2f s)\n",
            current.scanned / (double(elapsedNs) / 1e9) * 60.0,
            double(elapsedNs) / 1e9);
        std::printf("  child run per page:       %.1f ms average, %.1f ms slowest\n",
            double(current.childNs) / 1e6 / pages,
            double(current.slowestChildNs) / 1e6);
        const double schedulerMs = double(elapsedNs - current.childNs) / 1e6 / pages;
        const double grown = change(current.after20.residentKiB, current.atEnd.residentKiB);
        met = met && schedulerMs < 50 && grown <= 10;
        std::printf("  scheduler time per page:  %.1f ms beyond the child's own run (target < 50) %s\n",
            schedulerMs,
            schedulerMs < 50 ? "met" : "MISSED");
        std::printf("  memory after 20 pages:    %ld KiB resident, %ld KiB heap in use (SQLite %ld KiB)\n",
            current.after20.residentKiB,
            current.after20.heapKiB,
            current.after20.sqliteKiB);
        std::printf("  memory after %d pages:   %ld KiB resident (%+.1f%%), %ld KiB heap in use (%+.1f%%) "
                    "(SQLite %ld KiB) (target within 10%%) %s\n",
            pages,
            current.atEnd.residentKiB,
            grown,
            current.atEnd.heapKiB,
            change(current.after20.heapKiB, current.atEnd.heapKiB),
            current.atEnd.sqliteKiB,
            grown <= 10 ? "met" : "MISSED");
    }

    QMetaObject::invokeMethod(
        &siteAnchor,
        [&] {
            site.reset();
        },
        Qt::BlockingQueuedConnection);
    siteThread.quit();
    siteThread.wait();
    if (round != 2)
        return 1;
    return met ? 0 : 3;
}
