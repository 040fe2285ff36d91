/*
 * Runs kv_account_server as its own process on an SQLite file in a temporary folder and talks to
 * it in two ways. One is the tray's serverProcessing client, which finds the server through
 * configs.ini in the current folder. The other is rawExchange(), which writes framed JSON straight
 * to the port. The test functions share state through members, so their order matters.
 * registersAUser() sets m_uid and m_pid for the functions after it, and
 * readsAndUpdatesUserInformation() changes the password and name that later functions expect.
 * Functions that restart the server over TLS start it plainly again before they return.
 */
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>

#include "common/devicekey.h"
#include "common/framedmessage.h"
#include "common/inisettings.h"
#include "common/jsonreader.h"
#include "common/programfolder.h"
#include "tests/platform/accountservertest.h"
#include "tests/support/accountstandin.h"
#include "tests/support/roundrobinrelay.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testnetwork.h"
#include "tests/support/tlshello.h"
#include "tray/account/serverprocessing.h"
#include "tray/data/userfolder.h"

using kv::FrameReader;
using kv::tray::serverProcessing;
using namespace kv::test::accountserver;

bool TestAccountServer::startServer(const QString &srv, const QStringList &more)
{
    QStringList arguments = more;
    // An empty srv leaves --srv off the command line, so the server uses its own default host;
    // sendsDevicesToTheLoopbackSyncHostByDefault() checks that default.
    if (!srv.isEmpty())
        arguments << QStringLiteral("--srv") << srv;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KV_ACCOUNT_SERVER_TIMINGS"), withoutGateLimits() + QLatin1Char(',') + m_timings);
    // A row that measures the server's memory: the sanitizer's quarantine
    // would keep what it freed resident.
    if (m_measuresMemory)
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
            environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=0"));
    m_server.setProcessEnvironment(environment);
    m_port = kv::test::startAccountStandIn(m_server, m_database, arguments, m_launcher);
    if (m_port == 0)
        return false;
    // This points the tray client at the new port through configs.ini in the current folder, which
    // initTestCase() set to the temporary folder.
    kv::IniSettings settings(QStringLiteral("configs.ini"));
    settings.setValue(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("network/serverPort"), m_port);
    return true;
}

bool TestAccountServer::restartOverTls(kv::test::TestCertificates &certificates)
{
    // The certificates are checked before stopping, so a failure here leaves the plain server
    // running.
    if (!certificates.isValid())
        return false;
    const kv::test::TestCertificates::Pair pair = certificates.server(QStringLiteral("accounts"));
    stopServer();
    return startServer(QStringLiteral("sync.test"),
        { QStringLiteral("--tls-cert"), pair.certificate, QStringLiteral("--tls-key"), pair.key });
}

void TestAccountServer::stopServer()
{
    // terminate() sends SIGTERM, which leavesItsDatabaseWholeWhenStopped() shows the server ends
    // with a normal exit.
    m_server.terminate();
    m_server.waitForFinished(10000);
}

void TestAccountServer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir::setCurrent(m_dir.path())); // the client's "configs.ini" and "sync.log"
    m_database = m_dir.filePath(QStringLiteral("account.db3"));
    QVERIFY(startServer());
}

void TestAccountServer::cleanupTestCase()
{
    stopServer();
}

// A new client is made for each exchange, so nothing carries over between requests.
std::unique_ptr<serverProcessing> TestAccountServer::exchange(const std::function<void(serverProcessing &)> &send)
{
    auto client = std::make_unique<serverProcessing>();
    // The spies exist before send() runs, so a signal emitted at once is counted.
    QSignalSpy ready(client.get(), &serverProcessing::readyRead);
    QSignalSpy errors(client.get(), &serverProcessing::serverError);
    QSignalSpy undelivered(client.get(), &serverProcessing::undelivered);
    send(*client);
    // An answer may be slow on a loaded machine: this waits for it, or for
    // the client's own word that none came.
    [&] {
        // On failure the QTRY macro returns from the lambda around it, not from exchange(), so the
        // client still comes back to the caller for its checks.
        QTRY_VERIFY_WITH_TIMEOUT(ready.count() + errors.count() + undelivered.count() > 0, 30000);
    }();
    if (ready.isEmpty())
        qWarning() << "no reply from the server";
    return client;
}

void TestAccountServer::registersAUser()
{
    auto client = exchange([](serverProcessing &c) {
        c.sendRegistration(
            login, md5(QStringLiteral("secret")), QStringLiteral("en"), QStringLiteral("Ann"), 0, ver, -1);
    });
    // This spy is made after the exchange, yet refusesATakenLogin() expects one error on such a
    // spy, so parseRegAnswer() emits serverError itself when it reads a refusal.
    QSignalSpy errors(client.get(), &serverProcessing::serverError);
    const kv::tray::AuthAnswer answer = client->parseRegAnswer();
    QCOMPARE(errors.count(), 0);
    QVERIFY(answer.uid > 0);
    QVERIFY(answer.pid > 0);
    QCOMPARE(answer.srv, QStringLiteral("sync.test"));
    // The device credential is 64 characters long; refusesRequestsWithoutTheDeviceCredential()
    // reads the same length back from the stored key.
    QCOMPARE(answer.key.size(), 64);
    m_uid = answer.uid;
    m_pid = answer.pid;
    keep(answer);

    // A second user registered on the same installation shares its device.
    auto second = exchange([this](serverProcessing &c) {
        c.sendRegistration(QStringLiteral("other@example.com"),
            md5(QStringLiteral("pw")),
            QStringLiteral("ru"),
            QString::fromUtf8("Иван \"Ваня\""),
            0,
            ver,
            m_pid);
    });
    // This registration named m_pid instead of -1, and the reply keeps that pid while giving a new
    // uid and a different key.
    const kv::tray::AuthAnswer other = second->parseRegAnswer();
    QVERIFY(other.uid > 0 && other.uid != m_uid);
    QCOMPARE(other.pid, m_pid);
    QVERIFY(other.key != answer.key);
    keep(other);
    auto info = exchange([&](serverProcessing &c) {
        c.requestUserInfo(other.uid, m_pid);
    });
    QCOMPARE(info->parseUserInfo().name, QString::fromUtf8("Иван \"Ваня\""));
}

