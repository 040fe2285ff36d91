#include <csignal>
#include <memory>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/types.h>

#include "common/log.h"
#include "common/mailbox.h"
#include "common/syncids.h"
#include "tests/support/companions.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/mainwindowtestenvironment.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/messagecapture.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/data/databasepool.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/singleinstance.h"

using kv::Mailbox;
using kv::test::child;
using kv::test::MainWindowTestEnvironment;
using kv::test::MessageBoxRecorder;
using kv::test::readFile;
using kv::test::showsImage;
using kv::test::StandInRecord;
using kv::tray::mainWindow;
using kv::tray::SingleInstance;

namespace {

const int userId = 42;
const int programId = 7;

const QString scannerSegment = QStringLiteral("_KV_SCANNER_PROCESS_");
const QString serverSegment = QStringLiteral("_KV_SERVER_PROCESS_");

// The whole segment, empty when there is none. The test lets go of it at once.
QByteArray segmentBytes(const QString &name)
{
    Mailbox segment(name);
    return segment.attach() ? segment.copy() : QByteArray();
}

// The text every test queues just before kv_tray ends.
const QString lastText = QStringLiteral("insert into arhive(title, url) values ('last', 'http://last.example/')");
const QString lastTextCount = QStringLiteral("select count(*) from arhive where title = 'last'");

} // namespace

// kv_tray's main window with its companion programs: the real kv_scanner and
// stand-ins for the others, started from a folder of the test.
class TestCompanions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void companionsRunFromTheFolderWithoutOutput();
    void leftoverInstanceIsClosedFirst_data();
    void leftoverInstanceIsClosedFirst();
    void endedCompanionIsStartedAgain_data();
    void endedCompanionIsStartedAgain();
    void serverWithoutItsPortIsToldOnce();
    void lingeringChildDelaysTheRestart();
    void companionFailingAtOnceWaitsLongerEachTime();

    void pauseTogglesTheScanner();
    void restartedScannerRunsAgain();

    void quitSavesTheStateAndEndsEverything();
    void everyWayOutRunsTheQueueFirst_data();
    void everyWayOutRunsTheQueueFirst();
    void changeUserThatCannotStartKeepsTheProgram();
    void quitEndsAgainstAHeldDatabase();

private:
    std::unique_ptr<mainWindow> makeWindow();
    // No companions; a change of user starts `program` of the bin folder, and
    // the window holds `instance`'s lock (false when it could not be taken).
    bool prepareChangeOfUser(const QString &program, SingleInstance &instance);
    // The real kv_scanner, or the stand-in in its place.
    void useRealScanner(bool real);
    QString bin() const { return m_install.filePath(QStringLiteral("bin")); }
    QString program(const QString &name) const { return QDir(bin()).filePath(name); }
    QList<StandInRecord> records(const QString &name, const QByteArray &what = QByteArray()) const
    {
        return kv::test::standInRecords(m_install.path(), name, what);
    }
    // The process of that program when exactly one runs, else 0.
    qint64 onlyProcess(const QString &name) const
    {
        const QList<qint64> pids = kv::test::processesOf(program(name));
        return pids.size() == 1 ? pids.first() : 0;
    }
    // The process of that program when exactly one runs and holds its
    // mailbox, else 0.
    qint64 holdingMailbox(const QString &name) const
    {
        const qint64 pid = onlyProcess(name);
        return pid && kv::test::attachedToSharedMemory(pid) ? pid : 0;
    }
    QString logSince() const { return readFile(m_install.filePath(QStringLiteral("sync.log"))).mid(m_logStart); }
    QString scannerLogSince() const
    {
        return readFile(m_install.filePath(QStringLiteral("Logs/scanner.log"))).mid(m_scannerLogStart);
    }

    kv::test::TempInstall m_install;
    MainWindowTestEnvironment m_environment;
    int m_logStart = 0;
    int m_scannerLogStart = 0;
};

