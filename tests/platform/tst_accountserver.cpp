#include <functional>
#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/socket.h>

#include "common/devicekey.h"
#include "common/framedmessage.h"
#include "common/inisettings.h"
#include "common/jsonreader.h"
#include "common/programfolder.h"
#include "tests/support/accountstandin.h"
#include "tests/support/roundrobinrelay.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testcertificates.h"
#include "tests/support/tlshello.h"
#include "tray/account/serverprocessing.h"
#include "tray/data/userfolder.h"

using kv::FrameReader;
using kv::tray::serverProcessing;

namespace {

QString md5(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Md5).toHex());
}

const QString login = QStringLiteral("user@example.com");
const QString ver = QStringLiteral("3 b7");

} // namespace

// kv_account_server as kv_tray meets it: the real program on 127.0.0.1 and the
// real account-server client.
class TestAccountServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void registersAUser();
    void refusesATakenLogin();
    void logsInFromANewDeviceAndAKnownOne();
    void refusesAWrongPassword_data();
    void refusesAWrongPassword();
    void readsAndUpdatesUserInformation();
    void refusesRequestsFromAnotherUsersDevice_data();
    void refusesRequestsFromAnotherUsersDevice();
    void refusesRequestsWithoutTheDeviceCredential();
    void logsInOverTls();
    void confirmsAndListsUsersFromTheCommandLine();
    void keepsNoDigestAndSurvivesARestart();
    void sendsDevicesToTheLoopbackSyncHostByDefault();
    void refusesABadCommandLine();
    void hostileRequestsLeaveEveryoneWorking_data();
    void hostileRequestsLeaveEveryoneWorking();
    void limitsPasswordGuessing_data();
    void limitsPasswordGuessing();
    void answersARealLoginDuringAGuessingFlood();
    void logsRefusedConnectionsOncePerAddress();
    void givesEachRequestADeadline_data();
    void givesEachRequestADeadline();
    void resumesTheTlsSessionOfTheLastExchange();

private:
    // Without srv, the server is started without --srv.
    bool startServer(const QString &srv = QStringLiteral("sync.test"), const QStringList &more = {});
    // Keeps the credential of a login where kv_tray keeps it, for the
    // requests that name the user by id.
    static void keep(const kv::tray::AuthAnswer &answer)
    {
        QVERIFY(QDir().mkpath(kv::ProgramFolder::userFolder(answer.uid)));
        QVERIFY(kv::tray::UserFolder().writeDeviceKey(answer.uid, answer.key));
    }
    void stopServer();
    // Sends one request on a fresh client and waits for its outcome.
    std::unique_ptr<serverProcessing> exchange(const std::function<void(serverProcessing &)> &send);
    // Sends one framed request text on a connection of its own (from the
    // address `from`, when given), optionally closing the writing side after
    // it; the reply text, or "<closed>".
    QByteArray rawExchange(
        const QByteArray &request, bool closeWriting = false, const QHostAddress &from = QHostAddress()) const;
    // Registers the login with the password (once for the test run).
    void registerOnce(const QString &user, const QString &password);

    QTemporaryDir m_dir;
    QString m_database;
    QProcess m_server;
    quint16 m_port = 0;
    int m_uid = 0;
    int m_pid = 0;
    // The user of the hostile-request rows and the logins registered there.
    qint64 m_victimUid = 0;
    qint64 m_victimPid = 0;
    QByteArray m_victimKey;
    QList<QByteArray> m_registered;
    // KV_ACCOUNT_SERVER_TIMINGS of the servers started from now on.
    QString m_timings;
    QSet<QString> m_users; // registered by registerOnce()
};

bool TestAccountServer::startServer(const QString &srv, const QStringList &more)
{
    QStringList arguments = more;
    if (!srv.isEmpty())
        arguments << QStringLiteral("--srv") << srv;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!m_timings.isEmpty())
        environment.insert(QStringLiteral("KV_ACCOUNT_SERVER_TIMINGS"), m_timings);
    m_server.setProcessEnvironment(environment);
    m_port = kv::test::startAccountStandIn(m_server, m_database, arguments);
    if (m_port == 0)
        return false;
    kv::IniSettings settings(QStringLiteral("configs.ini"));
    settings.setValue(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("network/serverPort"), m_port);
    return true;
}

