#include <future>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <signal.h>

#include "tests/markup/selectionprocesses.h"
#include "tests/support/sqlconnection.h"

using kv::test::SelectionProcesses;

// The real kv_selection, started from the build's program folder with a
// temporary installation as its working directory and a private TMPDIR (so
// its mailbox segment meets no other test's).
class TestSelectionProcess : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void noArgumentEndsAtOnceWithoutLog();
    void threeArgumentsAreRefused_data();
    void threeArgumentsAreRefused();
    void qtOptionsAreNotCounted();
    void newWindowClosesTheOneOpen();
    void killedInstanceLeavesNoCloseText();
    void waitingCallerGetsZero_data();
    void waitingCallerGetsZero();
    void detachedWindowIsClosedByTheNext();

private:
    // The caller's own working directory and TMPDIR, as kv_tray and kv_server
    // start the tool: from the program folder, with the installation's
    // temporary folder. Restored at cleanup.
    void becomeTheCaller();
    // Adds page 1 at an address nothing answers.
    void addPage();
    void sendClose();
    // Kills the kv_selection processes working in that folder.
    static void endSelectionsIn(const QString &folder);

    std::unique_ptr<SelectionProcesses> m_processes;
    QString m_previousFolder;
    QByteArray m_previousTemp;
    qint64 m_detached = 0; // ended at cleanup when it still runs
    std::future<int> m_execute; // likewise
};

void TestSelectionProcess::init()
{
    m_processes = std::make_unique<SelectionProcesses>();
    QVERIFY(m_processes->isValid());
}

void TestSelectionProcess::cleanup()
{
    if (m_detached > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(m_detached)))
        ::kill(static_cast<pid_t>(m_detached), SIGKILL);
    m_detached = 0;
    if (m_execute.valid()) {
        if (m_execute.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            endSelectionsIn(m_processes->install->path());
        m_execute.get();
    }
    if (!m_previousFolder.isEmpty()) {
        QDir::setCurrent(m_previousFolder);
        qputenv("TMPDIR", m_previousTemp);
        m_previousFolder.clear();
    }
    m_processes.reset();
}

void TestSelectionProcess::becomeTheCaller()
{
    m_previousFolder = QDir::currentPath();
    m_previousTemp = qgetenv("TMPDIR");
    QDir::setCurrent(m_processes->install->path());
    qputenv("TMPDIR", QFile::encodeName(m_processes->install->tempPath()));
}

void TestSelectionProcess::addPage()
{
    kv::test::SqlConnection db(m_processes->install->databasePath());
    QCOMPARE(db.exec(QStringLiteral("insert into page (id, url) values (1, 'http://127.0.0.1:9/x')")), QString());
}

void TestSelectionProcess::endSelectionsIn(const QString &folder)
{
    const QString program = QFileInfo(kv::test::programPath(QStringLiteral("kv_selection"))).canonicalFilePath();
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &pid : processes) {
        const QString at = QStringLiteral("/proc/") + pid;
        if (QFileInfo(at + QStringLiteral("/exe")).canonicalFilePath() == program
            && QFileInfo(at + QStringLiteral("/cwd")).canonicalFilePath() == QFileInfo(folder).canonicalFilePath())
            ::kill(static_cast<pid_t>(pid.toLongLong()), SIGKILL);
    }
}

void TestSelectionProcess::sendClose()
{
    QProcess tool;
    tool.setProcessEnvironment(m_processes->install->environment());
    tool.start(kv::test::programPath(QStringLiteral("kv_mailbox")),
        { QStringLiteral("send-text"),
            QStringLiteral("_KV_SELECTION_PROCESS_"),
            QStringLiteral("_KV_SELECTION_CLOSE_") });
    QVERIFY(tool.waitForFinished(10000));
    QCOMPARE(tool.exitCode(), 0);
}

void TestSelectionProcess::noArgumentEndsAtOnceWithoutLog()
{
    QByteArray errors;
    QCOMPARE(m_processes->runToEnd({}, {}, 20000, &errors), 0);
    QVERIFY(!QFile::exists(m_processes->install->filePath(QStringLiteral("selection.log"))));
    // Someone who started it by hand learns how it is started.
    QVERIFY2(errors.startsWith("kv_selection: usage: kv_selection PAGE_ID"), errors.constData());
}

void TestSelectionProcess::threeArgumentsAreRefused_data()
{
    QTest::addColumn<bool>("echo"); // the debug output on the terminal, as debug builds have it

    QTest::addRow("echo off") << false;
    QTest::addRow("echo on") << true;
}

void TestSelectionProcess::threeArgumentsAreRefused()
{
    QFETCH(bool, echo);
    // A style Qt does not know makes Qt warn as the application starts.
    const QStringList environment { QStringLiteral("QT_LOGGING_RULES=kv.log.echo.debug=")
        + QLatin1String(echo ? "true" : "false") };
    QByteArray errors;
    QCOMPARE(m_processes->runToEnd({ QStringLiteral("-style"),
                                       QStringLiteral("nowhere"),
                                       QStringLiteral("1"),
                                       QStringLiteral("2"),
                                       QStringLiteral("3") },
                 environment,
                 20000,
                 &errors),
        0);

    // The refusal reaches the terminal whatever the build type.
    QVERIFY2(errors.contains("kv_selection: parameter mismatch; usage: "), errors.constData());
    const QString warning = QStringLiteral("QApplication: invalid style override");
    QStringList log = m_processes->logTexts();
    const QStringList qtWarnings = log.filter(QRegularExpression(QStringLiteral("^Qt warning: ")));
    if (echo) {
        // Qt's warnings and the mailbox's traces go to the terminal alone.
        QVERIFY2(errors.contains(warning.toLatin1()) && errors.contains("old value:"), errors.constData());
        QCOMPARE(qtWarnings, QStringList());
    } else {
        // Qt's warnings go to the log, marked; the traces go nowhere.
        QVERIFY2(!errors.contains(warning.toLatin1()) && !errors.contains("old value:"), errors.constData());
        QVERIFY2(qtWarnings.filter(QStringLiteral("Qt warning: ") + warning).size() == 1,
            qPrintable(log.join(QLatin1Char('\n'))));
        for (const QString &line : qtWarnings)
            log.removeOne(line);
    }
    QCOMPARE(log,
        QStringList({ QString(66, QLatin1Char('=')), QStringLiteral("error start Selection: parameter mismatch") }));
    QVERIFY(kv::test::readFile(m_processes->install->filePath(QStringLiteral("selection.log")))
                .endsWith(QStringLiteral("   :   error start Selection: parameter mismatch\n")));
}

