/*
 * Tests the tray's account-server client against a local FakeFramedServer that reads and writes
 * length-prefixed frames. Each test points configs.ini at the fake server's port, builds a
 * serverProcessing, sends one or more requests, and watches readyRead, undelivered and serverError
 * with QSignalSpy before reading the reply with the parser that matches the request type. The
 * client reads configs.ini and writes sync.log in the working directory, so initTestCase must
 * first move into a temporary folder and store user 42's credential there. The cases cover the
 * exact request texts and their framing, how every reply form is read, the texts given for
 * requests the server held back, refused connections, one request in flight at a time, clearing of
 * the previous answer, masking in the log, and TLS verification with and without a proxy.
 */
#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "common/clienttls.h"
#include "common/devicekey.h"
#include "common/inisettings.h"
#include "common/programfolder.h"
#include "tests/support/connectproxy.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/testcertificates.h"
#include "tray/account/serverprocessing.h"

using kv::test::FakeFramedServer;
using kv::tray::serverProcessing;
using Request = std::function<void(serverProcessing &)>;
using Reply = FakeFramedServer::Reply;

// These declarations let a Request callable and a Reply be used as QTest data columns and read
// back with QFETCH.
Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(FakeFramedServer::Reply)

namespace {

// A fixed digest string sent as the password in most requests; logHoldsNoPasswordDigest checks
// that it never reaches sync.log.
const QString hash = QStringLiteral("5ebe2294ecd0e0f08eab7690d2a6ee69");
// The credential kept for user 42 ("users/0000000042/device.key").
const QString key42 = QStringLiteral("42").repeated(32);
// The serverError text expected when a request other than a known-device login gets no usable
// reply.
const QString unavailable = QStringLiteral("Sorry. Server is unavailable. Try again later");
// Passed to setReplyTimeout in initTestCase, in milliseconds; rows scale it, so a reply delayed
// replyTimeout / 3 (333 ms) arrives in time and one delayed replyTimeout * 2 (2000 ms) is too
// late.
constexpr int replyTimeout = 1000;

// The log's lines from `from` bytes on.
QByteArray logFrom(qint64 from)
{
    // The relative path resolves inside the temporary folder because initTestCase makes it the
    // current directory.
    QFile log(QStringLiteral("sync.log"));
    // A missing log gives an empty array; qMin keeps the seek offset within the file's current
    // size.
    if (!log.open(QIODevice::ReadOnly) || !log.seek(qMin(from, log.size())))
        return QByteArray();
    // Returns only what was written after the saved offset, so a check sees the lines of one
    // parser call and not of earlier tests.
    return log.readAll();
}

qint64 logSize()
{
    // QFileInfo reports size 0 for a file that does not exist yet, so the first call before any
    // logging still gives a valid offset.
    return QFileInfo(QStringLiteral("sync.log")).size();
}

// Every form of a reply to a request the server did not serve because of a
// limit: held back by each limit, and a full account.
const QList<QByteArray> heldBackReplies { R"({"held":30,"of":"account"})",
    R"({"held":600,"of":"devices"})",
    R"({"held":5,"of":"device"})",
    R"({"held":1,"of":"address"})",
    R"({"held":45,"of":"network"})",
    R"({"held":2,"of":"server"})",
    R"({"full":"devices","most":3})" };

// What the client announced for one request: "readyRead", "undelivered" or
// "serverError: <text>".
QString delivered(const QSignalSpy &ready, const QSignalSpy &undelivered, const QSignalSpy &errors)
{
    // The order is fixed: every readyRead first, then every undelivered, then every error, joined
    // with " | ". One readyRead plus one error gives "readyRead | serverError: ...", so a second,
    // unexpected signal makes the comparison fail instead of passing; no signal at all gives an
    // empty string.
    QStringList seen;
    for (int i = 0; i < ready.count(); ++i)
        seen << QStringLiteral("readyRead");
    for (int i = 0; i < undelivered.count(); ++i)
        seen << QStringLiteral("undelivered");
    for (const QList<QVariant> &error : errors)
        seen << QStringLiteral("serverError: ") + error.first().toString();
    return seen.join(QStringLiteral(" | "));
}

// The reply read with the parser its request calls for, as one line.
QString parsed(serverProcessing &client)
{
    // The request type picks the parser, so each row is read exactly as the tray would read that
    // request's reply.
    switch (client.requestType()) {
    case serverProcessing::Registration:
    case serverProcessing::Login:
    case serverProcessing::LoginNewDevice: {
        // The three login-like requests share AuthAnswer but each has its own parser; the result
        // is printed as "uid pid srv", for example "5 9 h".
        const kv::tray::AuthAnswer a = client.requestType() == serverProcessing::Registration ? client.parseRegAnswer()
            : client.requestType() == serverProcessing::Login ? client.parseLoginAnswer()
                                                              : client.parseAuthAnswer();
        return QStringLiteral("%1 %2 %3").arg(a.uid).arg(a.pid).arg(a.srv);
    }
    case serverProcessing::UserInformation: {
        const kv::tray::UserInfo u = client.parseUserInfo();
        // Printed as status, login, pass, lang, name and flag, for example "0 a b en N 1" for a
        // valid reply.
        return QStringList { QString::number(u.status), u.login, u.pass, u.lang, u.name, QString::number(u.flag) }.join(
            QLatin1Char(' '));
    }
    case serverProcessing::ProgramList: {
        QStringList entries;
        // Each entry becomes "number passive version" and entries are joined with ';', so an empty
        // list prints as an empty string.
        for (const kv::tray::ProgramEntry &e : client.parseProgramList())
            entries << QStringLiteral("%1 %2 %3").arg(e.number).arg(e.passive).arg(e.version);
        return entries.join(QLatin1Char(';'));
    }
    case serverProcessing::ProgramRegistration:
        // The program id comes back as a number; rows expect -1 when the reply is not a number.
        return QString::number(client.getRegistrationProgramm());
    default:
        // Every other type, which in the tables means the profile update (6) and the confirmation
        // letter (7), is judged only by isDone().
        return client.isDone() ? QStringLiteral("done") : QStringLiteral("not done");
    }
}

// Builds one fixed request of the given type for the reply tables; any code not listed,
// ConfirmationLetter included, falls to the default branch and sends a confirmation letter.
Request byCode(int code)
{
    switch (code) {
    case serverProcessing::Registration:
        return [](serverProcessing &c) {
            // A last argument of -1 selects the new-device registration form, which carries type
            // and ver but no pid.
            c.sendRegistration(QStringLiteral("a@b.cc"),
                hash,
                QStringLiteral("en"),
                QStringLiteral("Ann"),
                0,
                QStringLiteral("3 b7"),
                -1);
        };
    case serverProcessing::Login:
        return [](serverProcessing &c) {
            // Pid 7 and no user argument: a known-device login without a stored credential.
            c.sendAuth(QStringLiteral("a@b.cc"), hash, 7);
        };
    case serverProcessing::ProgramRegistration:
        return [](serverProcessing &c) {
            // User 42 is the user whose credential file initTestCase writes.
            c.registerProgram(42, 0, QStringLiteral("3 b7"));
        };
    case serverProcessing::UserInformation:
        return [](serverProcessing &c) {
            // Because user 42 has a stored credential, this request carries it in its "key"
            // member.
            c.requestUserInfo(42, 7);
        };
    case serverProcessing::ProgramList:
        return [](serverProcessing &c) {
            c.requestProgramList(42, 7);
        };
    case serverProcessing::LoginNewDevice:
        return [](serverProcessing &c) {
            c.sendAuthProgram(QStringLiteral("a@b.cc"), hash, 0, QStringLiteral("3 b7"));
        };
    case serverProcessing::UserDataUpdate:
        return [](serverProcessing &c) {
            c.sendUserInfo(42, 7, QStringLiteral("a@b.cc"), hash, QStringLiteral("ru"), QStringLiteral("Bob"));
        };
    default:
        return [](serverProcessing &c) {
            c.sendConfirmEmail(42, 7);
        };
    }
}

} // namespace

