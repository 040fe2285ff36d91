/*
 * Drives kv::tray::runTray once per check and looks at how the start ends. Each run builds a
 * TrayStartEnvironment whose tray test returns a fixed answer, whose window comes from
 * MainWindowTestEnvironment, and whose event loop only counts calls and returns 0. One data-driven
 * test sets up a single failing condition per row and checks the exit code, the recorded box and
 * its icon, the matching line on stderr, and sync.log. A second test checks that the timings
 * variable reaches the account reply timeout. init puts a fresh users.xml in place before every
 * test function and row.
 */
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include "common/processservices.h"
#include "tests/support/mainwindowtestenvironment.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"
#include "tray/account/serverprocessing.h"
#include "tray/login/authwindow.h"
#include "tray/mainwindow/mainwindowenvironment.h"
#include "tray/mainwindow/singleinstance.h"
#include "tray/mainwindow/traystart.h"

using kv::test::MessageBoxRecorder;
using kv::test::readFile;
using kv::tray::AuthWindow;
using kv::tray::TrayStartEnvironment;

namespace {

// Gives an empty string when no box was shown, so an empty expected value means "no box"; two
// boxes never equal a single expected entry.
QString boxTexts(const MessageBoxRecorder &boxes)
{
    QStringList texts;
    for (const auto &box : boxes.boxes)
        texts << box.title + QStringLiteral(": ") + box.text;
    return texts.join(QStringLiteral(" | "));
}

// What this process writes to its standard error while the object lives; it
// reaches the terminal no more.
class StandardErrorCapture
{
public:
    StandardErrorCapture()
    {
        // If the temporary file cannot be opened, m_saved stays -1: nothing is redirected and the
        // destructor restores nothing.
        if (!m_file.open())
            return;
        // Flushed before the swap so that output buffered earlier still goes to the terminal and
        // not into the file.
        std::fflush(stderr);
        // The duplicate keeps the original stderr alive so the destructor can put it back after
        // descriptor 2 has been pointed at the file.
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StandardErrorCapture()
    {
        // Matches the constructor's early return, where no redirection took place.
        if (m_saved < 0)
            return;
        // Flushed before restoring so that text still buffered during the capture lands in the
        // file.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StandardErrorCapture(const StandardErrorCapture &) = delete;
    StandardErrorCapture &operator=(const StandardErrorCapture &) = delete;

    // Flushes first so the file holds everything written up to now, then reads it back by name.
    QByteArray text()
    {
        std::fflush(stderr);
        return readFile(m_file.fileName()).toLocal8Bit();
    }

private:
    QTemporaryFile m_file;
    // -1 while no redirection is in effect.
    int m_saved = -1;
};

// Closes the login dialog, as its window's close button does, once it shows.
class LoginCloser : public QObject
{
public:
    LoginCloser()
    {
        // The dialog is shown inside runTray, where the test has no hook, so every tick rejects
        // each visible AuthWindow among the top-level widgets.
        connect(&m_timer, &QTimer::timeout, this, [] {
            for (QWidget *window : QApplication::topLevelWidgets()) {
                if (auto *login = qobject_cast<AuthWindow *>(window); login && login->isVisible())
                    login->reject();
            }
        });
        // Ticks arrive only while some event loop is processing events.
        m_timer.start(10);
    }

private:
    QTimer m_timer;
};

} // namespace

// kv_tray's start in this process: the tray test replaced (offscreen has no
// tray), message boxes recorded, and the event loop never entered.
class TestTrayStart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void endsBeforeTheWindow_data();
    void endsBeforeTheWindow();
    void appliesTheAccountReplyTimeout();

private:
    int run(bool trayAvailable = true);

