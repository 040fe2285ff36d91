/*
 * Tests how the tray's main window handles account-server replies: user information at start,
 * program registration, opening the profile, saving it and changing the password. Each test queues
 * scripted replies on a FakeFramedServer, which answers requests in queue order, builds a
 * mainWindow against it, and then checks the window title, the per-user settings file, the
 * recorded message boxes and the part of sync.log written since init. Modal dialogs are driven by
 * whenModal callbacks registered before the action that opens them. init gives every test a new
 * server, resets the reply time-out and reseeds the settings, so one test's setup does not carry
 * into the next.
 */
#include <memory>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include "tests/support/fakeframedserver.h"
#include "tests/support/mainwindowtestenvironment.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/account/serverprocessing.h"
#include "tray/data/userstore.h"
#include "tray/login/changepassworddialog.h"
#include "tray/login/profiledialog.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/waitdialog.h"

using kv::test::child;
using kv::test::FakeFramedServer;
using kv::test::MessageBoxRecorder;
using kv::test::readFile;
using kv::test::whenModal;
using kv::tray::changePasswordDialog;
using kv::tray::mainWindow;
using kv::tray::profileDialog;
using kv::tray::serverProcessing;
using kv::tray::StoredUser;
using kv::tray::UserStore;
using kv::tray::waitDialog;
using Reply = FakeFramedServer::Reply;

// Lets Reply values sit in QTest data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(FakeFramedServer::Reply)

namespace {

// The window is built with these ids, and the expected request head is requestHead(42, 7), which
// matches them.
const int userId = 42;
const int programId = 7;
const QString login = QStringLiteral("ann@example.org");
const QString secretHash = QStringLiteral("5eb65d433a752f20d1da4eb86c784c8a"); // "secret"
const QString n3wHash = QStringLiteral("0ef850b5604d6dc7d96a14c5d401e9fa"); // "n3w"
// The per-user settings file for user 42, whose id is zero-padded to ten digits; init seeds it and
// userSetting reads it.
const QString userSettingsFile = QStringLiteral("users/0000000042/u_settings.ini");
const QString annTitle = QStringLiteral("Korvel Tool Manager | Ann [ann@example.org]");
const QString emailWarning = QStringLiteral(
    "Please verify your email.  (Click 'Profile' - 'Confirm email'  to send the verification letter to your email)");
const QString unavailable = QStringLiteral("Sorry. Server is unavailable. Try again later");
constexpr int replyTimeout = 3000; // long enough for a reply 1.5 s late

// Builds the JSON array the server sends for user information: login, the given digest, a language
// field, the name and a bare JSON boolean for the confirmed flag. For example, userInfo(hex,
// false) ends in "Ann",false], and an empty digest puts "" in the second slot.
QByteArray userInfo(const QString &digest, bool confirmed)
{
    return QStringLiteral(R"(["ann@example.org","%1","en","Ann",%2])")
        .arg(digest, confirmed ? QStringLiteral("true") : QStringLiteral("false"))
        .toUtf8();
}

// Flattens the recorded boxes to "title / text" in the order they were shown, so a test can
// compare them with a literal QStringList such as "Warning / " + emailWarning.
QStringList boxTexts(const MessageBoxRecorder &boxes)
{
    QStringList texts;
    for (const auto &box : boxes.boxes)
        texts << box.title + QStringLiteral(" / ") + box.text;
    return texts;
}

} // namespace

// Each test slot runs once for every row that its _data slot adds, and init runs before each row.
class TestMainWindowAccount : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void userInformationReplies_data();
    void userInformationReplies();
    void programRegistrationReplies_data();
    void programRegistrationReplies();

    void userProfileOpensOnlyOnItsOwnReply_data();
    void userProfileOpensOnlyOnItsOwnReply();
    void titleFollowsWhatTheProfileSaved_data();
    void titleFollowsWhatTheProfileSaved();
    void changedPasswordReachesTheStoredUsers_data();
    void changedPasswordReachesTheStoredUsers();

private:
    // The window of an online login; its start asks the server (the first
    // scripted reply) for the account's data.
    std::unique_ptr<mainWindow> makeOnlineWindow();
    // Reads one key from the per-user settings file on disk, where the window saved it.
    QVariant userSetting(const QString &key) const;
    // Returns only the sync.log text that follows the length recorded in init, so lines from
    // earlier rows cannot satisfy a contains check.
    QString logSince() const { return readFile(m_install.filePath(QStringLiteral("sync.log"))).mid(m_logStart); }

    kv::test::TempInstall m_install;
    kv::test::MainWindowTestEnvironment m_environment;
    std::unique_ptr<FakeFramedServer> m_server;
    // Length of sync.log when the current row started; logSince cuts from here.
    int m_logStart = 0;
};