// Each *_data slot fills a table that QTest runs its matching slot against, one row at a time; the
// helper pointAt and the temporary folder are shared by every test.
class TestServerProcessing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sendsExactRequestTexts_data();
    void sendsExactRequestTexts();
    void readsEachReplyForm_data();
    void readsEachReplyForm();
    void saysWhatHeldARequestBack_data();
    void saysWhatHeldARequestBack();
    void refusedConnectionIsJudgedByTheNewRequest();
    void heldLoginIsToldByTheCredentialItCarried();
    void oneRequestInFlight();
    void answerIsClearedWhenARequestIsSent();
    void logHoldsNoPasswordDigest();
    void sendsNothingToAServerItCannotVerify_data();
    void sendsNothingToAServerItCannotVerify();

private:
    // Writes the server address and port into configs.ini so that the next connection the client
    // opens goes to that port.
    void pointAt(quint16 port);

    // The working directory for the whole run: configs.ini and sync.log persist here from one test
    // to the next.
    QTemporaryDir m_dir;
};

void TestServerProcessing::initTestCase()
{
    // The tests cannot run without the folder, so they stop here if it was not created.
    QVERIFY(m_dir.isValid());
    // "configs.ini" and "sync.log" are read and written in the working directory.
    QVERIFY(QDir::setCurrent(m_dir.path()));
    // Static setting, so every client created later in any test uses the same time-out.
    serverProcessing::setReplyTimeout(replyTimeout);
    // The user folder must exist before the key file can be created inside it.
    QVERIFY(QDir().mkpath(kv::ProgramFolder::userFolder(42)));
    QFile key(kv::DeviceKey::pathForUser(42));
    QVERIFY(key.open(QIODevice::WriteOnly));
    // Stored as Latin-1 bytes; requests for user 42 carry this 64-character value, while users
    // with no such file (7, 43, negative ids) get an empty key or none.
    key.write(key42.toLatin1());
}

void TestServerProcessing::pointAt(quint16 port)
{
    // The test relies on the client reading these values on each new connection;
    // refusedConnectionIsJudgedByTheNewRequest repoints it between two requests of one client.
    kv::IniSettings settings(QStringLiteral("configs.ini"));
    settings.setValue(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("network/serverPort"), port);
}

