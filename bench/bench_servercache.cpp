// kv_server's start-up work over 10,000 watched pages of 2,000 sites and
// 1,000,000 links (half of them unread), on a write-ahead-log copy of the
// template database: constructing the Analyzer (a fresh page-configuration
// cache is loaded, then every page's unread links are recounted in one
// transaction) against one plain SQL statement that does the same recount in
// one transaction. Rounds alternate; the medians of 5 are compared.
// Target: the Analyzer within 30 times the plain statement.

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QVector>

#include "bench/median.h"
#include "common/log.h"
#include "common/processservices.h"
#include "common/settings.h"
#include "server/render/analyzer.h"
#include "server/render/scannerconfig.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/testpaths.h"

namespace {

// Each page goes to site i % 2000 + 1, so every site gets five pages. The same formula fills
// hostId in config, so each page's config row names its own site.
constexpr int pageCount = 10000;
constexpr int siteCount = 2000;
// Link i belongs to page i % 10000 + 1, and showed = i % 2, so each page holds 100 links and a
// correct recount gives 50 for every page.
constexpr int linkCount = 1000000;
// Each round times the Analyzer once and the plain statement once, so each median is taken over
// five values.
constexpr int rounds = 5;
constexpr double target = 30;

// Returns true only when exec() reports an empty error. On failure it prints the statement with
// the error. That lets callers chain statements with && so that the first failure skips the rest.
bool run(const kv::test::SqlConnection &db, const QString &text)
{
    const QString error = db.exec(text);
    if (!error.isEmpty())
        std::fprintf(stderr, "%s\n  in: %s\n", qPrintable(error), qPrintable(text));
    return error.isEmpty();
}

// All inserts run in one immediate transaction on a WAL journal. The recursive n(i) counts from 1
// to N, so each insert makes N rows without a loop in C++.
bool fill(const QString &file)
{
    const kv::test::SqlConnection db(file);
    return run(db, QStringLiteral("pragma journal_mode = wal")) && run(db, QStringLiteral("begin immediate"))
        && run(db,
            QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                           "insert into host(id, host) select i, 'site' || i || '.example' from n")
                .arg(siteCount))
        && run(db,
            QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                           "insert into page(id, url, mask, image) "
                           "select i, 'http://www.site' || (i % %2 + 1) || '.example/section' || i || '/', "
                           "'', '' from n")
                .arg(pageCount)
                .arg(siteCount))
        && run(db,
            QStringLiteral("insert into config(pageId, hostId, top, timer, cookie, changesCount) "
                           "select id, id % %1 + 1, 1, 8, 'sid=' || id, 0 from page")
                .arg(siteCount))
        && run(db,
            QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                           "insert into link(pageId, url, title, hash, showed, date, parentId) "
                           "select i % %2 + 1, 'http://www.site' || (i % %3 + 1) || '.example/story/' || i, "
                           "'Story number ' || i, i, i % 2, 1700000000 + i, 0 from n")
                .arg(linkCount)
                .arg(pageCount)
                .arg(siteCount))
        && run(db, QStringLiteral("commit"));
}

// A fresh ScannerConfig on each call means no round starts with a cache that an earlier round
// filled. The Analyzer is built and destroyed inside the timed span, so its teardown is measured
// too. A cache that holds the wrong number of pages is only reported and does not change the
// result.
double throughAnalyzer()
{
    kv::server::ScannerConfig cache;
    QElapsedTimer timer;
    timer.start();
    {
        kv::server::Analyzer analyzer(cache);
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (cache.count() != pageCount)
        std::fprintf(stderr, "cached %d pages of %d\n", cache.count(), pageCount);
    return seconds;
}

// The correlated subquery recounts unread links once per config row. A failed statement gives -1
// seconds, and that value enters the median like any other.
double throughPlainStatement(const kv::test::SqlConnection &db)
{
    QElapsedTimer timer;
    timer.start();
    const bool done = run(db, QStringLiteral("begin immediate"))
        && run(db,
            QStringLiteral("update config set changesCount = (select count(id) from link where showed = 0 and "
                           "pageId = config.pageId)"))
        && run(db, QStringLiteral("commit"));
    return done ? double(timer.nsecsElapsed()) / 1e9 : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    // The offscreen platform lets QApplication start without a display unless the caller chose a
    // platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kv::setCrashHandlerEnabled(false);
    kv::setServiceBuild(kv::ServiceBuild::Server);
    kv::Log::setVariant(kv::Log::Variant::Server);
    // The working directory becomes the temporary folder that holds both scan.db3 and configs.ini.
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    const QString file = dir.filePath(QStringLiteral("scan.db3"));
    // The copy is made owner-readable and owner-writable before fill() writes into it.
    if (!QFile::copy(kv::test::templatePath(QStringLiteral("scan.db3")), file)
        || !QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner) || !fill(file)) {
        std::fprintf(stderr, "cannot prepare the database\n");
        return 1;
    }
    {
        // The inner block closes the file, so its contents are written before setSettingsFile()
        // points at it.
        QFile configs(dir.filePath(QStringLiteral("configs.ini")));
        if (!configs.open(QIODevice::WriteOnly) || configs.write("[about]\ndbPath=scan.db3\n") < 0)
            return 1;
    }
    kv::setSettingsFile(dir.filePath(QStringLiteral("configs.ini")));

    QVector<double> analyzer;
    QVector<double> plain;
    bool right = true;
    {
        // One connection serves for every reset and check across all rounds.
        const kv::test::SqlConnection db(file);
        for (int round = 0; round < rounds; ++round) {
            for (int step = 0; step < 2; ++step) {
                // Every run recounts from the same wrong values.
                if (!run(db, QStringLiteral("update config set changesCount = -1")))
                    return 1;
                // This alternates which contender goes first. Round 0 runs the Analyzer then the
                // statement, round 1 runs the statement then the Analyzer, and so on.
                if ((step == 0) == (round % 2 == 0))
                    analyzer.append(throughAnalyzer());
                else
                    plain.append(throughPlainStatement(db));
                // Any config row left with a count other than its unread links makes right false
                // for good. A row the run skipped still holds -1, so it fails this check.
                right = right
                    && db.value(QStringLiteral("select count(*) from config where changesCount != (select "
                                               "count(id) from link where showed = 0 and pageId = config.pageId)"))
                            .toInt()
                        == 0;
            }
        }
    }

    const double a = median(analyzer);
    const double p = median(plain);
    std::printf(
        "%d pages of %d sites, %d links (half unread), median of %d rounds\n", pageCount, siteCount, linkCount, rounds);
    std::printf("one plain recount statement, one transaction: %8.3f s\n", p);
    std::printf("Analyzer (load and recount):                  %8.3f s\n", a);
    std::printf("ratio %.1f (target at most %.0f)%s\n", a / p, target, right ? "" : ", COUNTS WRONG");
    // Exit 0 needs correct counts, a positive plain median and a ratio of at most 30. For example,
    // a plain median of 0.2 s allows the Analyzer up to 6 s. Anything else exits 2.
    return right && p > 0 && a <= target * p ? 0 : 2;
}
