#include <memory>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedLayout>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "common/clienttls.h"
#include "common/devicekey.h"
#include "common/log.h"
#include "common/programfolder.h"
#include "tests/support/accountstandin.h"
#include "tests/support/connectproxy.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testpaths.h"
#include "tests/support/windowtesting.h"
#include "tray/account/serverprocessing.h"
#include "tray/data/privatefile.h"
#include "tray/data/userstore.h"
#include "tray/dialogs/proxytab.h"
#include "tray/login/authwindow.h"

using kv::test::child;
using kv::test::ConnectProxy;
using kv::test::FakeFramedServer;
using kv::test::MessageBoxRecorder;
using kv::tray::AuthWindow;
using kv::tray::proxyTab;
using kv::tray::StoredUser;
using kv::tray::UserStore;

namespace {

// The login of the first seeded entry and the one typed in most scripted tests, so it matches the
// login the window offers by default.
const QString login = QStringLiteral("user@example.com");
const QString secret = QStringLiteral("secret");
// The digest the tests expect for `secret`: registration stores it as the entry's `pass`, the
// login form sends it as "pass", and offline admission is checked against it.
const QString secretHash = QStringLiteral("5eb65d433a752f20d1da4eb86c784c8a");
// Reply for a successful auth: uid 42 matches the suid 42 the tests seed, pid 7 is the device id a
// new installation adopts (expectedPid 7), and srv ends up in network/syncSrv.
const QByteArray okReply = QByteArrayLiteral("{\"uid\":42,\"pid\":7,\"srv\":\"sync.test\"}");
// Both texts are built into the expected offline boxes, e.g. "Error: " + unavailable when the
// login is not stored and "Warning: " + offlineWarning when the user is admitted offline.
const QString unavailable = QStringLiteral("Sorry. Server is unavailable. Try again later");
const QString offlineWarning = QStringLiteral(
    "Currently synchronization server is unavailable. You can work locally, however, your data will not be "
    "synchronized.");

// Returns an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one and has size 0.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "users.xml" with one line per entry: login, store, pass, suid.
QByteArray usersXml(const QList<StoredUser> &users)
{
    // Entries are written in list order with their `number` attribute as given; nothing is
    // renumbered, so tests control which entry counts as the first.
    QByteArray xml = "<!DOCTYPE users>\n<users>\n";
    for (const StoredUser &u : users) {
        xml += " <user number=\"" + QByteArray::number(u.number) + "\"><login>" + u.login.toUtf8() + "</login><store>"
            + QByteArray::number(u.store) + "</store><pass>" + u.pass.toUtf8() + "</pass><suid>"
            + QByteArray::number(u.suid) + "</suid></user>\n";
    }
    return xml + "</users>\n";
}

// Builds a StoredUser both for seeding and for whole-entry QCOMPARE checks; in these tests store 1
// goes with the digest in `pass` (password remembered) and store 0 with an empty `pass`.
StoredUser entry(int number, const QString &name, int store, const QString &pass, int suid)
{
    StoredUser user;
    user.number = number;
    user.login = name;
    user.store = store;
    user.pass = pass;
    user.suid = suid;
    return user;
}

// Joins the recorded boxes as "title: text" with " | " between them, e.g. two errors give "Error:
// A | Error: B"; with no boxes it returns an empty string, which compares equal to QString().
QString boxTexts(const MessageBoxRecorder &boxes)
{
    QStringList texts;
    for (const auto &box : boxes.boxes)
        texts << box.title + QStringLiteral(": ") + box.text;
    return texts.join(QStringLiteral(" | "));
}

// A program folder from the template that is the working directory while the
// object lives, with the account server at `port`.
class Install
{
public:
    // The working directory moves into the install first, so relative paths the window uses such
    // as users.xml and users/... resolve inside it; version 3 and build b7 appear in a new
    // device's request as "ver":"3 b7".
    Install(quint16 port, const QString &home)
        : m_home(home)
    {
        QDir::setCurrent(m_install.path());
        m_install.setSetting(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
        m_install.setSetting(QStringLiteral("network/serverPort"), port);
        m_install.setSetting(QStringLiteral("about/version"), 3);
        m_install.setSetting(QStringLiteral("about/build"), QStringLiteral("b7"));
        m_install.setSetting(QStringLiteral("lang/current"), QStringLiteral("en"));
    }
    // The body runs before m_install is destroyed, so the temporary folder stops being the working
    // directory before it goes away, and the next test starts again from m_home.
    ~Install() { QDir::setCurrent(m_home); }

    bool isValid() const { return m_install.isValid(); }
    QString filePath(const QString &name) const { return m_install.filePath(name); }
    QVariant setting(const QString &key) const { return m_install.setting(key); }
    void setSetting(const QString &key, const QVariant &value) { m_install.setSetting(key, value); }
    // A failing QVERIFY here returns only from this helper; the test is still marked failed but
    // goes on running.
    void setUsers(const QList<StoredUser> &users)
    {
        QVERIFY(kv::tray::PrivateFile::write(filePath(QStringLiteral("users.xml")), usersXml(users)));
    }
    // pid.dat holds the encoded device id; registersANewUser expects that encoding to take 4
    // bytes.
    void setPid(int pid)
    {
        QVERIFY(
            kv::tray::PrivateFile::write(filePath(QStringLiteral("pid.dat")), kv::tray::PrivateFile::encodeId(pid)));
    }
    // Reads users.xml back through a fresh UserStore, so the result is what the window left on
    // disk, not any state it holds in memory.
    QList<StoredUser> users() const
    {
        UserStore store(m_install.path());
        store.load();
        return store.users();
    }
    // With no pid.dat the tests expect 0 here, the value they use for a new installation.
    int pid() const { return UserStore(m_install.path()).readPid(); }
    // The user folder is created first because the key lives under it; if mkpath fails, no key is
    // written and false is returned.
    bool setDeviceKey(int userId)
    {
        return QDir(m_install.path()).mkpath(kv::ProgramFolder::userFolder(userId)) && m_install.setDeviceKey(userId);
    }

private:
    kv::test::TempInstall m_install;
    QString m_home;
};

} // namespace

class TestAuthWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    // With the stand-in account server.
    void registersANewUser();
    void logsInOnTheKnownDevice();
    void refusesAWrongPassword();
    // A server this installation cannot verify gets nothing, and the box says
    // where the authority's file comes from and where it goes.
    void explainsAServerItCannotVerify_data();
    void explainsAServerItCannotVerify();

    // With the scripted fake server.
    void sendsTheLoginFormTheInstallationNeeds_data();
    void sendsTheLoginFormTheInstallationNeeds();
    void tellsARequestHeldBackAsWhatItIs_data();
    void tellsARequestHeldBackAsWhatItIs();
    void checksTheInputBeforeSending_data();
    void checksTheInputBeforeSending();
    void emailCheck_data();
    void emailCheck();
    void signUpWaitsForAllFields();
    void logsInAutomatically_data();
    void logsInAutomatically();
    void keepsTheDialogOpenWhenTheFolderFails();
    void refusesAnAnswerWithoutUser();
    void stopsWithoutUsersFile();

    // Account server unreachable.
    void worksOfflineOnlyWithTheRememberedPassword_data();
    void worksOfflineOnlyWithTheRememberedPassword();

    // Proxy.
    void proxyPaneShowsTheStoredValues_data();
    void proxyPaneShowsTheStoredValues();
    void proxyDialogStoresAndApplies();
    void proxyDialogCancelChangesNothing();
    void storedProxyIsUsedFromTheStart();