void TestServerProcessing::sendsExactRequestTexts_data()
{
    // Each row gives the call to make, the exact JSON text the server must receive and the request
    // type the client must report right after sending.
    QTest::addColumn<Request>("request");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("type");

    // With -1 as the last argument the registration names the device's type and version and sends
    // no pid.
    QTest::newRow("registration, new device")
        << Request([](serverProcessing &c) {
               c.sendRegistration(QStringLiteral("user@example.com"),
                   hash,
                   QStringLiteral("en"),
                   QStringLiteral("Ann"),
                   0,
                   QStringLiteral("3 b7"),
                   -1);
           })
        << QByteArray(R"({"reg":{"login":"user@example.com", "pass":"5ebe2294ecd0e0f08eab7690d2a6ee69", )"
                      R"("lang":"en", "name":"Ann", "type":0, "ver":"3 b7"}})")
        << 0;
    // With a device id (7) the known-device form sends the pid and drops type and ver.
    QTest::newRow("registration, known device")
        << Request([](serverProcessing &c) {
               c.sendRegistration(QStringLiteral("u@e.com"),
                   hash,
                   QStringLiteral("ru"),
                   QStringLiteral("Ann"),
                   0,
                   QStringLiteral("3"),
                   7);
           })
        << QByteArray(R"({"reg":{"login":"u@e.com", "pass":"5ebe2294ecd0e0f08eab7690d2a6ee69", )"
                      R"("lang":"ru", "name":"Ann", "pid":7}})")
        << 0;
    // -1 means no device id, so the "pid" member is left out.
    QTest::newRow("login without device id") << Request([](serverProcessing &c) {
        c.sendAuth(QStringLiteral("a@b.cc"), QStringLiteral("h"), -1);
    }) << QByteArray(R"({"auth":{"login":"a@b.cc", "pass":"h"}})")
                                             << 1;
    // 0 is a real device id and is sent; only -1 leaves the pid out.
    QTest::newRow("login with device id 0") << Request([](serverProcessing &c) {
        c.sendAuth(QStringLiteral("a@b.cc"), QStringLiteral("h"), 0);
    }) << QByteArray(R"({"auth":{"login":"a@b.cc", "pass":"h", "pid":0}})")
                                            << 1;
    // Program registration uses a different envelope: op_type 5 with a data object whose ids and
    // type are sent as strings.
    QTest::newRow("program registration") << Request([](serverProcessing &c) {
        c.registerProgram(42, 0, QStringLiteral("3 b7"));
    }) << QByteArray(R"({"op_type":5,"data":{"user_id":"42", "prog_type":"0", "version":"3 b7"}})")
                                          << 2;
    // User 42 has a stored credential, so the key is its 64 characters.
    QTest::newRow("user information")
        << Request([](serverProcessing &c) {
               c.requestUserInfo(42, 7);
           })
        << QByteArray(
               R"({"uid":42,"pid":7,"key":"4242424242424242424242424242424242424242424242424242424242424242","userinf":null})")
        << 3;
    // User 7 has no stored credential, so the key is sent as an empty string, not left out.
    QTest::newRow("program list") << Request([](serverProcessing &c) {
        c.requestProgramList(7, 3);
    }) << QByteArray(R"({"uid":7,"pid":3,"key":"","proglist":null})")
                                  << 4;
    QTest::newRow("login of a new device") << Request([](serverProcessing &c) {
        c.sendAuthProgram(QStringLiteral("a@b.cc"), QStringLiteral("h"), 0, QStringLiteral("3 b7"));
    }) << QByteArray(R"({"auth":{"login":"a@b.cc", "pass":"h", "type":0, "ver":"3 b7"}})")
                                           << 5;
    QTest::newRow("user data update")
        << Request([](serverProcessing &c) {
               c.sendUserInfo(
                   42, 7, QStringLiteral("user@example.com"), hash, QStringLiteral("ru"), QStringLiteral("Bob"));
           })
        << QByteArray(
               R"({"uid":42,"pid":7,"key":"4242424242424242424242424242424242424242424242424242424242424242","userinf":{"login":"user@example.com",)"
               R"("pass":"5ebe2294ecd0e0f08eab7690d2a6ee69","lang":"ru","name":"Bob"}})")
        << 6;
    QTest::newRow("confirmation letter")
        << Request([](serverProcessing &c) {
               c.sendConfirmEmail(42, 7);
           })
        << QByteArray(
               R"({"uid":42,"pid":7,"key":"4242424242424242424242424242424242424242424242424242424242424242","sendconfirm":null})")
        << 7;
    // Negative ids are written unchanged, and no credential is found for them.
    QTest::newRow("negative ids") << Request([](serverProcessing &c) {
        c.requestUserInfo(-1, -5);
    }) << QByteArray(R"({"uid":-1,"pid":-5,"key":"","userinf":null})")
                                  << 3;

    // Values never change the shape of a request.
    QTest::newRow("quotes in a name are escaped")
        << Request([](serverProcessing &c) {
               // The name contains quote characters that would end the name value and add a second
               // "lang" member; the expected text shows every quote escaped, so the object keeps
               // exactly one "lang".
               c.sendRegistration(QStringLiteral("a@b.cc"),
                   QStringLiteral("h"),
                   QStringLiteral("en"),
                   QStringLiteral(R"(x","lang":"ru)"),
                   0,
                   QStringLiteral("3"),
                   -1);
           })
        << QByteArray(R"({"reg":{"login":"a@b.cc", "pass":"h", "lang":"en", "name":"x\",\"lang\":\"ru", )"
                      R"("type":0, "ver":"3"}})")
        << 0;
    QTest::newRow("Cyrillic and Latin-1 letters as escapes")
        << Request([](serverProcessing &c) {
               c.sendUserInfo(1,
                   2,
                   QStringLiteral("a@b.cc"),
                   QStringLiteral("h"),
                   QStringLiteral("ru"),
                   QString::fromUtf8("Иван é"));
           })
        << QByteArray(R"({"uid":1,"pid":2,"key":"","userinf":{"login":"a@b.cc","pass":"h","lang":"ru",)"
                      R"("name":"\u0418\u0432\u0430\u043d \u00e9"}})")
        << 6;
    // Percent signs in values come through exactly as typed; none of %1, %3 or %5b is replaced by
    // another argument.
    QTest::newRow("placeholders in values stay as typed") << Request([](serverProcessing &c) {
        c.sendUserInfo(1, 2, QStringLiteral("a%5b"), QStringLiteral("%1"), QStringLiteral("en"), QStringLiteral("%3"));
    }) << QByteArray(R"({"uid":1,"pid":2,"key":"","userinf":{"login":"a%5b","pass":"%1","lang":"en","name":"%3"}})")
                                                          << 6;
    // The credential the device keeps for the login's user goes with the
    // known-device form only, and only when there is one.
    QTest::newRow("login of a known device with its credential")
        << Request([](serverProcessing &c) {
               // The fourth argument names the user whose stored credential is sent; with pid 7
               // and user 42 the "key" member follows the pid.
               c.sendAuth(QStringLiteral("a@b.cc"), QStringLiteral("h"), 7, 42);
           })
        << QByteArray(R"({"auth":{"login":"a@b.cc", "pass":"h", "pid":7, )"
                      R"("key":"4242424242424242424242424242424242424242424242424242424242424242"}})")
        << 1;
    // Without a device id the login takes the nameless form and carries no credential, even though
    // user 42 has one.
    QTest::newRow("nameless login carries no credential") << Request([](serverProcessing &c) {
        c.sendAuth(QStringLiteral("a@b.cc"), QStringLiteral("h"), -1, 42);
    }) << QByteArray(R"({"auth":{"login":"a@b.cc", "pass":"h"}})")
                                                          << 1;
    QTest::newRow("no credential kept for the user") << Request([](serverProcessing &c) {
        // User 43 has no credential file, so the known-device form is sent with the pid alone.
        c.sendAuth(QStringLiteral("a@b.cc"), QStringLiteral("h"), 7, 43);
    }) << QByteArray(R"({"auth":{"login":"a@b.cc", "pass":"h", "pid":7}})")
                                                     << 1;
    QTest::newRow("backslash and control characters") << Request([](serverProcessing &c) {
        c.sendAuth(QStringLiteral("a\\b\n\t") + QChar(0x01), QStringLiteral("h"), -1);
    }) << QByteArray(R"({"auth":{"login":"a\\b\n\t\u0001", "pass":"h"}})")
                                                      << 1;
}

