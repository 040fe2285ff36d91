// Stores 100,000 link rows through kv_scanner's Write in lists of 1,000 and,
// in the same run, through one prepared statement in one transaction with plain
// QtSql, each on its own copy of the template database in write-ahead-log mode.
// Target: Write reaches at least half the plain rate (the aim is 0.8), as the
// median of the rounds' ratios: other work on the machine slows whole rounds,
// so each Write run is set against the plain run of its own round. Processor
// times are printed beside the rates; the target is on the rates.
//
//   bench_scannerwrite [rounds]   (default 7)

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QVector>

#include "bench/loadaverage.h"
#include "bench/median.h"
#include "scanner/write.h"
#include "tests/support/testpaths.h"

using kv::scanner::SqlQuery;

namespace {

// throughWrite writes only whole lists, so 100,000 rows in lists of 1,000 make 100 calls to write;
// a rowCount not divisible by listSize would store more rows than rowCount, and rowsIn would then
// mark every round incomplete.
constexpr int rowCount = 100000;
constexpr int listSize = 1000;

// Both paths run this same statement with named placeholders, so a round compares only how the
// rows reach SQLite; the fifteen names match the keys linkValues returns.
const QString insertText = QStringLiteral(
    "insert into link(pageId, url, href, title, hash, description, showed, date, channelId, syncHash, rang, weight, "
    "parentId, device, sendedNew) values(:pageId, :url, :href, :title, :hash, :description, :showed, :date, "
    ":channelId, :syncHash, :rang, :weight, :parentId, :device, :sendedNew)");

// What one path of a round took: rows per second of wall-clock time, and the
// process's processor time in seconds.
struct Run
{
    // A rate of 0 marks a failed run, since both paths return a default Run on error; main then
    // records a ratio of 0 for that round.
    double rate = 0;
    double cpu = 0;
};

// Processor time of the whole process, user and system, from CLOCK_PROCESS_CPUTIME_ID; the
// difference of two calls gives a path's own processor time, counting any threads the process runs
// meanwhile.
double cpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Values depend only on i, so both paths store identical rows: i = 42 gives pageId 43, rang 0 and
// a syncHash of 42 in hex padded to 32 digits; i % 50 + 1 keeps pageId within 1 to 50.
QHash<QString, QVariant> linkValues(int i)
{
    const QString url = QStringLiteral("http://news.example.com/articles/%1.html").arg(i);
    return {
        { QStringLiteral(":pageId"), i % 50 + 1 },
        { QStringLiteral(":url"), url },
        { QStringLiteral(":href"), QStringLiteral("/articles/%1.html").arg(i) },
        { QStringLiteral(":title"), QStringLiteral("Headline number %1 about the day's events").arg(i) },
        { QStringLiteral(":hash"), 3000000000u + uint(i) },
        { QStringLiteral(":description"), QString() },
        { QStringLiteral(":showed"), 0 },
        { QStringLiteral(":date"), 1700000000u + uint(i) },
        { QStringLiteral(":channelId"), 0 },
        { QStringLiteral(":syncHash"), QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')) },
        { QStringLiteral(":rang"), i % 7 },
        { QStringLiteral(":weight"), 0.25f },
        { QStringLiteral(":parentId"), 0 },
        { QStringLiteral(":device"), 0 },
        { QStringLiteral(":sendedNew"), 0 },
    };
}

bool useWal(const QString &file)
{
    const QString name = QStringLiteral("wal-setup");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        QSqlQuery query(db);
        ok = db.open() && query.exec(QStringLiteral("pragma journal_mode = wal")) && query.next()
            && query.value(0).toString() == QLatin1String("wal");
    }
    // Removed only after the scope has destroyed db and query; removing a connection name while a
    // handle to it still exists makes Qt warn that it is still in use.
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Building each list is inside the timed span, as the plain path binds its values inside its own;
// a failed write returns a Run of zeros.
Run throughWrite(const QString &file)
{
    // The writer for this file is released by main's removeWrite(writeFile) once the round's rows
    // are counted.
    kv::scanner::Write *writer = kv::scanner::Write::getWrite(file);
    QElapsedTimer timer;
    timer.start();
    const double cpuStart = cpuSeconds();
    for (int start = 0; start < rowCount; start += listSize) {
        QList<SqlQuery> list;
        list.reserve(listSize);
        for (int i = start; i < start + listSize; ++i) {
            SqlQuery query(insertText);
            query.values = linkValues(i);
            list.append(query);
        }
        if (!writer->write(list)) {
            std::fprintf(stderr, "write failed\n");
            return {};
        }
    }
    // Rows per second of wall-clock time: 100,000 rows in 2.5 s give 40,000 rows/s.
    return { rowCount / (double(timer.nsecsElapsed()) / 1e9), cpuSeconds() - cpuStart };
}

// The baseline: one connection, one prepared statement, every row in one explicit transaction,
// values bound by name from the same hashes as the Write path.
Run throughPlainQtSql(const QString &file)
{
    const QString name = QStringLiteral("plain");
    Run run;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (!db.open())
            return {};
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = cpuSeconds();
        QSqlQuery begin(db);
        // BEGIN IMMEDIATE takes the write lock at once, so every insert runs inside this one
        // transaction instead of committing alone.
        begin.exec(QStringLiteral("BEGIN IMMEDIATE"));
        QSqlQuery insert(db);
        insert.prepare(insertText);
        for (int i = 0; i < rowCount; ++i) {
            const QHash<QString, QVariant> values = linkValues(i);
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                insert.bindValue(it.key(), it.value());
            if (!insert.exec()) {
                std::fprintf(stderr, "insert failed: %s\n", qPrintable(insert.lastError().text()));
                return {};
            }
        }
        QSqlQuery commit(db);
        commit.exec(QStringLiteral("COMMIT"));
        // The timer is read after COMMIT, so the commit's cost counts toward the rate.
        run = { rowCount / (double(timer.nsecsElapsed()) / 1e9), cpuSeconds() - cpuStart };
    }
    QSqlDatabase::removeDatabase(name);
    return run;
}

// Returns -1 when the file cannot be opened or queried, which never equals rowCount, so such a
// round counts as incomplete.
qint64 rowsIn(const QString &file)
{
    const QString name = QStringLiteral("count");
    qint64 rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        QSqlQuery query(db);
        if (db.open() && query.exec(QStringLiteral("select count(*) from link")) && query.next())
            rows = query.value(0).toLongLong();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    const QString templateFile = kv::test::templatePath(QStringLiteral("scan.db3"));

    // A missing argument gives 7; 0, a negative or an unreadable one (toInt gives 0) gives 1, so
    // the medians always have a value.
    const int rounds = std::max(1, argc > 1 ? QByteArray(argv[1]).toInt() : 7);
    std::printf("load average at the start: %s\n", qPrintable(loadAverage()));

    // Rounds alternate which path goes first, each on fresh copies.
    QVector<double> plainRates, writeRates, plainCpu, writeCpu, ratios, cpuRatios;
    bool complete = true;
    for (int round = 0; round < rounds; ++round) {
        const QString writeFile = dir.filePath(QStringLiteral("write%1.db3").arg(round));
        const QString plainFile = dir.filePath(QStringLiteral("plain%1.db3").arg(round));
        // Each path gets its own copy of the template in write-ahead-log mode, so one path's rows
        // never slow down or add to the other's count.
        if (!QFile::copy(templateFile, writeFile) || !QFile::copy(templateFile, plainFile) || !useWal(writeFile)
            || !useWal(plainFile)) {
            std::fprintf(stderr, "cannot prepare the databases from %s\n", qPrintable(templateFile));
            return 1;
        }
        Run write, plain;
        // Odd rounds run Write first and even rounds the plain path, so whatever favours the
        // second run of a round falls on each path in turn.
        if (round % 2) {
            write = throughWrite(writeFile);
            plain = throughPlainQtSql(plainFile);
        } else {
            plain = throughPlainQtSql(plainFile);
            write = throughWrite(writeFile);
        }
        plainRates.append(plain.rate);
        writeRates.append(write.rate);
        plainCpu.append(plain.cpu);
        writeCpu.append(write.cpu);
        // Write at 40,000 rows/s against plain at 60,000 gives 0.67; a failed plain run gives 0
        // instead of a division by zero.
        ratios.append(plain.rate > 0 ? write.rate / plain.rate : 0);
        // Plain time over Write time, so that, as with ratios, a higher figure favours Write: 1.2
        // s plain against 1.6 s Write gives 0.75.
        cpuRatios.append(write.cpu > 0 ? plain.cpu / write.cpu : 0);
        complete = complete && rowsIn(writeFile) == rowCount && rowsIn(plainFile) == rowCount;
        // The writer is released before its file is deleted.
        kv::scanner::Write::removeWrite(writeFile);
        QFile::remove(writeFile);
        QFile::remove(plainFile);
    }

    // The median of the per-round ratios, not the ratio of the median rates, so each Write run is
    // set only against its own round's plain run.
    const double ratio = median(ratios);
    std::printf("%d link rows, median of %d rounds (processor time in s beside the rate)\n", rowCount, rounds);
    std::printf("plain QtSql, one prepared statement, one transaction: %10.0f rows/s  %6.2f s\n",
        median(plainRates),
        median(plainCpu));
    std::printf("Write, lists of %d:                                %10.0f rows/s  %6.2f s\n",
        listSize,
        median(writeRates),
        median(writeCpu));
    std::printf("ratio by processor time %.2f\n", median(cpuRatios));
    std::printf("load average at the end: %s\n", qPrintable(loadAverage()));
    std::printf("ratio %.3f, median of the rounds' ratios (target at least 0.50, aim 0.80)%s\n",
        ratio,
        complete ? "" : ", ROWS MISSING");
    // Exits with 2 when any round lost rows or the median ratio is below 0.5.
    return complete && ratio >= 0.5 ? 0 : 2;
}
