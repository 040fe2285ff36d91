/*
 * Checks LogWriter, which buffers lines per file name and writes them under a Logs folder. It
 * covers the line format, hand-made time stamps, the 1024-byte flush point, the restart at 10 MiB,
 * retries after failed opens, following a file that was moved or removed, many writer threads, the
 * debug echo and output at process end. init makes a fresh temporary folder the working folder
 * before each data row, and cleanup flushes every buffer before leaving it, so no row's lines land
 * in another row's folder. readLines parses a whole file against one line pattern and reports the
 * first line that does not match.
 */
#include <ctime>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "common/logwriter.h"
#include "common/processservices.h"
#include "tests/support/testpaths.h"

using kv::LogWriter;
using kv::ServiceBuild;

// Lets ServiceBuild serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(kv::ServiceBuild)

namespace {

// One log line: time stamp, category, message.
struct Line
{
    // Parsed from the stamp as local time; it is invalid if the text does not form a real date and
    // time.
    QDateTime time;
    QString category;
    QString message;
};

const QRegularExpression &linePattern()
{
    // Matches "[dd.MM.yyyy hh:mm:ss:zzz] :\t<category>\t: <message>" for one whole line, so a
    // category may hold neither a tab nor a line feed. The pattern is static, so it is built only
    // once.
    static const QRegularExpression pattern(QStringLiteral(
        "^\\[(\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3})\\] :\\t([^\\t\\n]*)\\t: ([^\\n]*)$"));
    return pattern;
}

// Splits a log file into lines; every line must match the format. Only for
// messages without line breaks.
QVector<Line> readLines(const QString &path, QString *error)
{
    QVector<Line> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open ") + path;
        return lines;
    }
    // Decoded as local 8-bit, the encoding writesLineFormat expects the writer to use.
    const QString text = QString::fromLocal8Bit(file.readAll());
    // A file that does not end in a line feed has a cut-off last line, which is reported as an
    // error. An empty file passes and gives no lines.
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) {
        *error = QStringLiteral("last line is not ended by a line feed");
        return lines;
    }
    // SkipEmptyParts drops the empty piece after the final line feed, and it would also hide blank
    // lines.
    const QStringList rows = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &row : rows) {
        const QRegularExpressionMatch match = linePattern().match(row);
        // Stops at the first bad row and returns the lines parsed before it, so callers must check
        // error as well as the count.
        if (!match.hasMatch()) {
            *error = QStringLiteral("malformed line: ") + row;
            return lines;
        }
        lines.append({ QDateTime::fromString(match.captured(1), QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz")),
            match.captured(2),
            match.captured(3) });
    }
    return lines;
}

QStringList messagesOf(const QVector<Line> &lines)
{
    QStringList messages;
    for (const Line &line : lines)
        messages << line.message;
    return messages;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, so tests can read a file whose absence is
    // itself the expected result.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bytes of one line with a one-letter category: 25 for the time stamp, 3 + 3
// for the separators and 1 for the line feed.
constexpr int kLineOverhead = 33;

// Filled by captureDebug; each test that reads it clears it first.
QStringList g_debugMessages;

void captureDebug(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Keeps only debug messages and does not pass any message on to the previous handler, so the
    // echo stays out of the test output.
    if (type == QtDebugMsg)
        g_debugMessages << text;
}

} // namespace

class TestLogWriter : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void writesLineFormat_data();
    void writesLineFormat();
    void stampsLikeQDateTime_data();
    void stampsLikeQDateTime();
    void flushesOnlyPastThreshold_data();
    void flushesOnlyPastThreshold();
    void startsAnewFromTenMebibytes_data();
    void startsAnewFromTenMebibytes();
    void keepsLinesOfFileThatCannotBeOpened();
    void followsTheFileItKeepsOpen_data();
    void followsTheFileItKeepsOpen();
    void writesFromManyThreadsAtOnce();
    void echoesToDebugOutputOnlyInScannerBuild_data();
    void echoesToDebugOutputOnlyInScannerBuild();
    void writesOutWhenProcessEnds_data();
    void writesOutWhenProcessEnds();

private:
    // Resolved against m_dir rather than the current folder, so the path stays in the first folder
    // even after a test changes the working folder.
    QString logFile(const QString &name) const { return m_dir->filePath(QStringLiteral("Logs/") + name); }

    // A new temporary folder is made for each data row, so a file left by one row cannot affect
    // the next.
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_startDir;
};