    void screenshotsOfBothPages_data();
    void screenshotsOfBothPages();

private:
    bool startAccountServer();
    // Runs the proxy dialog of `window`, letting `fill` set its pane before the
    // button `buttonText` is pressed.
    void runProxyDialog(AuthWindow &window, const std::function<void(proxyTab *)> &fill, const QString &buttonText);

    QTemporaryDir m_home; // the working directory between tests, and "sync.log"
    QProcess m_accountServer;
    quint16 m_accountPort = 0;
};

// The working directory is m_home before the log is set up, and stopsWithoutUsersFile reads
// sync.log there; the 5000 ms reply timeout bounds how long an unanswered request waits before the
// window gives up.
void TestAuthWindow::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(QDir::setCurrent(m_home.path()));
    kv::Log::instance();
    kv::tray::serverProcessing::setReplyTimeout(5000);
    QVERIFY(startAccountServer());
}

void TestAuthWindow::cleanupTestCase()
{
    // Terminate asks the process to stop; the wait gives it up to 10 s before the test binary
    // exits.
    m_accountServer.terminate();
    m_accountServer.waitForFinished(10000);
}

bool TestAuthWindow::startAccountServer()
{
    m_accountPort = kv::test::startAccountStandIn(m_accountServer,
        m_home.filePath(QStringLiteral("account.db3")),
        { QStringLiteral("--srv"), QStringLiteral("sync.test") });
    return m_accountPort != 0;
}

// A fresh install has no device id, so the window opens on the registration page. A successful
// sign-up must leave the ids, the user folder seeded from the template, the settings, the device
// key and a single remembered users.xml entry.
void TestAuthWindow::registersANewUser()
{
    Install install(m_accountPort, m_home.path());
    QVERIFY(install.isValid());
    MessageBoxRecorder boxes;
    AuthWindow window;
    QSignalSpy accepted(&window, &QDialog::accepted);
    QCOMPARE(window.currentPage(), int(AuthWindow::RegistrationPage)); // no device id yet

    child<QLineEdit>(&window, QStringLiteral("emailEdit"))->setText(QStringLiteral("new@example.com"));
    child<QLineEdit>(&window, QStringLiteral("regPasswordEdit"))->setText(secret);
    child<QLineEdit>(&window, QStringLiteral("confirmEdit"))->setText(secret);
    child<QLineEdit>(&window, QStringLiteral("nameEdit"))->setText(QStringLiteral("Ann"));
    child<QToolButton>(&window, QStringLiteral("signUpButton"))->click();
    QTRY_COMPARE(accepted.count(), 1);
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxTexts(boxes)));

    const int uid = window.userId();
    QVERIFY(uid > 0);
    QVERIFY(window.syncOn());
    QVERIFY(window.programId() > 0);
    QCOMPARE(install.pid(), window.programId());
    // The device id the server handed out is persisted in its encoded 4-byte form.
    QCOMPARE(readAll(install.filePath(QStringLiteral("pid.dat"))).size(), 4);

    const QString folder = kv::ProgramFolder::userFolder(uid);
    // The user folder's scan.db3 starts as a byte-for-byte copy of the install's template.
    QCOMPARE(readAll(install.filePath(folder + QStringLiteral("/scan.db3"))),
        readAll(install.filePath(QStringLiteral("scan.db3"))));
    QVERIFY(QFile::exists(install.filePath(folder + QStringLiteral("/u_settings.ini"))));
    QCOMPARE(readAll(install.filePath(folder + QStringLiteral("/uid.dat"))), kv::tray::PrivateFile::encodeId(uid));
    QCOMPARE(install.setting(QStringLiteral("about/dbPath")).toString(), folder + QStringLiteral("/scan.db3"));
    QCOMPARE(install.setting(QStringLiteral("network/syncSrv")).toString(), QStringLiteral("sync.test"));
    // The device's credential, for the user alone and never in a log.
    const QString keyFile = install.filePath(kv::DeviceKey::pathForUser(uid));
    QVERIFY(kv::DeviceKey::isWellFormed(kv::DeviceKey::read(keyFile)));
    // The user bits are masked off because QFile reports them together with the owner bits for a
    // file of the current user; what remains must be exactly owner read and write, with no group,
    // other or execute bits.
    QCOMPARE(QFile::permissions(keyFile) & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(!readAll(install.filePath(QStringLiteral("sync.log"))).contains(kv::DeviceKey::read(keyFile).toLatin1()));

    const QList<StoredUser> users = install.users();
    QCOMPARE(users.size(), 1);
    // Registration remembers the password: entry number 1, store 1, the digest in `pass` and the
    // new uid as suid.
    QCOMPARE(users.first(), entry(1, QStringLiteral("new@example.com"), 1, secretHash, uid));
}

// Registration runs in an inner scope so the first window is destroyed before the second is built.
// syncSrv is then set to "old" to show that the login rewrites it from the server's reply.
void TestAuthWindow::logsInOnTheKnownDevice()
{
    Install install(m_accountPort, m_home.path());
    MessageBoxRecorder boxes;
    int uid = 0;
    {
        AuthWindow registration;
        QSignalSpy accepted(&registration, &QDialog::accepted);
        child<QLineEdit>(&registration, QStringLiteral("emailEdit"))->setText(QStringLiteral("known@example.com"));
        child<QLineEdit>(&registration, QStringLiteral("regPasswordEdit"))->setText(secret);
        child<QLineEdit>(&registration, QStringLiteral("confirmEdit"))->setText(secret);
        child<QLineEdit>(&registration, QStringLiteral("nameEdit"))->setText(QStringLiteral("Ann"));
        child<QToolButton>(&registration, QStringLiteral("signUpButton"))->click();
        QTRY_COMPARE(accepted.count(), 1);
        uid = registration.userId();
    }
    install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("old"));
    const QString keyFile = install.filePath(kv::DeviceKey::pathForUser(uid));
    const QString registered = kv::DeviceKey::read(keyFile);
    QVERIFY(!registered.isEmpty());

    // The next start: the login page, the remembered login and password filled in.
    AuthWindow window;
    QSignalSpy accepted(&window, &QDialog::accepted);
    // A device id now exists, so the window opens on the login page with the remembered entry
    // selected; the password field holds the stored digest, not the typed text.
    QCOMPARE(window.currentPage(), int(AuthWindow::LoginPage));
    QCOMPARE(
        child<QComboBox>(&window, QStringLiteral("loginCombo"))->currentText(), QStringLiteral("known@example.com"));
    QCOMPARE(child<QLineEdit>(&window, QStringLiteral("passwordEdit"))->text(), secretHash);
    QVERIFY(child<QCheckBox>(&window, QStringLiteral("rememberBox"))->isChecked());
    child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    QTRY_COMPARE(accepted.count(), 1);
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxTexts(boxes)));
    QCOMPARE(window.userId(), uid);
    QCOMPARE(window.programId(), install.pid());
    QVERIFY(window.syncOn());
    QCOMPARE(window.admittedLogin(), QStringLiteral("known@example.com"));
    QCOMPARE(window.admittedPasswordDigest(), secretHash);
    QCOMPARE(install.setting(QStringLiteral("network/syncSrv")).toString(), QStringLiteral("sync.test"));
    // lastUserId holds the entry number in users.xml (1), not the uid.
    QCOMPARE(install.setting(QStringLiteral("user/lastUserId")).toInt(), 1);
    // The login replaced the device's credential.
    const QString loggedIn = kv::DeviceKey::read(keyFile);
    QVERIFY(kv::DeviceKey::isWellFormed(loggedIn));
    QVERIFY(loggedIn != registered);
}