void TestAccountServer::refusesATakenLogin()
{
    auto client = exchange([](serverProcessing &c) {
        c.sendRegistration(QStringLiteral("User@Example.com"),
            md5(QStringLiteral("x")),
            QStringLiteral("en"),
            QStringLiteral("Eve"),
            0,
            ver,
            -1);
    });
    QSignalSpy errors(client.get(), &serverProcessing::serverError);
    QCOMPARE(client->parseRegAnswer().uid, -1);
    // Exactly one error comes with the refusal, and uid reads as -1.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(),
        QStringLiteral("Registration failed. Probably, there is a user with such username."));
}

void TestAccountServer::logsInFromANewDeviceAndAKnownOne()
{
    // sendAuthProgram names no device, so the server attaches a new one with a pid other than
    // m_pid.
    auto fresh = exchange([](serverProcessing &c) {
        c.sendAuthProgram(login, md5(QStringLiteral("secret")), 0, ver);
    });
    const kv::tray::AuthAnswer device = fresh->parseAuthAnswer();
    QCOMPARE(device.uid, m_uid);
    QVERIFY(device.pid > 0 && device.pid != m_pid);
    QCOMPARE(device.srv, QStringLiteral("sync.test"));

    auto known = exchange([&](serverProcessing &c) {
        c.sendAuth(login, md5(QStringLiteral("secret")), device.pid);
    });
    const kv::tray::AuthAnswer again = known->parseLoginAnswer();
    QCOMPARE(again.uid, m_uid);
    // A login that names a known device gets pid -1 back, not the device's number, yet still
    // receives a new key.
    QCOMPARE(again.pid, -1);
    QCOMPARE(again.srv, QStringLiteral("sync.test"));
    // Each login of the device gives it a new credential; a login that names
    // no device gives none.
    QVERIFY(!device.key.isEmpty() && !again.key.isEmpty() && device.key != again.key);
    // A pid of -1 names no device, and the key comes back empty.
    auto nameless = exchange([](serverProcessing &c) {
        c.sendAuth(login, md5(QStringLiteral("secret")), -1);
    });
    QCOMPARE(nameless->parseLoginAnswer().key, QString());

    auto list = exchange([this](serverProcessing &c) {
        c.requestProgramList(m_uid, m_pid);
    });
    const QList<kv::tray::ProgramEntry> devices = list->parseProgramList();
    // The user now has m_pid from registration and the device attached above, which comes second
    // with the version it sent.
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices.at(1).number, device.pid);
    QCOMPARE(devices.at(1).version, ver);
}

void TestAccountServer::refusesAWrongPassword_data()
{
    // code chooses the request: 1 is a login naming m_pid (sendAuth), 5 a login from a new device
    // (sendAuthProgram); the unknown-user row shows that a missing login gets the same reply as a
    // wrong password.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("user");
    QTest::newRow("known device") << 1 << login;
    QTest::newRow("new device") << 5 << login;
    QTest::newRow("unknown user") << 1 << QStringLiteral("nobody@example.com");
}

void TestAccountServer::refusesAWrongPassword()
{
    QFETCH(int, code);
    QFETCH(QString, user);
    auto client = exchange([&](serverProcessing &c) {
        if (code == 1)
            c.sendAuth(user, md5(QStringLiteral("wrong")), m_pid);
        else
            c.sendAuthProgram(user, md5(QStringLiteral("wrong")), 0, ver);
    });
    QSignalSpy errors(client.get(), &serverProcessing::serverError);
    const kv::tray::AuthAnswer answer = code == 1 ? client->parseLoginAnswer() : client->parseAuthAnswer();
    QCOMPARE(answer.uid, -1);
    // A refused login carries the server text "noIP" as srv.
    QCOMPARE(answer.srv, QStringLiteral("noIP"));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("User not found or password is wrong"));
}

