#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "common/syncstate.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"
#include "tests/sync/synctesting.h"

using kv::test::FakeFramedServer;
using kv::test::SyncLogTail;
using kv::test::TempInstall;
using Reply = FakeFramedServer::Reply;

namespace {

// The request of a pass with nothing new, as the server receives it and as
// kv_sync's log shows it (without the credential).
const QString request = QStringLiteral(R"({"uid":12,"pid":34,"key":"%1"})").arg(kv::test::TempInstall::testDeviceKey());
const QString loggedRequest = QStringLiteral(R"({"uid":12,"pid":34,"key":"***"})");
const QString acknowledgement = QStringLiteral(R"(SyncAll: {"ok":null})");
// Short enough for the tests, long enough that a pass (a few ms) ends well
// before the next regular check.
const QString quickTimings = QStringLiteral("checkInterval=300,followUpInterval=100,passLimit=5000");
// A pass without reply is given up after about three regular checks.
const QString quickTimingsWithPassLimit = QStringLiteral("checkInterval=300,followUpInterval=100,passLimit=1000");

QString holderPath()
{
    return kv::test::buildPath(QStringLiteral("tests/fakes/syncids_holder"));
}

// The real kv_sync in a temporary program folder with user 12's database,
// pointed at the fake synchronisation server, with "_SYNC_IDS_" held by the
// stand-in for kv_tray. Both processes share the folder's private TMPDIR, so
// their segment meets no other test's.
class SyncProgram
{
public:
    SyncProgram()
        : log(install.filePath(QStringLiteral("sync1.log")))
    {
        m_clock.start();
        QObject::connect(&server, &FakeFramedServer::requestReceived, &server, [this](const QByteArray &message) {
            if (message != FakeFramedServer::acknowledgement())
                m_requestTimes.append(m_clock.elapsed());
        });
        if (!install.isValid())
            return;
        install.addUser(12);
        install.setDeviceKey(12);
        install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.1"));
        install.setSetting(QStringLiteral("network/serverPort"), server.serverPort());
        install.setSetting(QStringLiteral("network/useSync"), true);
    }
    ~SyncProgram()
    {
        for (QProcess *process : { &sync, &holder }) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
    }
    Q_DISABLE_COPY_MOVE(SyncProgram)

    // Holds the segment with `text` until the end of the test.
    bool holdIds(const QString &text)
    {
        holder.setProcessEnvironment(install.environment());
        holder.setWorkingDirectory(install.path());
        holder.start(holderPath(), { text });
        if (!holder.waitForStarted(10000))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (!holder.canReadLine() && waited.elapsed() < 10000)
            holder.waitForReadyRead(100);
        return holder.readLine().trimmed() == "ready";
    }

    bool start(const QString &timings = quickTimings)
    {
        QProcessEnvironment env = install.environment();
        env.insert(QStringLiteral("KV_SYNC_TIMINGS"), timings);
        return install.startProgram(sync, kv::test::programPath(QStringLiteral("kv_sync")), env);
    }