void TestMainWindowAccount::initTestCase()
{
    // Runs once before all rows and prepares the install folder for user 42.
    QVERIFY(kv::test::prepareMainWindowFolder(m_install, userId));
}

void TestMainWindowAccount::init()
{
    // A new server for each row, whose port goes into the install settings so the window connects
    // to it.
    m_server = std::make_unique<FakeFramedServer>();
    QVERIFY(m_server->isListening());
    m_install.setSetting(QStringLiteral("network/serverPort"), m_server->serverPort());
    // Reset here because one profile row lowers the time-out to 300 ms.
    serverProcessing::setReplyTimeout(replyTimeout);
    m_environment = kv::test::MainWindowTestEnvironment();
    m_environment.value.userInfoWait = 50;
    QSettings settings(m_install.filePath(userSettingsFile), QSettings::IniFormat);
    // Seeds the values that failed replies must leave alone: the name "Zoe" and program id 7.
    settings.setValue(QStringLiteral("desktop/trayPopup"), false);
    settings.setValue(QStringLiteral("device/userName"), QStringLiteral("Zoe"));
    settings.setValue(QStringLiteral("device/programmId"), programId);
    // Marks where this row's log output begins.
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();
}

std::unique_ptr<mainWindow> TestMainWindowAccount::makeOnlineWindow()
{
    // The third argument is true, which makes this the online-login window whose start sends the
    // user-information request.
    return std::make_unique<mainWindow>(userId, programId, true, nullptr, m_environment.value);
}

QVariant TestMainWindowAccount::userSetting(const QString &key) const
{
    return QSettings(m_install.filePath(userSettingsFile), QSettings::IniFormat).value(key);
}

void TestMainWindowAccount::userInformationReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("title"); // empty: none set
    QTest::addColumn<QString>("storedName");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("logged"); // what shows the reply was read

    // A recognisable digest, so the test can check that it never appears in the log.
    const QString hex = QStringLiteral("0123456789abcdef0123456789abcdef");
    QTest::addRow("confirmed account") << userInfo(hex, true) << annTitle << QStringLiteral("Ann") << QStringList()
                                       << QString();
    QTest::addRow("address not confirmed") << userInfo(hex, false) << annTitle << QStringLiteral("Ann")
                                           << QStringList { QStringLiteral("Warning / ") + emailWarning } << QString();
    // A failed read changes nothing: no title, the stored name stays, no warning.
    QTest::addRow("user not found") << QByteArray("\"fail\"") << QString() << QStringLiteral("Zoe") << QStringList()
                                    << QStringLiteral("User not found");
    QTest::addRow("not JSON") << QByteArray("<html>") << QString() << QStringLiteral("Zoe") << QStringList()
                              << QStringLiteral("Parse error: ");
    QTest::addRow("short array") << QByteArray(R"(["ann@example.org","x"])") << QString() << QStringLiteral("Zoe")
                                 << QStringList() << QStringLiteral("Parse error: ");
    // A held-back reply gives the wait in seconds and its scope; the expected log line repeats the
    // 20 s.
    QTest::addRow("held back") << QByteArray(R"({"held":20,"of":"network"})") << QString() << QStringLiteral("Zoe")
                               << QStringList()
                               << QStringLiteral(
                                      "held back: Too many requests came from this computer's network. Try again in "
                                      "20 s.");
}

void TestMainWindowAccount::userInformationReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, title);
    QFETCH(QString, storedName);
    QFETCH(QStringList, boxes);
    QFETCH(QString, logged);

    // The reply is queued before the window exists because the window's start already sends the
    // request.
    m_server->queueReply(reply);
    MessageBoxRecorder recorder;
    auto window = makeOnlineWindow();
    // Exactly one request goes out: the head for user 42 and program 7, followed by
    // "userinf":null.
    QTRY_COMPARE(m_server->requests(), QList<QByteArray> { kv::test::requestHead(42, 7) + R"(,"userinf":null})" });
    // Rows that fail leave the title empty, so waiting for an empty title would pass before the
    // reply is read; those rows wait for their log line instead.
    if (logged.isEmpty())
        QTRY_COMPARE(window->windowTitle(), title);
    else
        QTRY_VERIFY(logSince().contains(logged));
    // Checked again after the wait, in case the title was set later.
    QCOMPARE(window->windowTitle(), title);
    QCOMPARE(userSetting(QStringLiteral("device/userName")).toString(), storedName);
    QCOMPARE(boxTexts(recorder), boxes);
    // The digest never reaches the log.
    QVERIFY(!logSince().contains(QLatin1String("0123456789abcdef")));
}