void TestAccountServer::readsAndUpdatesUserInformation()
{
    auto info = exchange([this](serverProcessing &c) {
        c.requestUserInfo(m_uid, m_pid);
    });
    kv::tray::UserInfo user = info->parseUserInfo();
    QCOMPARE(user.login, login);
    QCOMPARE(user.pass, QString()); // the server never hands out a digest
    QCOMPARE(user.lang, QStringLiteral("en"));
    QCOMPARE(user.name, QStringLiteral("Ann"));
    QCOMPARE(user.flag, false);

    // An empty "pass" keeps the password.
    auto update = exchange([this](serverProcessing &c) {
        c.sendUserInfo(m_uid, m_pid, login, QString(), QStringLiteral("ru"), QStringLiteral("Bob"));
    });
    // isDone() is true here because the update went through.
    QVERIFY(update->isDone());
    info = exchange([this](serverProcessing &c) {
        c.requestUserInfo(m_uid, m_pid);
    });
    user = info->parseUserInfo();
    QCOMPARE(user.lang, QStringLiteral("ru"));
    QCOMPARE(user.name, QStringLiteral("Bob"));
    auto login1 = exchange([](serverProcessing &c) {
        c.sendAuth(login, md5(QStringLiteral("secret")), -1);
    });
    // The old password still logs in, so the empty "pass" left it unchanged.
    QCOMPARE(login1->parseLoginAnswer().uid, m_uid);

    // A new digest replaces the password.
    update = exchange([this](serverProcessing &c) {
        c.sendUserInfo(
            m_uid, m_pid, login, md5(QStringLiteral("secret2")), QStringLiteral("ru"), QStringLiteral("Bob"));
    });
    QVERIFY(update->isDone());
    auto oldPassword = exchange([](serverProcessing &c) {
        c.sendAuth(login, md5(QStringLiteral("secret")), -1);
    });
    QCOMPARE(oldPassword->parseLoginAnswer().uid, -1);
    auto newPassword = exchange([](serverProcessing &c) {
        c.sendAuth(login, md5(QStringLiteral("secret2")), -1);
    });
    QCOMPARE(newPassword->parseLoginAnswer().uid, m_uid);

    // Another user's login cannot be taken over.
    update = exchange([this](serverProcessing &c) {
        c.sendUserInfo(
            m_uid, m_pid, QStringLiteral("other@example.com"), QString(), QStringLiteral("ru"), QStringLiteral("Bob"));
    });
    QVERIFY(!update->isDone());

    // No letter is sent, and the server says so; the address stays
    // unconfirmed until its administrator confirms it.
    auto confirm = exchange([this](serverProcessing &c) {
        c.sendConfirmEmail(m_uid, m_pid);
    });
    QVERIFY(!confirm->isDone());
    // The raw answer is the JSON string "fail".
    QCOMPARE(confirm->answer(), QByteArray("\"fail\""));
    info = exchange([this](serverProcessing &c) {
        c.requestUserInfo(m_uid, m_pid);
    });
    // flag stays false until confirmsAndListsUsersFromTheCommandLine() confirms the address from
    // the command line.
    QCOMPARE(info->parseUserInfo().flag, false);
}

void TestAccountServer::refusesRequestsFromAnotherUsersDevice_data()
{
    // These codes only steer the switch in the test below, whose default branch covers 4, the
    // program list.
    QTest::addColumn<int>("code");
    QTest::newRow("user information") << 3;
    QTest::newRow("update") << 6;
    QTest::newRow("confirmation") << 7;
    QTest::newRow("program list") << 4;
}

void TestAccountServer::refusesRequestsFromAnotherUsersDevice()
{
    QFETCH(int, code);
    // A device of its own for a third user, which the first user never used.
    auto third = exchange([](serverProcessing &c) {
        // The login is made unique from the current time in milliseconds, so each row registers a
        // new user on the shared server.
        c.sendRegistration(QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral("@example.com"),
            md5(QStringLiteral("p")),
            QStringLiteral("en"),
            QStringLiteral("T"),
            0,
            ver,
            -1);
    });
    // This pid belongs to the third user, and each request below pairs it with m_uid.
    const int foreignPid = third->parseRegAnswer().pid;
    QVERIFY(foreignPid > 0);

    auto client = exchange([&](serverProcessing &c) {
        switch (code) {
        case 3:
            c.requestUserInfo(m_uid, foreignPid);
            break;
        case 6:
            c.sendUserInfo(m_uid,
                foreignPid,
                login,
                md5(QStringLiteral("taken")),
                QStringLiteral("en"),
                QStringLiteral("Mallory"));
            break;
        case 7:
            c.sendConfirmEmail(m_uid, foreignPid);
            break;
        default:
            c.requestProgramList(m_uid, foreignPid);
        }
    });
    // Every kind is refused with "fail", and reading the profile afterwards still gives the name
    // set earlier, so the update row changed nothing.
    QCOMPARE(client->answer(), QByteArray("\"fail\""));
    auto info = exchange([this](serverProcessing &c) {
        c.requestUserInfo(m_uid, m_pid);
    });
    QCOMPARE(info->parseUserInfo().name, QStringLiteral("Bob"));
}

void TestAccountServer::keepsNoDigestAndSurvivesARestart()
{
    // The server is stopped first so the file is read while nothing writes to it.
    stopServer();
    QFile file(m_database);
    // The file must carry neither group nor other read permission.
    QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    // The digest text for each password used so far must appear nowhere in the raw file.
    for (const char *password : { "secret", "secret2", "pw" })
        QVERIFY2(!bytes.contains(md5(QLatin1String(password)).toLatin1()), password);

    QVERIFY(startServer());
    auto client = exchange([](serverProcessing &c) {
        c.sendAuth(login, md5(QStringLiteral("secret2")), -1);
    });
    // After the restart the latest password still logs in, so the user survived in the file.
    QCOMPARE(client->parseLoginAnswer().uid, m_uid);
}