// The wrong password differs from `secret` only in case; the login combo keeps the remembered
// login, so only the password field is set.
void TestAuthWindow::refusesAWrongPassword()
{
    Install install(m_accountPort, m_home.path());
    MessageBoxRecorder boxes;
    {
        AuthWindow registration;
        QSignalSpy accepted(&registration, &QDialog::accepted);
        child<QLineEdit>(&registration, QStringLiteral("emailEdit"))->setText(QStringLiteral("typo@example.com"));
        child<QLineEdit>(&registration, QStringLiteral("regPasswordEdit"))->setText(secret);
        child<QLineEdit>(&registration, QStringLiteral("confirmEdit"))->setText(secret);
        child<QLineEdit>(&registration, QStringLiteral("nameEdit"))->setText(QStringLiteral("Ann"));
        child<QToolButton>(&registration, QStringLiteral("signUpButton"))->click();
        QTRY_COMPARE(accepted.count(), 1);
    }
    const QList<StoredUser> before = install.users();

    AuthWindow window;
    QSignalSpy accepted(&window, &QDialog::accepted);
    child<QLineEdit>(&window, QStringLiteral("passwordEdit"))->setText(QStringLiteral("secreT"));
    child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxTexts(boxes), QStringLiteral("Error: User not found or password is wrong"));
    // A refusal is shown as a critical box, and accepted is never emitted.
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    QCOMPARE(accepted.count(), 0);
    QVERIFY(!window.syncOn());
    // Neither the user id nor the remembered digest is touched by the refusal.
    QCOMPARE(install.users(), before);
}

// The advice fits the fault: a server that cannot prove who it is may be an
// impostor, so the user asks its administrator and trusts no authority's
// file but one that administrator gave in a way the user trusts; a
// certificate of a trusted authority that does not name the address is for
// the address or the certificate.
void TestAuthWindow::explainsAServerItCannotVerify_data()
{
    // Each row pairs a certificate the fake server presents with which authority file the device
    // trusts, and lists what the box must and must not say.
    QTest::addColumn<QString>("certificate"); // TestCertificates::ofKind()
    QTest::addColumn<bool>("trusted"); // the device trusts the test authority, else another one
    QTest::addColumn<QString>("headline");
    QTest::addColumn<QString>("advice"); // a setting the advice names
    QTest::addColumn<QString>("notAdvice"); // one it must not name
    QTest::addColumn<QStringList>("said"); // parts of the advice

    // Asked for "the file of the authority that signed the server's
    // certificate", an impostor hands over its own.
    const QStringList mayBeAnother { QStringLiteral("could not prove that it is the server this device trusts: it "
                                                    "may be another one"),
        QStringLiteral("only if that administrator gave it to you in a way you trust") };
    // A valid certificate, but the device trusts a different authority, so the chain cannot be
    // verified and the advice points at network/caFile.
    QTest::newRow("another authority") << QStringLiteral("good") << false << kv::ClientTls::identityNotVerified()
                                       << QStringLiteral("network/caFile") << QStringLiteral("network/serverIp")
                                       << mayBeAnother;
    QTest::newRow("an authority the device does not know")
        << QStringLiteral("unknown authority") << true << kv::ClientTls::identityNotVerified()
        << QStringLiteral("network/caFile") << QStringLiteral("network/serverIp") << mayBeAnother;
    // The trusted authority signed it but for another host name, so the advice is about the
    // address (network/serverIp), not about the authority file.
    QTest::newRow("another name") << QStringLiteral("other host") << true << kv::ClientTls::nameNotInCertificate()
                                  << QStringLiteral("network/serverIp") << QStringLiteral("network/caFile")
                                  << QStringList { QStringLiteral("names other addresses") };
    // It claims the trusted authority and names another host, but that
    // authority never signed it: no name mends it.
    QTest::newRow("forged") << QStringLiteral("forged") << true << kv::ClientTls::identityNotVerified()
                            << QStringLiteral("network/caFile") << QStringLiteral("network/serverIp") << mayBeAnother;
}

// The fake server presents the chosen certificate with TLS switched on. A sign-up must fail with
// one box whose text starts with the headline, names the administrator and the advised setting,
// and never asks for "the authority that signed" the certificate.
void TestAuthWindow::explainsAServerItCannotVerify()
{
    QFETCH(QString, certificate);
    QFETCH(bool, trusted);
    QFETCH(QString, headline);
    QFETCH(QString, advice);
    QFETCH(QString, notAdvice);
    QFETCH(QStringList, said);
    kv::test::TestCertificates certificates;
    QVERIFY(certificates.isValid());
    const kv::test::TestCertificates::Pair pair = certificates.ofKind(certificate);
    FakeFramedServer server(QHostAddress(QHostAddress::LocalHost), pair.certificate, pair.key);
    QVERIFY(server.isListening());
    Install install(server.serverPort(), m_home.path());
    install.setSetting(QStringLiteral("network/tls"), QStringLiteral("on"));
    install.setSetting(
        QStringLiteral("network/caFile"), trusted ? certificates.caFile() : certificates.unknownCaFile());
    MessageBoxRecorder boxes;

    AuthWindow window;
    child<QLineEdit>(&window, QStringLiteral("emailEdit"))->setText(QStringLiteral("ann@example.com"));
    child<QLineEdit>(&window, QStringLiteral("regPasswordEdit"))->setText(secret);
    child<QLineEdit>(&window, QStringLiteral("confirmEdit"))->setText(secret);
    child<QLineEdit>(&window, QStringLiteral("nameEdit"))->setText(QStringLiteral("Ann"));
    child<QToolButton>(&window, QStringLiteral("signUpButton"))->click();
    QTRY_COMPARE(boxes.boxes.size(), 1);
    const QString text = boxes.boxes.first().text;
    QVERIFY2(text.startsWith(headline) && text.contains(QStringLiteral("administrator")) && text.contains(advice)
            && !text.contains(notAdvice) && !text.contains(QStringLiteral("authority that signed")),
        qPrintable(text));
    for (const QString &part : said)
        QVERIFY2(text.contains(part), qPrintable(text));
    // The handshake failed before anything was sent, so the server received no request at all.
    QVERIFY(server.requests().isEmpty());
}