void TestMainWindowAccount::programRegistrationReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("stored");

    // A numeric reply replaces the stored id 7 with 42.
    QTest::addRow("a number") << QByteArray("42") << 42;
    // A reply that is not a number keeps the id stored before.
    QTest::addRow("not a number") << QByteArray("x12") << programId;
}

void TestMainWindowAccount::programRegistrationReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, stored);

    // Built with false, so no start-up request goes out and the single queued reply answers the
    // registration.
    auto window = std::make_unique<mainWindow>(userId, programId, false, nullptr, m_environment.value);
    m_server->queueReply(reply);
    window->accountServer()->registerProgram(userId, 1, QStringLiteral("129"));
    // Waits until the reply has been read before checking what was stored.
    QTRY_VERIFY(logSince().contains(QLatin1String("serverProcessing:onReadyRead: ")));
    QCOMPARE(userSetting(QStringLiteral("device/programmId")).toInt(), stored);
    // No user information was handled, so the title was never set.
    QVERIFY(window->windowTitle().isEmpty());
}

void TestMainWindowAccount::userProfileOpensOnlyOnItsOwnReply_data()
{
    QTest::addColumn<Reply>("reply"); // to the profile's request
    QTest::addColumn<int>("replyTimeout");
    QTest::addColumn<int>("cancelWaitAfter"); // -1: the wait is not cancelled
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QStringList>("boxes");

    // A reply delayed 1.5 s still fits the 3000 ms time-out and opens the profile. Cancelling
    // after 100 ms opens nothing, and a silent server with a 300 ms time-out shows the unavailable
    // error.
    QTest::addRow("reply after 1.5 s") << Reply::text(userInfo(secretHash, true), 1500) << replyTimeout << -1 << true
                                       << QStringList();
    QTest::addRow("wait cancelled") << Reply::text(userInfo(secretHash, true), 1500) << replyTimeout << 100 << false
                                    << QStringList();
    QTest::addRow("user not found") << Reply::text("\"fail\"") << replyTimeout << -1 << false
                                    << QStringList { QStringLiteral("Error / User not found") };
    QTest::addRow("connection closed") << Reply::close() << replyTimeout << -1 << false
                                       << QStringList { QStringLiteral("Error / ") + unavailable };
    QTest::addRow("no reply within the time-out")
        << Reply::none() << 300 << -1 << false << QStringList { QStringLiteral("Error / ") + unavailable };
    QTest::addRow("held back") << Reply::text(R"({"held":9,"of":"account"})") << replyTimeout << -1 << false
                               << QStringList { QStringLiteral(
                                      "Error / This account asked for its data too often for now. Try again in 9 s.") };
}