void TestCompanions::initTestCase()
{
    QVERIFY(m_install.isValid());
    m_install.addUser(userId, kv::test::TempInstall::Journal::Wal);
    QVERIFY(QDir::setCurrent(m_install.path()));
    m_install.setSetting(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
    m_install.setSetting(QStringLiteral("network/serverPort"), kv::test::FakeFramedServer::refusedPort());
    kv::Log::instance();

    const QString standIn = kv::test::companionStandIn();
    for (const QString &name : { QStringLiteral("kv_server"), QStringLiteral("kv_sync"), QStringLiteral("kv_tray") })
        QVERIFY(kv::test::placeProgram(standIn, bin(), name));
    // The companions inherit this process's environment: kv_scanner reads its
    // mailbox more often than it would.
    qputenv("KV_SCANNER_TIMINGS", "mailboxPoll=100");
}

void TestCompanions::init()
{
    m_environment = MainWindowTestEnvironment();
    m_environment.value.companionsFolder = bin();
    kv::tray::CompanionTimings &timings = m_environment.value.companions;
    timings.firstRestartPause = 100;
    timings.longestRestartPause = 400;
    timings.keyRetryInterval = 100;
    useRealScanner(true);
    qunsetenv("KV_STANDIN_LINGER");
    qunsetenv("KV_STANDIN_EXIT_AT_ONCE");
    for (const QString &record : QDir(m_install.path()).entryList({ QStringLiteral("*.record") }))
        QFile::remove(m_install.filePath(record));
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();
    m_scannerLogStart = readFile(m_install.filePath(QStringLiteral("Logs/scanner.log"))).size();
}

void TestCompanions::cleanup()
{
    // What a failed test left running.
    for (qint64 pid : kv::test::processesIn(bin()))
        ::kill(pid_t(pid), SIGKILL);
    QTRY_VERIFY(kv::test::processesIn(bin()).isEmpty());
}

std::unique_ptr<mainWindow> TestCompanions::makeWindow()
{
    return std::make_unique<mainWindow>(userId, programId, false, nullptr, m_environment.value);
}

bool TestCompanions::prepareChangeOfUser(const QString &name, SingleInstance &instance)
{
    m_environment.value.companionsFolder.clear();
    m_environment.value.trayProgram = program(name);
    m_install.setSetting(QStringLiteral("user/autoLogin"), true);
    m_environment.value.singleInstance = &instance;
    return !instance.isRunning();
}

void TestCompanions::useRealScanner(bool real)
{
    QVERIFY(kv::test::placeProgram(
        real ? kv::test::programPath(QStringLiteral("kv_scanner")) : kv::test::companionStandIn(),
        bin(),
        QStringLiteral("kv_scanner")));
}

void TestCompanions::companionsRunFromTheFolderWithoutOutput()
{
    useRealScanner(false);
    auto window = makeWindow();

    for (const QString &name :
        { QStringLiteral("kv_scanner"), QStringLiteral("kv_server"), QStringLiteral("kv_sync") }) {
        qint64 pid = 0;
        QTRY_VERIFY2((pid = onlyProcess(name)) != 0,
            qPrintable(name + QLatin1Char(' ') + readFile(m_install.filePath(name + QStringLiteral(".record")))));
        const QString proc = QStringLiteral("/proc/%1/").arg(pid);
        // Without arguments, in kv_tray's working directory.
        QFile commandLine(proc + QStringLiteral("cmdline"));
        QVERIFY(commandLine.open(QIODevice::ReadOnly));
        QCOMPARE(commandLine.readAll(), QFile::encodeName(program(name)) + '\0');
        QCOMPARE(QFile::symLinkTarget(proc + QStringLiteral("cwd")), QDir::currentPath());
        // Nothing of what they write reaches kv_tray's memory, but kv_server's
        // reports, which kv_tray reads as they come.
        if (name == QLatin1String("kv_server"))
            QVERIFY(QFile::symLinkTarget(proc + QStringLiteral("fd/1")).contains(QLatin1String("pipe:")));
        else
            QCOMPARE(QFile::symLinkTarget(proc + QStringLiteral("fd/1")), QStringLiteral("/dev/null"));
        QCOMPARE(QFile::symLinkTarget(proc + QStringLiteral("fd/2")), QStringLiteral("/dev/null"));
    }
    // kv_sync found the ids.
    QTRY_COMPARE(records(QStringLiteral("kv_sync"), "ids").size(), 1);
    QVERIFY2(records(QStringLiteral("kv_sync"), "start").size() == 1,
        qPrintable(readFile(m_install.filePath(QStringLiteral("kv_sync.record")))));
    QCOMPARE(records(QStringLiteral("kv_sync"), "ids").first().data, kv::SyncIds::encode(userId, programId));
}

void TestCompanions::leftoverInstanceIsClosedFirst_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("segment");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("line");

    QTest::addRow("kv_scanner") << QStringLiteral("kv_scanner") << scannerSegment << 22
                                << QStringLiteral("Restartscanner: scanner already running");
    QTest::addRow("kv_server") << QStringLiteral("kv_server") << serverSegment << 21
                               << QStringLiteral("Restart Server: Server already running");
}

