/*
 * Checks the tray's single-instance guard, which decides whether a new SingleInstance on a folder
 * may run or must hand its message to the one that already holds that folder. The table-driven
 * case sets up one earlier holder, then builds an instance and compares its isRunning verdict. The
 * holder can be an object in this process, a live or SIGKILLed helper process, or an object on
 * another folder. A second, later instance must always be refused, and its message must reach
 * whichever object or process holds the lock. Two smaller cases check that SIGTERM becomes a
 * "Session End" message once watchSessionEnd was called, and that a message read before anyone
 * connected to messageReceived is still delivered exactly once.
 */
#include <csignal>
#include <memory>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/framedmessage.h"
#include "common/processservices.h"
#include "tests/support/testpaths.h"
#include "tray/mainwindow/singleinstance.h"

using kv::tray::SingleInstance;

namespace {

// The text every refused start sends; a live helper echoes it on its standard output after
// "message ".
const QString hello = QStringLiteral("hello, first");

// Starts the helper on folder and reads its output until a newline arrives or 10 s pass with no
// output. Setup succeeds only if the output is exactly "held\n", so a helper that failed to take
// the lock, or printed anything else first, fails the row.
bool startHolder(QProcess &holder, const QString &folder)
{
    holder.start(kv::test::buildPath(QStringLiteral(KV_HOLDER)), { folder });
    if (!holder.waitForStarted(5000))
        return false;
    QByteArray out;
    while (!out.contains('\n') && holder.waitForReadyRead(10000))
        out += holder.readAllStandardOutput();
    return out == "held\n";
}

// Sets the file's modification time `seconds` into the past.
bool age(const QString &path, int seconds)
{
    // Access and modification times both get the same value: the current realtime clock minus
    // seconds, so age(path, 3600) puts both one hour back.
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    // AT_FDCWD resolves a relative path from the working directory, and flag 0 follows a symbolic
    // link; any failure returns false and fails the caller's QVERIFY.
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void decidesWhoRunsAndCarriesItsMessages_data();
    void decidesWhoRunsAndCarriesItsMessages();
    void sessionEndArrivesAsAMessage();
    void messageWaitsForItsReceiver();
};

void TestSingleInstance::decidesWhoRunsAndCarriesItsMessages_data()
{
    QTest::addColumn<QString>("holder"); // who took the lock before
    QTest::addColumn<bool>("agedLock"); // its lock file far older than any stale time
    QTest::addColumn<bool>("longFolder"); // a folder name too long for a socket address
    QTest::addColumn<bool>("running"); // the verdict for a new object

    // Only the two rows whose earlier holder is still alive, whether in this process or as a
    // helper, expect true. Leftovers of a killed helper, an aged lock on its own, and a lock on
    // another folder must all leave the folder free.
    QTest::addRow("nobody") << QStringLiteral("none") << false << false << false;
    QTest::addRow("object in this process") << QStringLiteral("this process") << false << false << true;
    QTest::addRow("live process") << QStringLiteral("live child") << false << false << true;
    QTest::addRow("live process, old lock") << QStringLiteral("live child") << true << false << true;
    QTest::addRow("killed process") << QStringLiteral("killed child") << false << false << false;
    QTest::addRow("killed process, old lock") << QStringLiteral("killed child") << true << false << false;
    QTest::addRow("another user's folder") << QStringLiteral("other folder") << false << false << false;
    // Sixty plus sixty characters on top of the temporary path push the socket path past the
    // length a Unix socket address holds, yet the verdicts must match the short-name rows.
    QTest::addRow("long folder name, nobody") << QStringLiteral("none") << false << true << false;
    QTest::addRow("long folder name, live process") << QStringLiteral("live child") << false << true << true;
    QTest::addRow("long folder name, killed process") << QStringLiteral("killed child") << false << true << false;
}

void TestSingleInstance::decidesWhoRunsAndCarriesItsMessages()
{
    QFETCH(QString, holder);
    QFETCH(bool, agedLock);
    QFETCH(bool, longFolder);
    QFETCH(bool, running);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder = dir.path();
    if (longFolder)
        folder += QLatin1Char('/') + QString(60, QLatin1Char('d')) + QLatin1Char('/') + QString(60, QLatin1Char('e'));
    QVERIFY(QDir().mkpath(folder));
    const QString otherFolder = dir.filePath(QStringLiteral("other"));
    QVERIFY(QDir().mkpath(otherFolder));

    std::unique_ptr<SingleInstance> inProcess;
    // For "other folder" the in-process object locks otherFolder, not folder; it must still find
    // itself first there.
    if (holder == QLatin1String("this process") || holder == QLatin1String("other folder")) {
        inProcess = std::make_unique<SingleInstance>(holder == QLatin1String("this process") ? folder : otherFolder);
        QVERIFY(!inProcess->isRunning());
    }
    QProcess child;
    // Runs on every return, including the early return of a failed QVERIFY, so no helper outlives
    // its row.
    const auto endChild = qScopeGuard([&child] {
        child.kill();
        child.waitForFinished(5000);
    });
    if (holder.endsWith(QLatin1String("child")))
        QVERIFY(startHolder(child, folder));
    if (holder == QLatin1String("killed child")) {
        // These checks prove that the lock file and the socket file are really left behind, so the
        // row tests stale leftovers and not an empty folder.
        child.kill(); // SIGKILL: nothing is cleaned up
        QVERIFY(child.waitForFinished(5000));
        QVERIFY(QFile::exists(kv::trayLockFile(folder)));
        QVERIFY(QFile::exists(folder + QStringLiteral("/kv_tray.socket")));
    }
    if (agedLock)
        QVERIFY(age(kv::trayLockFile(folder), 3600));

    SingleInstance instance(folder);
    QCOMPARE(instance.isRunning(), running);
    // The error stays empty in every row, including the long-folder ones.
    QCOMPARE(instance.errorString(), QString());

    // A later start is refused and its message reaches the one that runs.
    QSignalSpy toInstance(&instance, &SingleInstance::messageReceived);
    std::unique_ptr<QSignalSpy> toHolder;
    if (inProcess)
        toHolder = std::make_unique<QSignalSpy>(inProcess.get(), &SingleInstance::messageReceived);
    // This one is refused in every row: either the earlier holder or instance itself holds the
    // folder by now.
    SingleInstance later(folder);
    QVERIFY(later.isRunning());
    QVERIFY(later.sendMessage(hello));

    if (holder == QLatin1String("live child")) {
        QByteArray out;
        // readAllStandardOutput drains what it returns, so out gathers the output across QTRY
        // retries until the echoed line shows up.
        QTRY_VERIFY((out += child.readAllStandardOutput()).contains("message " + hello.toUtf8() + '\n'));
    } else if (running) {
        // Only "this process" reaches this branch, since the live helper is handled above; so
        // toHolder is set here.
        QTRY_COMPARE(toHolder->count(), 1);
        QCOMPARE(toHolder->first().first().toString(), hello);
    } else {
        QTRY_COMPARE(toInstance.count(), 1);
        QCOMPARE(toInstance.first().first().toString(), hello);
        if (toHolder)
            QCOMPARE(toHolder->count(), 0); // another user's kv_tray hears nothing
    }
    // While another holds the lock, the refused instance hears nothing either.
    if (running)
        QCOMPARE(toInstance.count(), 0);
}

void TestSingleInstance::sessionEndArrivesAsAMessage()
{
    QTemporaryDir dir;
    SingleInstance instance(dir.path());
    QVERIFY(!instance.isRunning());
    // Installed after the instance took the lock, in a fresh folder.
    instance.watchSessionEnd();
    QSignalSpy received(&instance, &SingleInstance::messageReceived);

    // Without a handler in place, SIGTERM's default action would end the test process instead of
    // yielding a message.
    QCOMPARE(::raise(SIGTERM), 0);
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toString(), QStringLiteral("Session End"));
}