void TestMainWindowAccount::userProfileOpensOnlyOnItsOwnReply()
{
    QFETCH(Reply, reply);
    QFETCH(int, replyTimeout);
    QFETCH(int, cancelWaitAfter);
    QFETCH(bool, opens);
    QFETCH(QStringList, boxes);

    // The first reply answers the start-up request and the second answers the profile's request.
    m_server->queueReply(userInfo(secretHash, true));
    m_server->queueReply(reply);
    MessageBoxRecorder recorder;
    auto window = makeOnlineWindow();
    // Waiting for the title makes sure the start-up reply has been read before the time-out
    // changes.
    QTRY_COMPARE(window->windowTitle(), annTitle);
    // Set only now, so the row's time-out applies to the profile's request alone.
    serverProcessing::setReplyTimeout(replyTimeout);

    QStringList waitTexts;
    // The third argument is qMax(0, cancelWaitAfter), which turns -1 into 0 for rows that do not
    // cancel.
    const QPointer<QTimer> waitWatch = whenModal<waitDialog>(
        [this, &waitTexts, cancelWaitAfter](waitDialog *wait) {
            // Collects every non-empty label text, which is compared with the wait message.
            for (QLabel *label : wait->findChildren<QLabel *>()) {
                if (!label->text().isEmpty())
                    waitTexts << label->text();
            }
            if (cancelWaitAfter >= 0) {
                // The user cancels a wait for a request that went out; a
                // busy machine may not have sent it 100 ms in.
                if (!QTest::qWaitFor(
                        [this] {
                            return m_server->requests().size() >= 2;
                        },
                        5000))
                    qWarning("the profile's request has not reached the server");
                // The first push button found in the wait dialog is clicked to cancel it.
                wait->findChild<QPushButton *>()->click();
            }
        },
        qMax(0, cancelWaitAfter));
    QStringList opened;
    // Records the name and login the dialog was filled with, then cancels it so the title must
    // stay as it was.
    const QPointer<QTimer> profileWatch = whenModal<profileDialog>([&opened](profileDialog *profile) {
        opened << profile->nameEdit->text() << profile->loginEdit->text();
        profile->cancelButton->click();
    });
    // Deletes any watch timer that is still alive; a QPointer whose timer is already gone is null,
    // and deleting null does nothing.
    const auto stopWatching = qScopeGuard([&] {
        delete waitWatch;
        delete profileWatch;
    });
    // The checks below run once the triggered action has returned.
    child<QAction>(window.get(), QStringLiteral("userProfileAction"))->trigger();

    // Two requests: the one sent at start and the profile's own.
    QCOMPARE(m_server->requests().size(), 2);
    QCOMPARE(m_server->requests().at(1), kv::test::requestHead(42, 7) + R"(,"userinf":null})");
    // (A wait that ends at once may end before anyone looks.)
    if (reply.delayMs > 0 || reply.kind == Reply::Silent)
        QCOMPARE(waitTexts, QStringList { QStringLiteral("Data reading from server...") });
    const QStringList filled = opens ? QStringList { QStringLiteral("Ann"), login } : QStringList();
    QCOMPARE(opened, filled);
    QCOMPARE(boxTexts(recorder), boxes);
    // Cancelled dialog or failed read: the title stays.
    QCOMPARE(window->windowTitle(), annTitle);
    if (cancelWaitAfter >= 0) {
        // The reply that comes after all is still read, and opens nothing.
        QTRY_COMPARE(logSince().count(QStringLiteral("serverProcessing:onReadyRead: ")), 2);
        // Lets any handler of the late reply run before checking that nothing opened.
        QCoreApplication::processEvents();
        QVERIFY(opened.isEmpty());
        QVERIFY(!QApplication::activeModalWidget());
    }
}

void TestMainWindowAccount::titleFollowsWhatTheProfileSaved_data()
{
    QTest::addColumn<bool>("confirmationLetter"); // else the update is saved
    QTest::addColumn<QString>("title");

    QTest::addRow("name saved") << false << QStringLiteral("Korvel Tool Manager | Bob [ann@example.org]");
    // The dialog ends Accepted, but the edited name was never saved.
    QTest::addRow("confirmation letter sent") << true << annTitle;
}

void TestMainWindowAccount::titleFollowsWhatTheProfileSaved()
{
    QFETCH(bool, confirmationLetter);
    QFETCH(QString, title);

    // Three replies in order: start-up information, the profile's fetch, and "done" for the save
    // or the confirmation letter.
    m_server->queueReply(userInfo(secretHash, true));
    m_server->queueReply(userInfo(secretHash, true));
    m_server->queueReply("\"done\"");
    MessageBoxRecorder recorder;
    auto window = makeOnlineWindow();
    QTRY_COMPARE(window->windowTitle(), annTitle);

    int results = -1;
    // Changes the name to Bob, then either saves or asks for the confirmation letter.
    whenModal<profileDialog>([&results, confirmationLetter](profileDialog *profile) {
        profile->nameEdit->setText(QStringLiteral("Bob"));
        if (confirmationLetter)
            profile->confirmButton->click();
        else
            profile->okButton->click();
        // The result is read inside the callback, while the dialog object still exists.
        results = profile->result();
    });
    child<QAction>(window.get(), QStringLiteral("userProfileAction"))->trigger();
    QCOMPARE(results, int(QDialog::Accepted));
    // Each of the three queued replies answered one request.
    QCOMPARE(m_server->requests().size(), 3);
    QCOMPARE(window->windowTitle(), title);
    // The name kv_server shows is the one the server last gave.
    QCOMPARE(userSetting(QStringLiteral("device/userName")).toString(), QStringLiteral("Ann"));
}

