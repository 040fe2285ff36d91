#include <csignal>

#include <QProcess>
#include <QTest>

#include <sys/types.h>

#include "tests/support/companions.h"
#include "tests/support/tempinstall.h"

using kv::test::TempInstall;

namespace {

const QString segment = QStringLiteral("_KV_SCANNER_PROCESS_");

} // namespace

// The real kv_scanner in a temporary program folder. Each folder gives its
// processes a private TMPDIR, so the fixed segment name meets no other test.
class TestScannerProcess : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void secondSchedulerEndsAtOnce();
    void killedSchedulerDoesNotBlockTheNextAndPauseToggles();
    void faultInRunningSchedulerIsLoggedLast();
    void otherArgumentsEndAtOnce_data();
    void otherArgumentsEndAtOnce();
    void idleModeRunsUntilEnded();

private:
    // A kv_scanner started in the folder; the test owns it until cleanup. Its
    // standard error goes to the test's own, or is kept for the test to read
    // when `readErrors` is set.
    QProcess *start(const QStringList &arguments = {}, bool readErrors = false);
    // kv_mailbox in the folder's environment: its exit code, its output in *output.
    int mailbox(const QStringList &arguments, QByteArray *output = nullptr);
    QByteArray segmentHead();
    // Sends one pause to the running scheduler and waits for its
    // acknowledgement (one space over the length's first byte).
    bool pauseAcknowledged(QProcess &scheduler);
    QStringList logLines();

    std::unique_ptr<TempInstall> m_install;
    QList<QProcess *> m_processes;
};

void TestScannerProcess::init()
{
    m_install = std::make_unique<TempInstall>();
    QVERIFY(m_install->isValid());
    m_install->addUser(1);
}

void TestScannerProcess::cleanup()
{
    for (QProcess *process : qAsConst(m_processes)) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    qDeleteAll(m_processes);
    m_processes.clear();
    m_install.reset();
}

QProcess *TestScannerProcess::start(const QStringList &arguments, bool readErrors)
{
    auto *process = new QProcess;
    m_processes.append(process);
    process->setWorkingDirectory(m_install->path());
    process->setProcessEnvironment(m_install->environment());
    if (!readErrors)
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(kv::test::programPath(QStringLiteral("kv_scanner")), arguments);
    if (!process->waitForStarted(10000))
        qWarning("kv_scanner did not start: %s", qPrintable(process->errorString()));
    return process;
}

int TestScannerProcess::mailbox(const QStringList &arguments, QByteArray *output)
{
    QProcess tool;
    tool.setProcessEnvironment(m_install->environment());
    tool.start(kv::test::programPath(QStringLiteral("kv_mailbox")), arguments);
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit)
        return -1;
    if (output)
        *output = tool.readAllStandardOutput();
    return tool.exitCode();
}

// The first four bytes of the segment in hex ("00 00 00 12"), empty when there is none.
QByteArray TestScannerProcess::segmentHead()
{
    QByteArray dump;
    if (mailbox({ QStringLiteral("dump"), segment }, &dump) != 0)
        return QByteArray();
    return dump.simplified().left(11);
}

bool TestScannerProcess::pauseAcknowledged(QProcess &scheduler)
{
    // Not a word before the scheduler holds the segment: what is sent to one
    // a killed scheduler left goes with it.
    if (!QTest::qWaitFor(
            [&scheduler] {
                return kv::test::attachedToSharedMemory(scheduler.processId());
            },
            10000))
        return false;
    // Sent once and waited for; sent again only when the segment was cleared
    // (a scheduler zero-fills the segment it has just made), never while the
    // pause waits unread: each pause read is one toggle.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!QTest::qWaitFor(
                [this] {
                    return mailbox({ QStringLiteral("send"), segment, QStringLiteral("_KV_SCANNER_PAUSE_") }) == 0;
                },
                10000))
            return false;
        QByteArray head;
        [[maybe_unused]] const bool changed = QTest::qWaitFor(
            [&] {
                head = segmentHead();
                return head != QByteArray("00 00 00 12");
            },
            10000);
        if (head == QByteArray("20 00 00 12"))
            return true;
        if (head != QByteArray("00 00 00 00"))
            return false;
    }
    return false;
}

