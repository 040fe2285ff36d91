#include <memory>

#include <QProcess>
#include <QtTest>

#include "tests/markup/selectionlog.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::test::TempInstall;

namespace {

const QString segment = QStringLiteral("_KV_SELECTION_PROCESS_");

} // namespace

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
    std::unique_ptr<QProcess> start(const QStringList &arguments);
    int runToEnd(const QStringList &arguments);
    QString readSegmentText();
    QStringList logTexts() const
    {
        return kv::test::selectionLog(m_install->filePath(QStringLiteral("selection.log")));
    }

    std::unique_ptr<TempInstall> m_install;
    std::vector<std::unique_ptr<QProcess>> m_running;
};

void TestSelectionProcess::init()
{
    m_install = std::make_unique<TempInstall>();
    QVERIFY(m_install->isValid());
    m_install->addUser(1);
}

void TestSelectionProcess::cleanup()
{
    for (auto &process : m_running) {
        process->kill();
        process->waitForFinished(5000);
    }
    m_running.clear();
    m_install.reset();
}

std::unique_ptr<QProcess> TestSelectionProcess::start(const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setWorkingDirectory(m_install->path());
    process->setProcessEnvironment(m_install->environment());
    process->start(kv::test::programPath(QStringLiteral("kv_selection")), arguments, QIODevice::ReadOnly);
    process->waitForStarted(10000);
    return process;
}

int TestSelectionProcess::runToEnd(const QStringList &arguments)
{
    std::unique_ptr<QProcess> process = start(arguments);
    if (!process->waitForFinished(20000) || process->exitStatus() != QProcess::NormalExit)
        return -1;
    return process->exitCode();
}

QString TestSelectionProcess::readSegmentText()
{
    QProcess tool;
    tool.setProcessEnvironment(m_install->environment());
    tool.start(kv::test::programPath(QStringLiteral("kv_mailbox")), { QStringLiteral("read-text"), segment });
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
        return QStringLiteral("(no segment)");
    return QString::fromUtf8(tool.readAllStandardOutput()).chopped(1); // the tool ends the text with a line break
}

void TestSelectionProcess::noArgumentEndsAtOnceWithoutLog()
{
    QCOMPARE(runToEnd({}), 0);
    QVERIFY(!QFile::exists(m_install->filePath(QStringLiteral("selection.log"))));
}

void TestSelectionProcess::threeArgumentsAreRefused()
{
    QCOMPARE(runToEnd({ QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3") }), 0);
    QCOMPARE(logTexts(),
        QStringList({ QString(66, QLatin1Char('=')), QStringLiteral("error start Selection: parameter mismatch") }));
    QVERIFY(kv::test::readFile(m_install->filePath(QStringLiteral("selection.log")))
                .endsWith(QStringLiteral("   :   error start Selection: parameter mismatch\n")));
}

void TestSelectionProcess::qtOptionsAreNotCounted()
{
    // Two arguments for Qt, two for us: the block screenshots of page 12.
    QCOMPARE(runToEnd({ QStringLiteral("-platform"),
                 QStringLiteral("offscreen"),
                 QStringLiteral("12"),
                 QStringLiteral("3__4_") }),
        0);
    QVERIFY2(logTexts().contains(QStringLiteral("start Selection; mode: screenshot; parameters: 12 3__4_")),
        qPrintable(logTexts().join(QLatin1Char('\n'))));
}

void TestSelectionProcess::newWindowClosesTheOneOpen()
{
    const QString started = QStringLiteral("start Selection; mode: selection; parameters: 5");
    m_running.push_back(start({ QStringLiteral("5") }));
    QProcess *first = m_running.back().get();
    QTRY_COMPARE(logTexts().count(started), 1);
    QTRY_COMPARE(readSegmentText(), QStringLiteral(" "));

    m_running.push_back(start({ QStringLiteral("5") }));
    QProcess *second = m_running.back().get();
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    QVERIFY(first->waitForFinished(5000));
    QVERIFY2(sinceSecond.elapsed() < 1500, qPrintable(QString::number(sinceSecond.elapsed())));
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
    QCOMPARE(logTexts().count(started), 2);

    // The second never acts on its own close text: it outlives two more polls.
    QVERIFY(!second->waitForFinished(1200));
    QCOMPARE(readSegmentText(), QStringLiteral(" KV_SELECTION_CLOSE_"));
}

void TestSelectionProcess::killedInstanceLeavesNoCloseText()
{
    const QString started = QStringLiteral("start Selection; mode: selection; parameters: 5");
    std::unique_ptr<QProcess> killed = start({ QStringLiteral("5") });
    QTRY_COMPARE(logTexts().count(started), 1);
    killed->kill(); // SIGKILL: the segment stays behind, as after a crash
    QVERIFY(killed->waitForFinished(5000));

    // The next instance makes the segment afresh instead of sending the close
    // text into a dead one.
    m_running.push_back(start({ QStringLiteral("5") }));
    QProcess *next = m_running.back().get();
    QTRY_COMPARE(logTexts().count(started), 2);
    QCOMPARE(readSegmentText(), QStringLiteral(" "));
    QVERIFY(!next->waitForFinished(1200));
}

QTEST_GUILESS_MAIN(TestSelectionProcess)
#include "tst_selectionprocess.moc"