    // The exit code once kv_sync has ended by itself; -1 when it still runs.
    int exitCode(int timeoutMs = 10000)
    {
        if (sync.state() != QProcess::NotRunning) {
            QSignalSpy finished(&sync, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
            if (!finished.wait(timeoutMs))
                return -1;
        }
        return sync.exitStatus() == QProcess::NormalExit ? sync.exitCode() : -1;
    }

    // Runs kv_sync for "12 34": the server answers the first requests with
    // `first`, the later ones with "[]".
    bool run(const QList<Reply> &first, const QString &timings = quickTimings)
    {
        for (const Reply &reply : first)
            server.queueReply(reply);
        server.setHandler([](const QByteArray &) {
            return Reply::text("[]");
        });
        return holdIds(QStringLiteral("12 34")) && start(timings);
    }

    // Milliseconds between the arrival of request n - 1 and of request n
    // (acknowledgements aside).
    qint64 requestGap(int n) const { return m_requestTimes.value(n) - m_requestTimes.value(n - 1); }

    FakeFramedServer server;
    TempInstall install;
    const SyncLogTail log; // from kv_sync's first line on
    QProcess holder;
    QProcess sync;

private:
    QElapsedTimer m_clock;
    QList<qint64> m_requestTimes;
};

} // namespace

// The real kv_sync against the fake synchronisation server: its start with
// the ids kv_tray hands it, its passes and its chain of checks.
class TestSyncProgram : public QObject
{
    Q_OBJECT

private slots:
    void endsWithoutUsableIds_data();
    void endsWithoutUsableIds();
    void storesTheReplyThenAcknowledgesIt_data();
    void storesTheReplyThenAcknowledgesIt();
    void postponesTheNextPassAsAsked_data();
    void postponesTheNextPassAsAsked();
    void followsUpWhenTheServerHasMore();
    void checksWithoutPassesWhileSyncIsOff();
    void givesUpAPassThatGetsNoReply();
    void aFailedFollowUpIsStillFollowedByACheck();
};

void TestSyncProgram::endsWithoutUsableIds_data()
{
    QTest::addColumn<QString>("ids"); // null: no segment
    QTest::addColumn<QString>("line"); // a pattern of the last log line

    QTest::newRow("no segment") << QString() << QStringLiteral("main: No shared memory, error string: .+");
    QTest::newRow("a word") << QStringLiteral("12 x") << QStringLiteral(R"(main: Refused device id: "x")");
    // What kv_tray writes when it found no "pid.dat".
    QTest::newRow("zero") << QStringLiteral("12 0") << QStringLiteral(R"(main: Refused device id: "0")");
    QTest::newRow("a sign") << QStringLiteral("12 -3") << QStringLiteral(R"(main: Refused device id: "-3")");
    QTest::newRow("a bad user id") << QStringLiteral("1x 34") << QStringLiteral(R"(main: Refused user id: "1x")");
}

void TestSyncProgram::endsWithoutUsableIds()
{
    QFETCH(QString, ids);
    QFETCH(QString, line);
    SyncProgram program;
    QVERIFY(program.install.isValid());
    const SyncLogTail &log = program.log;
    if (!ids.isNull())
        QVERIFY(program.holdIds(ids));
    QVERIFY(program.start());

    QCOMPARE(program.exitCode(), 1);
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.value(0), QStringLiteral("========================"));
    QCOMPARE(lines.value(1), QStringLiteral("sync: start program"));
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(line));
    QVERIFY2(pattern.match(lines.value(2)).hasMatch(), qPrintable(lines.value(2)));
    QCOMPARE(program.server.connectionCount(), 0);
    // Started by hand, it says so on standard error too, in every build type.
    const QString errors = kv::test::readFile(program.install.filePath(QStringLiteral("kv_sync.err")));
    const QRegularExpression errorLine(
        QStringLiteral("^kv_sync: ") + line.mid(QStringLiteral("main: ").size()) + QLatin1Char('$'),
        QRegularExpression::MultilineOption);
    QVERIFY2(errorLine.match(errors).hasMatch(), qPrintable(errors));
}

void TestSyncProgram::storesTheReplyThenAcknowledgesIt_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("stored"); // log lines between the reply and the acknowledgement
    QTest::addColumn<QString>("state"); // the word left in the user's "sync.state"

    const QStringList address { QStringLiteral(R"(SyncAll: new email from server: ["c@x.test"])"),
        QStringLiteral("SyncEmail: emails on other device: 1"),
        QStringLiteral("DataBase: Start transaction"),
        QStringLiteral("DataBase: End transaction") };
    QTest::newRow("nothing new") << QByteArray("[]") << QStringList() << QStringLiteral("ok");
    QTest::newRow("an address") << QByteArray(R"({"eml":["c@x.test"]})") << address << QStringLiteral("ok");
    // The account's storage on the server is full: what the other devices
    // changed is taken in and acknowledged all the same.
    const QString full = QStringLiteral("SyncAll: the account's storage on the server is full: what this device "
                                        "added is kept here and sent again at each pass until there is room");
    QTest::newRow("storage full") << QByteArray(R"({"eml":["c@x.test"],"full":1})") << QStringList { full } + address
                                  << QStringLiteral("full");
}