void TestSelectionProcess::qtOptionsAreNotCounted()
{
    // Two arguments for Qt, two for us: the block screenshots of page 12.
    QCOMPARE(m_processes->runToEnd({ QStringLiteral("-platform"),
                 QStringLiteral("offscreen"),
                 QStringLiteral("12"),
                 QStringLiteral("3__4_") }),
        0);
    QVERIFY2(
        m_processes->logTexts().contains(QStringLiteral("start Selection; mode: screenshot; parameters: 12 3__4_")),
        qPrintable(m_processes->logTexts().join(QLatin1Char('\n'))));
}

void TestSelectionProcess::newWindowClosesTheOneOpen()
{
    const QString started = QStringLiteral("start Selection; mode: selection; parameters: 5");
    QProcess *first = m_processes->start({ QStringLiteral("5") });
    QTRY_COMPARE(m_processes->logTexts().count(started), 1);
    QTRY_COMPARE(m_processes->readSegmentText(), QStringLiteral(" "));

    // An open window has no end of its own: the second's close text ends it.
    QProcess *second = m_processes->start({ QStringLiteral("5") });
    QVERIFY(first->waitForFinished(15000));
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
    QCOMPARE(m_processes->logTexts().count(started), 2);

    // The second never acts on its own close text: it outlives two more polls.
    QVERIFY(!second->waitForFinished(1200));
    QCOMPARE(m_processes->readSegmentText(), QStringLiteral(" KV_SELECTION_CLOSE_"));
}

void TestSelectionProcess::killedInstanceLeavesNoCloseText()
{
    const QString started = QStringLiteral("start Selection; mode: selection; parameters: 5");
    QProcess *killed = m_processes->start({ QStringLiteral("5") });
    QTRY_COMPARE(m_processes->logTexts().count(started), 1);
    killed->kill(); // SIGKILL: the segment stays behind, as after a crash
    QVERIFY(killed->waitForFinished(5000));

    // The next instance makes the segment afresh instead of sending the close
    // text into a dead one.
    QProcess *next = m_processes->start({ QStringLiteral("5") });
    QTRY_COMPARE(m_processes->logTexts().count(started), 2);
    QCOMPARE(m_processes->readSegmentText(), QStringLiteral(" "));
    QVERIFY(!next->waitForFinished(1200));
}

void TestSelectionProcess::waitingCallerGetsZero_data()
{
    QTest::addColumn<bool>("pageRow");
    QTest::addRow("built window") << true;
    QTest::addRow("bare window") << false;
}

void TestSelectionProcess::waitingCallerGetsZero()
{
    QFETCH(bool, pageRow);
    if (pageRow)
        addPage();
    // kv_tray's page tools panel waits for the tool and takes any other code
    // than 0 for a failure.
    becomeTheCaller();
    m_execute = std::async(std::launch::async, [] {
        return QProcess::execute(kv::test::programPath(QStringLiteral("kv_selection")), { QStringLiteral("1") });
    });
    QTRY_VERIFY_WITH_TIMEOUT(
        m_processes->logTexts().contains(QStringLiteral("start Selection; mode: selection; parameters: 1")), 10000);
    QTRY_COMPARE(m_processes->readSegmentText(), QStringLiteral(" "));
    if (pageRow)
        QTRY_VERIFY(m_processes->logTexts().contains(QStringLiteral("start load page http://127.0.0.1:9/x")));
    else
        QVERIFY(!m_processes->logTexts().contains(QStringLiteral("start load page http://127.0.0.1:9/x")));

    // No instance takes this close text for its own: the window quits.
    sendClose();
    QCOMPARE(m_execute.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    QCOMPARE(m_execute.get(), 0);
}

void TestSelectionProcess::detachedWindowIsClosedByTheNext()
{
    addPage();
    // kv_server starts the tool detached.
    becomeTheCaller();
    QVERIFY(QProcess::startDetached(kv::test::programPath(QStringLiteral("kv_selection")),
        { QStringLiteral("1") },
        QDir::currentPath(),
        &m_detached));
    const QString running = QStringLiteral("/proc/%1").arg(m_detached);
    QTRY_VERIFY_WITH_TIMEOUT(
        m_processes->logTexts().contains(QStringLiteral("start load page http://127.0.0.1:9/x")), 10000);
    QVERIFY(QFileInfo::exists(running));

    QProcess *next = m_processes->start({ QStringLiteral("1") });
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(running), 10000);
    QVERIFY(!SelectionProcesses::waitForEnd(next, 1200));
    QCOMPARE(m_processes->readSegmentText(), QStringLiteral(" KV_SELECTION_CLOSE_"));
}

QTEST_GUILESS_MAIN(TestSelectionProcess)
#include "tst_selectionprocess.moc"