void TestAccountServer::sendsDevicesToTheLoopbackSyncHostByDefault()
{
    // The suite's own synchronisation server listens on 127.0.0.2, at the
    // account server's port.
    stopServer();
    QVERIFY(startServer(QString()));
    auto client = exchange([](serverProcessing &c) {
        c.sendAuth(login, md5(QStringLiteral("secret2")), -1);
    });
    const kv::tray::AuthAnswer answer = client->parseLoginAnswer();
    QCOMPARE(answer.uid, m_uid);
    QCOMPARE(answer.srv, QStringLiteral("127.0.0.2"));
}

void TestAccountServer::refusesABadCommandLine()
{
    QProcess bad;
    // 70000 is above the highest TCP port, 65535, so the program must exit with code 2 and name
    // the option on standard error.
    bad.start(kv::test::programPath(QStringLiteral("kv_account_server")),
        { QStringLiteral("--port"), QStringLiteral("70000"), QStringLiteral("--database"), m_database });
    QVERIFY(bad.waitForFinished(10000));
    QCOMPARE(bad.exitCode(), 2);
    QVERIFY(bad.readAllStandardError().contains("--port"));
}

void TestAccountServer::refusesRequestsWithoutTheDeviceCredential()
{
    // The tray client stored the credential for m_uid on disk, and it is 64 characters long.
    const QString kept = kv::DeviceKey::read(kv::DeviceKey::pathForUser(m_uid));
    QCOMPARE(kept.size(), 64);
    const QByteArray ids = "{\"uid\":" + QByteArray::number(m_uid) + ",\"pid\":" + QByteArray::number(m_pid);
    // A request without "key" is refused with "fail".
    QCOMPARE(rawExchange(ids + ",\"userinf\":null}"), QByteArray("\"fail\""));
    QCOMPARE(rawExchange(ids + ",\"key\":\"" + QByteArray(64, '0') + "\",\"userinf\":null}"), QByteArray("\"fail\""));
    // The stored key in upper case is refused, so the server compares it case-sensitively.
    QCOMPARE(
        rawExchange(ids + ",\"key\":\"" + kept.toUpper().toLatin1() + "\",\"userinf\":null}"), QByteArray("\"fail\""));
    // Only the exact stored key gets the user information, whose reply begins as a JSON array of
    // strings.
    QVERIFY(rawExchange(ids + ",\"key\":\"" + kept.toLatin1() + "\",\"userinf\":null}").startsWith("[\""));
}

void TestAccountServer::logsInOverTls()
{
    kv::test::TestCertificates certificates;
    // The server restarts over TLS, and the settings below make the tray client use TLS, trusting
    // the test CA.
    QVERIFY(restartOverTls(certificates));
    kv::IniSettings settings(QStringLiteral("configs.ini"));
    settings.setValue(QStringLiteral("network/tls"), QStringLiteral("on"));
    settings.setValue(QStringLiteral("network/caFile"), certificates.caFile());

    auto client = exchange([](serverProcessing &c) {
        c.sendAuth(login, md5(QStringLiteral("secret2")), -1);
    });
    QCOMPARE(client->parseLoginAnswer().uid, m_uid);
    auto info = exchange([this](serverProcessing &c) {
        c.requestUserInfo(m_uid, m_pid);
    });
    QCOMPARE(info->parseUserInfo().login, login);
    // A plain client gets nothing from it.
    QCOMPARE(rawExchange(R"({"auth":{"login":"user@example.com", "pass":"0"}})"), QByteArray("<closed>"));
    // One that gives up during its handshake (a synchronisation server that
    // stopped waiting while this one stalled) was not refused: the log says
    // it closed, not what TLS made of the close.
    QTcpSocket givingUp;
    givingUp.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(givingUp.waitForConnected(5000));
    givingUp.write(QByteArray::fromHex("160301020001")); // a hello cut short
    givingUp.disconnectFromHost();
    QByteArray out;
    // Output is gathered across tries because each readAllStandardOutput() returns only what came
    // since the last call.
    QTRY_VERIFY_WITH_TIMEOUT((out += m_server.readAllStandardOutput())
                                 .contains(": the client closed the connection during the TLS handshake\n"),
        10000);
    const QString logged = QString::fromUtf8(out);
    // The close during the handshake goes on a "peer" line, the plain client above on a "refused"
    // line, and TLS's own wording for the close must not appear.
    QVERIFY2(logged.contains(QRegularExpression(
                 QStringLiteral("\\bpeer 127\\.0\\.0\\.1:\\d+: the client closed the connection during"))),
        out.constData());
    QVERIFY2(
        logged.contains(QRegularExpression(QStringLiteral("\\brefused 127\\.0\\.0\\.1:\\d+: TLS handshake failed: "))),
        out.constData());
    QVERIFY2(!out.contains("unexpected eof"), out.constData());

    // TLS is switched off in the settings and the server restarted plainly, so the functions after
    // this one talk plain.
    settings.setValue(QStringLiteral("network/tls"), QString());
    settings.setValue(QStringLiteral("network/caFile"), QString());
    stopServer();
    QVERIFY(startServer());
}