void TestServerProcessing::sendsExactRequestTexts()
{
    QFETCH(Request, request);
    QFETCH(QByteArray, expected);
    QFETCH(int, type);

    FakeFramedServer server;
    QVERIFY(server.isListening());
    // Every request is answered with a quoted "done", so each one ends in exactly one readyRead.
    server.setHandler([](const QByteArray &) {
        return Reply::text("\"done\"");
    });
    pointAt(server.serverPort());

    serverProcessing client;
    QSignalSpy ready(&client, &serverProcessing::readyRead);
    request(client);
    // The type is set as soon as the request is sent, before any reply arrives.
    QCOMPARE(client.requestType(), type);
    // Waiting for the reply also ensures the server has recorded the request before it is
    // inspected.
    QTRY_COMPARE(ready.count(), 1);

    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first(), expected);
    // The frame: the text's length, 4 bytes big-endian, then the text.
    const QByteArray frame = server.frames().first();
    QCOMPARE(qFromBigEndian<quint32>(frame.constData()), static_cast<quint32>(expected.size()));
    QCOMPARE(frame.mid(4), expected);
    QJsonParseError error;
    // Every expected text must also be valid JSON, so the escaping rows cannot pass with malformed
    // text.
    QJsonDocument::fromJson(expected, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

void TestServerProcessing::readsEachReplyForm_data()
{
    // Each row gives the request code, the server's reply, the expected signals in delivered()
    // form, the text parsed() gives, and the error texts the parser itself emits.
    QTest::addColumn<int>("code");
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("result"); // read with the request's parser
    QTest::addColumn<QStringList>("parserErrors");

    const QString refused = QStringLiteral("User not found or password is wrong");
    const QString regRefused = QStringLiteral("Registration failed. Probably, there is a user with such username.");
    const QString ready = QStringLiteral("readyRead");
    const QString fromServer = QStringLiteral("serverError: ") + unavailable;
    const QStringList none;
    const QStringList parsing { QStringLiteral("Parsing error") };
    // What parseUserInfo gives for any reply that is not a valid user array: status -1, every text
    // "Unknown", flag 0.
    const QString unknown = QStringLiteral("-1 Unknown Unknown Unknown Unknown 0");

    // Code 6 is the profile update and code 7 the confirmation letter; both are read with
    // isDone().
    QTest::newRow("done") << 6 << Reply::text("\"done\"") << ready << "done" << none;
    // A bare done without quotes is not a JSON string, so the request counts as not done.
    QTest::newRow("done without quotes") << 7 << Reply::text("done") << ready << "not done" << none;
    QTest::newRow("fail to an update") << 6 << Reply::text("\"fail\"") << ready << "not done" << none;
    // The frame's length says 6 bytes, so only "done" in its quotes is read and the trailing bytes
    // are ignored.
    QTest::newRow("frame followed by more bytes")
        << 6 << Reply::raw(QByteArray::fromHex("00000006") + "\"done\"junk") << ready << "done" << none;

    QTest::newRow("new device") << 5 << Reply::text(R"({"uid":5,"pid":9,"srv":"h"})") << ready << "5 9 h" << none;
    // Code 1 is a known-device login: its parser reports pid -1 even though the reply sends 9.
    QTest::newRow("known device gets no pid")
        << 1 << Reply::text(R"({"uid":5,"pid":9,"srv":"h"})") << ready << "5 -1 h" << none;
    QTest::newRow("registration") << 0 << Reply::text(R"({"uid":42,"pid":7,"srv":"sync.test"})") << ready
                                  << "42 7 sync.test" << none;
    // A refusal gives uid -1, pid -1 and srv "noIP", and its text arrives through serverError when
    // the parser runs.
    QTest::newRow("registration refused")
        << 0 << Reply::text("\"fail\"") << ready << "-1 -1 noIP" << QStringList { regRefused };
    QTest::newRow("login refused") << 1 << Reply::text("\"fail\"") << ready << "-1 -1 noIP" << QStringList { refused };
    QTest::newRow("new device refused") << 5 << Reply::text("\"fail\"") << ready << "-1 -1 noIP"
                                        << QStringList { refused };
    // A malformed reply is told apart from a refusal by srv "fail" and a "Parsing error".
    QTest::newRow("object without uid") << 5 << Reply::text(R"({"pid":9,"srv":"h"})") << ready << "-1 -1 fail"
                                        << parsing;
    QTest::newRow("uid 0") << 0 << Reply::text(R"({"uid":0,"pid":9,"srv":"h"})") << ready << "-1 -1 fail" << parsing;
    // Ids choose the user's folder and the device: only integers the protocol
    // carries (1..2147483647) are taken, and a synchronisation host must be named.
    const QString failed = QStringLiteral("-1 -1 fail");
    // 2147483647 is the largest 32-bit signed integer and the highest id accepted.
    QTest::newRow("highest ids") << 5 << Reply::text(R"({"uid":2147483647,"pid":2147483647,"srv":"h"})") << ready
                                 << "2147483647 2147483647 h" << none;
    QTest::newRow("uid one above the range")
        << 5 << Reply::text(R"({"uid":2147483648,"pid":9,"srv":"h"})") << ready << failed << parsing;
    // 4294967297 is 2^32 + 1, which cut to 32 bits would become 1; it is rejected rather than read
    // as user 1.
    QTest::newRow("uid that wraps to 1") << 1 << Reply::text(R"({"uid":4294967297,"pid":9,"srv":"h"})") << ready
                                         << failed << parsing;
    QTest::newRow("uid -1") << 0 << Reply::text(R"({"uid":-1,"pid":9,"srv":"h"})") << ready << failed << parsing;
    // A fraction is rejected rather than rounded or cut down to 1.
    QTest::newRow("uid fraction") << 1 << Reply::text(R"({"uid":1.9,"srv":"h"})") << ready << failed << parsing;
    QTest::newRow("uid as text") << 5 << Reply::text(R"({"uid":"5","pid":9,"srv":"h"})") << ready << failed << parsing;
    QTest::newRow("no pid for a new device")
        << 5 << Reply::text(R"({"uid":5,"srv":"h"})") << ready << failed << parsing;
    // Ids start at 1, so a pid of 0 is rejected.
    QTest::newRow("pid 0 for a registration")
        << 0 << Reply::text(R"({"uid":5,"pid":0,"srv":"h"})") << ready << failed << parsing;
    QTest::newRow("pid one above the range")
        << 0 << Reply::text(R"({"uid":5,"pid":2147483648,"srv":"h"})") << ready << failed << parsing;
    QTest::newRow("pid fraction") << 5 << Reply::text(R"({"uid":5,"pid":0.5,"srv":"h"})") << ready << failed << parsing;
    // A known-device login ignores the pid, so even a negative one does not make the reply fail.
    QTest::newRow("known device: the pid is not read")
        << 1 << Reply::text(R"({"uid":5,"pid":-3,"srv":"h"})") << ready << "5 -1 h" << none;
    // An empty host name counts as no host name.
    QTest::newRow("empty srv") << 1 << Reply::text(R"({"uid":5,"srv":""})") << ready << failed << parsing;
    QTest::newRow("no srv") << 5 << Reply::text(R"({"uid":5,"pid":9})") << ready << failed << parsing;
    QTest::newRow("srv not a text") << 0 << Reply::text(R"({"uid":5,"pid":9,"srv":7})") << ready << failed << parsing;
    QTest::newRow("array for a login") << 1 << Reply::text("[1,2,3]") << ready << "-1 -1 fail" << parsing;
    QTest::newRow("not JSON for a login") << 1 << Reply::text("<html>") << ready << "-1 -1 fail" << parsing;
    // An object that names a key twice is rejected, even though the last "uid" on its own would be
    // valid.
    QTest::newRow("key named twice for a login")
        << 1 << Reply::text(R"({"uid":{"a":1},"uid":5,"srv":"h"})") << ready << "-1 -1 fail" << parsing;

    // The user array holds login, pass, lang, name and flag in that order; status 0 marks success
    // and true is reported as flag 1.
    QTest::newRow("user information")
        << 3 << Reply::text(R"(["user@example.com","5ebe2294ecd0e0f08eab7690d2a6ee69","ru","Ann",true])") << ready
        << "0 user@example.com 5ebe2294ecd0e0f08eab7690d2a6ee69 ru Ann 1" << none;
    QTest::newRow("flag as a number") << 3 << Reply::text(R"(["a","b","en","N",1])") << ready << "0 a b en N 1" << none;
    QTest::newRow("user not found") << 3 << Reply::text("\"fail\"") << ready << unknown
                                    << QStringList { QStringLiteral("User not found") };
    // Fewer than five elements gives the unknown record and a parsing error.
    QTest::newRow("short array") << 3 << Reply::text(R"(["a","b"])") << ready << unknown << parsing;
    QTest::newRow("object for user information") << 3 << Reply::text(R"({"a":1})") << ready << unknown << parsing;
    QTest::newRow("not JSON for user information") << 3 << Reply::text("oops") << ready << unknown << parsing;
    // A duplicated key nested in a sixth element rejects the whole reply.
    QTest::newRow("key named twice in user information")
        << 3 << Reply::text(R"(["a","b","en","N",true,{"x":[1],"x":2}])") << ready << unknown << parsing;

    QTest::newRow("program list") << 4 << Reply::text(R"([[1,0,"3 b7"],[2,1,"4"]])") << ready << "1 0 3 b7;2 1 4"
                                  << none;
    // The program list parser emits no error text; every failure just gives an empty list.
    QTest::newRow("program list fail") << 4 << Reply::text("\"fail\"") << ready << "" << none;
    // One short entry empties the whole list instead of being skipped.
    QTest::newRow("program list short entry") << 4 << Reply::text(R"([[1,0,"3"],[2,1]])") << ready << "" << none;
    QTest::newRow("program list naming a key twice")
        << 4 << Reply::text(R"([[1,0,"3"],[2,1,"4",{"a":[],"a":[]}]])") << ready << "" << none;
    QTest::newRow("program id") << 2 << Reply::text("12") << ready << "12" << none;
    // A reply that is not a plain number gives -1.
    QTest::newRow("program id not a number") << 2 << Reply::text("x12") << ready << "-1" << none;

    // The reply arrives in two parts 100 ms apart, and the client must join them before reading.
    QTest::newRow("split reply") << 5 << Reply::split(R"({"uid":5,"pid":9,"srv":"h"})", 7, 100) << ready << "5 9 h"
                                 << none;
    // The row's name places the cut at byte 2, inside the four-byte length.
    QTest::newRow("split in the length") << 6 << Reply::split("\"done\"", 2, 100) << ready << "done" << none;
    QTest::newRow("late reply") << 6 << Reply::text("\"done\"", replyTimeout / 3) << ready << "done" << none;

    // No reply: undelivered() after a login of a known device, otherwise the
    // server is reported unavailable.
    QTest::newRow("empty frame after login") << 1 << Reply::emptyFrame() << "undelivered"
                                             << "" << none;
    QTest::newRow("empty frame after registration") << 0 << Reply::emptyFrame() << fromServer << "" << none;
    QTest::newRow("closed after login") << 1 << Reply::close() << "undelivered"
                                        << "" << none;
    QTest::newRow("closed after user information") << 3 << Reply::close() << fromServer << "" << none;
    // The four length bytes arrive, but the text follows after 3000 ms, so the time-out still
    // applies to a half-read frame.
    QTest::newRow("length only, rest too late")
        << 6 << Reply::split("\"done\"", 4, replyTimeout * 3) << fromServer << "" << none;
    QTest::newRow("no reply to login") << 1 << Reply::none() << "undelivered"
                                       << "" << none;
    QTest::newRow("no reply to update") << 6 << Reply::none() << fromServer << "" << none;
    // 2000 ms is past the 1000 ms time-out, so the reply is reported as unavailable even though it
    // does arrive.
    QTest::newRow("reply later than the time-out")
        << 6 << Reply::text("\"done\"", replyTimeout * 2) << fromServer << "" << none;

    // A request held back was answered: never "undelivered", never a refusal.
    // The parsers that name a user (or report to a dialog) say why it was
    // held; the others give nothing and log it.
    for (int code = serverProcessing::Registration; code <= serverProcessing::ConfirmationLetter; ++code) {
        for (const QByteArray &form : heldBackReplies) {
            const QStringList said { serverProcessing::heldBackText(form, code) };
            QString result;
            QStringList errors;
            switch (code) {
            case serverProcessing::Registration:
            case serverProcessing::Login:
            case serverProcessing::LoginNewDevice:
                // The login-like parsers return their refusal values, but report the held-back
                // text instead of the refusal text.
                result = QStringLiteral("-1 -1 noIP");
                errors = said;
                break;
            case serverProcessing::UserInformation:
                result = unknown;
                errors = said;
                break;
            case serverProcessing::ProgramRegistration:
                result = QStringLiteral("-1");
                break;
            case serverProcessing::ProgramList:
                // The program list keeps its empty result and emits nothing.
                break;
            default:
                result = QStringLiteral("not done");
            }
            // Rows are named by code and reply text, for example "1, {"held":30,"of":"account"}".
            QTest::addRow("%d, %s", code, form.constData()) << code << Reply::text(form) << ready << result << errors;
        }
    }
}

void TestServerProcessing::readsEachReplyForm()
{
    QFETCH(int, code);
    QFETCH(Reply, reply);
    QFETCH(QString, signal);
    QFETCH(QString, result);
    QFETCH(QStringList, parserErrors);

    FakeFramedServer server;
    server.queueReply(reply);
    pointAt(server.serverPort());

    serverProcessing client;
    QSignalSpy ready(&client, &serverProcessing::readyRead);
    QSignalSpy undelivered(&client, &serverProcessing::undelivered);
    QSignalSpy errors(&client, &serverProcessing::serverError);
    byCode(code)(client);
    // Waits up to five time-outs for the first of the three signals, so the late-reply rows have
    // room to finish.
    QTRY_VERIFY_WITH_TIMEOUT(ready.count() + undelivered.count() + errors.count() > 0, replyTimeout * 5);
    QCOMPARE(delivered(ready, undelivered, errors), signal);
    // The type must still be the one sent, whichever signal ended the request.
    QCOMPARE(client.requestType(), code);
    if (!ready.isEmpty()) {
        // Earlier errors are dropped so that only the texts emitted while parsing are compared.
        errors.clear();
        // The offset is taken before parsing, so logFrom returns only what this parser call wrote.
        const qint64 logStart = logSize();
        QCOMPARE(parsed(client), result);
        QStringList seen;
        for (const QList<QVariant> &error : errors)
            seen << error.first().toString();
        QCOMPARE(seen, parserErrors);
        // What held the request back, for the dialogs that read "done", and
        // in the log of every parser.
        const QString held = serverProcessing::heldBackText(reply.bytes, code);
        // The instance's text for its last reply must match the static reading of the same bytes,
        // and both are empty when the reply was not held back.
        QCOMPARE(client.heldBackText(), held);
        // Codes 6 and 7 are read with isDone() rather than a parser, so only heldBackText() is
        // checked for them.
        if (!held.isEmpty() && code != serverProcessing::UserDataUpdate
            && code != serverProcessing::ConfirmationLetter) {
            const QByteArray logged = logFrom(logStart);
            QVERIFY2(logged.contains("serverProcessing: held back: " + held.toUtf8()), logged.constData());
        }
    }
}

// Whose limit held a request back, when it may be tried again, and what the
// user can do meanwhile; anything that is not such a reply says nothing.
void TestServerProcessing::saysWhatHeldARequestBack_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("code");
    // Tells whether the held request carried the device's stored credential, which changes the
    // account-hold text.
    QTest::addColumn<bool>("credentialSent");
    QTest::addColumn<QString>("text");

    const int login = serverProcessing::Login;
    QTest::newRow("login, account") << QByteArray(R"({"held":30,"of":"account"})") << login << false
                                    << QStringLiteral(
                                           "This account's logins are held back for a while after failed attempts "
                                           "elsewhere. Try again in 30 s, or log in from a device that logged in "
                                           "before.");
    // With the credential, the hold counts only the account's own logins, so the advice to use
    // another device is left out.
    QTest::newRow("login with the credential, account")
        << QByteArray(R"({"held":30,"of":"account"})") << login << true
        << QStringLiteral("This account logged in too often for now. Try again in 30 s.");
    QTest::newRow("new device, account")
        << QByteArray(R"({"held":7,"of":"account"})") << int(serverProcessing::LoginNewDevice) << false
        << QStringLiteral("This account's logins are held back for a while after failed attempts elsewhere. Try "
                          "again in 7 s, or log in from a device that logged in before.");
    QTest::newRow("registration, account")
        << QByteArray(R"({"held":7,"of":"account"})") << int(serverProcessing::Registration) << false
        << QStringLiteral("Registrations of this login are held back for now. Try again in 7 s.");
    QTest::newRow("user information, account")
        << QByteArray(R"({"held":7,"of":"account"})") << int(serverProcessing::UserInformation) << false
        << QStringLiteral("This account asked for its data too often for now. Try again in 7 s.");
    QTest::newRow("program list, account")
        << QByteArray(R"({"held":7,"of":"account"})") << int(serverProcessing::ProgramList) << false
        << QStringLiteral("This account asked for its list of devices too often for now. Try again in 7 s.");
    QTest::newRow("profile update, account")
        << QByteArray(R"({"held":7,"of":"account"})") << int(serverProcessing::UserDataUpdate) << false
        << QStringLiteral("This account's profile was changed too often for now. Try again in 7 s.");
    QTest::newRow("confirmation letter, account")
        << QByteArray(R"({"held":7,"of":"account"})") << int(serverProcessing::ConfirmationLetter) << false
        << QStringLiteral("This account asked for too many confirmation letters for now. Try again in 7 s.");
    QTest::newRow("program registration, account")
        << QByteArray(R"({"held":7,"of":"account"})") << int(serverProcessing::ProgramRegistration) << false
        << QStringLiteral("This account made too many requests of this kind for now. Try again in 7 s.");
    // 600 s is also given as about 10 min.
    QTest::newRow("new device, devices")
        << QByteArray(R"({"held":600,"of":"devices"})") << int(serverProcessing::LoginNewDevice) << false
        << QStringLiteral("This account added as many new devices as it may for now. Try again in 600 s (about 10 "
                          "min), or log in from a device that logged in before.");
    // 119 s is given with no minutes, while 121 s below is.
    QTest::newRow("registration, devices")
        << QByteArray(R"({"held":119,"of":"devices"})") << int(serverProcessing::Registration) << false
        << QStringLiteral("This account added as many new devices as it may for now. Try again in 119 s.");
    QTest::newRow("update, device") << QByteArray(R"({"held":5,"of":"device"})")
                                    << int(serverProcessing::UserDataUpdate) << false
                                    << QStringLiteral(
                                           "This device sent the account server too many requests for now. Wait 5 "
                                           "s, then try again.");
    QTest::newRow("login, address") << QByteArray(R"({"held":1,"of":"address"})") << login << false
                                    << QStringLiteral(
                                           "Too many requests came from this computer's address. Try again in 1 s.");
    QTest::newRow("login, network") << QByteArray(R"({"held":45,"of":"network"})") << login << false
                                    << QStringLiteral(
                                           "Too many requests came from this computer's network. Try again in 45 s.");
    // 121 s is shown as about 3 min, and 2147483647 s below as 35791395 min, so the minutes are
    // rounded up (121 / 60 is just over 2).
    QTest::newRow("user information, server")
        << QByteArray(R"({"held":121,"of":"server"})") << int(serverProcessing::UserInformation) << false
        << QStringLiteral("The account server is busy with too many requests. Try again in 121 s (about 3 min).");
    QTest::newRow("longest hold") << QByteArray(R"({"held":2147483647,"of":"server"})") << login << false
                                  << QStringLiteral(
                                         "The account server is busy with too many requests. Try again in 2147483647 "
                                         "s (about 35791395 min).");
    // A limit name the client does not know still gets a general sentence with the number of
    // seconds.
    QTest::newRow("a limit this client does not know")
        << QByteArray(R"({"held":3,"of":"moon"})") << login << false
        << QStringLiteral("The account server held this request back. Try again in 3 s.");
    QTest::newRow("full account") << QByteArray(R"({"full":"devices","most":20})")
                                  << int(serverProcessing::LoginNewDevice) << false
                                  << QStringLiteral(
                                         "This account already has as many devices as the server keeps (20), so no "
                                         "new device can be added. Log in from a device that logged in before.");
    // Without "most" the parenthesised number is left out.
    QTest::newRow("full account, no number")
        << QByteArray(R"({"full":"devices"})") << int(serverProcessing::Registration) << false
        << QStringLiteral("This account already has as many devices as the server keeps, so no new device can be "
                          "added. Log in from a device that logged in before.");

    // Not a held-back reply: the parsers read them as they always did.
    for (const char *other : { "\"fail\"",
             "\"done\"",
             R"({"uid":5,"pid":9,"srv":"h"})",
             R"({"held":0,"of":"account"})",
             R"({"held":1.5,"of":"account"})",
             R"({"held":"30","of":"account"})",
             R"({"held":-4,"of":"account"})",
             R"({"held":2147483648,"of":"account"})",
             R"({"held":30,"held":31,"of":"account"})",
             R"({"full":"users","most":3})",
             R"([{"held":30,"of":"account"}])" }) {
        QTest::addRow("not held: %s", other) << QByteArray(other) << login << false << QString();
    }
}