void TestAuthWindow::sendsTheLoginFormTheInstallationNeeds_data()
{
    // pid 0 means no pid.dat; keyKept seeds a device key for user 42, the suid of both stored
    // entries.
    QTest::addColumn<int>("pid");
    QTest::addColumn<QString>("typedLogin");
    QTest::addColumn<bool>("keyKept"); // the device keeps a credential for the stored users' id
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("expectedPid");

    const QByteArray hash = secretHash.toLatin1();
    // A new installation (pid 0) sends "type":0 and the version from the install instead of a pid,
    // and no key even when one is kept (see the last row).
    const QByteArray newDevice =
        "{\"auth\":{\"login\":\"user@example.com\", \"pass\":\"" + hash + "\", \"type\":0, \"ver\":\"3 b7\"}}";
    // The request is compared byte for byte, so field order and spacing are part of the expected
    // form.
    const QByteArray second = "{\"auth\":{\"login\":\"second@example.com\", \"pass\":\"" + hash + "\"}}";
    QTest::addRow("new installation") << 0 << login << false << newDevice << 7;
    QTest::addRow("first stored entry carries the device id")
        << 5 << login << false
        << QByteArray("{\"auth\":{\"login\":\"user@example.com\", \"pass\":\"" + hash + "\", \"pid\":5}}") << 5;
    QTest::addRow("later entry goes without device id")
        << 5 << QStringLiteral("second@example.com") << false << second << 5;
    QTest::addRow("login not stored goes without device id")
        << 5 << QStringLiteral("other@example.com") << false
        << QByteArray("{\"auth\":{\"login\":\"other@example.com\", \"pass\":\"" + hash + "\"}}") << 5;
    // The credential kept for the login's user goes with the device id alone.
    QTest::addRow("first stored entry carries its credential")
        << 5 << login << true
        << QByteArray("{\"auth\":{\"login\":\"user@example.com\", \"pass\":\"" + hash + "\", \"pid\":5, \"key\":\""
               + kv::test::TempInstall::testDeviceKey().toLatin1() + "\"}}")
        << 5;
    QTest::addRow("later entry goes without credential")
        << 5 << QStringLiteral("second@example.com") << true << second << 5;
    QTest::addRow("new installation sends no credential") << 0 << login << true << newDevice << 7;
}

void TestAuthWindow::sendsTheLoginFormTheInstallationNeeds()
{
    QFETCH(int, pid);
    QFETCH(QString, typedLogin);
    QFETCH(bool, keyKept);
    QFETCH(QByteArray, request);
    QFETCH(int, expectedPid);

    FakeFramedServer server;
    server.setHandler([](const QByteArray &) {
        return FakeFramedServer::Reply::text(okReply);
    });
    Install install(server.serverPort(), m_home.path());
    install.setUsers(
        { entry(1, login, 0, QString(), 42), entry(2, QStringLiteral("second@example.com"), 0, QString(), 42) });
    if (pid > 0)
        install.setPid(pid);
    if (keyKept)
        QVERIFY(install.setDeviceKey(42));
    MessageBoxRecorder boxes;
    AuthWindow window;
    QSignalSpy accepted(&window, &QDialog::accepted);
    child<QComboBox>(&window, QStringLiteral("loginCombo"))->setEditText(typedLogin);
    child<QLineEdit>(&window, QStringLiteral("passwordEdit"))->setText(secret);
    child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    QTRY_COMPARE(accepted.count(), 1);
    QCOMPARE(server.requests(), QList<QByteArray> { request });
    QCOMPARE(install.pid(), expectedPid);
    QCOMPARE(window.programId(), expectedPid);
    QCOMPARE(window.userId(), 42);
    // The user who logged in is the one offered at the next start.
    const QList<StoredUser> users = install.users();
    const auto it = std::find_if(users.begin(), users.end(), [&](const StoredUser &u) {
        return u.login == typedLogin;
    });
    QVERIFY(it != users.end());
    QCOMPARE(it->suid, 42);
    QCOMPARE(it->store, 0); // "Remember me" was off
    QCOMPARE(install.setting(QStringLiteral("user/lastUserId")).toInt(), it->number);
}

// A request the server held back was answered: the dialog says what held it
// and when to try again, never "password is wrong" or a taken login, and a
// stored user is not let in offline as if the server could not be reached.
// Once the hold is over, the same dialog gets in.
void TestAuthWindow::tellsARequestHeldBackAsWhatItIs_data()
{
    QTest::addColumn<int>("pid"); // 0: a new installation
    QTest::addColumn<bool>("keyKept");
    QTest::addColumn<bool>("registration"); // else a login
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("box");

    // The box wording depends on whether the request carried the device's credential: with it the
    // hold is the account's own logins, without it failed attempts elsewhere.
    QTest::addRow("known device with its credential, account")
        << 7 << true << false << QByteArray(R"({"held":30,"of":"account"})")
        << QStringLiteral("Error: This account logged in too often for now. Try again in 30 s.");
    QTest::addRow("known device without credential, account")
        << 7 << false << false << QByteArray(R"({"held":30,"of":"account"})")
        << QStringLiteral("Error: This account's logins are held back for a while after failed attempts elsewhere. "
                          "Try again in 30 s, or log in from a device that logged in before.");
    QTest::addRow("known device, server")
        << 7 << true << false << QByteArray(R"({"held":2,"of":"server"})")
        << QStringLiteral("Error: The account server is busy with too many requests. Try again "
                          "in 2 s.");
    // A new device refused because the account is full, with the limit of 20 from the reply quoted
    // in the box.
    QTest::addRow("new device, full account")
        << 0 << false << false << QByteArray(R"({"full":"devices","most":20})")
        << QStringLiteral("Error: This account already has as many devices as the server keeps (20), so no new "
                          "device can be added. Log in from a device that logged in before.");
    // 1800 s is also given in minutes, as "about 30 min".
    QTest::addRow("new device, devices")
        << 0 << false << false << QByteArray(R"({"held":1800,"of":"devices"})")
        << QStringLiteral("Error: This account added as many new devices as it may for now. Try again in 1800 s "
                          "(about 30 min), or log in from a device that logged in before.");
    QTest::addRow("registration, address")
        << 0 << false << true << QByteArray(R"({"held":60,"of":"address"})")
        << QStringLiteral("Error: Too many requests came from this computer's address. Try again in 60 s.");
}

// The first request gets the queued held-back reply, and later ones fall through to the handler's
// okReply. That is why the second click on the same dialog gets in while boxes stays at 1.
void TestAuthWindow::tellsARequestHeldBackAsWhatItIs()
{
    QFETCH(int, pid);
    QFETCH(bool, keyKept);
    QFETCH(bool, registration);
    QFETCH(QByteArray, reply);
    QFETCH(QString, box);

    FakeFramedServer server;
    server.queueReply(reply);
    server.setHandler([](const QByteArray &) {
        return FakeFramedServer::Reply::text(okReply);
    });
    Install install(server.serverPort(), m_home.path());
    // The password is remembered: an unreachable server would let this user in offline.
    install.setUsers({ entry(1, login, 1, secretHash, 42) });
    if (pid > 0)
        install.setPid(pid);
    if (keyKept)
        QVERIFY(install.setDeviceKey(42));
    install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("sync.test"));
    const QVariant dbPath = install.setting(QStringLiteral("about/dbPath"));
    MessageBoxRecorder boxes;
    AuthWindow window;
    QSignalSpy accepted(&window, &QDialog::accepted);
    auto *button =
        child<QToolButton>(&window, registration ? QStringLiteral("signUpButton") : QStringLiteral("loginButton"));
    if (registration) {
        child<QLineEdit>(&window, QStringLiteral("emailEdit"))->setText(QStringLiteral("new@example.com"));
        child<QLineEdit>(&window, QStringLiteral("regPasswordEdit"))->setText(secret);
        child<QLineEdit>(&window, QStringLiteral("confirmEdit"))->setText(secret);
        child<QLineEdit>(&window, QStringLiteral("nameEdit"))->setText(QStringLiteral("Ann"));
    } else {
        QCOMPARE(child<QComboBox>(&window, QStringLiteral("loginCombo"))->currentText(), login);
    }
    button->click();
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxTexts(boxes), box);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    QCOMPARE(server.requests().size(), 1);
    // The credential goes out exactly when one was kept; no row keeps one for a new installation.
    QCOMPARE(server.requests().first().contains("\"key\":"), keyKept);
    // Nothing of a login happened: not offline, not as a new device.
    QCOMPARE(accepted.count(), 0);
    QVERIFY(!window.syncOn());
    // Nothing the window writes on a successful login may change: pid, syncSrv, dbPath and the
    // user entry all keep their seeded values.
    QCOMPARE(install.pid(), pid);
    QCOMPARE(install.setting(QStringLiteral("network/syncSrv")).toString(), QStringLiteral("sync.test"));
    QCOMPARE(install.setting(QStringLiteral("about/dbPath")), dbPath);
    QCOMPARE(install.users().first(), entry(1, login, 1, secretHash, 42));

    button->click();
    QTRY_COMPARE(accepted.count(), 1);
    QCOMPARE(boxes.boxes.size(), 1);
    QVERIFY(window.syncOn());
    QCOMPARE(window.userId(), 42);
}