void TestAccountServer::stopServer()
{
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

std::unique_ptr<serverProcessing> TestAccountServer::exchange(const std::function<void(serverProcessing &)> &send)
{
    auto client = std::make_unique<serverProcessing>();
    QSignalSpy ready(client.get(), &serverProcessing::readyRead);
    QSignalSpy errors(client.get(), &serverProcessing::serverError);
    QSignalSpy undelivered(client.get(), &serverProcessing::undelivered);
    send(*client);
    [&] {
        QTRY_VERIFY(ready.count() + errors.count() + undelivered.count() > 0);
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
    QSignalSpy errors(client.get(), &serverProcessing::serverError);
    const kv::tray::AuthAnswer answer = client->parseRegAnswer();
    QCOMPARE(errors.count(), 0);
    QVERIFY(answer.uid > 0);
    QVERIFY(answer.pid > 0);
    QCOMPARE(answer.srv, QStringLiteral("sync.test"));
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
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(),
        QStringLiteral("Registration failed. Probably, there is a user with such username."));
}

void TestAccountServer::logsInFromANewDeviceAndAKnownOne()
{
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
    QCOMPARE(again.pid, -1);
    QCOMPARE(again.srv, QStringLiteral("sync.test"));
    // Each login of the device gives it a new credential; a login that names
    // no device gives none.
    QVERIFY(!device.key.isEmpty() && !again.key.isEmpty() && device.key != again.key);
    auto nameless = exchange([](serverProcessing &c) {
        c.sendAuth(login, md5(QStringLiteral("secret")), -1);
    });
    QCOMPARE(nameless->parseLoginAnswer().key, QString());

    auto list = exchange([this](serverProcessing &c) {
        c.requestProgramList(m_uid, m_pid);
    });
    const QList<kv::tray::ProgramEntry> devices = list->parseProgramList();
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices.at(1).number, device.pid);
    QCOMPARE(devices.at(1).version, ver);
}

void TestAccountServer::refusesAWrongPassword_data()
{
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
    QCOMPARE(confirm->answer(), QByteArray("\"fail\""));
    info = exchange([this](serverProcessing &c) {
        c.requestUserInfo(m_uid, m_pid);
    });
    QCOMPARE(info->parseUserInfo().flag, false);
}

void TestAccountServer::refusesRequestsFromAnotherUsersDevice_data()
{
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
        c.sendRegistration(QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral("@example.com"),
            md5(QStringLiteral("p")),
            QStringLiteral("en"),
            QStringLiteral("T"),
            0,
            ver,
            -1);
    });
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
    QCOMPARE(client->answer(), QByteArray("\"fail\""));
    auto info = exchange([this](serverProcessing &c) {
        c.requestUserInfo(m_uid, m_pid);
    });
    QCOMPARE(info->parseUserInfo().name, QStringLiteral("Bob"));
}

void TestAccountServer::keepsNoDigestAndSurvivesARestart()
{
    stopServer();
    QFile file(m_database);
    QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    for (const char *password : { "secret", "secret2", "pw" })
        QVERIFY2(!bytes.contains(md5(QLatin1String(password)).toLatin1()), password);

    QVERIFY(startServer());
    auto client = exchange([](serverProcessing &c) {
        c.sendAuth(login, md5(QStringLiteral("secret2")), -1);
    });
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
    bad.start(kv::test::programPath(QStringLiteral("kv_account_server")),
        { QStringLiteral("--port"), QStringLiteral("70000"), QStringLiteral("--database"), m_database });
    QVERIFY(bad.waitForFinished(10000));
    QCOMPARE(bad.exitCode(), 2);
    QVERIFY(bad.readAllStandardError().contains("--port"));
}