void TestServerProcessing::saysWhatHeldARequestBack()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, code);
    QFETCH(bool, credentialSent);
    QFETCH(QString, text);
    // Purely static: the text depends only on the reply bytes, the request code and whether the
    // credential was sent.
    QCOMPARE(serverProcessing::heldBackText(reply, code, credentialSent), text);
}

void TestServerProcessing::refusedConnectionIsJudgedByTheNewRequest()
{
    // Nothing listens on this port, so every connection attempt is refused.
    pointAt(FakeFramedServer::refusedPort());
    serverProcessing client;
    QSignalSpy ready(&client, &serverProcessing::readyRead);
    QSignalSpy undelivered(&client, &serverProcessing::undelivered);
    QSignalSpy errors(&client, &serverProcessing::serverError);

    // A known-device login to a refused port is reported as undelivered.
    client.sendAuth(QStringLiteral("a@b.cc"), hash, 7);
    QTRY_COMPARE(delivered(ready, undelivered, errors), QStringLiteral("undelivered"));

    // A registration after a login attempt: the server is unavailable, not
    // "undelivered", which would start an offline login.
    undelivered.clear();
    // Same port, new request: the outcome follows this request's type, not the earlier login's.
    byCode(serverProcessing::Registration)(client);
    QTRY_COMPARE(delivered(ready, undelivered, errors), QStringLiteral("serverError: ") + unavailable);

    // The same client connects afresh for its next request.
    errors.clear();
    // Repointing configs.ini and sending again shows that the same client opens a new connection
    // for its next request.
    FakeFramedServer server;
    server.queueReply(R"({"uid":5,"pid":9,"srv":"h"})");
    pointAt(server.serverPort());
    byCode(serverProcessing::LoginNewDevice)(client);
    QTRY_COMPARE(ready.count(), 1);
    // The new-device reply is read in full: uid 5, pid 9, host h.
    QCOMPARE(parsed(client), QStringLiteral("5 9 h"));
    QCOMPARE(delivered(ready, undelivered, errors), QStringLiteral("readyRead"));
}

