#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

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
    void threeArgumentsAreRefused();
    void qtOptionsAreNotCounted();
    void newWindowClosesTheOneOpen();
    void killedInstanceLeavesNoCloseText();

private:
    std::unique_ptr<SelectionProcesses> m_processes;
};

void TestSelectionProcess::init()
{
    m_processes = std::make_unique<SelectionProcesses>();
    QVERIFY(m_processes->isValid());
}

void TestSelectionProcess::cleanup()
{
    m_processes.reset();
}

void TestSelectionProcess::noArgumentEndsAtOnceWithoutLog()
{
    QCOMPARE(m_processes->runToEnd({}), 0);
    QVERIFY(!QFile::exists(m_processes->install->filePath(QStringLiteral("selection.log"))));
}

void TestSelectionProcess::threeArgumentsAreRefused()
{
    QCOMPARE(m_processes->runToEnd({ QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3") }), 0);
    QCOMPARE(m_processes->logTexts(),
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

    QProcess *second = m_processes->start({ QStringLiteral("5") });
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    QVERIFY(first->waitForFinished(5000));
    QVERIFY2(sinceSecond.elapsed() < 1500, qPrintable(QString::number(sinceSecond.elapsed())));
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

QTEST_GUILESS_MAIN(TestSelectionProcess)
#include "tst_selectionprocess.moc"