void TestAccountServer::confirmsAndListsUsersFromTheCommandLine()
{
    // This runs a second copy of the program on the same database with admin arguments; it returns
    // -1 on a timeout, otherwise the exit code, with stdout and stderr joined into out.
    const auto run = [this](const QStringList &arguments, QByteArray *out) {
        QProcess admin;
        admin.start(kv::test::programPath(QStringLiteral("kv_account_server")),
            QStringList { QStringLiteral("--database"), m_database } + arguments);
        if (!admin.waitForFinished(10000))
            return -1;
        *out = admin.readAllStandardOutput() + admin.readAllStandardError();
        return admin.exitCode();
    };
    QByteArray out;
    // An unknown login ends with exit code 1 and a message naming it.
    QCOMPARE(run({ QStringLiteral("--confirm"), QStringLiteral("nobody@example.com") }, &out), 1);
    QVERIFY2(out.contains("no user with the login nobody@example.com"), out.constData());
    // While the server runs on the same file.
    QCOMPARE(run({ QStringLiteral("--confirm"), login }, &out), 0);
    auto info = exchange([this](serverProcessing &c) {
        c.requestUserInfo(m_uid, m_pid);
    });
    QCOMPARE(info->parseUserInfo().flag, true);

    QCOMPARE(run({ QStringLiteral("--list-users") }, &out), 0);
    // Each listed user is a tab-separated line of uid, login, confirmation state and "devices: ".
    const QByteArray line = QByteArray::number(m_uid) + '\t' + login.toLatin1() + "\tconfirmed\tdevices: ";
    QVERIFY2(out.contains(line), out.constData());
    QVERIFY2(out.contains("other@example.com\tnot confirmed"), out.constData());
    // The listing must not show the password digest.
    QVERIFY2(!out.contains(md5(QStringLiteral("secret2")).toLatin1()), out.constData());
}

// Returns the reply frame, or one of the markers "<no address>", "<no connection>", "<not sent>"
// or "<closed>".
QByteArray TestAccountServer::rawExchange(const QByteArray &request, bool closeWriting, const QHostAddress &from) const
{
    QTcpSocket socket;
    {
        // Its socket is made in the test network's host, when the server runs there.
        std::unique_ptr<kv::test::NamespaceScope> scope;
        if (!m_namespace.isEmpty())
            scope = std::make_unique<kv::test::NamespaceScope>(m_namespace);
        if (!from.isNull() && !socket.bind(from))
            return "<no address>";
        // from chooses the family: an IPv6 source connects to ::1, and any other source, or none,
        // connects to 127.0.0.1.
        const bool v6 = from.protocol() == QAbstractSocket::IPv6Protocol;
        socket.connectToHost(v6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, m_port);
        if (!socket.waitForConnected(5000))
            return "<no connection>";
    }
    // The request goes as a single frame, so a test can send any bytes the server then has to
    // parse.
    socket.write(kv::FramedMessage::encode(request));
    // A server that closes a connection as it takes it may do so before
    // the request went.
    if (!socket.waitForBytesWritten(5000))
        return socket.state() == QAbstractSocket::ConnectedState ? "<not sent>" : "<closed>";
    // This half-closes the socket: the server sees end of input after the request but can still
    // write its reply, which the closeWriting rows expect.
    if (closeWriting)
        ::shutdown(static_cast<int>(socket.socketDescriptor()), SHUT_WR);
    kv::FrameReader reader;
    // Reads until a complete frame arrives; once the socket leaves ConnectedState or 5 s pass
    // without data, one last read takes what came with the close.
    while (reader.readFrom(&socket) != kv::FrameReader::Complete) {
        if (socket.state() != QAbstractSocket::ConnectedState || !socket.waitForReadyRead(5000))
            return reader.readFrom(&socket) == kv::FrameReader::Complete ? reader.takeMessage() : "<closed>";
    }
    return reader.takeMessage();
}

namespace {

const QByteArray victimLogin = "victim@example.com";
const QByteArray victimDigest = md5(QStringLiteral("victim")).toLatin1();

// %UID%, %PID% and %KEY% are filled in by the test once the victim account exists; lang and name
// default to "en" and "Vic".
QByteArray profileUpdate(
    const QByteArray &login, const QByteArray &digest, const QByteArray &lang = "en", const QByteArray &name = "Vic")
{
    return R"({"uid":%UID%,"pid":%PID%,"key":"%KEY%","userinf":{"login":")" + login + R"(","pass":")" + digest
        + R"(","lang":")" + lang + R"(","name":")" + name + R"("}})";
}

qint64 idOf(const QByteArray &reply, const QString &key)
{
    // JSON numbers come back as double and are cut to qint64; a missing key reads as 0.
    return static_cast<qint64>(QJsonDocument::fromJson(reply).object().value(key).toDouble());
}

bool isProtocolIdentity(const QByteArray &reply)
{
    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    for (const QString &key : { QStringLiteral("uid"), QStringLiteral("pid") }) {
        // Each id must lie in 1…2147483647, the positive range of a 32-bit int, so 2147483648 or a
        // missing id (0) fails this.
        const double id = object.value(key).toDouble();
        if (id < 1 || id > 2147483647.0)
            return false;
    }
    // srv must also be non-empty for the reply to count as an identity.
    return !object.value(QStringLiteral("srv")).toString().isEmpty();
}

} // namespace