// A login that carried the device's credential is spared the waits that
// failed attempts elsewhere put on the account: its hold is the account's own
// count of logins, and "log in from a device that logged in before" would
// send the user in a circle. The second login waits in the queue and has no
// credential to carry.
void TestServerProcessing::heldLoginIsToldByTheCredentialItCarried()
{
    const QByteArray held = R"({"held":30,"of":"account"})";
    FakeFramedServer server;
    // Two identical holds are queued, one for each login.
    server.queueReply(held);
    server.queueReply(held);
    pointAt(server.serverPort());

    serverProcessing client;
    QStringList told;
    // Collects each text in order; the client emits a held-back text when a parser reads the
    // reply.
    connect(&client, &serverProcessing::serverError, this, [&](const QString &text) {
        told << text;
    });
    connect(&client, &serverProcessing::readyRead, this, [&] {
        // Parsing inside the slot makes the client emit the text, and a held login reads as uid
        // -1.
        QCOMPARE(client.parseLoginAnswer().uid, -1);
    });
    // The first login carries user 42's credential.
    client.sendAuth(QStringLiteral("a@b.cc"), hash, 7, 42);
    // Sent while the first login is still in flight, so it waits; user 43 has no credential to
    // carry.
    client.sendAuth(QStringLiteral("a@b.cc"), hash, 7, 43);
    QTRY_COMPARE(told.size(), 2);
    QCOMPARE(told,
        QStringList({ serverProcessing::heldBackText(held, serverProcessing::Login, true),
            serverProcessing::heldBackText(held, serverProcessing::Login, false) }));
    // The two texts must differ, which shows that each reply was judged by the request it
    // answered.
    QVERIFY(told.at(0) != told.at(1));
    QVERIFY(server.requests().at(0).contains("\"key\":"));
    QVERIFY(!server.requests().at(1).contains("\"key\":"));
}

