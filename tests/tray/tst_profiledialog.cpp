/*
 * Tests the tray's profile dialog, its busy wait dialog and the change-password dialog with
 * QtTest, driving the widgets directly and checking what reaches a FakeFramedServer on the
 * loopback address and which message boxes MessageBoxRecorder captures. A test that talks to the
 * server starts the server, queues its replies, writes its port into configs.ini with pointAt,
 * then builds the dialog with makeProfile and clicks. Modal dialogs are answered by callbacks
 * scheduled with whenModal before the call that opens them, because exec blocks until they end.
 * initTestCase moves into a temporary directory and writes user 42's device key; init restores the
 * reply time-out and drops the previous profile dialog.
 */
#include <algorithm>
#include <functional>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "common/devicekey.h"
#include "common/inisettings.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/account/serverprocessing.h"
#include "tray/login/changepassworddialog.h"
#include "tray/login/profiledialog.h"
#include "tray/mainwindow/waitdialog.h"

using kv::test::FakeFramedServer;
using kv::test::MessageBoxRecorder;
using kv::test::whenModal;
using kv::tray::changePasswordDialog;
using kv::tray::profileDialog;
using kv::tray::serverProcessing;
using kv::tray::waitDialog;
using Reply = FakeFramedServer::Reply;

// Lets Reply be a column type in the _data tables and be read back with QFETCH.
Q_DECLARE_METATYPE(FakeFramedServer::Reply)

namespace {

// Digests compared against what the dialogs compute or send as "pass"; they are lowercase hex, and
// the "upper-case current digest" row expects case to matter.
const QString secretHash = QStringLiteral("5eb65d433a752f20d1da4eb86c784c8a"); // "secret"
const QString n3wHash = QStringLiteral("0ef850b5604d6dc7d96a14c5d401e9fa"); // "n3w"
const QString emptyHash = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"); // ""
// How requests for user 42's device 7 begin.
const QByteArray head = "{\"uid\":42,\"pid\":7,\"key\":\"" + kv::test::TempInstall::testDeviceKey().toLatin1() + '"';
// Body of the box every failed save shows, after the "Error / " title prefix that box() adds.
const QString saveFailed =
    QStringLiteral("Error. The data was not saved. An error has occured.<br> The data was not changed");
// Default set by init; late-reply rows use 1500 ms under it, while time-out rows lower it to 400
// ms.
constexpr int replyTimeout = 3000; // long enough for a reply 1.5 s late

// Clicks every push button of the next modal waitDialog afterMs milliseconds later; it must be
// scheduled before the call that runs the wait, since exec does not return until the dialog ends.
void pressCancelOfWait(int afterMs)
{
    whenModal<waitDialog>(
        [](waitDialog *wait) {
            for (QPushButton *button : wait->findChildren<QPushButton *>())
                button->click();
        },
        afterMs);
}

// Formats the i-th recorded box as "title / text" so one QCOMPARE checks both; an index past the
// end gives "(no box)" rather than an out-of-range access, which lets a test assert that no box
// appeared.
QString box(const MessageBoxRecorder &boxes, int i)
{
    if (i >= boxes.boxes.size())
        return QStringLiteral("(no box)");
    return boxes.boxes.at(i).title + QStringLiteral(" / ") + boxes.boxes.at(i).text;
}

} // namespace

// QtTest runs each slot with init before it; each *_data slot supplies the rows for the slot of
// the same name.
class TestProfileDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void waitDialogEndsOnTimeoutOrCancel_data();
    void waitDialogEndsOnTimeoutOrCancel();

    void opensWithReplyValues_data();
    void opensWithReplyValues();

    void saveReportsServerOutcome_data();
    void saveReportsServerOutcome();
    void sendsSelectedLanguage_data();
    void sendsSelectedLanguage();
    void lateReplyIsNotTakenForNextRequest();
    void confirmationLetter_data();
    void confirmationLetter();

    void changePasswordChecks_data();
    void changePasswordChecks();
    void newPasswordIsSentOnlyWithOk_data();
    void newPasswordIsSentOnlyWithOk();