void TestCompanions::leftoverInstanceIsClosedFirst()
{
    QFETCH(QString, name);
    QFETCH(QString, segment);
    QFETCH(int, size);
    QFETCH(QString, line);

    // An instance of an earlier kv_tray, still running.
    QProcess leftover;
    leftover.setStandardOutputFile(QProcess::nullDevice());
    leftover.setReadChannel(QProcess::StandardError); // why it ended, if not as asked
    leftover.start(program(name), QStringList());
    QVERIFY(leftover.waitForStarted(10000));
    const qint64 leftoverPid = leftover.processId();
    QTRY_VERIFY_WITH_TIMEOUT(kv::test::attachedToSharedMemory(leftoverPid), 10000);
    QCOMPARE(segmentBytes(segment).size(), size);

    auto window = makeWindow();
    QTRY_COMPARE(leftover.state(), QProcess::NotRunning);
    QVERIFY2(leftover.exitStatus() == QProcess::NormalExit && leftover.exitCode() == 0,
        qPrintable(QStringLiteral("exit %1: %2\n%3")
                       .arg(leftover.exitCode())
                       .arg(QString::fromLocal8Bit(leftover.readAll()),
                           name == QLatin1String("kv_scanner") ? scannerLogSince() : logSince())));
    QCOMPARE(logSince().count(line), 1);

    // One new instance runs; it started once the old one had let go of the
    // key, so it did not end at once and need a restart.
    const qint64 pid = onlyProcess(name);
    QVERIFY(pid && pid != leftoverPid);
    QTRY_VERIFY_WITH_TIMEOUT(kv::test::attachedToSharedMemory(pid), 10000);
    QVERIFY2(!logSince().contains(QLatin1String("crashed and restarted")), qPrintable(logSince()));
    if (name == QLatin1String("kv_scanner")) {
        QVERIFY2(scannerLogSince().contains(QLatin1String("stop signal. exit 0")), qPrintable(scannerLogSince()));
        QVERIFY(!scannerLogSince().contains(QLatin1String("already running")));
    } else {
        QCOMPARE(records(name, "close").size(), 1);
        QCOMPARE(records(name, "close").first().pid, leftoverPid);
        QVERIFY(records(name, "no-segment").isEmpty());
    }
}

void TestCompanions::endedCompanionIsStartedAgain_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("line");

    QTest::addRow("kv_scanner") << QStringLiteral("kv_scanner") << QStringLiteral("Scanner crashed and restarted");
    QTest::addRow("kv_server") << QStringLiteral("kv_server") << QStringLiteral("Server crashed and restarted");
    QTest::addRow("kv_sync") << QStringLiteral("kv_sync") << QString();
}