void TestAccountServer::refusesRequestsWithoutTheDeviceCredential()
{
    const QString kept = kv::DeviceKey::read(kv::DeviceKey::pathForUser(m_uid));
    QCOMPARE(kept.size(), 64);
    const QByteArray ids = "{\"uid\":" + QByteArray::number(m_uid) + ",\"pid\":" + QByteArray::number(m_pid);
    QCOMPARE(rawExchange(ids + ",\"userinf\":null}"), QByteArray("\"fail\""));
    QCOMPARE(rawExchange(ids + ",\"key\":\"" + QByteArray(64, '0') + "\",\"userinf\":null}"), QByteArray("\"fail\""));
    QCOMPARE(
        rawExchange(ids + ",\"key\":\"" + kept.toUpper().toLatin1() + "\",\"userinf\":null}"), QByteArray("\"fail\""));
    QVERIFY(rawExchange(ids + ",\"key\":\"" + kept.toLatin1() + "\",\"userinf\":null}").startsWith("[\""));
}

void TestAccountServer::logsInOverTls()
{
    kv::test::TestCertificates certificates;
    QVERIFY(certificates.isValid());
    const kv::test::TestCertificates::Pair pair = certificates.server(QStringLiteral("accounts"));
    stopServer();
    QVERIFY(startServer(QStringLiteral("sync.test"),
        { QStringLiteral("--tls-cert"), pair.certificate, QStringLiteral("--tls-key"), pair.key }));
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

    settings.setValue(QStringLiteral("network/tls"), QString());
    settings.setValue(QStringLiteral("network/caFile"), QString());
    stopServer();
    QVERIFY(startServer());
}

void TestAccountServer::confirmsAndListsUsersFromTheCommandLine()
{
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
    QCOMPARE(run({ QStringLiteral("--confirm"), QStringLiteral("nobody@example.com") }, &out), 1);
    QVERIFY2(out.contains("no user with the login nobody@example.com"), out.constData());
    // While the server runs on the same file.
    QCOMPARE(run({ QStringLiteral("--confirm"), login }, &out), 0);
    auto info = exchange([this](serverProcessing &c) {
        c.requestUserInfo(m_uid, m_pid);
    });
    QCOMPARE(info->parseUserInfo().flag, true);

    QCOMPARE(run({ QStringLiteral("--list-users") }, &out), 0);
    const QByteArray line = QByteArray::number(m_uid) + '\t' + login.toLatin1() + "\tconfirmed\tdevices: ";
    QVERIFY2(out.contains(line), out.constData());
    QVERIFY2(out.contains("other@example.com\tnot confirmed"), out.constData());
    QVERIFY2(!out.contains(md5(QStringLiteral("secret2")).toLatin1()), out.constData());
}

QByteArray TestAccountServer::rawExchange(const QByteArray &request, bool closeWriting, const QHostAddress &from) const
{
    QTcpSocket socket;
    if (!from.isNull() && !socket.bind(from))
        return "<no address>";
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    if (!socket.waitForConnected(5000))
        return "<no connection>";
    socket.write(kv::FramedMessage::encode(request));
    if (!socket.waitForBytesWritten(5000))
        return "<not sent>";
    if (closeWriting)
        ::shutdown(static_cast<int>(socket.socketDescriptor()), SHUT_WR);
    kv::FrameReader reader;
    while (reader.readFrom(&socket) != kv::FrameReader::Complete) {
        if (socket.state() != QAbstractSocket::ConnectedState || !socket.waitForReadyRead(5000))
            return reader.readFrom(&socket) == kv::FrameReader::Complete ? reader.takeMessage() : "<closed>";
    }
    return reader.takeMessage();
}

namespace {

const QByteArray victimLogin = "victim@example.com";
const QByteArray victimDigest = md5(QStringLiteral("victim")).toLatin1();

QByteArray registration(const QByteArray &login,
    const QByteArray &digest,
    const QByteArray &lang = "en",
    const QByteArray &name = "Name",
    const QByteArray &tail = R"("type":0, "ver":"3 b7")")
{
    return R"({"reg":{"login":")" + login + R"(", "pass":")" + digest + R"(", "lang":")" + lang + R"(", "name":")"
        + name + R"(", )" + tail + "}}";
}