void TestSyncProgram::storesTheReplyThenAcknowledgesIt()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, stored);
    QFETCH(QString, state);
    SyncProgram program;
    QVERIFY(program.install.isValid());
    const SyncLogTail &log = program.log;
    QStringList events;
    QObject::connect(&program.server, &FakeFramedServer::requestReceived, this, [&](const QByteArray &message) {
        events.append(QString::fromLatin1(message));
    });
    program.server.setAcknowledgementHook([&](int connection) {
        events.append(QStringLiteral("acknowledged on %1").arg(connection));
    });
    QObject::connect(&program.server, &FakeFramedServer::clientClosed, this, [&](int connection) {
        events.append(QStringLiteral("closed %1").arg(connection));
    });
    QVERIFY(program.run({ Reply::text(reply) }));

    QTRY_VERIFY(program.server.closedByClient(1));
    QCOMPARE(events.mid(0, 4),
        (QStringList { request,
            QStringLiteral(R"({"ok":null})"),
            QStringLiteral("acknowledged on 1"),
            QStringLiteral("closed 1") }));
    QCOMPARE(program.server.frameConnections().mid(0, 2), (QList<int> { 1, 1 }));

    const QStringList expected = QStringList { QStringLiteral("SyncAll: Is busy: true"),
        QStringLiteral("SyncAll: Independent channels"),
        QStringLiteral("SyncParent: Open socket"),
        QStringLiteral("SyncParent: connected"),
        QStringLiteral("SyncAll: ") + loggedRequest,
        QStringLiteral("SyncParent: processing: "),
        QStringLiteral("SyncAll: Independent channels data from server: ") + QString::fromLatin1(reply) }
        + stored
        + QStringList { QStringLiteral("SyncParent: connected"),
              acknowledgement,
              QStringLiteral("SyncParent: close connection"),
              QStringLiteral("SyncAll: Is busy: false"),
              QStringLiteral("SyncAll: needToPlanNextSync: yes") };
    // The lines of the first pass follow one another without others between,
    // but for a regular check that came while the pass was slow: it notes only
    // that the program is busy. kv_sync writes its log in batches, so the last
    // lines may come later.
    const auto firstPass = [&]() -> QStringList {
        QStringList lines = log.lines();
        for (int i = lines.indexOf(expected.first()) + 1; i > 0 && i < lines.size();) {
            const int busy = lines.indexOf(QStringLiteral("SyncAll: Is busy!"), i);
            if (lines.at(i) == QLatin1String("-----") && busy > i && busy <= i + 4)
                lines.erase(lines.begin() + i, lines.begin() + busy + 1);
            else
                ++i;
        }
        return lines.mid(lines.indexOf(expected.first()), expected.size());
    };
    QTRY_COMPARE(firstPass(), expected);
    QCOMPARE(kv::test::readFile(program.install.filePath(kv::SyncState::pathForUser(12))).trimmed(), state);
}

void TestSyncProgram::postponesTheNextPassAsAsked_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("delayMs"); // 0: none

    QTest::newRow("one second") << QStringLiteral("1") << 1000;
    QTest::newRow("negative") << QStringLiteral("-5") << 0;
    QTest::newRow("not a number") << QStringLiteral("abc") << 0;
}

void TestSyncProgram::postponesTheNextPassAsAsked()
{
    QFETCH(QString, value);
    QFETCH(int, delayMs);
    SyncProgram program;
    QVERIFY(program.install.isValid());
    const SyncLogTail &log = program.log;
    QVERIFY(program.run({ Reply::text(QStringLiteral(R"({"stime_delay":%1})").arg(value).toLatin1()) }));

    // The chain goes on.
    QTRY_VERIFY_WITH_TIMEOUT(program.server.closedByClient(2), 10000);
    QVERIFY2(log.holdsInOrder(
                 { QStringLiteral("SyncAll: needToPlanNextSync: yes"), QStringLiteral("SyncAll: Delay: ") + value }),
        qPrintable(log.text()));
    if (delayMs == 0) {
        QCOMPARE(log.lines().filter(QStringLiteral("SyncAll: Delay: ")).size(), 1);
        return;
    }
    // The check after the reply only postpones the next one.
    const int postponing = log.indexOf(QStringLiteral("SyncAll: Delay: %1").arg(delayMs));
    QVERIFY2(postponing >= 0, qPrintable(log.text()));
    QCOMPARE(log.lines().value(postponing - 1), QStringLiteral("-----"));
    // Only the close of the last pass's connection, which may be told after
    // the check, comes before the next check's mark.
    const QStringList lines = log.lines();
    int next = postponing + 1;
    while (lines.value(next) == QLatin1String("SyncParent: disconnected"))
        ++next;
    QCOMPARE(lines.value(next), QStringLiteral("-----"));
    QVERIFY2(program.requestGap(1) >= delayMs, qPrintable(QStringLiteral("%1 ms apart").arg(program.requestGap(1))));
}