void TestCompanions::endedCompanionIsStartedAgain()
{
    QFETCH(QString, name);
    QFETCH(QString, line);

    auto window = makeWindow();
    qint64 first = 0;
    QTRY_VERIFY((first = onlyProcess(name)) != 0);
    // Killed once it is at work: holding its segment, or having read the ids.
    if (line.isEmpty())
        QTRY_COMPARE(records(name, "ids").size(), 1);
    else
        QTRY_VERIFY_WITH_TIMEOUT(kv::test::attachedToSharedMemory(first), 10000);
    QCOMPARE(::kill(pid_t(first), SIGKILL), 0);

    // Its segment stays behind (a killed process cannot remove it), which must
    // not keep the new one from starting.
    qint64 second = 0;
    QTRY_VERIFY_WITH_TIMEOUT((second = onlyProcess(name)) != 0 && second != first, 10000);
    if (line.isEmpty()) {
        QVERIFY2(!logSince().contains(QLatin1String("restarted")), qPrintable(logSince()));
        // The new kv_sync reads the same ids from the same segment.
        QTRY_COMPARE(records(name, "ids").size(), 2);
        QCOMPARE(records(name, "ids").at(1).data, kv::SyncIds::encode(userId, programId));
    } else {
        QTRY_COMPARE(logSince().count(line), 1);
    }
}