QByteArray profileUpdate(
    const QByteArray &login, const QByteArray &digest, const QByteArray &lang = "en", const QByteArray &name = "Vic")
{
    return R"({"uid":%UID%,"pid":%PID%,"key":"%KEY%","userinf":{"login":")" + login + R"(","pass":")" + digest
        + R"(","lang":")" + lang + R"(","name":")" + name + R"("}})";
}

qint64 idOf(const QByteArray &reply, const QString &key)
{
    return static_cast<qint64>(QJsonDocument::fromJson(reply).object().value(key).toDouble());
}

bool isProtocolIdentity(const QByteArray &reply)
{
    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    for (const QString &key : { QStringLiteral("uid"), QStringLiteral("pid") }) {
        const double id = object.value(key).toDouble();
        if (id < 1 || id > 2147483647.0)
            return false;
    }
    return !object.value(QStringLiteral("srv")).toString().isEmpty();
}

} // namespace

void TestAccountServer::hostileRequestsLeaveEveryoneWorking_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closeWriting");
    QTest::addColumn<QString>("expected"); // "fail", "closed" or "identity" (an accepted login or registration)

    const QByteArray taken = "x@example.com";
    const QByteArray digest = victimDigest;
    QTest::newRow("registration naming the highest device id")
        << registration("high@example.com", digest, "en", "N", R"("pid":2147483647)") << false << "identity";
    QTest::newRow("registration naming a device id above the range")
        << registration("above@example.com", digest, "en", "N", R"("pid":2147483648)") << false << "fail";
    for (const char *pid : { "0", "-5", "1.5", "\"7\"", "4294967297" }) {
        QTest::addRow("registration naming device %s", pid)
            << registration("odd@example.com", digest, "en", "N", QByteArray(R"("pid":)") + pid) << false << "fail";
    }
    QTest::newRow("login naming device 4294967297")
        << QByteArray(R"({"auth":{"login":")" + victimLogin + R"(", "pass":")" + digest + R"(", "pid":4294967297}})")
        << false << "fail";
    QTest::newRow("user information for uid 4294967297")
        << QByteArray(R"({"uid":4294967297,"pid":%PID%,"key":"%KEY%","userinf":null})") << false << "fail";
    QTest::newRow("registration with a 60013-character login")
        << registration(QByteArray(60001, 'a') + "@example.com", digest) << false << "fail";
    QTest::newRow("registration with a login that is no address") << registration("alice", digest) << false << "fail";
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
    QTest::newRow("profile update with a 300-character login")
        << profileUpdate(QByteArray(288, 'a') + "@example.com", "") << false << "fail";
    QTest::newRow("profile update with a 400-character digest")
        << profileUpdate(victimLogin, QByteArray(400, 'a')) << false << "fail";
    QTest::newRow("profile update with a 201-character name")
        << profileUpdate(victimLogin, "", "en", QByteArray(201, 'n')) << false << "fail";
    QTest::newRow("profile update with a bad language") << profileUpdate(victimLogin, "", "1234") << false << "fail";
    QTest::newRow("login naming its request twice") << QByteArray(
        R"({"auth":{"login":"x"},"auth":{"login":")" + victimLogin + R"(", "pass":")" + digest + R"(", "pid":%PID%}})")
                                                    << false << "fail";
    QTest::newRow("frame above the request limit") << QByteArray(70000, ' ') << false << "closed";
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

    if (m_victimUid == 0) {
        const QByteArray reply = rawExchange(registration(victimLogin, victimDigest));
        QVERIFY2(isProtocolIdentity(reply), reply.constData());
        m_victimUid = idOf(reply, QStringLiteral("uid"));
        m_victimPid = idOf(reply, QStringLiteral("pid"));
        m_victimKey = QJsonDocument::fromJson(reply).object().value(QStringLiteral("key")).toString().toLatin1();
        m_registered << victimLogin;
    }
    request.replace("%UID%", QByteArray::number(m_victimUid))
        .replace("%PID%", QByteArray::number(m_victimPid))
        .replace("%KEY%", m_victimKey);

    const QByteArray reply = rawExchange(request, closeWriting);
    if (expected == QLatin1String("fail"))
        QCOMPARE(reply, QByteArray("\"fail\""));
    else if (expected == QLatin1String("closed"))
        QCOMPARE(reply, QByteArray("<closed>"));
    else
        QVERIFY2(isProtocolIdentity(reply), reply.left(200).constData());
    const QJsonObject reg = kv::readJson(request).object().value(QStringLiteral("reg")).toObject();
    if (expected == QLatin1String("identity") && !reg.isEmpty())
        m_registered << reg.value(QStringLiteral("login")).toString().toUtf8();

    for (const QByteArray &user : qAsConst(m_registered)) {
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
    const QByteArray newDevice = rawExchange(
        R"({"auth":{"login":")" + victimLogin + R"(", "pass":")" + victimDigest + R"(", "type":0, "ver":"3 b7"}})");
    QVERIFY2(isProtocolIdentity(newDevice), newDevice.constData());

    kv::test::SqlConnection store(m_database);
    QVERIFY(store.isOpen());
    QCOMPARE(store.value(QStringLiteral("SELECT COUNT(*) FROM devices WHERE pid NOT IN (SELECT pid FROM device_users)"))
                 .toInt(),
        0);
    QCOMPARE(
        store
            .value(QStringLiteral("SELECT COUNT(*) FROM users WHERE length(login) > 254 OR login NOT LIKE '%_@_%._%'"
                                  " OR length(lang) NOT BETWEEN 2 AND 5 OR length(name) > 200"))
            .toInt(),
        0);
    QCOMPARE(store
                 .value(QStringLiteral("SELECT COUNT(*) FROM users WHERE login IN ('odd@example.com', "
                                       "'above@example.com', 'x@example.com', 'alice')"))
                 .toInt(),
        0);
}