// fields holds login and password for the login page, or e-mail, password and confirmation for the
// registration page.
void TestAuthWindow::checksTheInputBeforeSending_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("fields"); // login and password, or e-mail, password, confirmation
    QTest::addColumn<QString>("box");

    QTest::addRow("empty login") << int(AuthWindow::LoginPage) << QStringList { QString(), secret }
                                 << QStringLiteral("Error: Enter login and password");
    QTest::addRow("empty password") << int(AuthWindow::LoginPage) << QStringList { login, QString() }
                                    << QStringLiteral("Error: Enter login and password");
    QTest::addRow("bad e-mail") << int(AuthWindow::RegistrationPage)
                                << QStringList { QStringLiteral("a@b.c"), secret, secret }
                                << QStringLiteral("Error: Email is not correct");
    QTest::addRow("passwords differ") << int(AuthWindow::RegistrationPage)
                                      << QStringList { login, secret, QStringLiteral("secreT") }
                                      << QStringLiteral("Error: Password doesn't match!");
}

// Validation must stop the attempt before any request: the client stays at NoRequest, users.xml is
// byte-identical, and the dialog is not accepted. The window is never shown, so result() being 0
// (Rejected) is what holds here.
void TestAuthWindow::checksTheInputBeforeSending()
{
    QFETCH(int, page);
    QFETCH(QStringList, fields);
    QFETCH(QString, box);

    FakeFramedServer server;
    Install install(server.serverPort(), m_home.path());
    install.setUsers({ entry(1, login, 0, QString(), 42) });
    const QByteArray usersBefore = readAll(install.filePath(QStringLiteral("users.xml")));
    MessageBoxRecorder boxes;
    AuthWindow window;
    if (page == AuthWindow::LoginPage) {
        child<QComboBox>(&window, QStringLiteral("loginCombo"))->setEditText(fields.at(0));
        child<QLineEdit>(&window, QStringLiteral("passwordEdit"))->setText(fields.at(1));
        child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    } else {
        child<QLineEdit>(&window, QStringLiteral("emailEdit"))->setText(fields.at(0));
        child<QLineEdit>(&window, QStringLiteral("regPasswordEdit"))->setText(fields.at(1));
        child<QLineEdit>(&window, QStringLiteral("confirmEdit"))->setText(fields.at(2));
        child<QLineEdit>(&window, QStringLiteral("nameEdit"))->setText(QStringLiteral("Ann"));
        child<QToolButton>(&window, QStringLiteral("signUpButton"))->click();
    }
    QCOMPARE(boxTexts(boxes), box);
    QCOMPARE(window.client()->requestType(), int(kv::tray::serverProcessing::NoRequest));
    QCOMPARE(readAll(install.filePath(QStringLiteral("users.xml"))), usersBefore);
    QVERIFY(window.isVisible() || window.result() == 0);
}

// The rows pin the limits: at most 20 characters before the @, a domain part of 21 rejected, an
// ending of 2 to 4 letters (1 and 5 rejected), upper case accepted, '+' rejected, and the whole
// string must match, so a leading space fails.
void TestAuthWindow::emailCheck_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("valid");

    QTest::addRow("plain") << QStringLiteral("user@example.com") << true;
    QTest::addRow("upper case") << QStringLiteral("User.Name-1_x@Mail.Example.COM") << true;
    QTest::addRow("20 before @") << QString(20, QLatin1Char('a')) + QStringLiteral("@b.cd") << true;
    QTest::addRow("21 before @") << QString(21, QLatin1Char('a')) + QStringLiteral("@b.cd") << false;
    QTest::addRow("21 in the domain") << QStringLiteral("a@") + QString(21, QLatin1Char('b')) + QStringLiteral(".cd")
                                      << false;
    QTest::addRow("one-letter ending") << QStringLiteral("a@b.c") << false;
    QTest::addRow("five-letter ending") << QStringLiteral("a@b.abcde") << false;
    QTest::addRow("four-letter ending") << QStringLiteral("a@b.abcd") << true;
    QTest::addRow("plus sign") << QStringLiteral("a+b@c.de") << false;
    QTest::addRow("no @") << QStringLiteral("ab.cd") << false;
    QTest::addRow("text around") << QStringLiteral(" a@b.cd") << false;
}

// isValidEmail is static, so no window or install is needed.
void TestAuthWindow::emailCheck()
{
    QFETCH(QString, email);
    QFETCH(bool, valid);
    QCOMPARE(AuthWindow::isValidEmail(email), valid);
}

// The button enables only when all four fields are non-empty: it is checked disabled before each
// fill, so no three of them suffice. Clearing the password disables it again. "x" is not a valid
// e-mail, so enabling does not depend on validity.
void TestAuthWindow::signUpWaitsForAllFields()
{
    FakeFramedServer server;
    Install install(server.serverPort(), m_home.path());
    AuthWindow window;
    auto *signUp = child<QToolButton>(&window, QStringLiteral("signUpButton"));
    const QStringList names { QStringLiteral("emailEdit"),
        QStringLiteral("regPasswordEdit"),
        QStringLiteral("confirmEdit"),
        QStringLiteral("nameEdit") };
    QVERIFY(!signUp->isEnabled());
    for (const QString &name : names) {
        QVERIFY(!signUp->isEnabled());
        child<QLineEdit>(&window, name)->setText(QStringLiteral("x"));
    }
    QVERIFY(signUp->isEnabled());
    child<QLineEdit>(&window, names.at(1))->clear();
    QVERIFY(!signUp->isEnabled());
}

void TestAuthWindow::logsInAutomatically_data()
{
    QTest::addColumn<int>("store");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("box");

    // With a remembered password the automatic login sends one request and shows no box; without
    // one the constructor shows the error and sends nothing.
    QTest::addRow("remembered password") << 1 << 1 << QString();
    QTest::addRow("no password") << 0 << 0 << QStringLiteral("Error: Enter login and password");
}