void TestMainWindowAccount::changedPasswordReachesTheStoredUsers_data()
{
    QTest::addColumn<bool>("remembered"); // "Remember me" stored a digest for the login

    QTest::addRow("remembered") << true;
    QTest::addRow("not remembered") << false;
}

// The stand-in account server sends no digest with the user information; the
// profile then checks the current password against the login's digest.
void TestMainWindowAccount::changedPasswordReachesTheStoredUsers()
{
    QFETCH(bool, remembered);

    {
        // Starts from an empty users element, so the store holds only the two users added below.
        QFile::remove(m_install.filePath(QStringLiteral("users.xml")));
        QFile file(m_install.filePath(QStringLiteral("users.xml")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<users/>");
    }
    UserStore store(m_install.path());
    QVERIFY(store.load());
    // The remembered flag decides whether the login keeps a digest; a second user with the same
    // digest lets the test check that it is left unchanged.
    QVERIFY(store.acceptUser(login, userId, remembered, secretHash));
    QVERIFY(store.acceptUser(QStringLiteral("other@example.org"), 43, true, secretHash));

    // A start-up reply without a digest, then two rounds of profile fetch plus "done", one round
    // for each password change.
    m_server->queueReply(userInfo(QString(), true));
    for (int i = 0; i < 2; ++i) {
        m_server->queueReply(userInfo(QString(), true));
        m_server->queueReply("\"done\"");
    }
    MessageBoxRecorder recorder;
    auto window = makeOnlineWindow();
    // Gives the window the login's digest, which the profile checks the current password against.
    window->setAdmittedLogin(login, secretHash);
    QTRY_COMPARE(window->windowTitle(), annTitle);

    // The password changes from "secret" to "n3w", and then from "n3w" on;
    // OK once the profile has taken the new password.
    const auto changePassword = [](const QString &current, const QString &next) {
        // The change-password watch is registered before the profile opens that dialog.
        whenModal<profileDialog>([current, next](profileDialog *profile) {
            whenModal<changePasswordDialog>([current, next](changePasswordDialog *change) {
                change->oldEdit->setText(current);
                change->newEdit->setText(next);
                change->confirmEdit->setText(next);
                change->okButton->click();
            });
            // Polls every 10 ms and is parented to the profile, so it goes away with it. It clicks
            // OK only once the profile is the active modal widget again and its OK button is
            // enabled.
            auto *poll = new QTimer(profile);
            QObject::connect(poll, &QTimer::timeout, profile, [profile, poll] {
                if (QApplication::activeModalWidget() != profile || !profile->okButton->isEnabled())
                    return;
                poll->stop();
                profile->okButton->click();
            });
            poll->start(10);
            // Opens the change-password dialog, which the inner watch fills and accepts.
            profile->onChangePassButtonClicked();
        });
    };
    changePassword(QStringLiteral("secret"), QStringLiteral("n3w"));
    child<QAction>(window.get(), QStringLiteral("userProfileAction"))->trigger();
    // The third request (index 2) must carry the new digest; on failure the request text is
    // printed.
    QVERIFY2(m_server->requests().at(2).contains(n3wHash.toLatin1()), m_server->requests().at(2).constData());

    UserStore after(m_install.path());
    QVERIFY(after.load());
    // A remembered login now stores the new digest; one that is not remembered keeps an empty one.
    QCOMPARE(after.users().at(after.findUser(login)).pass, remembered ? n3wHash : QString());
    QCOMPARE(after.users().at(after.findUser(QStringLiteral("other@example.org"))).pass, secretHash);
    // The new digest must not be written to the log.
    QVERIFY(!logSince().contains(n3wHash));

    // Starting from "n3w" passes the current-password check only if the profile now compares
    // against the updated digest.
    changePassword(QStringLiteral("n3w"), QStringLiteral("n4w"));
    child<QAction>(window.get(), QStringLiteral("userProfileAction"))->trigger();
    // Five requests in all: the start-up request and two for each change.
    QCOMPARE(m_server->requests().size(), 5);
    // One "apply changes" box appears for each change, and no box reports an invalid current
    // password.
    QCOMPARE(boxTexts(recorder).filter(QStringLiteral("Click OK to apply changes")).size(), 2);
    QVERIFY(boxTexts(recorder).filter(QStringLiteral("Invalid current password")).isEmpty());
}

QTEST_MAIN(TestMainWindowAccount)
#include "tst_mainwindowaccount.moc"