void TestAccountServer::registerOnce(const QString &user, const QString &password)
{
    if (m_users.contains(user))
        return;
    const QByteArray reply = rawExchange(registration(user.toLatin1(), md5(password).toLatin1()));
    QVERIFY2(isProtocolIdentity(reply), reply.constData());
    m_users.insert(user);
}

namespace {

// One login attempt of a guessing table: from which of the table's addresses,
// for which login, with which password, after how long a wait, and whether it
// logs in.
struct Attempt
{
    int from;
    bool victim; // the login guessed, or another one
    bool right; // the right password
    int waitMs;
    bool logsIn;
};

const QString guessed = QStringLiteral("guessed@example.com");
const QString bystander = QStringLiteral("bystander@example.com");

QByteArray loginRequest(const QString &user, const QString &password)
{
    return R"({"auth":{"login":")" + user.toLatin1() + R"(", "pass":")" + md5(password).toLatin1() + R"("}})";
}

} // namespace

Q_DECLARE_METATYPE(QList<Attempt>)

void TestAccountServer::limitsPasswordGuessing_data()
{
    // Limits of the table's servers: an address has 3 failed logins in hand
    // and one more back every 3 s; a login that failed 4 times waits 1 s,
    // then 2 s, at most 3 s.
    QTest::addColumn<QList<Attempt>>("attempts");
    constexpr bool victim = true;
    constexpr bool other = false;
    constexpr bool right = true;
    constexpr bool wrong = false;
    constexpr bool logsIn = true;
    constexpr bool fails = false;
    QTest::newRow("wrong passwords from one address") << QList<Attempt> { { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        // Its budget spent, even the right password is not checked.
        { 1, victim, right, 0, fails },
        // From elsewhere the login is not held back.
        { 2, victim, right, 0, logsIn },
        // One failed login back after the wait.
        { 1, victim, right, 3200, logsIn } };
    QTest::newRow("one login guessed from many addresses") << QList<Attempt> { { 1, victim, wrong, 0, fails },
        { 2, victim, wrong, 0, fails },
        { 3, victim, wrong, 0, fails },
        { 4, victim, wrong, 0, fails },
        // The login waits 1 s: not checked, from any address.
        { 5, victim, right, 0, fails },
        // After the wait a guess is checked, and the next wait is 2 s.
        { 5, victim, wrong, 1200, fails },
        { 6, victim, right, 600, fails },
        // Its user logs in once it is over.
        { 6, victim, right, 1600, logsIn } };
    QTest::newRow("a user who has not failed, on another login") << QList<Attempt> { { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 1, victim, wrong, 0, fails },
        { 2, victim, wrong, 0, fails },
        { 3, other, right, 0, logsIn },
        // Another address's failures on the guessed login do not count.
        { 2, other, right, 0, logsIn } };
}

void TestAccountServer::limitsPasswordGuessing()
{
    QFETCH(QList<Attempt>, attempts);
    m_timings = QStringLiteral("addressBudget=3,addressRefill=3000,loginFailures=4,loginDelay=1000,"
                               "loginDelayLimit=3000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();
    registerOnce(guessed, QStringLiteral("right"));
    registerOnce(bystander, QStringLiteral("right"));

    for (int i = 0; i < attempts.size(); ++i) {
        const Attempt &attempt = attempts.at(i);
        QTest::qWait(attempt.waitMs);
        const QByteArray reply = rawExchange(loginRequest(attempt.victim ? guessed : bystander,
                                                 attempt.right ? QStringLiteral("right") : QStringLiteral("guess")),
            false,
            QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + attempt.from)));
        const QString context = QStringLiteral("attempt %1: %2").arg(i + 1).arg(QString::fromLatin1(reply));
        if (attempt.logsIn)
            QVERIFY2(
                QJsonDocument::fromJson(reply).object().value(QStringLiteral("uid")).toInt() > 0, qPrintable(context));
        else
            QVERIFY2(reply == "\"fail\"", qPrintable(context));
    }
    stopServer();
    // One line for each address held back, however often it was.
    const QByteArray out = m_server.readAllStandardOutput();
    QVERIFY2(out.count("logins from 127.0.0.21 answered \"fail\" unchecked") <= 1, out.constData());
    QVERIFY(startServer());
}