void TestSingleInstance::messageWaitsForItsReceiver()
{
    QTemporaryDir dir;
    SingleInstance instance(dir.path());
    QVERIFY(!instance.isRunning());

    // The message arrives while nothing listens to it: the holder reads it
    // whole and closes the connection.
    QLocalSocket sender;
    // The socket file sits in the folder under the same name that the killed-helper rows check
    // for.
    sender.connectToServer(dir.filePath(QStringLiteral("kv_tray.socket")));
    QVERIFY(sender.waitForConnected(5000));
    sender.write(kv::FramedMessage::encode(QByteArrayLiteral("Session End")));
    // The holder closing its side shows that it has read the whole frame before any receiver
    // exists.
    QTRY_COMPARE(sender.state(), QLocalSocket::UnconnectedState);

    // The spy connects only now; the test expects the message read earlier to reach it all the
    // same.
    QSignalSpy received(&instance, &SingleInstance::messageReceived);
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toString(), QStringLiteral("Session End"));

    // Delivered once: a further receiver gets nothing more.
    QSignalSpy second(&instance, &SingleInstance::messageReceived);
    // Gives any repeated delivery the chance to run before the counts are checked.
    QCoreApplication::processEvents();
    QCOMPARE(received.count(), 1);
    QCOMPARE(second.count(), 0);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
