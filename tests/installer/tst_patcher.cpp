
/*
 * Tests the patcher in a prepared install folder, one fresh PatcherSetup per test: each test
 * describes the update, adds its files, may start processes that hold a shared segment or
 * kv_tray's lock, then runs the patcher and inspects files, modes, the log and the settings. The
 * patcher is expected to close each holder by writing a length-prefixed command into its segment
 * and to wait until the holders and the lock are gone or the give-up time passes. It must then
 * move the files out of updates/tray with their modes, skip user data, and start kv_tray. It
 * records the update's version only after a complete move.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "tests/installer/patchersetup.h"
#include "tests/support/companions.h"
#include "tests/support/testpaths.h"

using kv::test::modeOf;
using kv::test::PatcherSetup;
using kv::test::readBytes;
using kv::test::StandInRecord;
using kv::test::writeBytes;

namespace {

// Each log line must start with a bracketed timestamp: two-digit day and month, four-digit year,
// then hours, minutes, seconds and a three-digit millisecond field. After it come a tab, ": " and
// a non-space character.
const QRegularExpression logLine(QStringLiteral(R"(^\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3}\]\t: \S)"));

// A description of version 7 that leaves the databases at the shipped schema.
const QByteArray description = "[config]\nversion=7\ndbVersion=1\n";

// A mailbox holder's stand-in, running until it has made its segment.
bool startHolder(PatcherSetup &setup, QProcess &holder, const QString &name, const QProcessEnvironment &extra = {})
{
    // Entries in extra replace same-named ones from the install's environment, because insert
    // overwrites a key.
    QProcessEnvironment env = setup.install.environment();
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    if (!setup.install.startProgram(holder, setup.standIn(name), env))
        return false;
    // Polls until the helper is attached to shared memory, so the patcher finds a segment to write
    // into. It fails after 10 s, or as soon as the helper exits; waitForFinished(10) also serves
    // as the 10 ms pause between polls.
    QElapsedTimer waited;
    waited.start();
    while (!kv::test::attachedToSharedMemory(holder.processId())) {
        if (waited.hasExpired(10000) || holder.waitForFinished(10))
            return false;
    }
    return true;
}

// kv_tray's single-instance lock, held by kv_tray's own code until ended.
bool startTrayLockHolder(PatcherSetup &setup, QProcess &holder)
{
    // The holder program prints a line once it owns the lock of the tray folder; output is
    // gathered until a newline or until 10 s pass without output.
    holder.start(kv::test::buildPath(QStringLiteral(KV_HOLDER)), { setup.trayFolder() });
    QByteArray out;
    while (!out.contains('\n') && holder.waitForReadyRead(10000))
        out += holder.readAllStandardOutput();
    // Only the exact reply "held\n" counts as holding; a timeout or any other text fails the
    // start.
    return out == "held\n";
}

// The content of the segment when the close command had reached it.
QByteArray segmentAtClose(const QString &folder, const QString &name, const QByteArray &command)
{
    // Each "mailbox" record holds the segment's bytes, with a four-byte length first, so the
    // command is matched from offset 4. The first matching record is returned, and empty bytes if
    // none matches.
    const QList<StandInRecord> records = kv::test::standInRecords(folder, name, "mailbox");
    for (const StandInRecord &record : records) {
        if (record.data.mid(4).startsWith(command))
            return record.data;
    }
    return QByteArray();
}

// Kills only a running process, then waits up to 5 s so it has ended before the test goes on.
void stop(QProcess &process)
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

class TestPatcher : public QObject
{
    Q_OBJECT

private slots:
    void closesProgramsThenMovesFilesThenStartsTray();
    void waitsUntilTheProgramsHaveEnded_data();
    void waitsUntilTheProgramsHaveEnded();
    void movesFilesWithTheirModes();
    void unreplaceableTargetKeepsBothCopies();
    void leavesUserDataAlone();
    void recordsTheVersionOfACompleteUpdate_data();
    void recordsTheVersionOfACompleteUpdate();
};

void TestPatcher::closesProgramsThenMovesFilesThenStartsTray()
{
    PatcherSetup setup;
    QVERIFY(setup.isValid());
    QVERIFY(setup.describe(description));
    // The shipped kv_tray is the fake program; the test later expects its calls file to hold one
    // empty line.
    QVERIFY(setup.addFile(
        QStringLiteral("kv_tray"), readBytes(kv::test::buildPath(QStringLiteral(KV_FAKE_PROGRAM))), 0755));
    QVERIFY(setup.addFile(QStringLiteral("new.txt"), "new"));
    QProcess server;
    QProcess scanner;
    // Both segments must exist before the run, otherwise the patcher has no holder to close.
    QVERIFY(startHolder(setup, server, QStringLiteral("kv_server")));
    QVERIFY(startHolder(setup, scanner, QStringLiteral("kv_scanner")));

    QCOMPARE(setup.run(), 0);

    // Each holder got exactly the serialised command: length, then the text.
    QVERIFY(server.waitForFinished(5000));
    QVERIFY(scanner.waitForFinished(5000));
    // "_KV_SERVER_CLOSE_" has 17 characters, 0x11, so the segment holds 0,0,0,0x11 and then the
    // text: 21 bytes. The scanner's command has 18 characters, 0x12, so its segment holds 22
    // bytes.
    QCOMPARE(segmentAtClose(setup.path(QString()), QStringLiteral("kv_server"), "_KV_SERVER_CLOSE_"),
        QByteArray("\0\0\0\x11_KV_SERVER_CLOSE_", 21));
    QCOMPARE(segmentAtClose(setup.path(QString()), QStringLiteral("kv_scanner"), "_KV_SCANNER_CLOSE_"),
        QByteArray("\0\0\0\x12_KV_SCANNER_CLOSE_", 22));
    // One "close" record per helper: the command reached each holder once.
    QCOMPARE(kv::test::standInRecords(setup.path(QString()), QStringLiteral("kv_server"), "close").size(), 1);
    QCOMPARE(kv::test::standInRecords(setup.path(QString()), QStringLiteral("kv_scanner"), "close").size(), 1);

    // The new kv_tray was started from the program folder, in it, without arguments.
    QCOMPARE(readBytes(setup.path(QStringLiteral("new.txt"))), QByteArray("new"));
    // Retried, since kv_tray is started by the patcher and may write its calls file after the
    // patcher has exited.
    QTRY_COMPARE(readBytes(setup.path(QStringLiteral("kv_tray.calls"))), QByteArray("\n"));

    // Every log line, not only the first, must carry the timestamp format.
    const QStringList lines = setup.logLines();
    for (const QString &line : lines)
        QVERIFY2(logLine.match(line).hasMatch(), qPrintable(line));
}

// The holder column picks the case. Empty means no holder; "late server" and "killed server" start
// a kv_server helper; "tray" and "stuck tray" hold kv_tray's lock. giveUp is passed to the patcher
// in ms, and gaveUp says whether its log must report giving up.
void TestPatcher::waitsUntilTheProgramsHaveEnded_data()
{
    QTest::addColumn<QString>("holder");
    QTest::addColumn<int>("giveUp");
    QTest::addColumn<int>("heldMs"); // no file may move before this, from the patcher's start
    QTest::addColumn<bool>("gaveUp");

    // 200 ms is the closeWait passed below, so even with nothing to close no file may move
    // earlier.
    QTest::newRow("nothing runs: the wait alone") << QString() << 30000 << 200 << false;
    // 2200 is the 200 ms closeWait plus 2 s. The server rows also hand heldMs to the helper as its
    // close delay.
    QTest::newRow("kv_server ends 2 s after the wait") << QStringLiteral("late server") << 30000 << 2200 << false;
    // The test releases the lock itself once 2200 ms have passed since the patcher's start.
    QTest::newRow("kv_tray ends 2 s after the wait") << QStringLiteral("tray") << 30000 << 2200 << false;
    // The killed helper leaves its segment behind, yet the lower bound stays at the bare 200 ms
    // wait.
    QTest::newRow("a killed holder's segment delays nothing")
        << QStringLiteral("killed server") << 30000 << 200 << false;
    // 1700 is the 1500 ms give-up time plus the 200 ms closeWait; the lock is never released
    // during the run.
    QTest::newRow("kv_tray never ends: the give-up time") << QStringLiteral("stuck tray") << 1500 << 1700 << true;
}

void TestPatcher::waitsUntilTheProgramsHaveEnded()
{
    QFETCH(QString, holder);
    QFETCH(int, giveUp);
    QFETCH(int, heldMs);
    QFETCH(bool, gaveUp);

    PatcherSetup setup;
    QVERIFY(setup.isValid());
    QVERIFY(setup.addFile(QStringLiteral("new.txt"), "new"));
    QProcess holding;
    if (holder == QLatin1String("late server") || holder == QLatin1String("killed server")) {
        QProcessEnvironment delay;
        delay.insert(QStringLiteral("KV_STANDIN_CLOSE_DELAY"), QString::number(heldMs));
        QVERIFY(startHolder(setup, holding, QStringLiteral("kv_server"), delay));
        if (holder == QLatin1String("killed server")) {
            // SIGKILL gives the helper no chance to detach, so its segment outlives the process.
            holding.kill(); // SIGKILL
            QVERIFY(holding.waitForFinished(5000));
        }
    } else if (!holder.isEmpty()) {
        // Both tray rows hold the lock; only "tray" releases it inside the polling loop.
        QVERIFY(startTrayLockHolder(setup, holding));
    }

    QElapsedTimer clock;
    // Started before the patcher, so every elapsed time bounds moves from the patcher's start.
    clock.start();
    QProcess patcher;
    // All values are in ms.
    QVERIFY(setup.start(patcher, QStringLiteral("closeWait=200,poll=50,giveUp=%1").arg(giveUp)));
    const QString moved = setup.path(QStringLiteral("new.txt"));
    // Polls every 10 ms. A file found moved before heldMs fails the test, and the message gives
    // the elapsed time.
    while (!patcher.waitForFinished(10)) {
        // A file found moved at a time when the holder was certain to hold on.
        const bool found = QFile::exists(moved);
        QVERIFY2(!found || clock.elapsed() >= heldMs, qPrintable(QString::number(clock.elapsed())));
        if (holder == QLatin1String("tray") && clock.elapsed() >= heldMs)
            stop(holding);
        // A patcher still running after 60 s fails the test instead of hanging it.
        QVERIFY(!clock.hasExpired(60000));
    }
    // The stuck tray lock is still held here and is released only now.
    stop(holding);
    QCOMPARE(patcher.exitCode(), 0);
    QVERIFY(QFile::exists(moved));
    QVERIFY(clock.elapsed() >= heldMs);
    // The give-up message, naming this row's give-up time, must appear exactly when the row
    // expects giving up.
    QCOMPARE(setup.log().contains(QStringLiteral("Still running after %1 ms").arg(giveUp)), gaveUp);
    if (holder == QLatin1String("late server"))
        QCOMPARE(kv::test::standInRecords(setup.path(QString()), QStringLiteral("kv_server"), "end").size(), 1);
}

void TestPatcher::movesFilesWithTheirModes()
{
    PatcherSetup setup;
    QVERIFY(setup.isValid());
    QVERIFY(setup.describe(description));
    const QByteArray tray = readBytes(kv::test::buildPath(QStringLiteral(KV_FAKE_PROGRAM)));
    // An existing kv_tray script that the update must overwrite.
    QVERIFY(writeBytes(setup.path(QStringLiteral("kv_tray")), "#!/bin/sh\nexit 0\n", 0755));
    QVERIFY(setup.addFile(QStringLiteral("kv_tray"), tray, 0755));
    QVERIFY(setup.addFile(QStringLiteral("new.txt"), "new", 0644));
    QVERIFY(setup.addFile(QStringLiteral("sub/a.txt"), "a", 0600));
    QVERIFY(setup.addFile(QStringLiteral("sub/deeper/.hidden"), "hidden", 0640));
    // A copy that a killed run left beside its target.
    const QString leftover = setup.path(QStringLiteral("html/old.html.kv-patching"));
    // The run must remove this file without logging a removal error.
    QVERIFY(writeBytes(leftover, "half a copy"));

    QCOMPARE(setup.run(), 0);

    // The expected files, contents and exact modes; modeOf is compared to the mode given to
    // addFile.
    const struct
    {
        const char *path;
        QByteArray content;
        mode_t mode;
    } expected[] = {
        { "kv_tray", tray, 0755 },
        { "new.txt", "new", 0644 },
        { "sub/a.txt", "a", 0600 },
        { "sub/deeper/.hidden", "hidden", 0640 },
    };
    for (const auto &file : expected) {
        const QString target = setup.path(QString::fromLatin1(file.path));
        QCOMPARE(readBytes(target), file.content);
        QCOMPARE(modeOf(target), file.mode);
    }
    QVERIFY(QDir(setup.path(QStringLiteral("updates/tray"))).exists());
    // updates/tray itself stays, but nothing is left in it, hidden or system entries included.
    QCOMPARE(QDir(setup.path(QStringLiteral("updates/tray")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList());
    QVERIFY(!QFile::exists(leftover));
    QVERIFY2(!setup.log().contains(QStringLiteral("Error of removing file")), qPrintable(setup.log()));
    // kv_tray is still started after the overwrite, possibly only after the patcher has exited.
    QTRY_VERIFY(QFile::exists(setup.path(QStringLiteral("kv_tray.calls"))));
}

void TestPatcher::unreplaceableTargetKeepsBothCopies()
{
    PatcherSetup setup;
    QVERIFY(setup.isValid());
    QVERIFY(setup.describe(description));
    // A second file shows that one failed copy does not stop the others.
    QVERIFY(setup.addFile(QStringLiteral("new.txt"), "new"));
    QVERIFY(setup.addFile(QStringLiteral("other.txt"), "other"));
    // A folder where the new file should go.
    QVERIFY(writeBytes(setup.path(QStringLiteral("new.txt/inside")), "kept"));

    QCOMPARE(setup.run(), 0);

    // The blocking folder keeps its content, and the new file stays in updates/tray; no temporary
    // copy is left beside the target.
    QCOMPARE(readBytes(setup.path(QStringLiteral("new.txt/inside"))), QByteArray("kept"));
    QCOMPARE(readBytes(setup.path(QStringLiteral("updates/tray/new.txt"))), QByteArray("new"));
    QCOMPARE(readBytes(setup.path(QStringLiteral("other.txt"))), QByteArray("other"));
    QVERIFY(!QFile::exists(setup.path(QStringLiteral("new.txt.kv-patching"))));
    // The error line names the source by its absolute path after the ": " separator.
    const QString line = QStringLiteral("\t: Error of copying file ")
        + QFileInfo(setup.path(QStringLiteral("updates/tray/new.txt"))).absoluteFilePath();
    QVERIFY2(setup.log().contains(line), qPrintable(setup.log()));
    // The update is not complete, so it is offered again.
    QCOMPARE(setup.install.setting(QStringLiteral("about/version")).toInt(), 1);
}

void TestPatcher::leavesUserDataAlone()
{
    PatcherSetup setup;
    QVERIFY(setup.isValid());
    // Creates user 42 and returns its database path; an empty path means the setup failed.
    const QString database = setup.install.addUser(42);
    QVERIFY(!database.isEmpty());
    const QByteArray configs = readBytes(setup.path(QStringLiteral("configs.ini")));
    const QByteArray userData = readBytes(database);
    // Files that the update carries but that hold user data; the patcher must leave the installed
    // copies untouched.
    const QStringList carried = { QStringLiteral("configs.ini"),
        QStringLiteral("users/0000000042/scan.db3"),
        QStringLiteral("users.xml"),
        QStringLiteral("pid.dat") };
    for (const QString &file : carried)
        QVERIFY(setup.addFile(file, "carried by the update"));
    QVERIFY(setup.addFile(QStringLiteral("new.txt"), "new"));

    QCOMPARE(setup.run(), 0);

    QCOMPARE(readBytes(setup.path(QStringLiteral("configs.ini"))), configs);
    QCOMPARE(readBytes(database), userData);
    for (const QString &file : carried)
        QCOMPARE(readBytes(setup.path(QStringLiteral("updates/tray/") + file)), QByteArray("carried by the update"));
    QCOMPARE(readBytes(setup.path(QStringLiteral("new.txt"))), QByteArray("new"));
    // Exactly four: one log line per carried file.
    QCOMPARE(setup.log().count(QStringLiteral("Not moved, user data stays as it is")), 4);
}

void TestPatcher::recordsTheVersionOfACompleteUpdate_data()
{
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<int>("version");

    // A complete update with a version in its description records that version.
    QTest::newRow("the update's version") << description << 7;
    // Without a version the setting keeps its initial 1, even though the move was complete.
    QTest::newRow("no description: started by hand") << QByteArray() << 1;
    QTest::newRow("a description without a version") << QByteArray("[config]\ndbVersion=1\n") << 1;
}

void TestPatcher::recordsTheVersionOfACompleteUpdate()
{
    QFETCH(QByteArray, description);
    QFETCH(int, version);

    PatcherSetup setup;
    QVERIFY(setup.isValid());
    QVERIFY(setup.describe(description));
    QVERIFY(setup.addFile(QStringLiteral("new.txt"), "new"));

    QCOMPARE(setup.run(), 0);

    QCOMPARE(readBytes(setup.path(QStringLiteral("new.txt"))), QByteArray("new"));
    // The recorded version is read back through the install's settings.
    QCOMPARE(setup.install.setting(QStringLiteral("about/version")).toInt(), version);
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestPatcher)
#include "tst_patcher.moc"