// autoLogin is on and pid 7 is set, so the request leaves while the window is being constructed;
// the spy is connected afterwards and still sees the later acceptance.
void TestAuthWindow::logsInAutomatically()
{
    QFETCH(int, store);
    QFETCH(int, requests);
    QFETCH(QString, box);

    FakeFramedServer server;
    server.setHandler([](const QByteArray &) {
        return FakeFramedServer::Reply::text(okReply);
    });
    Install install(server.serverPort(), m_home.path());
    install.setUsers({ entry(1, login, store, store == 1 ? secretHash : QString(), 42) });
    install.setPid(7);
    install.setSetting(QStringLiteral("user/autoLogin"), true);
    MessageBoxRecorder boxes;
    AuthWindow window; // no click: the request leaves from the constructor
    QSignalSpy accepted(&window, &QDialog::accepted);
    QCOMPARE(boxTexts(boxes), box);
    // Nothing was sent, so there is nothing more to wait for.
    if (requests == 0) {
        QCOMPARE(window.client()->requestType(), int(kv::tray::serverProcessing::NoRequest));
        return;
    }
    QTRY_COMPARE(accepted.count(), 1);
    QCOMPARE(server.requests().size(), 1);
    // The remembered digest is sent as "pass", directly followed by the device id 7.
    QVERIFY(server.requests().first().contains("\"pass\":\"" + secretHash.toLatin1() + "\", \"pid\":7"));
    // Decided before exec(): exec() reports it instead of showing the window.
    QCOMPARE(window.exec(), int(QDialog::Accepted));
}

// The server accepts, but preparing the user folder fails because the template scan.db3 is gone.
// The dialog shows the box, stays rejected and leaves dbPath as it was. Restoring the template
// lets a second click succeed.
void TestAuthWindow::keepsTheDialogOpenWhenTheFolderFails()
{
    FakeFramedServer server;
    server.setHandler([](const QByteArray &) {
        return FakeFramedServer::Reply::text(okReply);
    });
    Install install(server.serverPort(), m_home.path());
    install.setUsers({ entry(1, login, 1, secretHash, 42) });
    install.setPid(7);
    QVERIFY(QFile::remove(install.filePath(QStringLiteral("scan.db3")))); // the template is gone
    const QString dbPath = install.setting(QStringLiteral("about/dbPath")).toString();
    MessageBoxRecorder boxes;
    AuthWindow window;
    QSignalSpy accepted(&window, &QDialog::accepted);
    child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QVERIFY2(boxes.boxes.first().text.startsWith(QStringLiteral("Your data folder could not be prepared")),
        qPrintable(boxTexts(boxes)));
    QCOMPARE(accepted.count(), 0);
    QCOMPARE(window.result(), int(QDialog::Rejected));
    QCOMPARE(install.setting(QStringLiteral("about/dbPath")).toString(), dbPath);

    // Once the template is back, the next attempt gets in.
    QVERIFY(
        QFile::copy(kv::test::templatePath(QStringLiteral("scan.db3")), install.filePath(QStringLiteral("scan.db3"))));
    child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    QTRY_COMPARE(accepted.count(), 1);
    // The user folder name is the uid padded to ten digits, so uid 42 gives users/0000000042.
    QCOMPARE(install.setting(QStringLiteral("about/dbPath")).toString(), QStringLiteral("users/0000000042/scan.db3"));
}

// The first reply "fail" is a refusal and the second lacks uid, which is shown as a parsing error.
// Neither may save a device id or create a folder for uid 0 (users/0000000000).
void TestAuthWindow::refusesAnAnswerWithoutUser()
{
    FakeFramedServer server;
    server.queueReply(QByteArrayLiteral("\"fail\""));
    server.queueReply(QByteArrayLiteral("{\"pid\":7,\"srv\":\"sync.test\"}"));
    Install install(server.serverPort(), m_home.path());
    MessageBoxRecorder boxes;
    AuthWindow window;
    QSignalSpy accepted(&window, &QDialog::accepted);
    child<QComboBox>(&window, QStringLiteral("loginCombo"))->setEditText(login);
    child<QLineEdit>(&window, QStringLiteral("passwordEdit"))->setText(secret);
    child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    QTRY_COMPARE(boxes.boxes.size(), 1);
    child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    QTRY_COMPARE(boxes.boxes.size(), 2);
    QCOMPARE(boxTexts(boxes), QStringLiteral("Error: User not found or password is wrong | Error: Parsing error"));
    QCOMPARE(accepted.count(), 0);
    QCOMPARE(install.pid(), 0);
    QVERIFY(!QFile::exists(install.filePath(QStringLiteral("users/0000000000"))));
}

// Without users.xml the constructor reports the error and no automatic login is started even
// though autoLogin is on. exec() returns Rejected at once, and usersFileExitCode is 1.
void TestAuthWindow::stopsWithoutUsersFile()
{
    FakeFramedServer server;
    Install install(server.serverPort(), m_home.path());
    QVERIFY(QFile::remove(install.filePath(QStringLiteral("users.xml"))));
    install.setSetting(QStringLiteral("user/autoLogin"), true);
    MessageBoxRecorder boxes;
    AuthWindow window;
    QVERIFY(window.usersFileMissing());
    QCOMPARE(boxTexts(boxes), QStringLiteral("Error: Can't open users.xml"));
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    QCOMPARE(window.exec(), int(QDialog::Rejected));
    QCOMPARE(AuthWindow::usersFileExitCode, 1);
    // No automatic login either.
    QCOMPARE(window.client()->requestType(), int(kv::tray::serverProcessing::NoRequest));
    // The error is also written to sync.log in m_home.
    QVERIFY(readAll(m_home.filePath(QStringLiteral("sync.log"))).contains("\t: Can't open users.xml"));
}

void TestAuthWindow::worksOfflineOnlyWithTheRememberedPassword_data()
{
    QTest::addColumn<QString>("typedLogin");
    // An empty typedPassword keeps the digest the window filled in for the remembered login.
    QTest::addColumn<QString>("typedPassword"); // empty: the remembered one as filled in
    QTest::addColumn<int>("store");
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<QString>("box");

    QTest::addRow("remembered password") << login << QString() << 1 << true
                                         << QStringLiteral("Warning: ") + offlineWarning;
    QTest::addRow("typed right password")
        << login << secret << 1 << true << QStringLiteral("Warning: ") + offlineWarning;
    // The password is compared with the remembered digest, and a mismatch gets its own message
    // rather than the plain unavailable text.
    QTest::addRow("typed wrong password")
        << login << QStringLiteral("guess") << 1 << false
        << QStringLiteral(
               "Error: The server is unavailable, and the password does not match the one remembered for this login.");
    QTest::addRow("password not remembered") << login << secret << 0 << false
                                             << QStringLiteral("Error: ") + unavailable
            + QStringLiteral(
                ".\nThe password of this login is not remembered on this computer, so you cannot work offline.");
    // A login without a users.xml entry can never work offline, so only the unavailable text is
    // shown.
    QTest::addRow("login not stored") << QStringLiteral("other@example.com") << secret << 1 << false
                                      << QStringLiteral("Error: ") + unavailable;
}

