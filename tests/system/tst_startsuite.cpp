#include <csignal>

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include "tests/support/companions.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"

using kv::test::processesIn;
using kv::test::processesOf;
using kv::test::standInRecords;
using kv::test::TempInstall;

// scripts/start-suite.sh as the run command uses it, in a program folder of
// its own: the real account and synchronisation servers and the real patcher,
// and the kv_tray stand-in, which holds kv_tray's lock file and hands over to
// the next kv_tray or the patcher as kv_tray does.
class TestStartSuite : public QObject
{
    Q_OBJECT

private slots:
    void endsSoonAfterTheLastProgram_data();
    void endsSoonAfterTheLastProgram();
};

void TestStartSuite::endsSoonAfterTheLastProgram_data()
{
    QTest::addColumn<QByteArray>("plan"); // what each kv_tray in turn does before it ends

    QTest::addRow("kv_tray alone") << QByteArray("end");
    QTest::addRow("a change of user") << QByteArray("user,end");
    QTest::addRow("an update through the patcher") << QByteArray("patcher,end");
}

// The script looked for the patcher among every process's executable once a
// second and wanted three quiet looks in a row: it and both servers stayed
// 19 to 44 s after the end on a busy machine. Now it ends within 3 s of the
// last program, and keeps the servers through every hand-over.
void TestStartSuite::endsSoonAfterTheLastProgram()
{
    QFETCH(QByteArray, plan);

    TempInstall install;
    QVERIFY(install.isValid());
    const QStringList servers { QStringLiteral("kv_account_server"), QStringLiteral("kv_sync_server") };
    for (const QString &program : servers + QStringList { QStringLiteral("patcher") })
        QVERIFY(kv::test::placeProgram(kv::test::programPath(program), install.filePath(program)));
    QVERIFY(kv::test::placeProgram(kv::test::companionStandIn(), install.filePath(QStringLiteral("kv_tray"))));
    const quint16 port = kv::test::freeSuitePort();
    QVERIFY(port != 0);
    install.setSetting(QStringLiteral("network/serverPort"), port);

    QProcessEnvironment environment = install.environment();
    environment.insert(QStringLiteral("KV_STANDIN_TRAY_PLAN"), QString::fromLatin1(plan));
    environment.insert(QStringLiteral("KV_PATCHER_TIMINGS"), QStringLiteral("closeWait=200,poll=50"));
    // A sanitizer build's server scans its heap for leaks as it exits, which
    // alone took seconds on a busy machine: the servers' own tests check
    // their leaks, this one the time the script takes.
    const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!sanitizer.isEmpty())
        environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizer + QStringLiteral(":detect_leaks=0"));
    QProcess script;
    script.setProgram(QStringLiteral("bash"));
    script.setArguments({ kv::test::sourcePath(QStringLiteral("scripts/start-suite.sh")), install.path() });
    script.setProcessEnvironment(environment);
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.setStandardOutputFile(install.filePath(QStringLiteral("script.out")));
    qint64 scriptEnd = 0;
    connect(&script, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, [&scriptEnd] {
        scriptEnd = QDateTime::currentMSecsSinceEpoch();
    });
    auto cleanup = qScopeGuard([&] {
        for (qint64 pid : processesIn(install.path()))
            ::kill(pid_t(pid), SIGKILL);
        script.kill();
        script.waitForFinished(5000);
    });
    script.start();
    QVERIFY2(script.waitForStarted(10000), qPrintable(script.errorString()));
    auto output = [&] {
        QFile file(install.filePath(QStringLiteral("script.out")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    };

    // Both servers still run when the last kv_tray has started.
    const int trays = plan.count(',') + 1;
    QTRY_COMPARE_WITH_TIMEOUT(standInRecords(install.path(), QStringLiteral("kv_tray"), "start").size(), trays, 30000);
    for (const QString &server : servers)
        QVERIFY2(!processesOf(install.filePath(server)).isEmpty(), qPrintable(server + QLatin1Char('\n') + output()));

    QTRY_VERIFY_WITH_TIMEOUT(scriptEnd != 0, 30000);
    QCOMPARE(script.exitStatus(), QProcess::NormalExit);
    QCOMPARE(script.exitCode(), 0);
    const auto ends = standInRecords(install.path(), QStringLiteral("kv_tray"), "end");
    QCOMPARE(ends.size(), trays);
    const qint64 after = scriptEnd - ends.last().time;
    QVERIFY2(after < 3000, qPrintable(QStringLiteral("the script ended %1 ms after the last kv_tray").arg(after)));
    // The servers went with it, and the patcher had ended.
    QVERIFY2(processesIn(install.path()).isEmpty(), qPrintable(output()));
}

QTEST_GUILESS_MAIN(TestStartSuite)
#include "tst_startsuite.moc"
