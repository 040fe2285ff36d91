/*
 * Tests kv::Log by running this executable as a child process in a temporary working directory,
 * where the log file is created. The log's state therefore starts fresh for each run. startChild
 * passes a variant and an action: "lines" writes a fixed set of messages, "threads" writes from
 * several threads, and "cap" writes one line. It captures stderr with the message pattern reduced
 * to the bare text and the echo category switched on or off. The parent then reads the file and
 * matches its lines against patterns from expectedRun. It checks file names per variant, CR LF
 * line ends, stamps, echo, a file that cannot be opened, whole lines under threads, and moving the
 * file aside at the size cap.
 */
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "common/log.h"

using kv::Log;

Q_DECLARE_METATYPE(Log::Variant)

namespace {

const char childFlag[] = "--log-child";
// Together 4 × 2500 = 10000 lines, written after the two start lines.
const int threadCount = 4;
const int linesPerThread = 2500;

// Any name not listed maps to Tray.
Log::Variant variantNamed(const QString &name)
{
    if (name == QLatin1String("server"))
        return Log::Variant::Server;
    if (name == QLatin1String("sync"))
        return Log::Variant::Sync;
    if (name == QLatin1String("patcher"))
        return Log::Variant::Patcher;
    return Log::Variant::Tray;
}

// The child: a fresh process whose working directory is the program folder.
int runChild(const QString &variantName, const QString &action)
{
    // The variant is chosen before any line is written.
    Log::setVariant(variantNamed(variantName));
    if (action == QLatin1String("threads")) {
        Log *log = Log::instance();
        QList<QThread *> threads;
        for (int t = 0; t < threadCount; ++t) {
            // Each thread writes category "threadN" with its counter n, so the parent can check
            // each thread's order.
            threads << QThread::create([log, t] {
                for (int n = 0; n < linesPerThread; ++n)
                    log->write(QStringLiteral("thread%1").arg(t), QString::number(n));
            });
        }
        for (QThread *thread : threads)
            thread->start();
        // Joined and then deleted, because nothing else owns the threads made by QThread::create.
        for (QThread *thread : threads) {
            thread->wait();
            delete thread;
        }
        return 0;
    }
    if (action == QLatin1String("cap")) {
        // The "cap" run writes only this line after the start lines, which is what
        // startsANewFileAtTheCap counts bytes against.
        Log::instance()->write(QStringLiteral("next line"));
        return 0;
    }
    // Written before the first instance() call; the tests expect it on stderr and never in the
    // file.
    Log::writeUnopened(QStringLiteral("early"), QStringLiteral("before open"));
    Log *log = Log::instance();
    log->write(QStringLiteral("plain message"));
    // An empty message leaves no line, while a category with empty text still writes "database: ",
    // as expectedRun shows.
    log->write(QString());
    log->write(QStringLiteral("database"), QString());
    // The embedded newline becomes a CR LF, and "lines" follows on its own line without a stamp.
    log->write(QStringLiteral("two\nlines"));
    log->write(QStringLiteral("tab\there"));
    log->write(QStringLiteral("Кириллица"));
    if (Log::variant() == Log::Variant::Sync)
        log->separator();
    return 0;
}

struct ChildResult
{
    // Stays -1 when the child times out or does not exit normally.
    int exitCode = -1;
    QByteArray output; // the debug output
};

// The child echoes its lines to the debug output when `echo` is on, whatever
// the build type.
ChildResult startChild(const QString &folder, const QString &variant, const QString &action, bool echo = true)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The pattern %{message} strips Qt's prefixes, so each stderr line is the text alone. The
    // logging rule switches the kv.log.echo category's debug output.
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{message}"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"),
        echo ? QStringLiteral("kv.log.echo.debug=true") : QStringLiteral("kv.log.echo.debug=false"));
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(folder);
    child.start(QCoreApplication::applicationFilePath(), { QLatin1String(childFlag), variant, action });
    ChildResult result;
    if (child.waitForFinished(60000) && child.exitStatus() == QProcess::NormalExit)
        result.exitCode = child.exitCode();
    // Read even after a failure, so the output is there for diagnosis.
    result.output = child.readAllStandardError();
    return result;
}

// 25 characters: "[dd.MM.yyyy hh:mm:ss:zzz]", the same width lineBytes counts.
const QString stampPattern = QStringLiteral(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3}\])");