// Another program holds 127.0.0.1:3000: the real kv_server runs on without it
// and says so; kv_tray tells the user once, and only logs the report of the
// kv_server it starts again.
void TestCompanions::serverWithoutItsPortIsToldOnce()
{
    QTcpServer holder;
    QVERIFY2(holder.listen(QHostAddress::LocalHost, 3000), qPrintable(holder.errorString()));
    QVERIFY(
        kv::test::placeProgram(kv::test::programPath(QStringLiteral("kv_server")), bin(), QStringLiteral("kv_server")));
    useRealScanner(false);
    MessageBoxRecorder boxes;
    const QString report = QStringLiteral("Server: port unavailable 3000: ");
    {
        auto window = makeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, 20000);
        const kv::tray::MessageBoxes::Box box = boxes.boxes.first();
        QCOMPARE(box.icon, QMessageBox::Warning);
        // It may be another Korvel of this machine, such as a second device,
        // and then the browser's pages reach that one.
        QVERIFY2(box.text.contains(QLatin1String("port 3000")) && box.text.contains(QLatin1String("second device"))
                && box.text.contains(QLatin1String("reach that one")),
            qPrintable(box.text));
        QVERIFY2(logSince().count(report) == 1, qPrintable(logSince()));

        qint64 first = 0;
        QVERIFY((first = onlyProcess(QStringLiteral("kv_server"))) != 0);
        QCOMPARE(::kill(pid_t(first), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(logSince().count(report) == 2, 20000);
        QCOMPARE(boxes.boxes.size(), 1);
        // The server is still at work: its mailbox ends it.
        QTRY_VERIFY_WITH_TIMEOUT(holdingMailbox(QStringLiteral("kv_server")) != 0, 10000);
    }
    QVERIFY(kv::test::placeProgram(kv::test::companionStandIn(), bin(), QStringLiteral("kv_server")));
}

void TestCompanions::lingeringChildDelaysTheRestart()
{
    useRealScanner(false);
    qputenv("KV_STANDIN_LINGER", "1500");
    auto window = makeWindow();
    QTRY_COMPARE(records(QStringLiteral("kv_scanner"), "child").size(), 1);
    const qint64 parent = records(QStringLiteral("kv_scanner"), "start").first().pid;
    QCOMPARE(::kill(pid_t(parent), SIGKILL), 0);

    // The child keeps the key: nothing starts until it has gone. What tells
    // is the order of the two; the waits only bound a stalled machine.
    QTRY_COMPARE_WITH_TIMEOUT(records(QStringLiteral("kv_scanner"), "child-end").size(), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(records(QStringLiteral("kv_scanner"), "start").size(), 2, 30000);
    QVERIFY(records(QStringLiteral("kv_scanner"), "start").at(1).time
        >= records(QStringLiteral("kv_scanner"), "child-end").first().time);
    QVERIFY(records(QStringLiteral("kv_scanner"), "no-segment").isEmpty());
    QCOMPARE(::kill(pid_t(records(QStringLiteral("kv_scanner"), "start").at(1).pid), 0), 0);
    QCOMPARE(logSince().count(QStringLiteral("Scanner crashed and restarted")), 1);
}

void TestCompanions::companionFailingAtOnceWaitsLongerEachTime()
{
    qputenv("KV_STANDIN_EXIT_AT_ONCE", "kv_server");
    m_environment.value.companions.firstRestartPause = 300;
    m_environment.value.companions.longestRestartPause = 600;
    auto window = makeWindow();
    QTRY_VERIFY_WITH_TIMEOUT(records(QStringLiteral("kv_server"), "start").size() >= 6, 30000);

    // Pauses of 300, 600, 600, ... ms (timers may fire a little early). A busy
    // machine adds up to seconds between two starts (the end, its notice, the
    // next start: over two seconds in the sanitizer build under load), which
    // the upper bound allows; an uncapped fifth pause would still exceed it,
    // at 4,800 ms.
    const QList<StandInRecord> starts = records(QStringLiteral("kv_server"), "start");
    for (int i = 1; i < 6; ++i) {
        const qint64 pause = starts.at(i).time - starts.at(i - 1).time;
        const int expected = qMin(300 << (i - 1), 600);
        QVERIFY2(pause >= expected * 8 / 10 && pause < expected + 3000,
            qPrintable(QStringLiteral("pause %1: %2 ms").arg(i).arg(pause)));
    }
}

void TestCompanions::pauseTogglesTheScanner()
{
    MessageBoxRecorder boxes;
    auto window = makeWindow();
    auto *pause = child<QAction>(window.get(), QStringLiteral("pauseScannerAction"));
    QTRY_VERIFY_WITH_TIMEOUT(holdingMailbox(QStringLiteral("kv_scanner")), 10000);
    // The scanner consumes the command by writing a space over its start.
    const QByteArray acknowledged = QByteArray(" \0\0\x12", 4) + "_KV_SCANNER_PAUSE_";

    pause->trigger();
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.last().title, QStringLiteral("Attention!!!"));
    QCOMPARE(boxes.boxes.last().text, QStringLiteral("Scanner is stopped"));
    QCOMPARE(pause->toolTip(), QStringLiteral("Run scanner"));
    QVERIFY(showsImage(pause->icon(), QStringLiteral(":/images/start.png")));
    QTRY_COMPARE_WITH_TIMEOUT(segmentBytes(scannerSegment), acknowledged, 5000);

    // Cleared by the test, so that the second acknowledgement shows.
    {
        Mailbox segment(scannerSegment);
        QVERIFY(segment.attach() && segment.write(QByteArray(4, '\0')));
    }
    pause->trigger();
    QCOMPARE(boxes.boxes.size(), 2);
    QCOMPARE(boxes.boxes.last().text, QStringLiteral("Scanner is running"));
    QCOMPARE(pause->toolTip(), QStringLiteral("Pause scanner"));
    QVERIFY(showsImage(pause->icon(), QStringLiteral(":/images/pause.png")));
    QCOMPARE(pause->text(), QStringLiteral("Pause scanner"));
    QTRY_COMPARE_WITH_TIMEOUT(segmentBytes(scannerSegment), acknowledged, 5000);

    // The scanner's lines reach its log when it ends on the close command.
    window->quit();
    QCOMPARE(scannerLogSince().count(QStringLiteral("pause signal")), 2);
}

void TestCompanions::restartedScannerRunsAgain()
{
    MessageBoxRecorder boxes;
    auto window = makeWindow();
    auto *pause = child<QAction>(window.get(), QStringLiteral("pauseScannerAction"));
    qint64 first = 0;
    QTRY_VERIFY_WITH_TIMEOUT((first = holdingMailbox(QStringLiteral("kv_scanner"))) != 0, 10000);
    pause->trigger();
    QCOMPARE(pause->toolTip(), QStringLiteral("Run scanner"));

    QCOMPARE(::kill(pid_t(first), SIGKILL), 0);
    // One look at the processes per try: two could see the killed scanner
    // still there and then no scanner at all, and pass before the restart.
    qint64 second = 0;
    QTRY_VERIFY_WITH_TIMEOUT((second = onlyProcess(QStringLiteral("kv_scanner"))) != 0 && second != first, 10000);
    QTRY_COMPARE(pause->toolTip(), QStringLiteral("Pause scanner"));
    QVERIFY(showsImage(pause->icon(), QStringLiteral(":/images/pause.png")));
}

void TestCompanions::quitSavesTheStateAndEndsEverything()
{
    useRealScanner(false);
    qputenv("KV_STANDIN_LINGER", "60000");
    const QString treeFile = m_install.filePath(QStringLiteral("users/0000000042/tree.sav"));
    QFile::remove(treeFile);
    kv::test::SqlConnection other(m_install.databasePath());

    auto window = makeWindow();
    QTRY_COMPARE(records(QStringLiteral("kv_scanner"), "child").size(), 1);
    QTRY_COMPARE(records(QStringLiteral("kv_sync"), "ids").size(), 1);
    QTRY_VERIFY(holdingMailbox(QStringLiteral("kv_server")));
    window->showMaximized();
    QVERIFY(window->isMaximized());
    window->writeQueue()->addRequest(lastText);
    QTest::qWait(10);

    child<QAction>(window.get(), QStringLiteral("exitAction"))->trigger();

    QCOMPARE(m_environment.exitCodes(), QList<int> { 1 });
    QVERIFY(QFile::exists(treeFile));
    const QString settings = QStringLiteral("users/0000000042/u_settings.ini");
    QCOMPARE(m_install.setting(QStringLiteral("desktop/windowH"), settings).toInt(), -1);
    QCOMPARE(m_install.setting(QStringLiteral("desktop/windowW"), settings).toInt(), -1);
    QCOMPARE(m_install.setting(QStringLiteral("desktop/windowX"), settings).toInt(), 0);
    QCOMPARE(m_install.setting(QStringLiteral("desktop/windowY"), settings).toInt(), 0);
    QVERIFY(m_install.setting(QStringLiteral("desktop/lastTimeUpdate"), settings).toLongLong() > 0);
    QCOMPARE(other.value(lastTextCount).toInt(), 1);

    // The close commands, byte for byte, and nothing left running: the
    // scanner's child ended on its parent's command.
    const QList<StandInRecord> scanner = records(QStringLiteral("kv_scanner"), "mailbox");
    QCOMPARE(scanner.last().data, QByteArray("\0\0\0\x12_KV_SCANNER_CLOSE_", 22));
    const QList<StandInRecord> server = records(QStringLiteral("kv_server"), "mailbox");
    QCOMPARE(server.last().data, QByteArray("\0\0\0\x11_KV_SERVER_CLOSE_", 21));
    QTRY_VERIFY(kv::test::processesIn(bin()).isEmpty());
    QCOMPARE(records(QStringLiteral("kv_scanner"), "child-end").size(), 1);
    QVERIFY(segmentBytes(kv::SyncIds::segmentName()).isEmpty());

    // The window's end does not run it again.
    window.reset();
    QCOMPARE(m_environment.exitCodes(), QList<int> { 1 });
}

void TestCompanions::everyWayOutRunsTheQueueFirst_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("exit action") << QStringLiteral("exit");
    QTest::newRow("session end") << QStringLiteral("session");
    QTest::newRow("change user") << QStringLiteral("user");
    QTest::newRow("window destroyed") << QStringLiteral("destroyed");
}