// The refused port makes the connection fail, so the window decides on offline use. An admitted
// user gets ids 42 and 7 with sync off, syncSrv becomes "unknown", and the user folder is
// prepared. A refusal leaves syncSrv unchanged and creates no folder.
void TestAuthWindow::worksOfflineOnlyWithTheRememberedPassword()
{
    QFETCH(QString, typedLogin);
    QFETCH(QString, typedPassword);
    QFETCH(int, store);
    QFETCH(bool, admitted);
    QFETCH(QString, box);

    Install install(FakeFramedServer::refusedPort(), m_home.path());
    install.setUsers({ entry(1, login, store, store == 1 ? secretHash : QString(), 42) });
    install.setPid(7);
    install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("sync.test"));
    MessageBoxRecorder boxes;
    AuthWindow window;
    QSignalSpy accepted(&window, &QDialog::accepted);
    auto *combo = child<QComboBox>(&window, QStringLiteral("loginCombo"));
    // The edit text is set only when it differs, so the rows that use the default login keep the
    // window's own selection and the password it filled in.
    if (combo->currentText() != typedLogin)
        combo->setEditText(typedLogin);
    if (!typedPassword.isEmpty())
        child<QLineEdit>(&window, QStringLiteral("passwordEdit"))->setText(typedPassword);
    child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxTexts(boxes), box);
    if (admitted) {
        QTRY_COMPARE(accepted.count(), 1);
        QCOMPARE(window.userId(), 42);
        QCOMPARE(window.programId(), 7);
        QVERIFY(!window.syncOn());
        QCOMPARE(window.admittedLogin(), login);
        QCOMPARE(window.admittedPasswordDigest(), secretHash);
        QCOMPARE(install.setting(QStringLiteral("network/syncSrv")).toString(), QStringLiteral("unknown"));
        QCOMPARE(
            install.setting(QStringLiteral("about/dbPath")).toString(), QStringLiteral("users/0000000042/scan.db3"));
        QVERIFY(QFile::exists(install.filePath(QStringLiteral("users/0000000042/uid.dat"))));
        QCOMPARE(install.users().first(), entry(1, login, 1, secretHash, 42));
    } else {
        QCOMPARE(accepted.count(), 0);
        QCOMPARE(install.setting(QStringLiteral("network/syncSrv")).toString(), QStringLiteral("sync.test"));
        QVERIFY(!QFile::exists(install.filePath(QStringLiteral("users/0000000042"))));
    }
}

// The zero-delay timer runs the lambda from the event loop of the modal dialog opened by
// trigger(). It fills the pane, clicks every push button whose text equals buttonText (e.g.
// "&Ok"), and rejects a dialog still open so that trigger() can return; ran shows the lambda
// really ran.
void TestAuthWindow::runProxyDialog(
    AuthWindow &window, const std::function<void(proxyTab *)> &fill, const QString &buttonText)
{
    bool ran = false;
    QTimer::singleShot(0, &window, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        // The dialog must be parented to the auth window, not just any modal widget.
        QCOMPARE(dialog->parent(), &window);
        auto *pane = dialog->findChild<proxyTab *>();
        QVERIFY(pane);
        fill(pane);
        const auto buttons = dialog->findChildren<QPushButton *>();
        for (QPushButton *button : buttons) {
            if (button->text() == buttonText)
                button->click();
        }
        ran = true;
        if (dialog->isVisible())
            dialog->reject(); // do not hang when the button did not close it
    });
    child<QAction>(&window, QStringLiteral("proxyAction"))->trigger();
    QVERIFY(ran);
}

// With no keys the box is off and the port shows 1. A stored 65000 is shown as is, while 70000 is
// clamped to 65535.
void TestAuthWindow::proxyPaneShowsTheStoredValues_data()
{
    QTest::addColumn<QVariant>("useProxy");
    QTest::addColumn<QVariant>("port");
    QTest::addColumn<int>("shownPort");

    QTest::addRow("no keys") << QVariant() << QVariant() << 1;
    QTest::addRow("port above 9999") << QVariant(true) << QVariant(65000) << 65000;
    QTest::addRow("port beyond range") << QVariant(true) << QVariant(70000) << 65535;
}

// The checkbox drives whether host, port, user and password are editable, in both directions. The
// password is always masked. The lambda finally clears the box and presses OK.
void TestAuthWindow::proxyPaneShowsTheStoredValues()
{
    QFETCH(QVariant, useProxy);
    QFETCH(QVariant, port);
    QFETCH(int, shownPort);

    Install install(FakeFramedServer::refusedPort(), m_home.path());
    if (useProxy.isValid())
        install.setSetting(QStringLiteral("network/useProxy"), useProxy);
    if (port.isValid())
        install.setSetting(QStringLiteral("network/proxyPort"), port);
    MessageBoxRecorder boxes;
    AuthWindow window;
    runProxyDialog(
        window,
        [&](proxyTab *pane) {
            QCOMPARE(pane->chbox->isChecked(), useProxy.toBool());
            QCOMPARE(pane->portBox->value(), shownPort);
            QCOMPARE(pane->hostEdit->isEnabled(), useProxy.toBool());
            QCOMPARE(pane->portBox->isEnabled(), useProxy.toBool());
            QCOMPARE(pane->userEdit->isEnabled(), useProxy.toBool());
            QCOMPARE(pane->passwordEdit->isEnabled(), useProxy.toBool());
            QCOMPARE(pane->passwordEdit->echoMode(), QLineEdit::Password);
            pane->chbox->setChecked(!useProxy.toBool());
            QCOMPARE(pane->hostEdit->isEnabled(), !useProxy.toBool());
            pane->chbox->setChecked(false);
        },
        QStringLiteral("&Ok"));
    // OK with the box cleared still stores what the fields show.
    QCOMPARE(install.setting(QStringLiteral("network/useProxy")).toBool(), false);
    QCOMPARE(install.setting(QStringLiteral("network/proxyPort")).toInt(), shownPort);
    QCOMPARE(install.setting(QStringLiteral("network/proxyHost")).toString(), QString());
}

// The proxy demands user "u" and password "p". An OK with the box ticked but no host is refused
// with a box and stores nothing, and the helper then rejects the still open dialog. A complete OK
// stores all five settings, and the next login must tunnel through the proxy.
void TestAuthWindow::proxyDialogStoresAndApplies()
{
    FakeFramedServer server;
    server.setHandler([](const QByteArray &) {
        return FakeFramedServer::Reply::text(okReply);
    });
    ConnectProxy proxy;
    QVERIFY(proxy.isListening());
    proxy.requireCredentials(QStringLiteral("u"), QStringLiteral("p"));
    Install install(server.serverPort(), m_home.path());
    install.setUsers({ entry(1, login, 1, secretHash, 42) });
    install.setPid(7);
    MessageBoxRecorder boxes;
    AuthWindow window;
    QSignalSpy accepted(&window, &QDialog::accepted);

    // A ticked box needs an address: the dialog says so and stays open.
    runProxyDialog(
        window,
        [](proxyTab *pane) {
            pane->chbox->setChecked(true);
        },
        QStringLiteral("&Ok"));
    QCOMPARE(boxTexts(boxes), QStringLiteral("Error: Enter the address of the proxy server"));
    QVERIFY(!install.setting(QStringLiteral("network/useProxy")).isValid());
    boxes.boxes.clear();

    runProxyDialog(
        window,
        [&](proxyTab *pane) {
            pane->chbox->setChecked(true);
            pane->hostEdit->setText(QStringLiteral("127.0.0.1"));
            pane->portBox->setValue(proxy.serverPort());
            pane->userEdit->setText(QStringLiteral("u"));
            pane->passwordEdit->setText(QStringLiteral("p"));
        },
        QStringLiteral("&Ok"));
    QCOMPARE(install.setting(QStringLiteral("network/useProxy")).toBool(), true);
    QCOMPARE(install.setting(QStringLiteral("network/proxyHost")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(install.setting(QStringLiteral("network/proxyPort")).toInt(), int(proxy.serverPort()));
    QCOMPARE(install.setting(QStringLiteral("network/proxyUser")).toString(), QStringLiteral("u"));
    QCOMPARE(install.setting(QStringLiteral("network/proxyPassword")).toString(), QStringLiteral("p"));

    child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    QTRY_COMPARE(accepted.count(), 1);
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxTexts(boxes)));
    const QByteArray connectLine = "CONNECT 127.0.0.1:" + QByteArray::number(server.serverPort()) + " HTTP/1.1";
    QVERIFY(proxy.requestLines().contains(connectLine));
    // The last authorization is standard HTTP Basic: "Basic " followed by base64 of "u:p".
    QCOMPARE(proxy.authorizations().last(), QByteArray("Basic " + QByteArray("u:p").toBase64()));
    // A single tunnel carries the single request the server saw.
    QCOMPARE(proxy.tunnelCount(), 1);
    QCOMPARE(server.requests().size(), 1);
}