void TestAccountServer::answersARealLoginDuringAGuessingFlood()
{
    registerOnce(guessed, QStringLiteral("right"));
    registerOnce(bystander, QStringLiteral("right"));
    // The real user's login on a quiet server. During the flood it must not
    // wait behind the guesses' hashing: within 1 s, or ten quiet logins in
    // a build that runs several times slower (sanitizers), still far less
    // than waiting behind the hashing of one guess per connection.
    const auto realLogin = [this] {
        QElapsedTimer login;
        login.start();
        auto client = exchange([](serverProcessing &c) {
            c.sendAuth(bystander, md5(QStringLiteral("right")), -1);
        });
        return client->parseLoginAnswer().uid > 0 ? login.elapsed() : -1;
    };
    const qint64 quiet = realLogin();
    QVERIFY(quiet >= 0);
    const qint64 bound = qMax<qint64>(1000, 10 * quiet);

    // Four addresses guess the one login on 16 connections each, as fast as
    // the server answers, for 4 s and 20,000 guesses at most.
    struct Guesser
    {
        QHostAddress from;
        QTcpSocket *socket = nullptr;
        FrameReader reader;
    };
    std::vector<Guesser> guessers(64);
    QObject flood; // what the guessers left behind goes with it
    int guesses = 0;
    QElapsedTimer clock;
    clock.start();
    // Each answer, or a connection that failed, starts the guesser's next guess.
    std::function<void(Guesser *)> guess = [&](Guesser *guesser) {
        if (guesser->socket) {
            guesser->socket->disconnect();
            guesser->socket->abort();
            guesser->socket->deleteLater();
            guesser->socket = nullptr;
        }
        if (clock.hasExpired(4000) || guesses >= 20000)
            return;
        auto *socket = new QTcpSocket(&flood);
        guesser->socket = socket;
        guesser->reader = FrameReader();
        connect(socket, &QTcpSocket::connected, socket, [socket] {
            socket->write(kv::FramedMessage::encode(loginRequest(guessed, QStringLiteral("guess"))));
        });
        connect(socket, &QTcpSocket::readyRead, socket, [&, guesser, socket] {
            if (guesser->reader.readFrom(socket) != FrameReader::Complete)
                return;
            ++guesses;
            guess(guesser);
        });
        connect(socket, &QTcpSocket::errorOccurred, socket, [&, guesser] {
            QTimer::singleShot(20, &flood, [&, guesser] {
                guess(guesser);
            });
        });
        if (socket->bind(guesser->from))
            socket->connectToHost(QHostAddress::LocalHost, m_port);
    };
    for (int i = 0; i < int(guessers.size()); ++i) {
        guessers.at(i).from = QHostAddress(QStringLiteral("127.0.0.%1").arg(31 + i / 16));
        guess(&guessers.at(i));
    }

    // The real user of another login, from this machine's address, with
    // kv_tray's own client.
    QList<qint64> logins;
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(700);
        logins.append(realLogin());
        QVERIFY(logins.last() >= 0);
    }
    const int during = guesses;
    QTRY_VERIFY_WITH_TIMEOUT(clock.hasExpired(4000), 10000);
    for (Guesser &guesser : guessers) {
        if (guesser.socket) {
            guesser.socket->disconnect();
            delete guesser.socket;
            guesser.socket = nullptr;
        }
    }
    qInfo("real logins took %lld, %lld and %lld ms during a flood of %d guesses (%lld ms on the quiet server)",
        logins.at(0),
        logins.at(1),
        logins.at(2),
        during,
        quiet);
    QVERIFY2(during >= 200, qPrintable(QString::number(during))); // there was a flood
    for (const qint64 ms : qAsConst(logins))
        QVERIFY2(ms < bound, qPrintable(QStringLiteral("%1 ms, more than %2").arg(ms).arg(bound)));
}