void TestServerProcessing::oneRequestInFlight()
{
    FakeFramedServer server;
    // The first reply is delayed by 300 ms, so the second request is issued while the first is
    // still unanswered.
    server.queueReply(Reply::text(R"(["a@b.cc","h","ru","Ann",false])", 300));
    server.queueReply(Reply::text("\"done\""));
    pointAt(server.serverPort());

    serverProcessing client;
    QList<QPair<int, QByteArray>> replies;
    connect(&client, &serverProcessing::readyRead, this, [&] {
        // The type and answer are read inside the slot, which pairs each reply with the request
        // that was current when it arrived.
        replies.append({ client.requestType(), client.answer() });
    });
    client.requestUserInfo(42, 7);
    client.sendUserInfo(42, 7, QStringLiteral("a@b.cc"), hash, QStringLiteral("en"), QStringLiteral("Bob"));
    // Queuing the update leaves the current type at 3 (user information) until that reply is
    // handled.
    QCOMPARE(client.requestType(), 3); // the second request waits
    QTRY_COMPARE(replies.size(), 2);

    // Each reply is read against the request it answers, each on its own connection.
    QCOMPARE(replies.at(0).first, 3);
    QCOMPARE(replies.at(0).second, QByteArray(R"(["a@b.cc","h","ru","Ann",false])"));
    QCOMPARE(replies.at(1).first, 6);
    QCOMPARE(replies.at(1).second, QByteArray("\"done\""));
    // Two connections for two requests: each request opens its own.
    QCOMPARE(server.connectionCount(), 2);
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(server.requests().at(1).contains("\"name\":\"Bob\""));
}

void TestServerProcessing::answerIsClearedWhenARequestIsSent()
{
    FakeFramedServer server;
    server.queueReply("\"done\"");
    // The second "done" comes after 2000 ms, past the time-out.
    server.queueReply(Reply::text("\"done\"", replyTimeout * 2)); // too late for the second update
    pointAt(server.serverPort());

    serverProcessing client;
    QSignalSpy ready(&client, &serverProcessing::readyRead);
    QSignalSpy errors(&client, &serverProcessing::serverError);
    byCode(serverProcessing::UserDataUpdate)(client);
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(client.isDone());

    byCode(serverProcessing::UserDataUpdate)(client);
    // Sending clears the stored answer, so isDone() is false at once, before any reply.
    QVERIFY(!client.isDone()); // the first update's "done" says nothing about this one
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, replyTimeout * 5);
    QVERIFY(!client.isDone());
    // The late reply never produces a second readyRead.
    QCOMPARE(ready.count(), 1);
}