private:
    void pointAt(quint16 port);
    profileDialog *makeProfile(const QString &lang = QStringLiteral("ru"), const QString &hash = secretHash);

    // Working directory for the whole run; it must outlive every test because the current
    // directory points into it.
    QTemporaryDir m_dir;
    // Keeps the dialog built by makeProfile alive for the test's checks; it is destroyed by the
    // next init or at teardown.
    std::unique_ptr<profileDialog> m_profile;
};

void TestProfileDialog::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // "configs.ini" and "sync.log" are read and written in the working directory.
    QVERIFY(QDir::setCurrent(m_dir.path()));
    // User 42's device credential, which goes with every request by id.
    const QString keyPath = kv::DeviceKey::pathForUser(42);
    // mkpath creates the key file's parent folders; the write must put out at least one byte.
    QVERIFY(QDir().mkpath(QFileInfo(keyPath).path()));
    QFile key(keyPath);
    QVERIFY(key.open(QIODevice::WriteOnly));
    QVERIFY(key.write(kv::test::TempInstall::testDeviceKey().toLatin1()) > 0);
}

void TestProfileDialog::init()
{
    // Needed before each test because saveReportsServerOutcome lowers the time-out for some rows
    // and the setting lives on serverProcessing, not on one dialog.
    serverProcessing::setReplyTimeout(replyTimeout);
    // Destroys the previous test's dialog before this test builds its own.
    m_profile.reset();
}

void TestProfileDialog::pointAt(quint16 port)
{
    // Each call overwrites the port left by an earlier test with that of the server just started.
    kv::IniSettings settings(QStringLiteral("configs.ini"));
    settings.setValue(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("network/serverPort"), port);
}

profileDialog *TestProfileDialog::makeProfile(const QString &lang, const QString &hash)
{
    // Opens as user 42, device 7, matching head and the key written in initTestCase; hash is the
    // digest the profile later sends as "pass".
    m_profile = std::make_unique<profileDialog>(
        QStringLiteral("Ann"), QStringLiteral("user@example.com"), hash, lang, 42, 7, nullptr);
    return m_profile.get();
}

// ---- busy dialog --------------------------------------------------------------

void TestProfileDialog::waitDialogEndsOnTimeoutOrCancel_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("cancelAfter"); // -1: never pressed
    QTest::addColumn<int>("minElapsed");
    QTest::addColumn<int>("maxElapsed");

    // Columns: the waitDialog time-out, when Cancel is pressed, and a window for the elapsed ms.
    // "time-out" ends on its own after about 300 ms; "time-out 0" never ends by itself, so it must
    // last until the press at 600 ms.
    QTest::addRow("time-out") << 300 << -1 << 280 << 2500;
    QTest::addRow("cancel before the time-out") << 10000 << 50 << 40 << 2500;
    QTest::addRow("time-out 0 waits for cancel") << 0 << 600 << 580 << 3000;
}

void TestProfileDialog::waitDialogEndsOnTimeoutOrCancel()
{
    QFETCH(int, timeout);
    QFETCH(int, cancelAfter);
    QFETCH(int, minElapsed);
    QFETCH(int, maxElapsed);

    waitDialog wait(timeout, QStringLiteral("Updating..."), nullptr);
    // Fixed 140x140, frameless and modal, with at least one label showing a valid movie.
    QCOMPARE(wait.size(), QSize(140, 140));
    QVERIFY(wait.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(wait.isModal());
    const QList<QLabel *> labels = wait.findChildren<QLabel *>();
    QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel *l) {
        return l->movie() && l->movie()->isValid();
    }));
    // Scheduled before exec, which would otherwise block the press.
    if (cancelAfter >= 0)
        pressCancelOfWait(cancelAfter);
    QElapsedTimer clock;
    clock.start();
    // Time-out and Cancel both make exec return 1, so only the elapsed time tells them apart.
    QCOMPARE(wait.exec(), 1);
    QVERIFY2(
        clock.elapsed() >= minElapsed && clock.elapsed() <= maxElapsed, qPrintable(QString::number(clock.elapsed())));
}

// ---- profile dialog ---------------------------------------------------------