void TestAccountServer::hostileRequestsLeaveEveryoneWorking_data()
{
    // request may hold placeholders, closeWriting half-closes after sending, and expected names
    // the reply the row needs.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closeWriting");
    QTest::addColumn<QString>("expected"); // "fail", "closed" or "identity" (an accepted login or registration)

    const QByteArray taken = "x@example.com";
    const QByteArray digest = victimDigest;
    // A pid the server has not handed out is accepted, but the check on new devices later shows it
    // does not move the server's own ids.
    QTest::newRow("registration naming a device id not handed out yet")
        << registration("ahead@example.com", digest, "en", "N", R"("pid":1000000)") << false << "identity";
    QTest::newRow("registration naming the highest device id")
        << registration("high@example.com", digest, "en", "N", R"("pid":2147483647)") << false << "identity";
    // One above the 32-bit range is refused.
    QTest::newRow("registration naming a device id above the range")
        << registration("above@example.com", digest, "en", "N", R"("pid":2147483648)") << false << "fail";
    for (const char *pid : { "0", "-5", "1.5", "\"7\"", "4294967297" }) {
        QTest::addRow("registration naming device %s", pid)
            << registration("odd@example.com", digest, "en", "N", QByteArray(R"("pid":)") + pid) << false << "fail";
    }
    // An out-of-range pid in a login is refused as well.
    QTest::newRow("login naming device 4294967297")
        << QByteArray(R"({"auth":{"login":")" + victimLogin + R"(", "pass":")" + digest + R"(", "pid":4294967297}})")
        << false << "fail";
    QTest::newRow("user information for uid 4294967297")
        << QByteArray(R"({"uid":4294967297,"pid":%PID%,"key":"%KEY%","userinf":null})") << false << "fail";
    // 60001 'a's plus the 12 characters of "@example.com" make the 60013-character login.
    QTest::newRow("registration with a 60013-character login")
        << registration(QByteArray(60001, 'a') + "@example.com", digest) << false << "fail";
    QTest::newRow("registration with a login that is no address") << registration("alice", digest) << false << "fail";
    // The taken login here is only a placeholder address; each row in this group must fail on its
    // one bad field.
    QTest::newRow("registration with a 400-character digest")
        << registration(taken, QByteArray(400, 'a')) << false << "fail";
    QTest::newRow("registration with a 60000-character digest")
        << registration(taken, QByteArray(60000, 'f')) << false << "fail";
    QTest::newRow("registration with a digest that is not hexadecimal")
        << registration(taken, QByteArray(32, 'z')) << false << "fail";
    QTest::newRow("registration with an empty digest") << registration(taken, "") << false << "fail";
    QTest::newRow("registration with a 201-character name")
        << registration(taken, digest, "en", QByteArray(201, 'n')) << false << "fail";
    QTest::newRow("registration with a language of six letters")
        << registration(taken, digest, "eng-us") << false << "fail";
    QTest::newRow("registration without a language") << registration(taken, digest, "") << false << "fail";
    // 288 'a's plus 12 characters of domain make 300.
    QTest::newRow("profile update with a 300-character login")
        << profileUpdate(QByteArray(288, 'a') + "@example.com", "") << false << "fail";
    QTest::newRow("profile update with a 400-character digest")
        << profileUpdate(victimLogin, QByteArray(400, 'a')) << false << "fail";
    QTest::newRow("profile update with a 201-character name")
        << profileUpdate(victimLogin, "", "en", QByteArray(201, 'n')) << false << "fail";
    QTest::newRow("profile update with a bad language") << profileUpdate(victimLogin, "", "1234") << false << "fail";
    // The request object carries "auth" twice, and the server refuses it as a whole.
    QTest::newRow("login naming its request twice") << QByteArray(
        R"({"auth":{"login":"x"},"auth":{"login":")" + victimLogin + R"(", "pass":")" + digest + R"(", "pid":%PID%}})")
                                                    << false << "fail";
    // A version text is kept cut: it never costs a user the login.
    QTest::newRow("registration with a 60000-character version") << registration(
        "longversion@example.com", digest, "en", "N", R"("type":0, "ver":")" + QByteArray(60000, 'v') + '"')
                                                                 << false << "identity";
    // A login from a new device with an overlong version is still accepted; the query on devices
    // later shows the stored version was cut.
    QTest::newRow("login from a new device with a 60000-character version") << QByteArray(R"({"auth":{"login":")"
        + victimLogin + R"(", "pass":")" + digest + R"(", "type":0, "ver":")" + QByteArray(60000, 'v') + R"("}})")
                                                                            << false << "identity";
    // A single frame of 70000 spaces gets no answer: the server closes it, so rawExchange()
    // returns "<closed>".
    QTest::newRow("frame above the request limit") << QByteArray(70000, ' ') << false << "closed";
    // The half-closed rows still expect a full identity reply.
    QTest::newRow("registration, then the writing side closed")
        << registration("halfclosed@example.com", digest) << true << "identity";
    QTest::newRow("login, then the writing side closed")
        << QByteArray(R"({"auth":{"login":")" + victimLogin + R"(", "pass":")" + digest + R"(", "pid":%PID%}})") << true
        << "identity";
}