void TestLogWriter::init()
{
    // Saved so that cleanup can leave the temporary folder before it is deleted.
    m_startDir = QDir::currentPath();
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // The writer's Logs folder is expected under the working folder, so making the temporary
    // folder current keeps every log file inside it.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    // The server build does not echo to the debug output, which keeps the
    // test output readable; the scanner build's echo has a test of its own.
    kv::setServiceBuild(ServiceBuild::Server);
}

void TestLogWriter::cleanup()
{
    // Flushes while the row's folder is still current, so lines still buffered are written there
    // and not into the next row's folder.
    LogWriter::instance()->flushAll();
    // The setting is static and outlives the row, so it is reset to the default here.
    LogWriter::setKeepsEarlierFile(false);
    QDir::setCurrent(m_startDir);
    m_dir.reset();
}

void TestLogWriter::writesLineFormat_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("message");

    QTest::addRow("plain") << QStringLiteral("scanner") << QStringLiteral("init scanner application");
    // A tab and a line feed inside the message are kept as written, so this test matches the whole
    // file with its own pattern instead of using readLines.
    QTest::addRow("tab and line break kept") << QStringLiteral("analyzer") << QStringLiteral("a\tb\nc");
    QTest::addRow("non-ASCII in local encoding") << QStringLiteral("database") << QStringLiteral("Новости ü");
    QTest::addRow("empty message") << QStringLiteral("webloader") << QString();
}

void TestLogWriter::writesLineFormat()
{
    QFETCH(QString, category);
    QFETCH(QString, message);

    const QDateTime before = QDateTime::currentDateTime();
    LogWriter::instance()->write(category, message, QStringLiteral("format.log"));
    // One short line stays below the flush point, so not even the Logs folder exists yet.
    QVERIFY2(!QDir(QStringLiteral("Logs")).exists(), "a single line is still buffered");
    LogWriter::instance()->flushAll();
    const QDateTime after = QDateTime::currentDateTime();

    const QByteArray bytes = readAll(logFile(QStringLiteral("format.log")));
    const QString text = QString::fromLocal8Bit(bytes);
    // The text must encode back to the same bytes, so the file is in the local encoding.
    QCOMPARE(text.toLocal8Bit(), bytes);
    // \A and \z anchor the whole file: it must hold exactly this one line with its final line
    // feed.
    const QRegularExpression pattern(
        QStringLiteral("\\A\\[(\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3})\\] :\\t")
        + QRegularExpression::escape(category) + QStringLiteral("\\t: ") + QRegularExpression::escape(message)
        + QStringLiteral("\\n\\z"));
    const QRegularExpressionMatch match = pattern.match(text);
    QVERIFY2(match.hasMatch(), bytes.constData());
    const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz"));
    QVERIFY(stamp.isValid());
    QVERIFY2(stamp >= before.addMSecs(-1) && stamp <= after, qPrintable(match.captured(1)));
}

void TestLogWriter::stampsLikeQDateTime_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("boundary");

    // Zones as POSIX rules, which need no time zone database.
    const auto utc = [](int y, int mo, int d, int h, int mi) {
        // Builds an instant in UTC; each row's boundary is a local change seen from that zone. For
        // example, 18:15 UTC on 31 December 2023 plus 5:45 is 00:00 on 1 January 2024.
        return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC);
    };
    QTest::addRow("UTC, new year") << QByteArray("UTC0") << utc(2000, 1, 1, 0, 0);
    QTest::addRow("UTC, leap day ends") << QByteArray("UTC0") << utc(2024, 3, 1, 0, 0);
    QTest::addRow("+05:45, local midnight") << QByteArray("<+0545>-5:45") << utc(2023, 12, 31, 18, 15);
    QTest::addRow("-09:30, local new month") << QByteArray("<-0930>9:30") << utc(2024, 5, 1, 9, 30);
    // Summer time starts on the first Sunday of October at 02:00 local time. 16:30 UTC on 5
    // October plus 9:30 gives 02:00 on Sunday 6 October 2024.
    QTest::addRow("+09:30, summer time starts")
        << QByteArray("ACST-9:30ACDT,M10.1.0,M4.1.0/3") << utc(2024, 10, 5, 16, 30);
    // Summer time ends on the last Sunday of October at 03:00 summer time, which is 01:00 UTC on
    // 27 October 2024.
    QTest::addRow("+01:00, summer time ends") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << utc(2024, 10, 27, 1, 0);
    QTest::addRow("-03:00, local minute") << QByteArray("<-03>3") << utc(2025, 7, 14, 11, 58);
}