// The lines one run of the child leaves in its file, as patterns.
QStringList expectedRun(const QString &variant)
{
    // The start line names "sync" for the sync variant and "scanner" for every other one.
    const QString category = variant == QLatin1String("sync") ? QStringLiteral("sync") : QStringLiteral("scanner");
    QStringList lines;
    // The patcher's run has no header; other variants begin with 24 '=' and then the start line.
    if (variant != QLatin1String("patcher")) {
        lines << stampPattern + QStringLiteral("\t: ={24}")
              << stampPattern + QStringLiteral("\t: ") + category + QStringLiteral(": start program");
    }
    lines << QStringList {
        stampPattern + QStringLiteral("\t: plain message"),
        stampPattern + QStringLiteral("\t: database: "),
        stampPattern + QStringLiteral("\t: two"),
        QStringLiteral("lines"),
        stampPattern + QStringLiteral("\t: tab\there"),
        stampPattern + QStringLiteral("\t: Кириллица"),
    };
    if (variant == QLatin1String("sync"))
        lines << QStringLiteral("-----");
    return lines;
}

QStringList fileLines(const QByteArray &bytes)
{
    // Splits on CR LF only. The file ends with CR LF, which leaves one empty last entry that is
    // removed.
    QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class TestLog : public QObject
{
    Q_OBJECT

private slots:
    void writesHeaderAndLinesEveryRun_data();
    void writesHeaderAndLinesEveryRun();
    void echoesLinesToDebugOutput_data();
    void echoesLinesToDebugOutput();
    void runsOnWhenFileCannotBeOpened_data();
    void runsOnWhenFileCannotBeOpened();
    void linesOfSeveralThreadsStayWhole();
    void startsANewFileAtTheCap_data();
    void startsANewFileAtTheCap();
};

void TestLog::writesHeaderAndLinesEveryRun_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("file");

    QTest::newRow("kv_tray") << QStringLiteral("tray") << QStringLiteral("sync.log");
    QTest::newRow("kv_server") << QStringLiteral("server") << QStringLiteral("serverlog.log");
    QTest::newRow("kv_sync") << QStringLiteral("sync") << QStringLiteral("sync1.log");
    QTest::newRow("patcher") << QStringLiteral("patcher") << QStringLiteral("update.log");
}

void TestLog::writesHeaderAndLinesEveryRun()
{
    QFETCH(QString, variant);
    QFETCH(QString, file);
    // The patcher's log holds its last run alone.
    const bool appends = variant != QLatin1String("patcher");
    QCOMPARE(Log::fileName(variantNamed(variant)), file);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // A lower bound one second early for the first line's stamp.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QCOMPARE(startChild(folder.path(), variant, QStringLiteral("lines")).exitCode, 0);
    QFile log(folder.filePath(file));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray firstRun = log.readAll();
    log.close();
    QCOMPARE(startChild(folder.path(), variant, QStringLiteral("lines")).exitCode, 0);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray bothRuns = log.readAll();

    // Every line end is CR LF, the one inside a message too.
    QVERIFY(bothRuns.endsWith("\r\n"));
    // Equal counts mean there is no bare LF anywhere in the file.
    QCOMPARE(bothRuns.count('\n'), bothRuns.count("\r\n"));
    if (appends)
        QVERIFY2(bothRuns.startsWith(firstRun), "a second run must append, not replace");
    QVERIFY(!bothRuns.contains("before open"));

    // Appending variants hold two runs; the patcher holds one because it replaces its file.
    const QStringList expected = appends ? expectedRun(variant) + expectedRun(variant) : expectedRun(variant);
    const QStringList lines = fileLines(bothRuns);
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(expected.at(i)));
        QVERIFY2(
            pattern.match(lines.at(i)).hasMatch(), qPrintable(QStringLiteral("line %1: %2").arg(i).arg(lines.at(i))));
    }

    // The stamp is the local time of the line: day, month, year, 24-hour clock.
    const QDateTime stamped =
        QDateTime::fromString(lines.first().mid(1, 23), QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz"));
    QVERIFY2(stamped.isValid(), qPrintable(lines.first()));
    QVERIFY(stamped >= before && stamped <= QDateTime::currentDateTime());
}