// Each request alone: afterwards every registered user still logs in, a new
// device still attaches with an id the protocol carries, and the store holds
// neither a device without a user nor a malformed user.
void TestAccountServer::hostileRequestsLeaveEveryoneWorking()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, closeWriting);
    QFETCH(QString, expected);

    // The victim is registered on the first row only; the members carry its ids and key into every
    // later row of the shared server.
    if (m_victimUid == 0) {
        const QByteArray reply = rawExchange(registration(victimLogin, victimDigest));
        QVERIFY2(isProtocolIdentity(reply), reply.constData());
        m_victimUid = idOf(reply, QStringLiteral("uid"));
        m_victimPid = idOf(reply, QStringLiteral("pid"));
        m_victimKey = QJsonDocument::fromJson(reply).object().value(QStringLiteral("key")).toString().toLatin1();
        m_registered << victimLogin;
    }
    // Placeholders take the victim's current ids and key; rows without them pass unchanged.
    request.replace("%UID%", QByteArray::number(m_victimUid))
        .replace("%PID%", QByteArray::number(m_victimPid))
        .replace("%KEY%", m_victimKey);

    // The reply is checked against the row's expectation, then the whole store is checked below
    // whatever the row sent.
    const QByteArray reply = rawExchange(request, closeWriting);
    if (expected == QLatin1String("fail"))
        QCOMPARE(reply, QByteArray("\"fail\""));
    else if (expected == QLatin1String("closed"))
        QCOMPARE(reply, QByteArray("<closed>"));
    else
        QVERIFY2(isProtocolIdentity(reply), reply.left(200).constData());
    // An accepted registration adds its login to m_registered, so every later row checks that user
    // can still log in.
    const QJsonObject reg = kv::readJson(request).object().value(QStringLiteral("reg")).toObject();
    if (expected == QLatin1String("identity") && !reg.isEmpty())
        m_registered << reg.value(QStringLiteral("login")).toString().toUtf8();

    for (const QByteArray &user : qAsConst(m_registered)) {
        // Each registered login is tried with victimDigest, which every accepted registration row
        // used, naming the victim's pid.
        const QByteArray login = rawExchange(R"({"auth":{"login":")" + user + R"(", "pass":")" + victimDigest
            + R"(", "pid":)" + QByteArray::number(m_victimPid) + "}}");
        QVERIFY2(isProtocolIdentity(login), qPrintable(QString::fromUtf8(user + ": " + login)));
        if (user == victimLogin) // the victim's device has a new credential now
            m_victimKey = QJsonDocument::fromJson(login).object().value(QStringLiteral("key")).toString().toLatin1();
    }
    // The victim's profile is still theirs to change, with that credential.
    QCOMPARE(rawExchange(profileUpdate(victimLogin, "")
                             .replace("%UID%", QByteArray::number(m_victimUid))
                             .replace("%PID%", QByteArray::number(m_victimPid))
                             .replace("%KEY%", m_victimKey)),
        QByteArray("\"done\""));
    // A login with type and ver but no pid attaches a new device.
    const QByteArray newDevice = rawExchange(
        R"({"auth":{"login":")" + victimLogin + R"(", "pass":")" + victimDigest + R"(", "type":0, "ver":"3 b7"}})");
    QVERIFY2(isProtocolIdentity(newDevice), newDevice.constData());
    // The server's ids go on from its own: an id a client named does not
    // move them (it was the highest id, after which every new one came from
    // a search for the lowest free id through every device).
    QVERIFY2(idOf(newDevice, QStringLiteral("pid")) < 1000000, newDevice.constData());

    kv::test::SqlConnection store(m_database);
    QVERIFY(store.isOpen());
    // Every device must have a row in device_users.
    QCOMPARE(store.value(QStringLiteral("SELECT COUNT(*) FROM devices WHERE pid NOT IN (SELECT pid FROM device_users)"))
                 .toInt(),
        0);
    QCOMPARE(
        store
            .value(QStringLiteral("SELECT COUNT(*) FROM users WHERE length(login) > 254 OR login NOT LIKE '%_@_%._%'"
                                  " OR length(lang) NOT BETWEEN 2 AND 5 OR length(name) > 200"))
            .toInt(),
        0);
    // Stored versions are at most 64 characters, so the 60000-character ones were cut, not
    // refused.
    QVERIFY(store.value(QStringLiteral("SELECT MAX(length(version)) FROM devices")).toInt() <= 64);
    // None of the logins from refused registration rows may exist.
    QCOMPARE(store
                 .value(QStringLiteral("SELECT COUNT(*) FROM users WHERE login IN ('odd@example.com', "
                                       "'above@example.com', 'x@example.com', 'alice')"))
                 .toInt(),
        0);
}

void TestAccountServer::forgetTrustedAddresses()
{
    kv::test::SqlConnection store(m_database);
    // An empty error text means the delete went through.
    QCOMPARE(store.exec(QStringLiteral("DELETE FROM trusted_addresses")), QString());
}

void TestAccountServer::registerOnce(const QString &user, const QString &password)
{
    // m_users records each login this helper registered, so a second call for the same user does
    // nothing.
    if (m_users.contains(user))
        return;
    const QByteArray reply = rawExchange(registration(user.toLatin1(), md5(password).toLatin1()));
    QVERIFY2(isProtocolIdentity(reply), reply.constData());
    m_users.insert(user);
}