// The line's time stamp is formatted by hand from a breakdown kept per
// second; it must read as QDateTime's local time around second, minute, day
// and offset changes.
void TestLogWriter::stampsLikeQDateTime()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, boundary);

    const QByteArray oldZone = qgetenv("TZ");
    // Tells an unset TZ apart from an empty one, so the old environment can be put back exactly.
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", zone);
    ::tzset();
    const qint64 at = boundary.toMSecsSinceEpoch();
    QStringList mismatches;
    // The offsets straddle the boundary by a millisecond, a second, a minute and an hour. For
    // example, -1 and 0 fall on either side of local midnight, so a per-second breakdown that was
    // reused across the change would show up as a mismatch.
    for (const qint64 offset : { -61000, -1001, -1000, -999, -1, 0, 1, 999, 1000, 59999, 60000, 3600000 }) {
        const qint64 msecs = at + offset;
        const QByteArray expected = QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime)
                                        .toString(QStringLiteral("[dd.MM.yyyy hh:mm:ss:zzz]"))
                                        .toLatin1();
        const QByteArray stamp = LogWriter::timeStamp(msecs);
        // Mismatches are collected instead of compared at once, because a failed QCOMPARE returns
        // at once and would leave TZ changed for later tests.
        if (stamp != expected)
            mismatches << QString::fromLatin1(stamp + " != " + expected);
    }
    if (hadZone)
        qputenv("TZ", oldZone);
    else
        qunsetenv("TZ");
    ::tzset();
    QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join(QStringLiteral("; "))));
}

void TestLogWriter::flushesOnlyPastThreshold_data()
{
    QTest::addColumn<int>("buffered");
    QTest::addColumn<bool>("flushes");

    QTest::addRow("1023 bytes stay") << 1023 << false;
    QTest::addRow("1024 bytes are written") << 1024 << true;
}

void TestLogWriter::flushesOnlyPastThreshold()
{
    QFETCH(int, buffered);
    QFETCH(bool, flushes);

    LogWriter *log = LogWriter::instance();
    const QString file = QStringLiteral("threshold.log");
    // The message is shortened by the line overhead so that the line is exactly buffered bytes
    // long. For example, 1024 - 33 = 991 letters x give a 1024-byte line.
    log->write(QStringLiteral("t"), QString(buffered - kLineOverhead, QLatin1Char('x')), file);
    // This second write finds the buffer already full; at 1024 bytes the held batch is written
    // first, and at 1023 it is not.
    log->write(QStringLiteral("t"), QStringLiteral("next"), file);

    const QByteArray written = readAll(logFile(file));
    if (!flushes) {
        QVERIFY(!QFile::exists(logFile(file)));
    } else {
        // The batch is what was buffered; the line that found it is not in it.
        QCOMPARE(written.size(), buffered);
        QVERIFY(!written.contains("next"));
    }
    log->flushAll();
    const QByteArray all = readAll(logFile(file));
    // Both lines end up in the file. For example, 1024 + 33 + 4 = 1061 bytes, where 4 is the
    // length of "next".
    QCOMPARE(all.size(), buffered + kLineOverhead + 4);
    QVERIFY(all.endsWith("\t: next\n"));
}

void TestLogWriter::startsAnewFromTenMebibytes_data()
{
    QTest::addColumn<qint64>("existing");
    QTest::addColumn<bool>("keepsEarlier"); // the servers' writers
    QTest::addColumn<bool>("anew");

    // 10485760 bytes is 10 × 1024 × 1024; one byte less is still appended to.
    QTest::addRow("10485759 bytes: appended") << qint64(10485759) << false << false;
    QTest::addRow("10485760 bytes: emptied") << qint64(10485760) << false << true;
    QTest::addRow("10485759 bytes, earlier file kept: appended") << qint64(10485759) << true << false;
    // A flood of lines leaves what came before it in "<name>.1", which
    // replaces the file set aside before.
    QTest::addRow("10485760 bytes, earlier file kept: set aside") << qint64(10485760) << true << true;
}