void TestAccountServer::logsRefusedConnectionsOncePerAddress()
{
    // One connection of an address at most: an address that opens eleven
    // has ten refused. One line tells of the first, and once its interval
    // is over, another of the nine that came after it.
    stopServer();
    m_timings = QStringLiteral("logInterval=2000");
    QVERIFY(
        startServer(QStringLiteral("sync.test"), { QStringLiteral("--connections-per-address"), QStringLiteral("1") }));
    m_timings.clear();
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 11; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(sockets.back()->bind(QHostAddress(QStringLiteral("127.0.0.50"))));
        sockets.back()->connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(sockets.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(std::count_if(sockets.begin(),
                     sockets.end(),
                     [](const std::unique_ptr<QTcpSocket> &socket) {
                         return socket->state() != QAbstractSocket::ConnectedState;
                     }),
        10L);
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += m_server.readAllStandardOutput()).contains("refused 9 more connections of 127.0.0.50 "), 10000);
    stopServer();
    out += m_server.readAllStandardOutput();
    QCOMPARE(out.count("refused 127.0.0.50:"), 1);
    QCOMPARE(out.count("more connections of 127.0.0.50 "), 1);
    QVERIFY(startServer());
}

void TestAccountServer::givesEachRequestADeadline_data()
{
    // Servers of 1.5 s for a request and 4 s between requests.
    QTest::addColumn<int>("pieceMs"); // between the bytes of the first request (0: in one piece)
    QTest::addColumn<int>("pauseMs"); // after its reply, before a second request (-1: none)
    QTest::addColumn<int>("closedAfterMs"); // from the first byte; -1: not closed
    QTest::newRow("a request a byte at a time") << 300 << -1 << 1500;
    QTest::newRow("a second request after a pause") << 0 << 2500 << -1;
    QTest::newRow("nothing after the reply") << 0 << -1 << 4000;
}