void TestProfileDialog::opensWithReplyValues_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("index");

    // Only the exact "ru" selects index 0; "en", "RU", an empty string and an unknown code all
    // land on index 1.
    QTest::addRow("ru") << QStringLiteral("ru") << 0;
    QTest::addRow("en") << QStringLiteral("en") << 1;
    QTest::addRow("upper-case RU") << QStringLiteral("RU") << 1;
    QTest::addRow("empty") << QString() << 1;
    QTest::addRow("Unknown") << QStringLiteral("Unknown") << 1;
}

void TestProfileDialog::opensWithReplyValues()
{
    QFETCH(QString, lang);
    QFETCH(int, index);

    profileDialog *profile = makeProfile(lang);
    QCOMPARE(profile->windowTitle(), QStringLiteral("User profile"));
    QCOMPARE(profile->loginEdit->text(), QStringLiteral("user@example.com"));
    QCOMPARE(profile->nameEdit->text(), QStringLiteral("Ann"));
    QCOMPARE(profile->langBox->currentIndex(), index);
    // Nothing has been edited yet, so OK starts disabled.
    QVERIFY(!profile->okButton->isEnabled());

    // Any edit enables OK, and changing the language back leaves it enabled.
    profile->langBox->setCurrentIndex(1 - index);
    // Two index changes happen although the final index equals the first, and OK must stay enabled
    // after them.
    profile->langBox->setCurrentIndex(index);
    QVERIFY(profile->okButton->isEnabled());
}

void TestProfileDialog::saveReportsServerOutcome_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QString>("expectedBox");

    // Only an exact quoted "done" within the time-out saves; unquoted done, silence, a reply later
    // than the time-out or a closed connection all give the generic failure.
    const QString success = QStringLiteral("Success / Your account data was successfully changed");
    const QString failure = QStringLiteral("Error / ") + saveFailed;
    QTest::addRow("done") << Reply::text("\"done\"") << replyTimeout << success;
    QTest::addRow("done after 1.5 s") << Reply::text("\"done\"", 1500) << replyTimeout << success;
    QTest::addRow("fail") << Reply::text("\"fail\"") << replyTimeout << failure;
    QTest::addRow("done without quotes") << Reply::text("done") << replyTimeout << failure;
    QTest::addRow("no reply within the time-out") << Reply::none() << 400 << failure;
    // An 800 ms reply against a 400 ms time-out counts as no reply.
    QTest::addRow("done after the time-out") << Reply::text("\"done\"", 800) << 400 << failure;
    QTest::addRow("connection closed") << Reply::close() << replyTimeout << failure;
    // Held back: said as such, with when to try again.
    QTest::addRow("held back, account")
        << Reply::text(R"({"held":40,"of":"account"})") << replyTimeout
        << QStringLiteral("Error / The data was not saved. This account's profile was changed too often for now. Try "
                          "again in 40 s.");
    // The held-back reply names who is held: "device" gives a different message from "account",
    // each with the seconds from "held".
    QTest::addRow("held back, device")
        << Reply::text(R"({"held":5,"of":"device"})") << replyTimeout
        << QStringLiteral("Error / The data was not saved. This device sent the account server too many requests for "
                          "now. Wait 5 s, then try again.");
}

