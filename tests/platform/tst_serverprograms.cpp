// What kv_account_server and kv_sync_server tell the person who runs them, on
// the terminal and in their log files: where they listen and how many
// connections they keep, how they stop, and a limit of open files too low to
// serve with.

#include <csignal>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "tests/platform/syncservertesting.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"

using kv::test::SyncTestClient;

namespace {

const QString accountServer = QStringLiteral("kv_account_server");
const QString syncServer = QStringLiteral("kv_sync_server");

QString logOf(const QString &program)
{
    return program == accountServer ? QStringLiteral("Logs/accountserver.log") : QStringLiteral("Logs/syncserver.log");
}

} // namespace

class TestServerPrograms : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void tellsItsStartAndStopInItsLogToo_data();
    void tellsItsStartAndStopInItsLogToo();
    void refusesALimitOfOpenFilesTooLowToServe_data();
    void refusesALimitOfOpenFilesTooLowToServe();

private:
    // The program on 127.0.0.1, a port of the system's choice, its files in
    // the test's folder; `launcher` goes before it (prlimit).
    void start(
        QProcess &process, const QString &program, const QStringList &arguments = {}, const QStringList &launcher = {});
    // The port it listens on, once it says so; 0 when it did not.
    static quint16 awaitListening(QProcess &process, QByteArray *out);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestServerPrograms::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestServerPrograms::start(
    QProcess &process, const QString &program, const QStringList &arguments, const QStringList &launcher)
{
    QStringList command = launcher
        + QStringList { kv::test::programPath(program),
              QStringLiteral("--address"),
              QStringLiteral("127.0.0.1"),
              QStringLiteral("--port"),
              QStringLiteral("0"),
              QStringLiteral("--database"),
              m_dir->filePath(program + QStringLiteral(".db3")) };
    // No pass here gets as far as a device check.
    if (program == syncServer)
        command << QStringLiteral("--accounts") << QStringLiteral("127.0.0.1:9") << QStringLiteral("--store-workers")
                << QStringLiteral("2");
    command += arguments;
    process.setWorkingDirectory(m_dir->path());
    process.start(command.first(), command.mid(1));
}

quint16 TestServerPrograms::awaitListening(QProcess &process, QByteArray *out)
{
    const QRegularExpression listening(QStringLiteral(": listening on 127\\.0\\.0\\.1:(\\d+)\\n"));
    QRegularExpressionMatch match;
    (void)QTest::qWaitFor(
        [&] {
            *out += process.readAllStandardOutput();
            match = listening.match(QString::fromUtf8(*out));
            return match.hasMatch() || process.state() == QProcess::NotRunning;
        },
        10000);
    return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
}

void TestServerPrograms::tellsItsStartAndStopInItsLogToo_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QStringList>("said"); // in this order, each a part of a line

    const QStringList start {
        QStringLiteral("listening on 127.0.0.1:"), QStringLiteral("at most "), QStringLiteral(" connections at once (")
    };
    QTest::addRow("kv_account_server, SIGTERM") << accountServer << SIGTERM
                                                << start
            + QStringList { QStringLiteral("stopping on SIGTERM"),
                  QStringLiteral("stopped accepting, the requests under way dropped; exit code 0") };
    // A pass whose request is still arriving is broken off, not refused.
    QTest::addRow("kv_sync_server, Ctrl+C") << syncServer << SIGINT
                                            << start
            + QStringList { QStringLiteral("stopping on SIGINT (Ctrl+C)"),
                  QStringLiteral("stopped accepting; 1 passes not yet answered broken off, for their devices to try "
                                 "again"),
                  QStringLiteral("database closed; exit code 0") };
}