void TestAccountServer::givesEachRequestADeadline()
{
    QFETCH(int, pieceMs);
    QFETCH(int, pauseMs);
    QFETCH(int, closedAfterMs);
    m_timings = QStringLiteral("requestWait=1500,idleWait=4000");
    stopServer();
    QVERIFY(startServer());
    m_timings.clear();

    // The clock starts before the connection: the first request is due at once.
    QElapsedTimer clock;
    clock.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(socket.waitForConnected(5000));
    const QByteArray request = kv::FramedMessage::encode(R"({"devcheck":{"uid":1,"pid":1,"key":""}})");
    FrameReader reader;
    const auto replied = [&] {
        return QTest::qWaitFor(
                   [&] {
                       return reader.readFrom(&socket) == FrameReader::Complete
                           || socket.state() != QAbstractSocket::ConnectedState;
                   },
                   10000)
            && reader.status() == FrameReader::Complete;
    };
    if (pieceMs == 0) {
        socket.write(request);
        QVERIFY(replied());
        reader.takeMessage();
    } else {
        for (int i = 0; i < request.size() && socket.state() == QAbstractSocket::ConnectedState; ++i) {
            socket.write(request.mid(i, 1));
            QTest::qWait(pieceMs);
        }
    }
    if (pauseMs >= 0) {
        QTest::qWait(pauseMs);
        socket.write(request);
        QVERIFY2(replied(), "the second request got no reply");
        reader.takeMessage();
    }
    if (closedAfterMs < 0) {
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() != QAbstractSocket::ConnectedState, closedAfterMs + 5000);
    const qint64 closedAt = clock.elapsed();
    // The server's timers may fire 5 % early.
    QVERIFY2(
        closedAt >= closedAfterMs * 19 / 20 && closedAt < closedAfterMs + 2000, qPrintable(QString::number(closedAt)));
    QCOMPARE(reader.status(), FrameReader::Incomplete);
}

void TestAccountServer::resumesTheTlsSessionOfTheLastExchange()
{
    // kv_tray's client through a relay that records what crosses: each
    // request on a connection of its own, each ended as kv_tray ends it.
    registerOnce(bystander, QStringLiteral("right"));
    kv::test::TestCertificates certificates;
    QVERIFY(certificates.isValid());
    const kv::test::TestCertificates::Pair pair = certificates.server(QStringLiteral("accounts"));
    stopServer();
    QVERIFY(startServer(QStringLiteral("sync.test"),
        { QStringLiteral("--tls-cert"), pair.certificate, QStringLiteral("--tls-key"), pair.key }));
    kv::test::RoundRobinRelay relay({ m_port });
    kv::IniSettings settings(QStringLiteral("configs.ini"));
    settings.setValue(QStringLiteral("network/serverPort"), relay.serverPort());
    settings.setValue(QStringLiteral("network/tls"), QStringLiteral("on"));
    settings.setValue(QStringLiteral("network/caFile"), certificates.caFile());
    for (int i = 0; i < 2; ++i) {
        auto client = exchange([](serverProcessing &c) {
            c.sendAuth(bystander, md5(QStringLiteral("right")), -1);
        });
        QVERIFY(client->parseLoginAnswer().uid > 0);
    }
    QTRY_COMPARE(relay.recorded().size(), 2);
    QTRY_VERIFY(relay.recorded().at(1).fromServer.size() > 0);
    QVERIFY(!kv::test::readTlsHello(relay.recorded().at(0).fromServer).preSharedKey);
    const kv::test::TlsHello second = kv::test::readTlsHello(relay.recorded().at(1).fromServer);
    QVERIFY(second.valid);
    QVERIFY(second.preSharedKey); // the server took the session the client offered

    settings.setValue(QStringLiteral("network/tls"), QString());
    settings.setValue(QStringLiteral("network/caFile"), QString());
    stopServer();
    QVERIFY(startServer());
}

QTEST_GUILESS_MAIN(TestAccountServer)
#include "tst_accountserver.moc"