void TestProfileDialog::saveReportsServerOutcome()
{
    QFETCH(Reply, reply);
    QFETCH(int, timeout);
    QFETCH(QString, expectedBox);

    FakeFramedServer server;
    QVERIFY(server.isListening());
    server.queueReply(reply);
    pointAt(server.serverPort());
    // Overrides the init value for this row only.
    serverProcessing::setReplyTimeout(timeout);
    MessageBoxRecorder boxes;

    profileDialog *profile = makeProfile();
    profile->nameEdit->setText(QStringLiteral("Bob"));
    QVERIFY(profile->okButton->isEnabled());
    // The click runs the whole save before returning: the request, the wait and the message box.
    profile->okButton->click();

    // The request is head followed by userinf with the unchanged login, the digest given to
    // makeProfile, the default "ru" and the edited name.
    QCOMPARE(server.requests(),
        QList<QByteArray> { head
            + R"(,"userinf":{"login":"user@example.com",)"
              R"("pass":"5ebe2294ecd0e0f08eab7690d2a6ee69","lang":"ru","name":"Bob"}})" });
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(box(boxes, 0), expectedBox);
    // Whether the row expects a save is read from the expected box's title.
    const bool saved = expectedBox.startsWith(QLatin1String("Success"));
    QCOMPARE(boxes.boxes.first().icon, saved ? QMessageBox::Information : QMessageBox::Warning);
    // Saved: the dialog ends Accepted. Otherwise it stays with its edits and OK.
    QCOMPARE(profile->result(), saved ? int(QDialog::Accepted) : int(QDialog::Rejected));
    QCOMPARE(profile->nameEdit->text(), QStringLiteral("Bob"));
    QVERIFY(profile->okButton->isEnabled());
    // The caller learns what was saved, and only when it was.
    const profileDialog::SavedUserData data = profile->savedUserData();
    QCOMPARE(data.saved, saved);
    if (saved) {
        QCOMPARE(QStringList({ data.name, data.login, data.passwordDigest }),
            QStringList({ QStringLiteral("Bob"), QStringLiteral("user@example.com"), secretHash }));
    }
}

void TestProfileDialog::sendsSelectedLanguage_data()
{
    QTest::addColumn<QString>("openedWith");
    QTest::addColumn<int>("select");
    QTest::addColumn<QByteArray>("sent");

    QTest::addRow("English chosen") << QStringLiteral("ru") << 1 << QByteArray(R"("lang":"en")");
    QTest::addRow("Russian chosen") << QStringLiteral("en") << 0 << QByteArray(R"("lang":"ru")");
}

void TestProfileDialog::sendsSelectedLanguage()
{
    QFETCH(QString, openedWith);
    QFETCH(int, select);
    QFETCH(QByteArray, sent);

    FakeFramedServer server;
    server.queueReply("\"done\"");
    pointAt(server.serverPort());
    MessageBoxRecorder boxes;

    profileDialog *profile = makeProfile(openedWith);
    profile->langBox->setCurrentIndex(select);
    // Calls the slot directly instead of clicking OK.
    profile->onOkButtonClicked();
    QCOMPARE(server.requests().size(), 1);
    QVERIFY2(server.requests().first().contains(sent), server.requests().first().constData());
}

// A wait ended by the user's Cancel leaves its request in flight; when that
// request's "done" arrives during the next attempt, it must not count as the
// next attempt's success.
void TestProfileDialog::lateReplyIsNotTakenForNextRequest()
{
    FakeFramedServer server;
    // The first request gets "done" 700 ms late, the second "fail" at once; Cancel at 50 ms ends
    // the first wait, so if the late "done" were matched to the second request, box 1 would read
    // Success and the result would be Accepted.
    server.queueReply(Reply::text("\"done\"", 700));
    server.queueReply(Reply::text("\"fail\""));
    pointAt(server.serverPort());
    MessageBoxRecorder boxes;

    profileDialog *profile = makeProfile();
    profile->nameEdit->setText(QStringLiteral("Bob"));
    pressCancelOfWait(50);
    profile->onOkButtonClicked();
    // A wait ended by Cancel shows the generic failure.
    QCOMPARE(box(boxes, 0), QStringLiteral("Error / ") + saveFailed);

    profile->nameEdit->setText(QStringLiteral("Carl"));
    profile->onOkButtonClicked();
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(server.requests().at(1).contains("\"name\":\"Carl\""));
    QCOMPARE(box(boxes, 1), QStringLiteral("Error / ") + saveFailed);
    // Exactly two boxes: the late "done" adds none of its own.
    QCOMPARE(boxes.boxes.size(), 2);
    QCOMPARE(profile->result(), int(QDialog::Rejected));
}