void TestLogWriter::startsAnewFromTenMebibytes()
{
    QFETCH(qint64, existing);
    QFETCH(bool, keepsEarlier);
    QFETCH(bool, anew);

    const QString path = logFile(QStringLiteral("big.log"));
    const QString earlier = path + QStringLiteral(".1");
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("first line\n") > 0);
        // Pads the file with zero bytes up to the row's size while keeping the first line at its
        // start, so the set-aside file can be recognised.
        QVERIFY(file.resize(existing));
        QFile older(earlier);
        // An older ".1" file is present in every row, so the test can see whether it was replaced
        // or left alone.
        QVERIFY(older.open(QIODevice::WriteOnly) && older.write("older\n") > 0);
    }
    // A static setting; cleanup sets it back.
    LogWriter::setKeepsEarlierFile(keepsEarlier);
    LogWriter::instance()->write(QStringLiteral("t"), QStringLiteral("batch"), QStringLiteral("big.log"));
    LogWriter::instance()->flushAll();

    // The line overhead plus the 5 letters of "batch".
    const qint64 line = kLineOverhead + 5;
    QCOMPARE(QFileInfo(path).size(), anew ? line : existing + line);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The last 8 bytes are ": batch\n", so the new line comes after the old content or stands
    // alone.
    QVERIFY(file.seek(file.size() - 8));
    QCOMPARE(file.readAll(), QByteArray(": batch\n"));
    QFile kept(earlier);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // Only when the earlier file is kept and the limit is reached does ".1" take the whole old
    // file; in every other row it keeps its "older" line.
    if (keepsEarlier && anew) {
        QCOMPARE(kept.size(), existing);
        QCOMPARE(kept.readLine(), QByteArray("first line\n"));
    } else {
        QCOMPARE(kept.readAll(), QByteArray("older\n"));
    }
}