// Cancel after filling the pane leaves configs.ini byte-identical and does not apply the values,
// so the login connects directly and the proxy sees nothing.
void TestAuthWindow::proxyDialogCancelChangesNothing()
{
    FakeFramedServer server;
    server.setHandler([](const QByteArray &) {
        return FakeFramedServer::Reply::text(okReply);
    });
    ConnectProxy proxy;
    Install install(server.serverPort(), m_home.path());
    install.setUsers({ entry(1, login, 1, secretHash, 42) });
    install.setPid(7);
    const QByteArray configs = readAll(install.filePath(QStringLiteral("configs.ini")));
    MessageBoxRecorder boxes;
    AuthWindow window;
    QSignalSpy accepted(&window, &QDialog::accepted);
    runProxyDialog(
        window,
        [&](proxyTab *pane) {
            pane->chbox->setChecked(true);
            pane->hostEdit->setText(QStringLiteral("127.0.0.1"));
            pane->portBox->setValue(proxy.serverPort());
        },
        QStringLiteral("&Cancel"));
    QCOMPARE(readAll(install.filePath(QStringLiteral("configs.ini"))), configs);
    child<QToolButton>(&window, QStringLiteral("loginButton"))->click();
    QTRY_COMPARE(accepted.count(), 1);
    QVERIFY(proxy.requestLines().isEmpty()); // straight to the server
}

// The proxy settings are in place before the window exists, so the automatic login sent from the
// constructor already goes through it, with exactly one CONNECT.
void TestAuthWindow::storedProxyIsUsedFromTheStart()
{
    FakeFramedServer server;
    server.setHandler([](const QByteArray &) {
        return FakeFramedServer::Reply::text(okReply);
    });
    ConnectProxy proxy;
    Install install(server.serverPort(), m_home.path());
    install.setUsers({ entry(1, login, 1, secretHash, 42) });
    install.setPid(7);
    install.setSetting(QStringLiteral("network/useProxy"), true);
    install.setSetting(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
    install.setSetting(QStringLiteral("network/proxyPort"), proxy.serverPort());
    install.setSetting(QStringLiteral("user/autoLogin"), true);
    MessageBoxRecorder boxes;
    AuthWindow window; // the automatic login already goes through the proxy
    QSignalSpy accepted(&window, &QDialog::accepted);
    QTRY_COMPARE(accepted.count(), 1);
    QCOMPARE(proxy.requestLines(),
        QList<QByteArray> { "CONNECT 127.0.0.1:" + QByteArray::number(server.serverPort()) + " HTTP/1.1" });
    QCOMPARE(server.requests().size(), 1);
}

void TestAuthWindow::screenshotsOfBothPages_data()
{
    // pointSize 0 leaves the platform's default font; with designSize the window must be exactly
    // 420 x 280, otherwise at least that large.
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font
    QTest::addColumn<bool>("designSize"); // the window keeps its size of 420 x 280

    QTest::addRow("desktop-9pt") << 9 << true;
    QTest::addRow("desktop-10pt") << 10 << true;
    QTest::addRow("default") << 0 << false;
}

// For each page of the stacked layout, every visible widget must lie inside the window. Fields
// must share one x, and plain-text labels and checkboxes must start their text 1 to 5 px right of
// it. Each page is then saved as a picture named by the data tag.
void TestAuthWindow::screenshotsOfBothPages()
{
    QFETCH(int, pointSize);
    QFETCH(bool, designSize);

    // The font applies only while this object lives, so later tests are not affected.
    const kv::test::ScopedDesktopFont font(pointSize);
    Install install(FakeFramedServer::refusedPort(), m_home.path());
    install.setUsers({ entry(1, login, 1, secretHash, 42) });
    install.setPid(7);
    AuthWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    qInfo("window %dx%d with a %d pt font", window.width(), window.height(), QApplication::font().pointSize());

    const QString folder = kv::test::screenshotFolder();

    auto *pages = qobject_cast<QStackedLayout *>(window.layout());
    QVERIFY(pages);
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    const QStringList names { QStringLiteral("authwindow-login-%1.png").arg(tag),
        QStringLiteral("authwindow-registration-%1.png").arg(tag) };
    // Index 0 is the login page and 1 the registration page, matching the order of names.
    for (int page = 0; page < 2; ++page) {
        pages->setCurrentIndex(page);
        QWidget *shown = pages->currentWidget();
        // Processing events lets the newly shown page lay itself out before positions are
        // measured.
        QApplication::processEvents();
        // Nothing of the page lies outside the window; the fields line up, and
        // every label above a field starts where the field's text starts.
        const QRect area = window.rect();
        QList<int> fieldX;
        QList<int> labelTextX;
        for (QWidget *widget : shown->findChildren<QWidget *>()) {
            // Children of a combo box, such as its own line edit, are skipped; they would
            // otherwise count as extra fields at their own x.
            if (!widget->isVisibleTo(&window) || widget->parent()->inherits("QComboBox"))
                continue;
            const QRect box(widget->mapTo(&window, QPoint(0, 0)), widget->size());
            QVERIFY2(area.contains(box),
                qPrintable(QStringLiteral("%1 %2 at %3,%4 %5x%6 is cut off")
                               .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName())
                               .arg(box.x())
                               .arg(box.y())
                               .arg(box.width())
                               .arg(box.height())));
            if (qobject_cast<QLineEdit *>(widget) || qobject_cast<QComboBox *>(widget))
                fieldX << box.x();
            auto *label = qobject_cast<QLabel *>(widget);
            if (label && label->textFormat() != Qt::RichText) {
                // A label shorter than one line of its font would clip its text.
                QVERIFY2(label->height() >= label->fontMetrics().height(), qPrintable(label->text()));
                labelTextX << box.x() + label->contentsMargins().left();
            }
            if (qobject_cast<QCheckBox *>(widget))
                labelTextX << box.x();
        }
        QVERIFY(!fieldX.isEmpty() && !labelTextX.isEmpty());
        for (int x : qAsConst(fieldX))
            QCOMPARE(x, fieldX.first());
        for (int x : qAsConst(labelTextX)) {
            // E.g. with fields at x = 100, label text must start between 101 and 105.
            QVERIFY2(x > fieldX.first() && x <= fieldX.first() + 5,
                qPrintable(QStringLiteral("label text at %1, field at %2").arg(x).arg(fieldX.first())));
        }
        const QString path = QDir(folder).filePath(names.at(page));
        QVERIFY(window.grab().save(path));
        qInfo("picture of page %d: %s", page, qPrintable(path));
    }
    // With the default font the window may grow beyond its design size but never shrink below it.
    if (designSize)
        QCOMPARE(window.size(), QSize(420, 280));
    else
        QVERIFY(window.width() >= 420 && window.height() >= 280);
}

// QTEST_MAIN builds the application the widgets need; the moc include is required because the
// Q_OBJECT test class is declared in this .cpp.
QTEST_MAIN(TestAuthWindow)
#include "tst_authwindow.moc"