void TestServerPrograms::tellsItsStartAndStopInItsLogToo()
{
    // The synchronisation server told its bound on the terminal alone, and
    // neither server told its stop anywhere: the log held nothing of either.
    QFETCH(QString, program);
    QFETCH(int, signalNumber);
    QFETCH(QStringList, said);

    QProcess server;
    start(server, program);
    QByteArray out;
    const quint16 port = awaitListening(server, &out);
    QVERIFY2(port != 0, out.constData());
    SyncTestClient stalled;
    if (program == syncServer) {
        QVERIFY(stalled.connectTo(QHostAddress::LocalHost, port));
        stalled.send(QByteArray::fromHex("00000040") + "{\"uid\":");
    }
    QTRY_VERIFY((out += server.readAllStandardOutput()).contains(" connections at once ("));
    ::kill(pid_t(server.processId()), signalNumber);
    QVERIFY(server.waitForFinished(10000));
    out += server.readAllStandardOutput();
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);

    // Every line of the terminal is in the log, in the same order.
    QFile log(m_dir->filePath(logOf(program)));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(log.readAll());
    const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    int at = 0;
    for (const QString &line : lines) {
        QVERIFY2(line.startsWith(program + QStringLiteral(": ")), qPrintable(line));
        at = logged.indexOf(QStringLiteral("\t: ") + line.mid(program.size() + 2) + QLatin1Char('\n'), at);
        QVERIFY2(at >= 0, qPrintable(line + QStringLiteral("\n--- log:\n") + logged));
    }
    at = 0;
    for (const QString &part : said) {
        at = logged.indexOf(part, at);
        QVERIFY2(at >= 0, qPrintable(part + QStringLiteral("\n--- log:\n") + logged));
    }
}

void TestServerPrograms::refusesALimitOfOpenFilesTooLowToServe_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("openFiles");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said"); // on standard error when refused, else standard output

    // The files kept for the server itself, and each connection's (the
    // account server keeps a second descriptor of a connection being served;
    // the synchronisation server keeps its store's files, 3 for each of its 2
    // store workers and 2 more, and its connections to the account server).
    QTest::addRow("kv_account_server, 64 files")
        << accountServer << 64 << QStringList()
        << QStringLiteral("its limit of open files, 64, leaves room for 1 connection at once (2 files each, and 64 "
                          "for the server itself), fewer than the 16 it needs at least: raise the limit to 96 or more");
    QTest::addRow("kv_sync_server, 64 files")
        << syncServer << 64 << QStringList()
        << QStringLiteral("its limit of open files, 64, leaves room for 1 connection at once (1 files each, and 80 "
                          "for the server itself), fewer than the 16 it needs at least: raise the limit to 96 or more");
    // Fewer asked for, and room for them.
    QTest::addRow("kv_account_server, 80 files, 4 connections asked for")
        << accountServer << 80 << QStringList { QStringLiteral("--max-connections"), QStringLiteral("4") }
        << QStringLiteral("at most 4 connections at once (80 open files)");
}

void TestServerPrograms::refusesALimitOfOpenFilesTooLowToServe()
{
    // With 64 open files both servers said "at most 1 connections at once"
    // and served, each new connection closing the one before it.
    QFETCH(QString, program);
    QFETCH(int, openFiles);
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);

    QProcess server;
    start(server,
        program,
        arguments,
        { QStringLiteral("prlimit"), QStringLiteral("--nofile=%1:%1").arg(openFiles), QStringLiteral("--") });
    QByteArray out;
    const quint16 port = awaitListening(server, &out);
    if (said.startsWith(QLatin1String("at most"))) {
        QVERIFY2(port != 0, out.constData());
        QTRY_VERIFY2((out += server.readAllStandardOutput()).contains(said.toUtf8()), out.constData());
        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        return;
    }
    QVERIFY(server.state() == QProcess::NotRunning || server.waitForFinished(10000));
    const QString error = QString::fromUtf8(server.readAllStandardError());
    QCOMPARE(server.exitCode(), 1);
    QVERIFY2(error.startsWith(program + QStringLiteral(": cannot listen on 127.0.0.1:0: ") + said), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("prlimit --nofile=96:96")), qPrintable(error));
    QVERIFY2(!out.contains("listening on"), out.constData());
}

QTEST_GUILESS_MAIN(TestServerPrograms)
#include "tst_serverprograms.moc"