void TestProfileDialog::confirmationLetter_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("expectedBox");
    QTest::addColumn<int>("result");

    QTest::addRow("done") << Reply::text("\"done\"")
                          << QStringLiteral("Success / A confirmation letter was sent to your E-mail")
                          << int(QDialog::Accepted);
    QTest::addRow("fail") << Reply::text("\"fail\"")
                          << QStringLiteral("Error / Error. Cannot send the verification letter")
                          << int(QDialog::Rejected);
    QTest::addRow("connection closed") << Reply::close()
                                       << QStringLiteral("Error / Error. Cannot send the verification letter")
                                       << int(QDialog::Rejected);
    // The 300 s wait is also given in minutes.
    QTest::addRow("held back") << Reply::text(R"({"held":300,"of":"account"})")
                               << QStringLiteral(
                                      "Error / The verification letter was not sent. This account asked for too many "
                                      "confirmation letters for now. Try again in 300 s (about 5 min).")
                               << int(QDialog::Rejected);
}

void TestProfileDialog::confirmationLetter()
{
    QFETCH(Reply, reply);
    QFETCH(QString, expectedBox);
    QFETCH(int, result);

    FakeFramedServer server;
    server.queueReply(reply);
    pointAt(server.serverPort());
    MessageBoxRecorder boxes;

    profileDialog *profile = makeProfile();
    profile->confirmButton->click();
    // A confirmation request carries "sendconfirm":null after head and no userinf.
    QCOMPARE(server.requests(), QList<QByteArray> { head + R"(,"sendconfirm":null})" });
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(box(boxes, 0), expectedBox);
    // Only "done" makes the dialog Accepted.
    QCOMPARE(profile->result(), result);
    // A letter saves no user data.
    QVERIFY(!profile->savedUserData().saved);
}

// ---- change password ----------------------------------------------------------

void TestProfileDialog::changePasswordChecks_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("oldPassword");
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<QString>("expectedBox");
    QTest::addColumn<QString>("newHash"); // empty: the dialog stays open

    const QString accepted = QStringLiteral("Information / Click OK to apply changes");
    // Two checks: the old password's digest must equal current, and the new password must equal
    // its confirmation. When both fail, both messages appear, the mismatch first and joined by a
    // newline. An accepted change sets newHash to the new text's digest, even for an empty new
    // password.
    QTest::addRow("right old, equal new") << secretHash << QStringLiteral("secret") << QStringLiteral("n3w")
                                          << QStringLiteral("n3w") << accepted << n3wHash;
    QTest::addRow("right old, different new")
        << secretHash << QStringLiteral("secret") << QStringLiteral("n3w") << QStringLiteral("n3W")
        << QStringLiteral("Error / Temporary passwords do not match") << QString();
    QTest::addRow("wrong old, equal new")
        << secretHash << QStringLiteral("Secret") << QStringLiteral("n3w") << QStringLiteral("n3w")
        << QStringLiteral("Error / Invalid current password") << QString();
    QTest::addRow("wrong old, different new")
        << secretHash << QStringLiteral("x") << QStringLiteral("a") << QStringLiteral("b")
        << QStringLiteral("Error / Temporary passwords do not match\nInvalid current password") << QString();
    QTest::addRow("empty new password") << secretHash << QStringLiteral("secret") << QString() << QString() << accepted
                                        << emptyHash;
    QTest::addRow("new equals old") << secretHash << QStringLiteral("secret") << QStringLiteral("secret")
                                    << QStringLiteral("secret") << accepted << secretHash;
    // An empty old password still fails when the current digest is empty as well.
    QTest::addRow("empty old and no current digest")
        << QString() << QString() << QStringLiteral("n3w") << QStringLiteral("n3w")
        << QStringLiteral("Error / Invalid current password") << QString();
    // The current digest is compared case-sensitively, so its upper-case form never matches.
    QTest::addRow("upper-case current digest")
        << secretHash.toUpper() << QStringLiteral("secret") << QStringLiteral("n3w") << QStringLiteral("n3w")
        << QStringLiteral("Error / Invalid current password") << QString();
}