void TestLog::echoesLinesToDebugOutput_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<bool>("echoOn");
    QTest::addColumn<QString>("echo"); // pattern of the echo of "plain message"

    const QString plainEcho = QStringLiteral("\"plain message\"");
    // The sync echo carries the stamp and ":    " before the quoted text; the tray and server
    // echoes are the quoted message alone.
    const QString syncEcho = QStringLiteral("\"") + stampPattern + QStringLiteral(":    plain message\"");
    for (const bool on : { true, false }) {
        const char *state = on ? "echo on" : "echo off";
        QTest::addRow("kv_tray, %s", state) << QStringLiteral("tray") << on << plainEcho;
        QTest::addRow("kv_server, %s", state) << QStringLiteral("server") << on << plainEcho;
        QTest::addRow("kv_sync, %s", state) << QStringLiteral("sync") << on << syncEcho;
    }
}

void TestLog::echoesLinesToDebugOutput()
{
    QFETCH(QString, variant);
    QFETCH(bool, echoOn);
    QFETCH(QString, echo);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const ChildResult child = startChild(folder.path(), variant, QStringLiteral("lines"), echoOn);
    QCOMPARE(child.exitCode, 0);
    const QStringList output = QString::fromUtf8(child.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);

    const QRegularExpression echoLine(QRegularExpression::anchoredPattern(echo));
    // Exactly one echo of the message when echo is on, and none when it is off.
    QCOMPARE(output.filter(echoLine).size(), echoOn ? 1 : 0);
    // The line written before the log existed is for the person who started
    // the program: it reaches standard error, echo or not, and never the file.
    QCOMPARE(output.filter(QRegularExpression(QStringLiteral("^early: before open$"))).size(), 1);
    // The empty message left no trace, not even an empty echo.
    QCOMPARE(output.filter(QRegularExpression(QStringLiteral("^\"\"$|:    \"$"))).size(), 0);
    // The "-----" separator is echoed only by sync, and only with echo on.
    QCOMPARE(output.contains(QStringLiteral("-----")), echoOn && variant == QLatin1String("sync"));
}

void TestLog::runsOnWhenFileCannotBeOpened_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("openErrors"); // lines saying so on the debug output

    QTest::newRow("kv_tray") << QStringLiteral("tray") << QStringLiteral("sync.log") << 1;
    // The server variant reports nothing when its file cannot be opened.
    QTest::newRow("kv_server is silent") << QStringLiteral("server") << QStringLiteral("serverlog.log") << 0;
    QTest::newRow("kv_sync") << QStringLiteral("sync") << QStringLiteral("sync1.log") << 1;
}

void TestLog::runsOnWhenFileCannotBeOpened()
{
    QFETCH(QString, variant);
    QFETCH(QString, file);
    QFETCH(int, openErrors);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkdir(file)); // a folder where the file should be: no open can succeed

    const ChildResult child = startChild(folder.path(), variant, QStringLiteral("lines"));
    QCOMPARE(child.exitCode, 0);
    const QString output = QString::fromUtf8(child.output);
    // Each reporting variant prints the open error exactly once, however many lines follow.
    QCOMPARE(output.count(QStringLiteral("\t-\tlog open error")), openErrors);
    QVERIFY2(output.contains(QStringLiteral("plain message")), qPrintable(output));
    // Ordinary messages still reach stderr, but the header lines never appear when the file could
    // not be opened.
    QVERIFY2(!output.contains(QStringLiteral("start program")), qPrintable(output));
}