void TestAccountServer::bystanderLogsInTwiceOverTls(const QString &caFile)
{
    kv::IniSettings settings(QStringLiteral("configs.ini"));
    settings.setValue(QStringLiteral("network/tls"), QStringLiteral("on"));
    settings.setValue(QStringLiteral("network/caFile"), caFile);
    // The guard switches TLS off on every way out, including an early return from a failing
    // QVERIFY.
    const auto plainAgain = qScopeGuard([&settings] {
        settings.setValue(QStringLiteral("network/tls"), QString());
        settings.setValue(QStringLiteral("network/caFile"), QString());
    });
    // Two logins one after the other, so the second connection can offer the session the first one
    // got.
    for (int i = 0; i < 2; ++i) {
        auto client = exchange([](serverProcessing &c) {
            c.sendAuth(bystander, md5(QStringLiteral("right")), -1);
        });
        QVERIFY(client->parseLoginAnswer().uid > 0);
    }
}

void TestAccountServer::resumesTheTlsSessionOfTheLastExchange()
{
    // kv_tray's client through a relay that records what crosses: each
    // request on a connection of its own, each ended as kv_tray ends it.
    registerOnce(bystander, QStringLiteral("right"));
    kv::test::TestCertificates certificates;
    QVERIFY(restartOverTls(certificates));
    // The relay sits between client and server and records each connection, and the client is
    // pointed at the relay's port.
    kv::test::RoundRobinRelay relay({ m_port });
    kv::IniSettings(QStringLiteral("configs.ini")).setValue(QStringLiteral("network/serverPort"), relay.serverPort());
    bystanderLogsInTwiceOverTls(certificates.caFile());
    QTRY_COMPARE(relay.recorded().size(), 2);
    QTRY_VERIFY(relay.recorded().at(1).fromServer.size() > 0);
    // The first server reply has no pre-shared key and the second has one, which means the server
    // resumed the session the client offered from the first exchange.
    QVERIFY(!kv::test::readTlsHello(relay.recorded().at(0).fromServer).preSharedKey);
    const kv::test::TlsHello second = kv::test::readTlsHello(relay.recorded().at(1).fromServer);
    QVERIFY(second.valid);
    QVERIFY(second.preSharedKey); // the server took the session the client offered

    stopServer();
    QVERIFY(startServer());
}

void TestAccountServer::leavesItsDatabaseWholeWhenStopped_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT);
}

void TestAccountServer::leavesItsDatabaseWholeWhenStopped()
{
    // A server that died of the signal left its users in account.db3-wal
    // alone: a copy of account.db3, or a backup put back beside the old
    // journal, lost them.
    QFETCH(int, signalNumber);
    if (m_server.state() == QProcess::NotRunning) // a row before failed
        QVERIFY(startServer());
    // The login includes the signal number, so each row registers a user of its own.
    const QByteArray user = "stopped" + QByteArray::number(signalNumber) + "@example.com";
    const QByteArray digest = md5(QStringLiteral("pw")).toLatin1();
    const QByteArray reply = rawExchange(registration(user, digest));
    QVERIFY2(isProtocolIdentity(reply), reply.constData());
    const QByteArray loginRequest = R"({"auth":{"login":")" + user + R"(", "pass":")" + digest + R"("}})";
    const QString journal = m_database + QStringLiteral("-wal");
    // The registration has left data in the WAL journal, so the stop below has to fold it into the
    // main file.
    QVERIFY(QFileInfo(journal).size() > 0);

    // Neither a request cut short nor passwords being checked hold the stop up.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    // Nine open connections at the moment of the signal: the first has sent a request cut short,
    // the other eight a full login whose password check may still be running.
    for (int i = 0; i < 9; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(socket->waitForConnected(5000));
        socket->write(i == 0 ? QByteArray::fromHex("000000ff") : kv::FramedMessage::encode(loginRequest));
        QVERIFY(socket->waitForBytesWritten(5000));
        clients.push_back(std::move(socket));
    }
    // The row's signal goes to the process, which must then exit normally with code 0 within 10 s.
    QCOMPARE(::kill(pid_t(m_server.processId()), signalNumber), 0);
    QVERIFY(m_server.waitForFinished(10000));
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 0);
    // Afterwards the journal must be gone or empty.
    QVERIFY2(!QFileInfo::exists(journal) || QFileInfo(journal).size() == 0,
        qPrintable(QStringLiteral("%1 bytes left in the journal").arg(QFileInfo(journal).size())));

    // The file alone holds the user.
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString copy = elsewhere.filePath(QStringLiteral("account.db3"));
    // Only the main file is copied, so finding the user in the copy shows the file holds it
    // without the journal.
    QVERIFY(QFile::copy(m_database, copy));
    {
        kv::test::SqlConnection store(copy);
        QVERIFY(store.isOpen());
        QCOMPARE(
            store.value(QStringLiteral("SELECT COUNT(*) FROM users WHERE login = ?"), { QString::fromLatin1(user) })
                .toInt(),
            1);
    }

    // What it printed is in its log, in the data folder, for the owner only.
    QFile log(m_dir.filePath(QStringLiteral("Logs/accountserver.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The log file must carry neither group nor other read permission.
    QCOMPARE(log.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    const QByteArray logged = log.readAll();
    QVERIFY2(logged.contains("listening on 127.0.0.1:"), logged.right(2000).constData());
    const QByteArray registered = "registered user "
        + QByteArray::number(QJsonDocument::fromJson(reply).object().value(QStringLiteral("uid")).toInt());
    QVERIFY2(logged.contains(registered), logged.right(2000).constData());
    // The server starts again for the next row and the functions after this one.
    QVERIFY(startServer());
}

QTEST_GUILESS_MAIN(TestAccountServer)