void TestProfileDialog::changePasswordChecks()
{
    QFETCH(QString, current);
    QFETCH(QString, oldPassword);
    QFETCH(QString, newPassword);
    QFETCH(QString, confirmation);
    QFETCH(QString, expectedBox);
    QFETCH(QString, newHash);

    MessageBoxRecorder boxes;
    changePasswordDialog dialog(current, nullptr);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Change password"));
    for (QLineEdit *edit : { dialog.oldEdit, dialog.newEdit, dialog.confirmEdit })
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
    dialog.oldEdit->setText(oldPassword);
    dialog.newEdit->setText(newPassword);
    dialog.confirmEdit->setText(confirmation);
    dialog.okButton->click();

    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(box(boxes, 0), expectedBox);
    QCOMPARE(dialog.newHash, newHash);
    // After a failed check newHash is an empty string, never a null one.
    QVERIFY(!dialog.newHash.isNull());
    // Rejected exactly when no new digest was produced.
    QCOMPARE(dialog.result(), newHash.isEmpty() ? int(QDialog::Rejected) : int(QDialog::Accepted));
    // A failed check leaves the fields as typed.
    QCOMPARE(dialog.oldEdit->text(), oldPassword);
    QCOMPARE(dialog.confirmEdit->text(), confirmation);
}

void TestProfileDialog::newPasswordIsSentOnlyWithOk_data()
{
    QTest::addColumn<QString>("replyDigest");
    QTest::addColumn<QString>("loginDigest");
    QTest::addColumn<bool>("changeAccepted");
    QTest::addColumn<bool>("pressOk");
    QTest::addColumn<QByteArray>("sentPass"); // empty: nothing sent

    // replyDigest goes to the constructor and loginDigest to setLoginPasswordHash; the old
    // password "secret" must match one of them.
    QTest::addRow("change, then OK") << secretHash << QString() << true << true << n3wHash.toLatin1();
    QTest::addRow("change, then Cancel") << secretHash << QString() << true << false << QByteArray();
    QTest::addRow("change dialog cancelled") << secretHash << QString() << false << false << QByteArray();
    // The stand-in account server sends "" for the digest: the login's digest
    // checks the old password.
    QTest::addRow("no digest in the reply") << QString() << secretHash << true << true << n3wHash.toLatin1();
}

void TestProfileDialog::newPasswordIsSentOnlyWithOk()
{
    QFETCH(QString, replyDigest);
    QFETCH(QString, loginDigest);
    QFETCH(bool, changeAccepted);
    QFETCH(bool, pressOk);
    QFETCH(QByteArray, sentPass);

    FakeFramedServer server;
    server.queueReply("\"done\"");
    pointAt(server.serverPort());
    MessageBoxRecorder boxes;

    profileDialog *profile = makeProfile(QStringLiteral("ru"), replyDigest);
    profile->setLoginPasswordHash(loginDigest);
    // Queued before onChangePassButtonClicked opens the change dialog; it either rejects it or
    // types the right old password with a matching new one.
    whenModal<changePasswordDialog>([changeAccepted](changePasswordDialog *dialog) {
        if (!changeAccepted) {
            dialog->reject();
            return;
        }
        dialog->oldEdit->setText(QStringLiteral("secret"));
        dialog->newEdit->setText(QStringLiteral("n3w"));
        dialog->confirmEdit->setText(QStringLiteral("n3w"));
        dialog->okButton->click();
    });
    profile->onChangePassButtonClicked();
    QCOMPARE(box(boxes, 0),
        changeAccepted ? QStringLiteral("Information / Click OK to apply changes") : QStringLiteral("(no box)"));
    // Nothing else was edited, so OK is enabled only by an accepted change.
    QCOMPARE(profile->okButton->isEnabled(), changeAccepted);

    if (pressOk)
        profile->okButton->click();
    else
        profile->cancelButton->click();
    // An empty sentPass covers both Cancel paths: no request may reach the server and the result
    // stays Rejected.
    if (sentPass.isEmpty()) {
        QCOMPARE(server.requests().size(), 0);
        QCOMPARE(profile->result(), int(QDialog::Rejected));
        return;
    }
    QCOMPARE(server.requests().size(), 1);
    // The new digest, not the one the dialog was opened with, is sent as "pass".
    QVERIFY2(server.requests().first().contains("\"pass\":\"" + sentPass + '"'), server.requests().first().constData());
    QCOMPARE(profile->result(), int(QDialog::Accepted));
}

// QTEST_MAIN creates the QApplication that the widgets need and runs the slots.
QTEST_MAIN(TestProfileDialog)
#include "tst_profiledialog.moc"