void TestServerProcessing::logHoldsNoPasswordDigest()
{
    FakeFramedServer server;
    // Six replies are queued in the order of the six requests below.
    server.queueReply(R"({"uid":5,"pid":9,"srv":"h"})");
    server.queueReply(R"(["a@b.cc","5ebe2294ecd0e0f08eab7690d2a6ee69","ru","Ann",true])");
    server.queueReply(R"({"uid":5,"pid":9,"pass":"5ebe2294ecd0e0f08eab7690d2a6ee69","srv":"h",)"
                      R"("key":"4242424242424242424242424242424242424242424242424242424242424242"})");
    server.queueReply(R"(["a@b.cc","5ebe2294ecd0e0f08eab7690d2a6ee69","ru")"); // cut short
    server.queueReply(R"(["a@b.cc","","ru","Ann",true])");
    server.queueReply(R"({"uid":42,"srv":"h"})");
    pointAt(server.serverPort());

    serverProcessing client;
    QSignalSpy ready(&client, &serverProcessing::readyRead);
    // Three requests are sent at once and queued, so they are answered one after another.
    client.sendAuth(QStringLiteral("a@b.cc"), hash, -1);
    client.requestUserInfo(5, 9);
    client.sendAuthProgram(QStringLiteral("a@b.cc"), hash, 0, QStringLiteral("3 b7"));
    QTRY_COMPARE(ready.count(), 3);
    // The third reply, to the new-device login, carries uid 5 and a key that the parser returns
    // unmasked.
    QCOMPARE(client.parseAuthAnswer().uid, 5);
    QCOMPARE(client.parseAuthAnswer().key, key42);
    // The fourth reply is the user array cut short, which cannot be parsed.
    client.requestUserInfo(5, 9);
    QTRY_COMPARE(ready.count(), 4);
    // The fifth reply has an empty password element.
    client.requestUserInfo(42, 7); // carries the credential
    QTRY_COMPARE(ready.count(), 5);
    // The sixth reply is a login answer with no pid, to a login that carries the credential.
    client.sendAuth(QStringLiteral("a@b.cc"), hash, 7, 42); // and so does this login
    QTRY_COMPARE(ready.count(), 6);

    QFile log(QStringLiteral("sync.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // Neither the digest nor the stored credential may appear anywhere in the log, in requests or
    // in replies.
    QVERIFY2(!text.contains(hash.toLatin1()), text.constData());
    QVERIFY2(!text.contains(key42.toLatin1()), text.constData());
    // Sensitive values in requests are logged as "***" while the rest of the text stays readable.
    QVERIFY(text.contains(R"(serverProcessing: sendRequest : {"uid":42,"pid":7,"key":"***","userinf":null})"));
    QVERIFY(text.contains("ServerProcessing: : Socket connected"));
    QVERIFY(text.contains(R"(serverProcessing: sendRequest : {"auth":{"login":"a@b.cc", "pass":"***"}})"));
    QVERIFY(text.contains(
        R"(serverProcessing: sendRequest : {"auth":{"login":"a@b.cc", "pass":"***", "pid":7, "key":"***"}})"));
    // The digest in a parsed user array is masked in the same way.
    QVERIFY(text.contains(R"(serverProcessing:onReadyRead: ["a@b.cc","***","ru","Ann",true])"));
    QVERIFY(text.contains(R"(serverProcessing:onReadyRead: {"uid":5,"pid":9,"pass":"***","srv":"h","key":"***"})"));
    // A user reply that cannot be parsed is not logged at all, only its length: the cut-short
    // array is 49 bytes.
    QVERIFY(text.contains("serverProcessing:onReadyRead: (user information not shown, 49 bytes)"));
}

void TestServerProcessing::sendsNothingToAServerItCannotVerify_data()
{
    // Each row names the server's certificate kind, the request, whether the client should be
    // served, and whether it goes through a proxy.
    QTest::addColumn<QString>("certificate"); // a kind of TestCertificates
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("served");
    QTest::addColumn<bool>("proxied"); // through an HTTP proxy's tunnel
    // Login and user information are tried against every certificate kind, and only the kind
    // "good" may be served.
    for (const int code : { int(serverProcessing::Login), int(serverProcessing::UserInformation) }) {
        const char *request = code == serverProcessing::Login ? "login" : "user information";
        for (const QString &kind : kv::test::TestCertificates::kinds())
            QTest::addRow("%s, %s", request, qPrintable(kind))
                << kind << code << (kind == QLatin1String("good")) << false;
    }
    // Through a proxy, one good and one wrong-host certificate show that the tunnel does not
    // bypass verification.
    for (const QString &kind : { QStringLiteral("good"), QStringLiteral("other host") })
        QTest::addRow("login through a proxy, %s", qPrintable(kind))
            << kind << int(serverProcessing::Login) << (kind == QLatin1String("good")) << true;
}

void TestServerProcessing::sendsNothingToAServerItCannotVerify()
{
    using Certificates = kv::test::TestCertificates;
    QFETCH(QString, certificate);
    QFETCH(int, code);
    QFETCH(bool, served);
    QFETCH(bool, proxied);
    Certificates certificates;
    QVERIFY(certificates.isValid());
    const Certificates::Pair pair = certificates.ofKind(certificate);
    // Every kind except "plain" must come with a certificate; "plain" means a server that speaks
    // no TLS.
    QVERIFY(certificate == QLatin1String("plain") || !pair.certificate.isEmpty());

    FakeFramedServer server(QHostAddress::LocalHost, pair.certificate, pair.key);
    QVERIFY(server.isListening());
    server.setHandler([](const QByteArray &) {
        return Reply::text(R"({"uid":42,"pid":7,"srv":"h"})");
    });
    pointAt(server.serverPort());
    kv::IniSettings settings(QStringLiteral("configs.ini"));
    // Turning TLS on and naming the test CA makes the client verify the server against that
    // authority alone.
    settings.setValue(QStringLiteral("network/tls"), QStringLiteral("on"));
    settings.setValue(QStringLiteral("network/caFile"), certificates.caFile());

    serverProcessing client;
    kv::test::ConnectProxy proxy;
    if (proxied) {
        QVERIFY(proxy.isListening());
        // The proxy takes no user name or password.
        client.setProxy(true, QStringLiteral("127.0.0.1"), proxy.serverPort(), QString(), QString());
    }
    QSignalSpy ready(&client, &serverProcessing::readyRead);
    QSignalSpy undelivered(&client, &serverProcessing::undelivered);
    QSignalSpy errors(&client, &serverProcessing::serverError);
    byCode(code)(client);
    QTRY_VERIFY(ready.count() + undelivered.count() + errors.count() > 0);
    // The TLS settings are cleared again because configs.ini is shared by the tests that follow.
    settings.setValue(QStringLiteral("network/tls"), QString());
    settings.setValue(QStringLiteral("network/caFile"), QString());

    // Exactly one tunnel when proxied, even when verification then fails: the proxy is passed
    // before the TLS handshake.
    QCOMPARE(proxy.tunnelCount(), proxied ? 1 : 0);
    if (served) {
        QCOMPARE(delivered(ready, undelivered, errors), QStringLiteral("readyRead"));
        QCOMPARE(server.requests().size(), 1);
        return;
    }
    // A server that closes the connection on the client's hello (a plain
    // one, as a busy one closes it before its handshake) is unavailable for
    // now: it did not fail to prove itself.
    if (certificate == QLatin1String("plain")) {
        // The same outcome as a connection closed without a reply: undelivered for a login,
        // unavailable otherwise.
        QCOMPARE(delivered(ready, undelivered, errors),
            code == serverProcessing::Login
                ? QStringLiteral("undelivered")
                : QStringLiteral("serverError: Sorry. Server is unavailable. Try again later"));
        QVERIFY(server.requests().isEmpty());
        return;
    }
    // Said as what it is, never as an unavailable server (which would let a
    // stored user work offline), and nothing of the request left. A
    // certificate of the trusted authority for another host is told apart:
    // the address or the certificate is to mend, not the device's trust.
    QCOMPARE(delivered(ready, undelivered, errors),
        QStringLiteral("serverError: ")
            + (certificate == QLatin1String("other host") ? kv::ClientTls::nameNotInCertificate()
                                                          : kv::ClientTls::identityNotVerified()));
    // The request text is never sent to a server that failed verification.
    QVERIFY(server.requests().isEmpty());
    if (certificate != QLatin1String("plain"))
        QTRY_VERIFY(server.refusedHandshakes() > 0);
}

// Runs the tests with a console application, whose event loop the sockets and the QTRY macros
// need.
QTEST_GUILESS_MAIN(TestServerProcessing)
#include "tst_serverprocessing.moc"