void TestLogWriter::keepsLinesOfFileThatCannotBeOpened()
{
    // A folder where the file should be: every attempt to open it fails.
    const QString path = logFile(QStringLiteral("blocked.log"));
    // Makes a folder at the file's path, so the writer cannot open a file there.
    QVERIFY(QDir().mkpath(path));
    LogWriter *log = LogWriter::instance();
    // The 40 lines come to 9 × 39 + 31 × 40 = 1591 bytes. That passes 1024 during the writes, so a
    // flush is also tried, and fails, before flushAll.
    for (int i = 1; i <= 40; ++i)
        log->write(QStringLiteral("t"), QStringLiteral("kept %1").arg(i), QStringLiteral("blocked.log"));
    log->flushAll();
    QVERIFY(QFileInfo(path).isDir());

    // With the folder gone, the next flushAll can create the file. All 40 lines, in order, show
    // that the failed batches were kept and not dropped.
    QVERIFY(QDir(path).removeRecursively());
    log->flushAll();
    QString error;
    const QStringList messages = messagesOf(readLines(path, &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(messages.size(), 40);
    QCOMPARE(messages.first(), QStringLiteral("kept 1"));
    QCOMPARE(messages.last(), QStringLiteral("kept 40"));
}

void TestLogWriter::followsTheFileItKeepsOpen_data()
{
    QTest::addColumn<ServiceBuild>("build");
    QTest::addColumn<QString>("change"); // "remove", "replace" or "move folder"

    // The scanner build names its folder relative to the working folder, the
    // server build absolute.
    for (const ServiceBuild build : { ServiceBuild::Scanner, ServiceBuild::Server }) {
        // Names the data rows after the build.
        const char *const buildName = build == ServiceBuild::Scanner ? "scanner" : "server";
        QTest::addRow("file removed, %s", buildName) << build << QStringLiteral("remove");
        QTest::addRow("file replaced, %s", buildName) << build << QStringLiteral("replace");
        QTest::addRow("working folder changed, %s", buildName) << build << QStringLiteral("move folder");
    }
}

// The file of a batch stays open for the next ones; a batch still goes where
// the file's name points at the time, however soon after the last.
void TestLogWriter::followsTheFileItKeepsOpen()
{
    QFETCH(ServiceBuild, build);
    QFETCH(QString, change);
    kv::setServiceBuild(build);
    // Takes the scanner build's debug echo off the test output. The scope guard restores the
    // handler and the server build even when a check fails partway through.
    const QtMessageHandler previous = qInstallMessageHandler(captureDebug); // the scanner build's echo
    const auto restore = qScopeGuard([previous] {
        qInstallMessageHandler(previous);
        kv::setServiceBuild(ServiceBuild::Server);
    });
    LogWriter *log = LogWriter::instance();
    const QString name = QStringLiteral("kept.log");
    log->write(QStringLiteral("t"), QStringLiteral("first"), name);
    // This first batch opens the file, which the writer then keeps open for later batches.
    log->flushAll();
    const QString firstPath = logFile(name);
    QString error;
    QCOMPARE(messagesOf(readLines(firstPath, &error)), QStringList { QStringLiteral("first") });

    QTemporaryDir other;
    const bool moveFolder = change == QLatin1String("move folder");
    const QString setAside = firstPath + QStringLiteral(".1");
    if (moveFolder) {
        // The working folder changes, but firstPath still points into m_dir, because logFile does
        // not use the current folder.
        QVERIFY(QDir::setCurrent(other.path()));
    } else if (change == QLatin1String("replace")) {
        // Set aside under another name, an empty file put in its place.
        QVERIFY(QFile::rename(firstPath, setAside));
        QFile replacement(firstPath);
        QVERIFY(replacement.open(QIODevice::WriteOnly));
    } else {
        // A handle kept open would still write into the removed file. The test demands that the
        // file is made again under its name.
        QVERIFY(QFile::remove(firstPath));
    }
    log->write(QStringLiteral("t"), QStringLiteral("second"), name);
    log->flushAll();
    // When the working folder has moved, both builds must put the second batch under the new
    // folder's Logs.
    const QString secondPath = moveFolder ? QDir(other.path()).filePath(QStringLiteral("Logs/") + name) : firstPath;
    QCOMPARE(messagesOf(readLines(secondPath, &error)), QStringList { QStringLiteral("second") });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    if (moveFolder) {
        // The first folder's file keeps only its own line.
        QCOMPARE(messagesOf(readLines(firstPath, &error)), QStringList { QStringLiteral("first") });
        // Moves back to m_dir before `other` is deleted at the end of the scope.
        QVERIFY(QDir::setCurrent(m_dir->path()));
    } else if (change == QLatin1String("replace")) {
        QCOMPARE(messagesOf(readLines(setAside, &error)), QStringList { QStringLiteral("first") });
    }
}

void TestLogWriter::writesFromManyThreadsAtOnce()
{
    constexpr int threads = 8;
    constexpr int perThread = 2000;
    LogWriter *log = LogWriter::instance();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([log, t] {
            for (int n = 0; n < perThread; ++n) {
                // Two files, so that buffers of both are filled and written at once.
                const QString file = n % 2 ? QStringLiteral("odd.log") : QStringLiteral("even.log");
                log->write(QStringLiteral("thread"), QStringLiteral("%1 %2").arg(t).arg(n), file);
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    log->flushAll();

    for (const QString &file : { QStringLiteral("even.log"), QStringLiteral("odd.log") }) {
        QString error;
        const QVector<Line> lines = readLines(logFile(file), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // 8 × 2000 / 2 = 8000 lines per file. readLines already fails on any line that two writes
        // mixed together.
        QCOMPARE(lines.size(), threads * perThread / 2);
        // Each thread's lines are all there, in the order it wrote them.
        QVector<int> next(threads, file == QLatin1String("odd.log") ? 1 : 0);
        for (const Line &line : lines) {
            QCOMPARE(line.category, QStringLiteral("thread"));
            const QStringList parts = line.message.split(QLatin1Char(' '));
            QCOMPARE(parts.size(), 2);
            const int t = parts.at(0).toInt();
            QVERIFY(t >= 0 && t < threads);
            QCOMPARE(parts.at(1).toInt(), next[t]);
            next[t] += 2;
        }
    }
}

void TestLogWriter::echoesToDebugOutputOnlyInScannerBuild_data()
{
    QTest::addColumn<ServiceBuild>("build");
    QTest::addColumn<bool>("asked"); // the echo's logging category is on
    QTest::addColumn<QStringList>("echo");

    QTest::addRow("scanner") << ServiceBuild::Scanner << true
                             << QStringList { QStringLiteral("\"init scanner application\"") };
    QTest::addRow("scanner, echo not asked") << ServiceBuild::Scanner << false << QStringList();
    QTest::addRow("server") << ServiceBuild::Server << true << QStringList();
}

void TestLogWriter::echoesToDebugOutputOnlyInScannerBuild()
{
    QFETCH(ServiceBuild, build);
    QFETCH(bool, asked);
    QFETCH(QStringList, echo);

    // Turns the echo's debug output on or off for the row.
    QLoggingCategory::setFilterRules(
        asked ? QStringLiteral("kv.log.echo.debug=true") : QStringLiteral("kv.log.echo.debug=false"));
    // Clearing the rules on scope exit keeps one row's rule out of the next row.
    auto rules = qScopeGuard([] {
        QLoggingCategory::setFilterRules(QString());
    });
    kv::setServiceBuild(build);
    g_debugMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
    LogWriter::instance()->write(
        QStringLiteral("scanner"), QStringLiteral("init scanner application"), QStringLiteral("scanner.log"));
    // The previous handler is restored before the comparison, so QTest's own output is not
    // captured. The line itself stays buffered until cleanup flushes it.
    qInstallMessageHandler(previous);
    QCOMPARE(g_debugMessages, echo);
}

void TestLogWriter::writesOutWhenProcessEnds_data()
{
    QTest::addColumn<QString>("build");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("crashLine");
    QTest::addColumn<bool>("keepsAll");

    const QString segv = QStringLiteral("scanner crashed because 11");
    QTest::addRow("scanner, SIGSEGV") << QStringLiteral("scanner") << QStringLiteral("segv") << segv << true;
    QTest::addRow("scanner, invalid access") << QStringLiteral("scanner") << QStringLiteral("fault") << segv << true;
    QTest::addRow("scanner, SIGILL") << QStringLiteral("scanner") << QStringLiteral("ill")
                                     << QStringLiteral("scanner crashed because 4") << true;
    QTest::addRow("scanner, normal end") << QStringLiteral("scanner") << QStringLiteral("exit") << QString() << true;
    // kv_server's handler only ends the process: what was buffered is lost.
    QTest::addRow("server, SIGSEGV") << QStringLiteral("server") << QStringLiteral("segv") << QString() << false;
    QTest::addRow("server, normal end") << QStringLiteral("server") << QStringLiteral("exit") << QString() << true;
}

void TestLogWriter::writesOutWhenProcessEnds()
{
    QFETCH(QString, build);
    QFETCH(QString, ending);
    QFETCH(QString, crashLine);
    QFETCH(bool, keepsAll);

    QProcess child;
    child.setWorkingDirectory(m_dir->path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A zone far from UTC, so that a crash line stamped in the wrong zone shows.
    environment.insert(QStringLiteral("TZ"), QStringLiteral("Asia/Kathmandu"));
    child.setProcessEnvironment(environment);
    child.start(kv::test::buildPath(QStringLiteral(KV_LOGWRITER_CHILD)), { build, ending });
    QVERIFY2(child.waitForFinished(30000), qPrintable(child.errorString()));
    const QByteArray childErrors = child.readAllStandardError();
    // Every row, crash rows included, requires a normal exit with code 0.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, childErrors.constData());
    QVERIFY2(child.exitCode() == 0, childErrors.constData());

    QStringList expected;
    for (int i = 1; i <= 60; ++i)
        expected << QStringLiteral("line %1").arg(i);
    QString error;
    const QVector<Line> lines = readLines(logFile(QStringLiteral("scanner.log")), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QStringList messages = messagesOf(lines);
    // Crash rows expect a last line that names the signal number: 11 for SIGSEGV, and for the
    // invalid access too, and 4 for SIGILL.
    if (!crashLine.isEmpty()) {
        QVERIFY(!lines.isEmpty());
        QCOMPARE(messages.takeLast(), crashLine);
        QCOMPARE(lines.last().category, QStringLiteral("scanner"));
        // Stamped by the handler itself, in the same zone as the lines before it.
        const qint64 after = lines.at(lines.size() - 2).time.msecsTo(lines.last().time);
        QVERIFY2(after >= 0 && after < 60000, qPrintable(QString::number(after)));
    }
    if (keepsAll) {
        QCOMPARE(messages, expected);
    } else {
        // Without the buffer written out, only lines flushed at the threshold survive, so the
        // messages must be a strict leading part of the expected list.
        QVERIFY(messages.size() < expected.size());
        QCOMPARE(messages, expected.mid(0, messages.size()));
    }

    // error is not checked here, so a file that was never written counts as zero pages, which the
    // server crash row expects.
    const QStringList pages = messagesOf(readLines(logFile(QStringLiteral("webpage.log")), &error));
    QCOMPARE(pages.size(), keepsAll ? 3 : 0);
}

QTEST_GUILESS_MAIN(TestLogWriter)
#include "tst_logwriter.moc"