void TestCompanions::everyWayOutRunsTheQueueFirst()
{
    QFETCH(QString, way);

    QTemporaryDir lockFolder;
    SingleInstance instance(lockFolder.path());
    QVERIFY(prepareChangeOfUser(QStringLiteral("kv_tray"), instance));
    kv::test::SqlConnection other(m_install.databasePath());
    QCOMPARE(other.exec(QStringLiteral("delete from arhive")), QString());

    // What the database holds, and whether the lock is free, at the end.
    int written = -1;
    bool lockFree = false;
    m_environment.value.endProcess = [&](int code) {
        QCOMPARE(code, 1);
        written = other.value(lastTextCount).toInt();
        lockFree = !SingleInstance(lockFolder.path()).isRunning();
    };

    auto window = makeWindow();
    window->writeQueue()->addRequest(lastText);
    QTest::qWait(10);
    if (way == QLatin1String("exit"))
        child<QAction>(window.get(), QStringLiteral("exitAction"))->trigger();
    else if (way == QLatin1String("session"))
        window->onWindowsClose(SingleInstance::sessionEndMessage());
    else if (way == QLatin1String("user"))
        child<QAction>(window.get(), QStringLiteral("changeUserAction"))->trigger();
    else
        window.reset();

    QCOMPARE(written, 1);
    QVERIFY(lockFree);
    QCOMPARE(logSince().contains(QLatin1String("Session End")), way == QLatin1String("session"));
    if (way == QLatin1String("user")) {
        QTRY_COMPARE(records(QStringLiteral("kv_tray"), "start").size(), 1);
        QCOMPARE(m_install.setting(QStringLiteral("user/autoLogin")).toBool(), false);
    }
}