    // Provides the working directory and the settings for every run.
    kv::test::TempInstall m_install;
    // Counts calls of the replaced event loop; it stays 0 whenever runTray ends before it builds
    // the window.
    int m_eventLoops = 0;
};

void TestTrayStart::initTestCase()
{
    QVERIFY(m_install.isValid());
    QVERIFY(QDir::setCurrent(m_install.path()));
    // The login dialog must not reach any account server.
    m_install.setSetting(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
    m_install.setSetting(QStringLiteral("network/serverPort"), 1);
}

void TestTrayStart::init()
{
    // Removes users.xml whether an earlier row left it as a file or as a folder, then copies the
    // template so that each test starts with a readable one.
    QFile::remove(m_install.filePath(QStringLiteral("users.xml")));
    QDir(m_install.filePath(QStringLiteral("users.xml"))).removeRecursively();
    QVERIFY(QFile::copy(
        kv::test::templatePath(QStringLiteral("users.xml")), m_install.filePath(QStringLiteral("users.xml"))));
    m_eventLoops = 0;
}

// With trayAvailable false, the "no tray" case follows. Because runEventLoop is replaced, no event
// loop is entered, and its 0 becomes the exit code whenever the window is reached.
int TestTrayStart::run(bool trayAvailable)
{
    TrayStartEnvironment environment;
    environment.trayAvailable = [trayAvailable] {
        return trayAvailable;
    };
    environment.window = kv::test::MainWindowTestEnvironment().value;
    environment.runEventLoop = [this](kv::tray::mainWindow &) {
        ++m_eventLoops;
        return 0;
    };
    const int result = kv::tray::runTray(environment);
    // No event loop ran to process deleteLater calls made during runTray, so they are delivered
    // here, before the next run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}

void TestTrayStart::endsBeforeTheWindow_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("box"); // "title: text", empty for none
    QTest::addColumn<QMessageBox::Icon>("icon");
    QTest::addColumn<bool>("writesNothing"); // not even a log line

    QTest::addRow("no system tray") << QStringLiteral("no tray") << 1
                                    << QStringLiteral("Korvel: I couldn't detect any system tray on this system.")
                                    << QMessageBox::Critical << true;
    QTest::addRow("already running") << QStringLiteral("running") << 1
                                     << QStringLiteral("Error: Korvel is already running!") << QMessageBox::Warning
                                     << true;
    QTest::addRow("login dialog closed") << QStringLiteral("close login") << 0 << QString() << QMessageBox::NoIcon
                                         << false;
    // The exit code is the one AuthWindow defines for users.xml problems, not 1.
    QTest::addRow("users.xml missing") << QStringLiteral("no users.xml") << int(AuthWindow::usersFileExitCode)
                                       << QStringLiteral("Error: Can't open users.xml") << QMessageBox::Critical
                                       << false;
    QTest::addRow("users.xml unreadable")
        << QStringLiteral("users.xml folder") << int(AuthWindow::usersFileExitCode)
        << QStringLiteral("Error: Can't open users.xml") << QMessageBox::Critical << false;
    // Every candidate temporary folder is open to everyone, so none is accepted and the start ends
    // with 1.
    QTest::addRow("no private temporary folder")
        << QStringLiteral("shared temp") << 1
        << QStringLiteral("Error: Korvel cannot create its private temporary folder.") << QMessageBox::Critical
        << false;
}

void TestTrayStart::endsBeforeTheWindow()
{
    QFETCH(QString, setup);
    QFETCH(int, result);
    QFETCH(QString, box);
    QFETCH(QMessageBox::Icon, icon);
    QFETCH(bool, writesNothing);

    const QString usersFile = m_install.filePath(QStringLiteral("users.xml"));
    if (setup == QLatin1String("no users.xml"))
        QVERIFY(QFile::remove(usersFile));
    if (setup == QLatin1String("users.xml folder"))
        QVERIFY(QFile::remove(usersFile) && QDir().mkdir(usersFile));

    // The scope guard puts TMPDIR back even when a QVERIFY returns early, so later rows see the
    // value from before.
    const QByteArray savedTemp = qgetenv("TMPDIR");
    const auto restoreTemp = qScopeGuard([savedTemp] {
        qputenv("TMPDIR", savedTemp);
    });
    QTemporaryDir shared;
    if (setup == QLatin1String("shared temp")) {
        // "KorvelTemp" and its fallback both open to everyone.
        QVERIFY(shared.isValid());
        // The fallback name carries the effective user id, for example "KorvelTemp-1000". chmod
        // sets 0777 regardless of the umask.
        for (const QString &name : { QStringLiteral("KorvelTemp"), QStringLiteral("KorvelTemp-%1").arg(::geteuid()) }) {
            QVERIFY(QDir(shared.path()).mkdir(name));
            QVERIFY(::chmod(QFile::encodeName(shared.filePath(name)).constData(), 0777) == 0);
        }
        // Points TMPDIR at the shared folder, so the run finds both folders there.
        qputenv("TMPDIR", QFile::encodeName(shared.path()));
    }

    // Another kv_tray of this user.
    std::unique_ptr<kv::tray::SingleInstance> running;
    if (setup == QLatin1String("running")) {
        // Holds the single-instance claim on the same temporary path; isRunning being false shows
        // this object got it first, so runTray finds it taken.
        running = std::make_unique<kv::tray::SingleInstance>(kv::tempPath());
        QVERIFY(!running->isRunning());
    }

    const QString logFile = m_install.filePath(QStringLiteral("sync.log"));
    // Existence and content are saved so that the rows marked writesNothing can prove the run
    // neither created sync.log nor added to it.
    const bool logExisted = QFile::exists(logFile);
    const QString logBefore = readFile(logFile);

    // All three live across run and are destroyed in reverse order, so stderr is restored before
    // the closer and the recorder go.
    MessageBoxRecorder boxes;
    LoginCloser closer;
    StandardErrorCapture errors;
    QCOMPARE(run(setup != QLatin1String("no tray")), result);

    QCOMPARE(boxTexts(boxes), box);
    if (!box.isEmpty())
        QCOMPARE(boxes.boxes.first().icon, icon);
    // A start from a terminal is told there too, whatever the build type.
    const QByteArray told = errors.text();
    // The text after the first ": " is the message. "Error: Can't open users.xml" gives "Can't
    // open users.xml", expected on stderr as "kv_tray: Can't open users.xml\n".
    const QString boxText = box.section(QStringLiteral(": "), 1);
    QVERIFY2(box.isEmpty() ? !told.contains("kv_tray: ") : told.contains("kv_tray: " + boxText.toUtf8() + '\n'),
        told.constData());
    QCOMPARE(m_eventLoops, 0); // no window was built
    if (writesNothing) {
        QCOMPARE(QFile::exists(logFile), logExisted);
        QCOMPARE(readFile(logFile), logBefore);
    }
    if (setup == QLatin1String("shared temp")) {
        // The log says which folders were refused.
        const QString added = readFile(logFile).mid(logBefore.size());
        // Only what this run appended is searched, so a path logged by an earlier row cannot
        // satisfy the check.
        QVERIFY2(added.contains(shared.filePath(QStringLiteral("KorvelTemp"))), qPrintable(added));
    }
}

void TestTrayStart::appliesTheAccountReplyTimeout()
{
    // The scope guard unsets the variable afterwards, even when a check fails.
    qputenv(kv::tray::MainWindowEnvironment::timingsVariable(), "accountReplyTimeout=1234");
    const auto restore = qScopeGuard([] {
        qunsetenv(kv::tray::MainWindowEnvironment::timingsVariable());
    });
    MessageBoxRecorder boxes;
    LoginCloser closer;
    // The closer rejects the login, so run returns 0; the reply timeout then shows that the start
    // applied the value 1234.
    QCOMPARE(run(), 0);
    QCOMPARE(kv::tray::serverProcessing::replyTimeout(), 1234);
}

QTEST_MAIN(TestTrayStart)
#include "tst_traystart.moc"