void TestSyncProgram::followsUpWhenTheServerHasMore()
{
    SyncProgram program;
    QVERIFY(program.install.isValid());
    const SyncLogTail &log = program.log;
    // Regular checks 1.5 s apart: the follow-up comes long before the next one.
    QVERIFY(program.run({ Reply::text(R"({"lnk":{"new":[]},"get_me_more":1})") },
        QStringLiteral("checkInterval=1500,followUpInterval=100,passLimit=5000")));

    QTRY_VERIFY_WITH_TIMEOUT(program.server.closedByClient(2), 10000);
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncAll: Is busy: false"),
                 QStringLiteral("SyncAll: Get me more"),
                 QStringLiteral("SyncAll: needToPlanNextSync: no"),
                 QStringLiteral("-----"),
                 QStringLiteral("SyncAll: needToPlanNextSync: no"),
                 QStringLiteral("Sync: check sync"),
                 QStringLiteral("SyncAll: Is busy: true") }),
        qPrintable(log.text()));
    QVERIFY2(program.requestGap(1) < 1000, qPrintable(QStringLiteral("%1 ms apart").arg(program.requestGap(1))));
}

void TestSyncProgram::checksWithoutPassesWhileSyncIsOff()
{
    SyncProgram program;
    QVERIFY(program.install.isValid());
    const SyncLogTail &log = program.log;
    program.install.setSetting(QStringLiteral("network/useSync"), false);
    QVERIFY(program.run({}));

    QTRY_VERIFY(log.count(QStringLiteral("Sync: Stop sync")) >= 3);
    const QStringList check { QStringLiteral("-----"),
        QStringLiteral("SyncAll: needToPlanNextSync: yes"),
        QStringLiteral("Sync: check sync"),
        QStringLiteral("Sync: Stop sync") };
    QVERIFY2(log.holdsInOrder(check + check + check), qPrintable(log.text()));
    QCOMPARE(log.indexOf(QStringLiteral("SyncAll: Is busy")), -1);
    QCOMPARE(program.server.connectionCount(), 0);
}

void TestSyncProgram::givesUpAPassThatGetsNoReply()
{
    SyncProgram program;
    QVERIFY(program.install.isValid());
    const SyncLogTail &log = program.log;
    QVERIFY(program.run({ Reply::none() }, quickTimingsWithPassLimit));

    QTRY_VERIFY_WITH_TIMEOUT(program.server.closedByClient(2), 10000);
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncAll: ") + loggedRequest,
                 QStringLiteral("Sync: Start sync"),
                 QStringLiteral("SyncAll: Is busy!"),
                 QStringLiteral("SyncParent: error: timed out"),
                 QStringLiteral("SyncAll: Is busy: false"),
                 QStringLiteral("SyncAll: Is busy: true"),
                 QStringLiteral("SyncAll: ") + loggedRequest,
                 acknowledgement }),
        qPrintable(log.text()));
    // The pass that was given up took no reply and sent no acknowledgement.
    QCOMPARE(program.server.frameConnections().mid(0, 3), (QList<int> { 1, 2, 2 }));
}

void TestSyncProgram::aFailedFollowUpIsStillFollowedByACheck()
{
    SyncProgram program;
    QVERIFY(program.install.isValid());
    const SyncLogTail &log = program.log;
    // The follow-up's pass gets no reply; the regular check planned before it
    // fires meanwhile and, not planning, finds the pass in flight.
    program.server.queueReply(QByteArray(R"({"get_me_more":1})"));
    QVERIFY(program.run({ Reply::none() }, quickTimingsWithPassLimit));

    QTRY_VERIFY_WITH_TIMEOUT(program.server.closedByClient(3), 10000);
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncAll: Get me more"),
                 QStringLiteral("SyncAll: needToPlanNextSync: no"),
                 QStringLiteral("SyncAll: Is busy!"),
                 QStringLiteral("SyncParent: error: timed out"),
                 QStringLiteral("SyncAll: Is busy: true"),
                 acknowledgement }),
        qPrintable(log.text()));
    QCOMPARE(program.server.frameConnections().mid(0, 5), (QList<int> { 1, 1, 2, 3, 3 }));
}

QTEST_GUILESS_MAIN(TestSyncProgram)
#include "tst_syncprogram.moc"