void TestCompanions::changeUserThatCannotStartKeepsTheProgram()
{
    QTemporaryDir lockFolder;
    SingleInstance instance(lockFolder.path());
    QVERIFY(prepareChangeOfUser(QStringLiteral("no_such_program"), instance));
    kv::test::MessageCapture messages;

    auto window = makeWindow();
    child<QAction>(window.get(), QStringLiteral("changeUserAction"))->trigger();

    QVERIFY(m_environment.exitCodes().isEmpty());
    QVERIFY(messages.contains(QStringLiteral("Can't restart process!")));
    QCOMPARE(m_install.setting(QStringLiteral("user/autoLogin")).toBool(), true);
    // This kv_tray is still the one: a second is refused, and messages reach it.
    QVERIFY(SingleInstance(lockFolder.path()).isRunning());
    QVERIFY(SingleInstance(lockFolder.path()).sendMessage(QStringLiteral("hello")));
}

void TestCompanions::quitEndsAgainstAHeldDatabase()
{
    useRealScanner(false);
    m_environment.value.lastWriteLimit = 1000;
    auto window = makeWindow();
    QTRY_VERIFY(holdingMailbox(QStringLiteral("kv_scanner")) && holdingMailbox(QStringLiteral("kv_server")));
    // The queue's first run, on its own thread, is over before the database is
    // held: the statements queued below are quit()'s to write.
    QTRY_VERIFY(logSince().contains(QStringLiteral("dataBasePool::executeRequest()\tend")));
    kv::test::LockHolder holder(m_install.databasePath(), kv::test::LockHolder::Lock::Exclusive);
    QVERIFY(holder.isHolding());
    const QStringList texts = { lastText, QStringLiteral("delete from arhive where title = 'other'") };
    for (const QString &text : texts)
        window->writeQueue()->addRequest(text);

    QElapsedTimer elapsed;
    elapsed.start();
    window->quit();
    // Within the limit and what a loaded machine adds to it (2.3 s seen in
    // the sanitizer build), still short of one statement's own 5 s wait for
    // the lock, which a quit that ignored the limit would take.
    QVERIFY2(elapsed.elapsed() < 1000 + 3000, qPrintable(QString::number(elapsed.elapsed())));

    QCOMPARE(m_environment.exitCodes(), QList<int> { 1 });
    for (const QString &text : texts)
        QVERIFY2(logSince().contains(QStringLiteral("Pool execute error: \"") + text + QStringLiteral("\" given up")),
            qPrintable(logSince()));
    QCOMPARE(records(QStringLiteral("kv_scanner"), "close").size(), 1);
    QCOMPARE(records(QStringLiteral("kv_server"), "close").size(), 1);
    QTRY_VERIFY(kv::test::processesIn(bin()).isEmpty());
}

QTEST_MAIN(TestCompanions)
#include "tst_companions.moc"