QStringList TestScannerProcess::logLines()
{
    QFile file(m_install->filePath(QStringLiteral("Logs/scanner.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestScannerProcess::secondSchedulerEndsAtOnce()
{
    QProcess &first = *start();
    QTRY_COMPARE_WITH_TIMEOUT(segmentHead(), QByteArray("00 00 00 00"), 10000);

    QProcess &second = *start({}, true);
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);
    QVERIFY(logLines().last().endsWith(QLatin1String("scanner\t: already running. exit 0")));
    // The same on the terminal, whatever the build type.
    const QByteArray errors = second.readAllStandardError();
    QVERIFY2(errors.contains("kv_scanner: already running. exit 0\n"), errors.constData());
    QCOMPARE(segmentHead(), QByteArray("00 00 00 00")); // the second wrote nothing

    QCOMPARE(mailbox({ QStringLiteral("send"), segment, QStringLiteral("_KV_SCANNER_CLOSE_") }), 0);
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    const QStringList lines = logLines();
    QVERIFY2(lines.last().endsWith(QLatin1String("analyzer\t: stop signal. exit 0")), qPrintable(lines.join('\n')));
    QCOMPARE(lines.filter(QLatin1String("init scanner application")).size(), 2);
}

void TestScannerProcess::killedSchedulerDoesNotBlockTheNextAndPauseToggles()
{
    QProcess &killed = *start();
    QTRY_COMPARE_WITH_TIMEOUT(segmentHead(), QByteArray("00 00 00 00"), 10000);
    killed.kill(); // SIGKILL: the segment stays behind
    QVERIFY(killed.waitForFinished(10000));

    QProcess &scheduler = *start();
    // Only a running scheduler acknowledges a pause, with one space.
    for (int toggle = 1; toggle <= 2; ++toggle) {
        QVERIFY(pauseAcknowledged(scheduler));
        QCOMPARE(scheduler.state(), QProcess::Running);
    }

    QCOMPARE(mailbox({ QStringLiteral("send"), segment, QStringLiteral("_KV_SCANNER_CLOSE_") }), 0);
    QVERIFY(scheduler.waitForFinished(10000));
    QCOMPARE(scheduler.exitStatus(), QProcess::NormalExit);
    QCOMPARE(scheduler.exitCode(), 0);
    QCOMPARE(segmentHead(), QByteArray()); // gone with its last holder

    const QStringList lines = logLines();
    QCOMPARE(lines.filter(QLatin1String("already running")).size(), 0);
    QCOMPARE(lines.filter(QLatin1String("analyzer\t: pause signal")).size(), 2);
    QVERIFY2(lines.last().endsWith(QLatin1String("analyzer\t: stop signal. exit 0")), qPrintable(lines.join('\n')));
}

void TestScannerProcess::faultInRunningSchedulerIsLoggedLast()
{
    QProcess &scheduler = *start();
    QTRY_COMPARE_WITH_TIMEOUT(segmentHead(), QByteArray("00 00 00 00"), 10000);
    // The segment appears before the scheduler is built; a pause acknowledged
    // means the event loop runs.
    QVERIFY(pauseAcknowledged(scheduler));

    QCOMPARE(::kill(pid_t(scheduler.processId()), SIGSEGV), 0);
    QVERIFY(scheduler.waitForFinished(10000));
    QCOMPARE(scheduler.exitStatus(), QProcess::NormalExit);
    QCOMPARE(scheduler.exitCode(), 0);
    const QStringList lines = logLines();
    QVERIFY2(lines.size() >= 4, qPrintable(lines.join('\n')));
    QVERIFY2(
        lines.last().endsWith(QLatin1String("scanner\t: scanner crashed because 11")), qPrintable(lines.join('\n')));
    QVERIFY(lines.at(lines.size() - 2).endsWith(QLatin1String("analyzer\t: pause signal")));
}

void TestScannerProcess::otherArgumentsEndAtOnce_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::addRow("mode word in capitals") << QStringList { QStringLiteral("SCN"), QStringLiteral("5") };
    QTest::addRow("idle word in capitals") << QStringList { QStringLiteral("Sel") };
    QTest::addRow("unknown word") << QStringList { QStringLiteral("scan") };
    QTest::addRow("option") << QStringList { QStringLiteral("--help") };
    QTest::addRow("empty argument") << QStringList { QString() };
}

void TestScannerProcess::otherArgumentsEndAtOnce()
{
    QFETCH(QStringList, arguments);
    QProcess &scanner = *start(arguments, true);
    QVERIFY(scanner.waitForFinished(10000));
    QCOMPARE(scanner.exitStatus(), QProcess::NormalExit);
    QCOMPARE(scanner.exitCode(), 0);
    QVERIFY(!QFile::exists(m_install->filePath(QStringLiteral("Logs"))));
    QCOMPARE(segmentHead(), QByteArray());
    // Only the person who typed it is told.
    QCOMPARE(scanner.readAllStandardError(),
        "kv_scanner: unknown mode \"" + arguments.first().toUtf8()
            + "\"; kv_tray starts kv_scanner without arguments\n");
}

void TestScannerProcess::idleModeRunsUntilEnded()
{
    QProcess &idle = *start({ QStringLiteral("sel"), QStringLiteral("ignored") });
    QVERIFY(!idle.waitForFinished(1000)); // no end of its own to wait for
    QCOMPARE(segmentHead(), QByteArray());
    QVERIFY(!QFile::exists(m_install->filePath(QStringLiteral("Logs/scanner.log"))));
    idle.terminate();
    QVERIFY(idle.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestScannerProcess)

#include "tst_scannerprocess.moc"