void TestLog::linesOfSeveralThreadsStayWhole()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const ChildResult child = startChild(folder.path(), QStringLiteral("tray"), QStringLiteral("threads"));
    QCOMPARE(child.exitCode, 0);
    QFile log(folder.filePath(QStringLiteral("sync.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray bytes = log.readAll();
    QCOMPARE(bytes.count('\n'), bytes.count("\r\n"));

    const QStringList lines = fileLines(bytes);
    // The 2 start lines plus 4 × 2500 thread lines.
    QCOMPARE(lines.size(), 2 + threadCount * linesPerThread);
    const QRegularExpression line(stampPattern + QStringLiteral(R"(\t: thread(\d): (\d+)$)"));
    // The echo is made under the same lock, so the debug output holds the lines in the file's order.
    const QStringList echoes = QString::fromUtf8(child.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Every line, the start lines included, has exactly one echo.
    QCOMPARE(echoes.size(), lines.size());
    QVector<int> next(threadCount, 0);
    for (int i = 2; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = line.match(lines.at(i));
        // The pattern is not anchored at its start, so capturedStart() == 0 checks that the stamp
        // opens the line.
        QVERIFY2(match.hasMatch() && match.capturedStart() == 0, qPrintable(lines.at(i)));
        QCOMPARE(echoes.at(i), QStringLiteral("\"thread%1: %2\"").arg(match.captured(1), match.captured(2)));
        const int thread = match.captured(1).toInt();
        QVERIFY(thread < threadCount);
        // Each thread's lines arrive whole and in the order it wrote them.
        QCOMPARE(match.captured(2).toInt(), next[thread]++);
    }
    // Every thread's counter reached 2500, so no line was lost.
    QCOMPARE(next, QVector<int>(threadCount, linesPerThread));
}

namespace {

// The bytes of a line as the file holds it: the stamp, "\t: ", the text, CR LF.
qint64 lineBytes(const QString &text)
{
    // text.size() counts UTF-16 units, which equals bytes only for ASCII text, as every caller
    // here passes.
    return 25 + 3 + text.size() + 2;
}

} // namespace

void TestLog::startsANewFileAtTheCap_data()
{
    QTest::addColumn<qint64>("existing"); // the size of the file before the run
    QTest::addColumn<bool>("olderCopy"); // a "sync1.log.1" is there already
    QTest::addColumn<bool>("moved");

    // The run writes the two start lines, then "next line".
    const qint64 startLines =
        lineBytes(QStringLiteral("========================")) + lineBytes(QStringLiteral("sync: start program"));
    // The start lines leave the file one byte below the cap, so "next line" is appended, giving
    // sizeCap - 1 + 40 bytes.
    QTest::newRow("one byte below the cap at the next line") << Log::sizeCap - 1 - startLines << false << false;
    // The start lines bring the file exactly to the cap, so the next line moves it aside first.
    QTest::newRow("at the cap at the next line") << Log::sizeCap - startLines << false << true;
    // Already at the cap when opened, so the file is moved before the start lines and the copy
    // gains nothing.
    QTest::newRow("at the cap when opened") << Log::sizeCap << false << true;
    // An existing sync1.log.1 is overwritten: the copy's size shows "older copy" is gone.
    QTest::newRow("an older copy is replaced") << Log::sizeCap << true << true;
}

void TestLog::startsANewFileAtTheCap()
{
    QFETCH(qint64, existing);
    QFETCH(bool, olderCopy);
    QFETCH(bool, moved);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile log(folder.filePath(QStringLiteral("sync1.log")));
    QVERIFY(log.open(QIODevice::WriteOnly));
    QVERIFY(log.resize(existing));
    log.close();
    QFile copy(folder.filePath(QStringLiteral("sync1.log.1")));
    if (olderCopy) {
        QVERIFY(copy.open(QIODevice::WriteOnly));
        copy.write("older copy\r\n");
        copy.close();
    }

    QCOMPARE(startChild(folder.path(), QStringLiteral("sync"), QStringLiteral("cap")).exitCode, 0);

    QVERIFY(log.open(QIODevice::ReadOnly));
    if (!moved) {
        QVERIFY(!copy.exists());
        QCOMPARE(log.size(), Log::sizeCap - 1 + lineBytes(QStringLiteral("next line")));
        QVERIFY(log.seek(Log::sizeCap - 1));
        QVERIFY(log.readAll().endsWith("\t: next line\r\n"));
        return;
    }
    // The whole of the old file, the start lines it took included, and no more.
    QVERIFY(copy.exists());
    // With existing = sizeCap - 103, the copy is sizeCap bytes. With existing = sizeCap it stays
    // sizeCap, so qMax covers both.
    QCOMPARE(copy.size(), qMax(existing, Log::sizeCap));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    // What follows the old end is what this run added before the move: the 2 start lines, or
    // nothing.
    QVERIFY(copy.seek(existing));
    const QStringList tail = fileLines(copy.readAll());
    QCOMPARE(tail.size(), existing < Log::sizeCap ? 2 : 0);
    const QStringList lines = fileLines(log.readAll());
    // After a move, the new file starts again with the header and the start line.
    const QStringList expected { stampPattern + QStringLiteral("\t: ={24}"),
        stampPattern + QStringLiteral("\t: sync: start program"),
        stampPattern + QStringLiteral("\t: next line") };
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(expected.at(i))).match(lines.at(i)).hasMatch(),
            qPrintable(lines.at(i)));
}

int main(int argc, char *argv[])
{
    // argc 4 means the program, the flag, the variant and the action.
    if (argc == 4 && qstrcmp(argv[1], childFlag) == 0)
        return runChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    QCoreApplication app(argc, argv);
    TestLog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_log.moc"
