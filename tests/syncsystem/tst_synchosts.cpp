#include <memory>
#include <vector>

#include <QCryptographicHash>
#include <QScopeGuard>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include "common/clienttls.h"
#include "common/devicekey.h"
#include "common/syncstate.h"
#include "tests/platform/syncservertesting.h"
#include "tests/support/accountstandin.h"
#include "tests/support/packetcapture.h"
#include "tests/support/roundrobinrelay.h"
#include "tests/support/skip.h"
#include "tests/support/sync/endprocess.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testnetwork.h"
#include "tests/support/testpostgres.h"
#include "tests/syncsystem/syncsystem.h"
#include "tray/account/serverprocessing.h"

using kv::test::PacketCapture;
using kv::test::SqlConnection;
using kv::test::SyncDevice;
using kv::test::TestNetwork;

namespace {

// The hosts of the test and their addresses. The server host holds the
// account server, the synchronisation server and the relay that stands in for
// a load balancer; a second server host and a database host serve the run
// through two synchronisation servers.
const QString accountsAddress = QStringLiteral("198.18.0.1");
const QString syncAddress = QStringLiteral("198.18.0.2");
const QString poolAddress = QStringLiteral("198.18.0.3");
const QString secondSyncAddress = QStringLiteral("198.18.0.4");
const QString databaseAddress = QStringLiteral("198.18.0.5");
const QString addressOfA = QStringLiteral("198.18.0.11");
const QString addressOfB = QStringLiteral("198.18.0.12");
// A computer of someone who is not the user.
const QString strangerAddress = QStringLiteral("198.18.0.13");
// A computer whose kv_sync trusts another authority than the servers'.
const QString elsewhereAddress = QStringLiteral("198.18.0.14");

const QString accountsName = QStringLiteral("accounts.korvel.test");
const QString syncName = QStringLiteral("sync.korvel.test");
const QString poolName = QStringLiteral("pool.korvel.test");
constexpr quint16 port = 9963;

const QString login = QStringLiteral("seven@example.com");
const QString password = QStringLiteral("correct horse battery staple");

QString digestOf(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// The texts of the user's items that must never cross the wire in clear.
struct Secrets
{
    QStringList texts;

    void add(const QString &text) { texts.append(text); }
    // Each text as it could travel: as it is, in base64 (as the synchronisation
    // request carries addresses, titles and names) and JSON-escaped (as the
    // account requests carry every value).
    QList<QByteArray> forms() const
    {
        QList<QByteArray> found;
        for (const QString &text : texts) {
            found.append(text.toUtf8());
            found.append(text.toUtf8().toBase64());
            found.append(kv::tray::serverProcessing::jsonString(text).mid(1).chopped(1).toLatin1());
        }
        return found;
    }
};

// The TLS records of one direction of a connection: their content types in
// order, or nothing when the bytes are not TLS records from start to end. The
// last record may be cut short: a connection ends mid-record when a program
// at one end is killed.
QList<int> tlsRecords(const QByteArray &bytes, QList<int> *lengths = nullptr)
{
    QList<int> types;
    int at = 0;
    while (at < bytes.size()) {
        if (at + 5 > bytes.size())
            return {};
        const auto type = static_cast<uchar>(bytes.at(at));
        const auto major = static_cast<uchar>(bytes.at(at + 1));
        const int length = (static_cast<uchar>(bytes.at(at + 3)) << 8) | static_cast<uchar>(bytes.at(at + 4));
        if (type < 20 || type > 23 || major != 3)
            return {};
        types.append(type);
        if (lengths)
            lengths->append(length);
        at += 5 + length;
    }
    return types;
}

// The front page watched on the device, its block "DIV#main" in a new
// channel of that name: the channel's id and the page's id; 0s with a
// warning when a statement failed.
std::pair<qint64, qint64> watchFrontPage(SqlConnection &db, const QString &channelName)
{
    const QString error =
        db.exec(QStringLiteral("INSERT INTO channel(name, syncId, sended) VALUES (?, 0, 0)"), { channelName });
    const qint64 channel =
        db.value(QStringLiteral("SELECT id FROM channel WHERE name=?"), { channelName }).toLongLong();
    const qint64 page = kv::test::ensurePage(db, kv::test::frontPage());
    const QString blockError = db.exec(
        QStringLiteral("INSERT INTO block(pageId, channelId, path, ban, sended) VALUES (?, ?, 'DIV#main', 0, 0)"),
        { page, channel });
    if (!error.isEmpty() || !blockError.isEmpty()) {
        qWarning("cannot watch the front page: %s %s", qPrintable(error), qPrintable(blockError));
        return { 0, 0 };
    }
    return { channel, page };
}

} // namespace

// Two devices of one account on two computers and the servers on a third, as
// a user and the person who runs the servers for them have it: hosts of the
// test's own (network namespaces joined by virtual Ethernet), the servers over
// TLS with certificates of an authority made for the test, each device
// trusting that authority in its "configs.ini" and reaching the servers by the
// names of its own hosts file.
//
// The hosts, their names and the certificates are made once; every test
// function starts the servers it needs (startServers()), and they go with the
// devices at its end, so that each function runs alone as well as after the
// others.
class TestSyncHosts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    // The devices log in with kv_tray's account client, then the real kv_sync
    // and kv_scanner of each device keep them in step, while strangers try
    // their luck. Everything that crosses the server host's interfaces is
    // captured and searched for what must not be seen. One run of steps, each
    // building on the ones before it.
    void devicesStayInStepOverTls();
    // The users' devices run through two synchronisation servers on two hosts
    // that share a PostgreSQL database on a fourth, one of them killed
    // mid-pass.
    void serversOnTwoHostsShareOneDatabase();
    // scripts/start-servers.sh as an administrator runs it, every path
    // relative: a device signs up and passes; a device refused says why in
    // its log, and the refusal reaches the server's log file at once.
    void startServersScriptServesDevices();
    // What the script and the servers refuse to start with: the reason on
    // standard error, a non-zero exit, nothing listening.
    void startServersScriptRefuses_data();
    void startServersScriptRefuses();

private:
    // The steps of devicesStayInStepOverTls(), in order.
    void devicesLogInFromTheirHosts();
    void itemsOfAReachB();
    void readMarksAndFavouritesOfBReachA();
    void deviceWithStolenIdsIsRefused();
    void deviceTrustingAnotherAuthoritySendsNothing();
    void plainClientsAreRefused();
    void nothingCrossesInClear();

    // The account server and the synchronisation server on the server host,
    // over TLS, with empty databases; they go at the end of the function.
    bool startServers();
    // A login of kv_tray's account client from the host, with `caFile` as the
    // device's trusted authority; the reply, or a uid of 0 with the error.
    kv::tray::AuthAnswer logIn(const QString &host, bool newUser, const QString &caFile, QString *error);
    // A device of the user on the host, trusting the test's authority, pointed
    // at the synchronisation server by name.
    std::unique_ptr<SyncDevice> deviceOn(const QString &host, qint64 uid, int pid, const QString &server = syncName);
    bool converged() const;
    // scripts/start-servers.sh on the server host in `folder`, with the
    // files named as it holds them and its data in "data" there; the
    // process, once both servers listen or the script has ended.
    bool startScript(QProcess &script,
        const QString &folder,
        const QString &certificate,
        const QString &key,
        const QString &ca,
        const QStringList &names = {});
    // Whether anything accepts a connection at the address from the
    // stranger's host.
    bool isListening(const QString &address);

    // Made once.
    QTemporaryDir m_folder; // the login client's program folder
    std::unique_ptr<TestNetwork> m_network;
    std::unique_ptr<kv::test::TestCertificates> m_certificates;
    kv::test::TestCertificates::Pair m_accountsCertificate;
    kv::test::TestCertificates::Pair m_syncCertificate;

    // A test function's own.
    std::unique_ptr<PacketCapture> m_capture;
    std::unique_ptr<kv::test::SyncServers> m_servers;
    std::unique_ptr<SyncDevice> m_a;
    std::unique_ptr<SyncDevice> m_b;
    qint64 m_user = 0;
    QStringList m_keys; // every credential that went over the wire
    Secrets m_secrets;
    QStringList m_plainMarkers; // sent by the plain clients, in clear
};

void TestSyncHosts::initTestCase()
{
    const QString why = QStringList { TestNetwork::unavailable(), PacketCapture::unavailable() }
                            .filter(QRegularExpression(QStringLiteral(".")))
                            .join(QStringLiteral("; "));
    if (!why.isEmpty())
        KV_SKIP(qPrintable(why));
    QVERIFY(m_folder.isValid());
    // The account client reads "configs.ini" and writes its log here.
    QVERIFY(QDir::setCurrent(m_folder.path()));

    m_network = std::make_unique<TestNetwork>();
    const QMap<QString, QStringList> hosts = {
        { QStringLiteral("server"), { accountsAddress, syncAddress, poolAddress } },
        { QStringLiteral("a"), { addressOfA } },
        { QStringLiteral("b"), { addressOfB } },
        { QStringLiteral("stranger"), { strangerAddress } },
        { QStringLiteral("elsewhere"), { elsewhereAddress } },
        { QStringLiteral("server2"), { secondSyncAddress } },
        { QStringLiteral("database"), { databaseAddress } },
    };
    // The server host first: it holds the bridge.
    QVERIFY2(m_network->addHost(QStringLiteral("server"), hosts.value(QStringLiteral("server"))),
        qPrintable(m_network->errorString()));
    const QMap<QString, QString> names = {
        { accountsName, accountsAddress }, { syncName, syncAddress }, { poolName, poolAddress }
    };
    for (auto it = hosts.cbegin(); it != hosts.cend(); ++it) {
        if (it.key() != QLatin1String("server"))
            QVERIFY2(m_network->addHost(it.key(), it.value()), qPrintable(m_network->errorString()));
        QVERIFY2(m_network->setHostNames(it.key(), names), qPrintable(m_network->errorString()));
    }

    m_certificates = std::make_unique<kv::test::TestCertificates>();
    QVERIFY(m_certificates->isValid());
    m_accountsCertificate = m_certificates->server(
        QStringLiteral("accounts"), { QStringLiteral("DNS:") + accountsName, QStringLiteral("IP:") + accountsAddress });
    m_syncCertificate = m_certificates->server(
        QStringLiteral("sync"), { QStringLiteral("DNS:") + syncName, QStringLiteral("DNS:") + poolName });
    QVERIFY(!m_accountsCertificate.certificate.isEmpty() && !m_syncCertificate.certificate.isEmpty());

    // The account client's installation: the account server by address (its
    // certificate names that address too), the test's authority trusted.
    QSettings configs(m_folder.filePath(QStringLiteral("configs.ini")), QSettings::IniFormat);
    configs.setValue(QStringLiteral("network/serverIp"), accountsAddress);
    configs.setValue(QStringLiteral("network/serverPort"), port);
    configs.sync();
    kv::tray::serverProcessing::setReplyTimeout(10000);
}

void TestSyncHosts::cleanupTestCase()
{
    m_certificates.reset();
    m_network.reset();
}

void TestSyncHosts::cleanup()
{
    m_a.reset();
    m_b.reset();
    m_servers.reset();
    m_capture.reset();
    m_user = 0;
    m_keys.clear();
    m_secrets = Secrets();
    m_plainMarkers.clear();
}

bool TestSyncHosts::startServers()
{
    m_servers = std::make_unique<kv::test::SyncServers>();
    m_servers->setHost({ m_network->launcher(QStringLiteral("server")),
        accountsAddress,
        accountsName,
        m_accountsCertificate,
        syncAddress,
        syncName,
        m_syncCertificate,
        m_certificates->caFile(),
        port });
    return m_servers->start();
}

kv::tray::AuthAnswer TestSyncHosts::logIn(const QString &host, bool newUser, const QString &caFile, QString *error)
{
    QSettings configs(m_folder.filePath(QStringLiteral("configs.ini")), QSettings::IniFormat);
    configs.setValue(QStringLiteral("network/caFile"), caFile);
    configs.sync();
    kv::tray::serverProcessing client;
    QSignalSpy replied(&client, &kv::tray::serverProcessing::readyRead);
    QSignalSpy failed(&client, &kv::tray::serverProcessing::serverError);
    {
        // The connection is made on the device's host.
        const kv::test::NamespaceScope on(m_network->namespaceOf(host));
        if (!on.isEntered()) {
            *error = QStringLiteral("cannot enter host ") + host;
            return {};
        }
        // A new device: kv_tray's own registration and login of a new device.
        if (newUser)
            client.sendRegistration(
                login, digestOf(password), QStringLiteral("en"), QStringLiteral("Seven"), 0, QStringLiteral("1"), -1);
        else
            client.sendAuthProgram(login, digestOf(password), 0, QStringLiteral("1"));
    }
    if (!QTest::qWaitFor(
            [&] {
                return replied.count() + failed.count() > 0;
            },
            20000)) {
        *error = QStringLiteral("no reply");
        return {};
    }
    if (!failed.isEmpty()) {
        *error = failed.first().first().toString();
        return {};
    }
    const kv::tray::AuthAnswer answer = newUser ? client.parseRegAnswer() : client.parseAuthAnswer();
    if (answer.uid <= 0)
        *error = QString::fromUtf8(client.answer());
    return answer;
}

std::unique_ptr<SyncDevice> TestSyncHosts::deviceOn(const QString &host, qint64 uid, int pid, const QString &server)
{
    auto device = std::make_unique<SyncDevice>(uid, pid);
    device->setHost(m_network->launcher(host));
    device->setServer(server, port);
    device->setCaFile(m_certificates->caFile());
    return device;
}

bool TestSyncHosts::converged() const
{
    return kv::test::identities(m_a->database()) == kv::test::identities(m_b->database());
}

bool TestSyncHosts::startScript(QProcess &script,
    const QString &folder,
    const QString &certificate,
    const QString &key,
    const QString &ca,
    const QStringList &names)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KV_SERVERS_FOLDER"), QStringLiteral("data"));
    environment.insert(QStringLiteral("KV_SERVERS_PORT"), QString::number(port));
    environment.insert(QStringLiteral("KV_SERVERS_CA"), ca);
    environment.insert(QStringLiteral("KV_SERVERS_BIN"), QStringLiteral(KV_BIN_DIR));
    script.setProcessEnvironment(environment);
    script.setWorkingDirectory(folder);
    const QStringList command = m_network->launcher(QStringLiteral("server"))
        + QStringList { QStringLiteral("bash"), QStringLiteral(KV_SOURCE_DIR "/scripts/start-servers.sh") }
        + (names.isEmpty() ? QStringList { accountsName + QLatin1Char('=') + accountsAddress,
               syncName + QLatin1Char('=') + syncAddress }
                           : names)
        + QStringList { certificate, key };
    script.setProgram(command.first());
    script.setArguments(command.mid(1));
    script.start();
    if (!script.waitForStarted())
        return false;
    QByteArray out;
    return QTest::qWaitFor(
        [&] {
            out += script.readAllStandardOutput();
            return script.state() == QProcess::NotRunning
                || (out.contains("kv_account_server: listening on") && out.contains("kv_sync_server: listening on"));
        },
        20000);
}

bool TestSyncHosts::isListening(const QString &address)
{
    // The socket is made once the event loop runs: the wait stays on the
    // host too.
    const kv::test::NamespaceScope on(m_network->namespaceOf(QStringLiteral("stranger")));
    if (!on.isEntered())
        return true;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(address), port);
    (void)QTest::qWaitFor(
        [&] {
            return socket.state() == QAbstractSocket::ConnectedState
                || socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    return socket.state() == QAbstractSocket::ConnectedState;
}

void TestSyncHosts::devicesStayInStepOverTls()
{
    // The capture runs before the first byte reaches a server.
    m_capture = std::make_unique<PacketCapture>();
    QVERIFY2(m_capture->start(m_network->launcher(QStringLiteral("server"))), qPrintable(m_capture->errorString()));
    QVERIFY(startServers());

    const std::pair<const char *, void (TestSyncHosts::*)()> steps[] = {
        { "devices log in from their hosts", &TestSyncHosts::devicesLogInFromTheirHosts },
        { "items of A reach B", &TestSyncHosts::itemsOfAReachB },
        { "read marks and favourites of B reach A", &TestSyncHosts::readMarksAndFavouritesOfBReachA },
        { "a device with stolen ids is refused", &TestSyncHosts::deviceWithStolenIdsIsRefused },
        { "a device trusting another authority sends nothing",
            &TestSyncHosts::deviceTrustingAnotherAuthoritySendsNothing },
        { "plain clients are refused", &TestSyncHosts::plainClientsAreRefused },
        { "nothing crosses in clear", &TestSyncHosts::nothingCrossesInClear },
    };
    for (const auto &[name, step] : steps) {
        (this->*step)();
        if (QTest::currentTestFailed()) {
            qWarning("the step \"%s\" failed; the later ones did not run", name);
            return;
        }
    }
}

void TestSyncHosts::devicesLogInFromTheirHosts()
{
    QString error;
    const kv::tray::AuthAnswer a = logIn(QStringLiteral("a"), true, m_certificates->caFile(), &error);
    QVERIFY2(a.uid > 0 && a.pid > 0, qPrintable(error));
    const kv::tray::AuthAnswer b = logIn(QStringLiteral("b"), false, m_certificates->caFile(), &error);
    QVERIFY2(b.uid == a.uid && b.pid > 0 && b.pid != a.pid, qPrintable(error));
    // The account server hands out the synchronisation server's name.
    QCOMPARE(a.srv, syncName);
    QCOMPARE(b.srv, syncName);
    QVERIFY(kv::DeviceKey::isWellFormed(a.key) && kv::DeviceKey::isWellFormed(b.key) && a.key != b.key);
    m_user = a.uid;
    m_keys = QStringList { a.key, b.key };

    m_a = deviceOn(QStringLiteral("a"), a.uid, a.pid, a.srv);
    m_b = deviceOn(QStringLiteral("b"), b.uid, b.pid, b.srv);
    QVERIFY(m_a->isValid() && m_b->isValid());
    QVERIFY(m_a->setDeviceKey(a.key) && m_b->setDeviceKey(b.key));
}

void TestSyncHosts::itemsOfAReachB()
{
    SqlConnection &a = m_a->database();
    SqlConnection &b = m_b->database();
    const auto [channel, page] = watchFrontPage(a, QStringLiteral("Новости"));
    QVERIFY(channel > 0 && page > 0);
    for (int i = 0; i < 12; ++i)
        kv::test::insertLink(a, page, QStringLiteral("story%1").arg(i), i % 2 == 0 ? channel : 0);
    QCOMPARE(a.exec(QStringLiteral("INSERT INTO address(mail, sended) VALUES ('reader@example.com', 0)")), QString());
    for (const QVariantMap &row : a.rows(QStringLiteral("SELECT url, href, title FROM link"))) {
        for (const QVariant &value : row)
            m_secrets.add(value.toString());
    }
    m_secrets.add(kv::test::frontPage());
    m_secrets.add(QStringLiteral("DIV#main"));
    m_secrets.add(QStringLiteral("Новости"));
    m_secrets.add(QStringLiteral("reader@example.com"));

    QVERIFY(m_a->start());
    QVERIFY(m_b->start());
    const bool done = SyncDevice::waitFor(
        [&] {
            return b.value(QStringLiteral("SELECT count(*) FROM link")).toInt() == 12 && converged()
                && kv::test::unsentItems(a) == 0;
        },
        60000);
    QVERIFY2(done, qPrintable(m_b->syncLog().right(3000) + m_servers->syncLog().right(2000)));
    // The page, its block in its channel and the links, on B by B's own ids.
    const qint64 pageOfB =
        b.value(QStringLiteral("SELECT id FROM page WHERE url=?"), { kv::test::frontPage() }).toLongLong();
    QCOMPARE(b.value(QStringLiteral("SELECT count(*) FROM block WHERE pageId=? AND path='DIV#main' AND channelId="
                                    "(SELECT id FROM channel WHERE name='Новости')"),
                  { pageOfB })
                 .toInt(),
        1);
    QCOMPARE(b.value(QStringLiteral("SELECT count(*) FROM link WHERE pageId=? AND device=1"), { pageOfB }).toInt(), 12);
}

void TestSyncHosts::readMarksAndFavouritesOfBReachA()
{
    SqlConnection &a = m_a->database();
    SqlConnection &b = m_b->database();
    const QString read = kv::test::syncHashOf(QStringLiteral("story3"));
    QCOMPARE(b.exec(QStringLiteral("UPDATE link SET showed=1 WHERE syncHash=?"), { read }), QString());
    QCOMPARE(b.exec(QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) "
                                   "SELECT pageId, 1, url, href, title, 1700000500, 0, 0 FROM link WHERE syncHash=?"),
                 { read }),
        QString());
    const bool reached = SyncDevice::waitFor(
        [&] {
            return a.value(QStringLiteral("SELECT showed FROM link WHERE syncHash=?"), { read }).toInt() == 1
                && a.value(QStringLiteral("SELECT count(*) FROM favorite WHERE isFavorite=1")).toInt() == 1
                && converged();
        },
        30000);
    QVERIFY2(reached, qPrintable(m_a->syncLog().right(3000)));

    // Nothing lost or stored twice, and every database whole.
    for (SyncDevice *device : { m_a.get(), m_b.get() }) {
        SqlConnection &db = device->database();
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM link")).toInt(), 12);
        QCOMPARE(db.value(QStringLiteral("SELECT count(DISTINCT syncHash) FROM link")).toInt(), 12);
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM favorite")).toInt(), 1);
        QCOMPARE(db.value(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    }
    SqlConnection server(m_servers->syncDatabasePath());
    QCOMPARE(server.value(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
}

void TestSyncHosts::deviceWithStolenIdsIsRefused()
{
    // A's ids on a stranger's computer, with a credential of the stranger's
    // making.
    const QString made = QStringLiteral("5a").repeated(32);
    m_keys.append(made);
    std::unique_ptr<SyncDevice> stranger = deviceOn(QStringLiteral("stranger"), m_user, m_a->pid());
    QVERIFY(stranger->isValid() && stranger->setDeviceKey(made));
    SqlConnection &s = stranger->database();
    const qint64 page = kv::test::ensurePage(s, QStringLiteral("http://stranger.example.com/"));
    const QString link = kv::test::insertLink(s, page, QStringLiteral("planted"));
    m_secrets.add(QStringLiteral("http://stranger.example.com/"));
    const QMap<QString, QStringList> before = kv::test::identities(s);
    const int passesA = m_servers->passes(m_user, m_a->pid()).size();
    QVERIFY(stranger->start());

    const QRegularExpression refused(
        QStringLiteral("peer %1:\\d+ uid %2 pid %3: closed without a reply: refused device")
            .arg(QRegularExpression::escape(strangerAddress))
            .arg(m_user)
            .arg(m_a->pid()));
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return m_servers->syncLog().count(refused) >= 2;
                 },
                 30000),
        qPrintable(m_servers->syncLog().right(2000)));
    stranger->stop();
    // Its own log says why, not only that the connection closed, and
    // kv_tray finds the cause in the user's folder.
    QVERIFY2(!stranger->syncLogLines(QStringLiteral("SyncParent: error: the server refused this device")).isEmpty(),
        qPrintable(stranger->syncLog().right(2000)));
    QCOMPARE(kv::SyncState::read(kv::SyncState::pathForDatabase(stranger->install().databasePath())),
        kv::SyncState::Cause::Credential);
    // A goes on as before.
    QVERIFY(SyncDevice::waitFor(
        [&] {
            return m_servers->passes(m_user, m_a->pid()).size() > passesA;
        },
        30000));

    // Nothing reached the stranger, nothing of the stranger reached the user.
    QCOMPARE(kv::test::identities(s), before);
    QVERIFY(stranger->pendingSyncLinksFiles().isEmpty());
    QCOMPARE(s.value(QStringLiteral("SELECT sendedNew FROM link WHERE syncHash=?"), { link }).toInt(), 0);
    for (SyncDevice *device : { m_a.get(), m_b.get() })
        QCOMPARE(
            device->database().value(QStringLiteral("SELECT count(*) FROM link WHERE syncHash=?"), { link }).toInt(),
            0);
}

void TestSyncHosts::deviceTrustingAnotherAuthoritySendsNothing()
{
    // B's ids and credential on a computer whose installation trusts another
    // authority: it refuses the servers before anything of its request or its
    // login leaves.
    std::unique_ptr<SyncDevice> device = deviceOn(QStringLiteral("elsewhere"), m_user, m_b->pid());
    device->setCaFile(m_certificates->unknownCaFile());
    QVERIFY(device->isValid() && device->setDeviceKey(m_keys.at(1)));
    const qint64 page = kv::test::ensurePage(device->database(), QStringLiteral("http://elsewhere.example.com/"));
    kv::test::insertLink(device->database(), page, QStringLiteral("unsent"));
    m_secrets.add(QStringLiteral("http://elsewhere.example.com/"));
    QVERIFY(device->start());
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return device
                                ->syncLogLines(QStringLiteral("SyncParent: error: the server's identity could not be "
                                                              "verified, nothing sent"))
                                .size()
                         >= 2;
                 },
                 30000),
        qPrintable(device->syncLog().right(2000)));
    device->stop();
    QCOMPARE(device->database().value(QStringLiteral("SELECT count(*) FROM link WHERE sendedNew=0")).toInt(), 1);
    QCOMPARE(kv::SyncState::read(kv::SyncState::pathForDatabase(device->install().databasePath())),
        kv::SyncState::Cause::Identity);

    QString error;
    const kv::tray::AuthAnswer answer =
        logIn(QStringLiteral("elsewhere"), false, m_certificates->unknownCaFile(), &error);
    QCOMPARE(answer.uid, 0);
    QCOMPARE(error, kv::ClientTls::identityNotVerified());
    // The synchronisation server read no request from that computer.
    QVERIFY2(!m_servers->syncLog().contains(QRegularExpression(
                 QStringLiteral("peer %1:\\d+ uid").arg(QRegularExpression::escape(elsewhereAddress)))),
        qPrintable(m_servers->syncLog().right(2000)));
}

void TestSyncHosts::plainClientsAreRefused()
{
    // Plain frames from a stranger's computer, to either server.
    const std::pair<QString, QByteArray> requests[] = {
        { accountsAddress,
            QByteArray(
                R"({"auth":{"login":"plain-to-accounts@example.com","pass":"0123456789abcdef0123456789abcdef"}})") },
        { syncAddress,
            QStringLiteral(R"({"uid":%1,"pid":%2,"key":"plain-to-sync","lnk":{"new":[]}})")
                .arg(m_user)
                .arg(m_a->pid())
                .toLatin1() },
    };
    for (const auto &[address, request] : requests) {
        m_plainMarkers.append(QString::fromLatin1(request.mid(request.indexOf("plain-"), 13)));
        kv::test::SyncTestClient client;
        {
            const kv::test::NamespaceScope on(m_network->namespaceOf(QStringLiteral("stranger")));
            QVERIFY(on.isEntered());
            QVERIFY2(client.connectTo(QHostAddress(address), port), qPrintable(address));
        }
        client.sendFrame(request);
        QByteArray reply;
        QVERIFY2(!client.awaitReply(&reply), qPrintable(address));
        QVERIFY2(client.isClosed(), qPrintable(address));
    }
}

void TestSyncHosts::nothingCrossesInClear()
{
    // The devices end their passes first: a connection still open when the
    // capture ends would be cut off mid-record.
    m_a->stop();
    m_b->stop();
    QVERIFY2(m_capture->stop(), qPrintable(m_capture->errorString()));
    const QByteArray file = m_capture->file();
    const QList<PacketCapture::Stream> streams = m_capture->streams();
    QVERIFY(!streams.isEmpty());

    // What the capture saw: the devices' logins and passes, the device checks
    // of the synchronisation server, the strangers' attempts.
    const auto streamsTo = [&](const QString &from, const QString &to) {
        QList<PacketCapture::Stream> found;
        for (const PacketCapture::Stream &stream : streams) {
            if (stream.from == QHostAddress(from) && stream.to == QHostAddress(to) && stream.toPort == port
                && !stream.bytes.isEmpty())
                found.append(stream);
        }
        return found;
    };
    for (const QString &device : { addressOfA, addressOfB }) {
        QVERIFY2(!streamsTo(device, accountsAddress).isEmpty(), qPrintable(device));
        QVERIFY2(streamsTo(device, syncAddress).size() >= 3, qPrintable(device));
    }
    // The synchronisation server's device checks, from the server host itself.
    int deviceChecks = 0;
    for (const QString &from : { accountsAddress, syncAddress, poolAddress })
        deviceChecks += streamsTo(from, accountsAddress).size();
    QVERIFY(deviceChecks > 0);
    QVERIFY(!streamsTo(strangerAddress, syncAddress).isEmpty());

    // The plain clients' texts are there in clear: what is searched for below
    // would be found had it crossed so.
    QSet<QString> plainConnections; // their client ends
    QStringList plainSeen;
    for (const PacketCapture::Stream &stream : streams) {
        for (const QString &marker : qAsConst(m_plainMarkers)) {
            if (stream.toPort == port && stream.bytes.contains(marker.toLatin1())) {
                plainSeen.append(marker);
                plainConnections.insert(QStringLiteral("%1:%2").arg(stream.from.toString()).arg(stream.fromPort));
            }
        }
    }
    plainSeen.removeDuplicates();
    QCOMPARE(plainSeen.size(), m_plainMarkers.size());
    // Every other connection to a server spoke TLS both ways from its first
    // byte.
    for (const PacketCapture::Stream &stream : streams) {
        const bool toServer = stream.toPort == port;
        if ((!toServer && stream.fromPort != port) || stream.bytes.isEmpty())
            continue;
        const QString client = toServer ? QStringLiteral("%1:%2").arg(stream.from.toString()).arg(stream.fromPort)
                                        : QStringLiteral("%1:%2").arg(stream.to.toString()).arg(stream.toPort);
        if (plainConnections.contains(client))
            continue;
        const QList<int> records = tlsRecords(stream.bytes);
        // A device stopped between its connect and its hello gets the
        // server's alert alone.
        const bool alertAlone = !toServer && records == QList<int> { 21 };
        QVERIFY2(alertAlone || (!records.isEmpty() && records.first() == 22),
            qPrintable(QStringLiteral("%1 %2 the server: %3 bytes, from %4 to %5")
                           .arg(client, toServer ? QStringLiteral("to") : QStringLiteral("from"))
                           .arg(stream.bytes.size())
                           .arg(QString::fromLatin1(stream.bytes.left(16).toHex()),
                               QString::fromLatin1(stream.bytes.right(16).toHex()))));
    }

    // The computer that trusts another authority sent its ClientHello and
    // what closes a handshake, never a request: records of a request hold
    // far more than 64 bytes.
    for (const QString &server : { accountsAddress, syncAddress }) {
        const QList<PacketCapture::Stream> attempts = streamsTo(elsewhereAddress, server);
        QVERIFY2(!attempts.isEmpty(), qPrintable(server));
        for (const PacketCapture::Stream &stream : attempts) {
            QList<int> lengths;
            const QList<int> records = tlsRecords(stream.bytes, &lengths);
            QVERIFY(!records.isEmpty());
            for (int i = 1; i < records.size(); ++i)
                QVERIFY2(lengths.at(i) <= 64, qPrintable(QStringLiteral("record of %1 bytes").arg(lengths.at(i))));
        }
    }

    // No password digest, credential, address, title or name in clear.
    Secrets secrets = m_secrets;
    secrets.add(digestOf(password));
    secrets.add(login);
    for (const QString &key : qAsConst(m_keys))
        secrets.add(key);
    QByteArray everything = file;
    for (const PacketCapture::Stream &stream : streams)
        everything += stream.bytes;
    for (const QByteArray &form : secrets.forms())
        QVERIFY2(!everything.contains(form), form.constData());
}

void TestSyncHosts::serversOnTwoHostsShareOneDatabase()
{
    // The account server stays; the single synchronisation server makes way
    // for two that share a PostgreSQL database on a host of its own, behind
    // the relay on the pool address, which hands each pass to the next of
    // them.
    QVERIFY(startServers());
    QVERIFY(m_servers->stopSync());
    kv::test::TestPostgres postgres;
    postgres.setHost(m_network->namespaceOf(QStringLiteral("database")), databaseAddress);
    QVERIFY2(postgres.start(), qPrintable(postgres.errorString()));
    QVERIFY2(postgres.createDatabase(QStringLiteral("shared")), qPrintable(postgres.errorString()));

    const QList<QPair<QString, QString>> serverHosts = { { QStringLiteral("server"), syncAddress },
        { QStringLiteral("server2"), secondSyncAddress } };
    std::vector<std::unique_ptr<QProcess>> servers;
    QTemporaryDir folders;
    QVERIFY(folders.isValid());
    for (const auto &[host, address] : serverHosts) {
        auto process = std::make_unique<QProcess>();
        const QString folder = folders.filePath(host);
        QVERIFY(QDir().mkpath(folder));
        process->setWorkingDirectory(folder);
        process->setProcessEnvironment(postgres.environment());
        const kv::test::Listening listening = kv::test::startStandIn(*process,
            QStringLiteral("kv_sync_server"),
            { QStringLiteral("--address"),
                address,
                QStringLiteral("--port"),
                QString::number(port),
                QStringLiteral("--tls-cert"),
                m_syncCertificate.certificate,
                QStringLiteral("--tls-key"),
                m_syncCertificate.key,
                QStringLiteral("--accounts"),
                QStringLiteral("%1:%2").arg(accountsName).arg(port),
                QStringLiteral("--accounts-ca"),
                m_certificates->caFile(),
                QStringLiteral("--database"),
                postgres.url(QStringLiteral("shared")),
                QStringLiteral("--reply-limit"),
                QStringLiteral("5"),
                QStringLiteral("--hold-back"),
                QStringLiteral("1") },
            m_network->launcher(host));
        QCOMPARE(listening.port, port);
        servers.push_back(std::move(process));
    }

    kv::test::SeededKill kill;
    kv::test::HostThread relayHost(m_network->namespaceOf(QStringLiteral("server")), [&] {
        auto *relay = new kv::test::RoundRobinRelay(
            { { QHostAddress(syncAddress), port }, { QHostAddress(secondSyncAddress), port } },
            QHostAddress(poolAddress),
            port);
        // In the relay's thread, at the moment the bytes pass.
        QObject::connect(
            relay,
            &kv::test::RoundRobinRelay::relayed,
            relay,
            [&](int index, bool fromServer) {
                kill.relayed(index, fromServer, servers.at(kill.victim())->processId());
            },
            Qt::DirectConnection);
        return relay;
    });
    auto *relay = qobject_cast<kv::test::RoundRobinRelay *>(relayHost.startObject());
    QVERIFY(relay && relay->serverPort() == port);

    // Another user's two devices, on the same two computers.
    const qint64 user = m_servers->addUser(QStringLiteral("eight@example.com"));
    QVERIFY(user > 0);
    std::unique_ptr<SyncDevice> a = deviceOn(QStringLiteral("a"), user, 1, poolName);
    std::unique_ptr<SyncDevice> b = deviceOn(QStringLiteral("b"), user, 2, poolName);
    QVERIFY(a->isValid() && b->isValid() && m_servers->enrol(*a) && m_servers->enrol(*b));
    kv::test::populateForSharing(a->database(), QStringLiteral("a"), 60, true);
    kv::test::populateForSharing(b->database(), QStringLiteral("b"), 20, false);
    QVERIFY(a->start() && b->start());

    const bool converged = SyncDevice::waitFor(
        [&] {
            return kill.hasKilled() && kv::test::convergedWith(*a, *b, 80);
        },
        120000);
    QVERIFY2(converged,
        qPrintable(QStringLiteral("seed %1, killed %2, links A %3 B %4")
                       .arg(kill.seed())
                       .arg(kill.hasKilled())
                       .arg(a->database().value(QStringLiteral("SELECT count(*) FROM link")).toInt())
                       .arg(b->database().value(QStringLiteral("SELECT count(*) FROM link")).toInt())));
    QTRY_COMPARE(servers.at(kill.victim())->state(), QProcess::NotRunning);
    QCOMPARE(servers.at(kill.victim())->exitStatus(), QProcess::CrashExit);
    QVERIFY(servers.at(1 - kill.victim())->state() == QProcess::Running);
    kv::test::verifyHeldOnce(*a, 80);
    kv::test::verifyHeldOnce(*b, 80);
    a->stop();
    b->stop();
    for (const auto &process : servers)
        kv::test::endProcess(*process);
}

void TestSyncHosts::startServersScriptServesDevices()
{
    // The administrator's folder: the authority, the certificate for both
    // names and its key, each given by a relative path.
    const kv::test::TestCertificates::Pair both = m_certificates->server(QStringLiteral("both"),
        { QStringLiteral("DNS:") + accountsName,
            QStringLiteral("DNS:") + syncName,
            QStringLiteral("IP:") + accountsAddress });
    QVERIFY(!both.certificate.isEmpty());
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(QFile::copy(m_certificates->caFile(), folder.filePath(QStringLiteral("ca.pem"))));
    QVERIFY(QFile::copy(both.certificate, folder.filePath(QStringLiteral("cert.pem"))));
    QVERIFY(QFile::copy(both.key, folder.filePath(QStringLiteral("key.pem"))));
    QProcess script;
    // A check that fails ends the function early: the script is still asked
    // to stop its servers (its kill would leave them running).
    const auto stop = qScopeGuard([&script] {
        if (script.state() != QProcess::NotRunning) {
            script.terminate();
            script.waitForFinished(10000);
        }
    });
    QVERIFY(startScript(
        script, folder.path(), QStringLiteral("cert.pem"), QStringLiteral("key.pem"), QStringLiteral("ca.pem")));
    QVERIFY2(script.state() == QProcess::Running, script.readAllStandardError().constData());
    const QString serverLog = folder.filePath(QStringLiteral("data/Logs/syncserver.log"));
    const auto logged = [&] {
        QFile file(serverLog);
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    };

    // Two devices log in, the first new to the account: the synchronisation
    // server checks each with the account server, trusting the authority it
    // was given, and a link of A reaches B.
    QString error;
    const kv::tray::AuthAnswer answer = logIn(QStringLiteral("a"), true, m_certificates->caFile(), &error);
    QVERIFY2(answer.uid > 0, qPrintable(error));
    const kv::tray::AuthAnswer answerOfB = logIn(QStringLiteral("b"), false, m_certificates->caFile(), &error);
    QVERIFY2(answerOfB.uid == answer.uid, qPrintable(error));
    {
        std::unique_ptr<SyncDevice> a = deviceOn(QStringLiteral("a"), answer.uid, answer.pid, answer.srv);
        std::unique_ptr<SyncDevice> b = deviceOn(QStringLiteral("b"), answerOfB.uid, answerOfB.pid, answerOfB.srv);
        QVERIFY(a->isValid() && a->setDeviceKey(answer.key) && b->isValid() && b->setDeviceKey(answerOfB.key));
        // A watched page with its block in a channel, and a link found there.
        const auto [channel, page] = watchFrontPage(a->database(), QStringLiteral("News"));
        QVERIFY(channel > 0 && page > 0);
        kv::test::insertLink(a->database(), page, QStringLiteral("from-a"), channel);
        QVERIFY(a->start() && b->start());
        QVERIFY2(SyncDevice::waitFor(
                     [&] {
                         return b->linksHandedOver() == 1;
                     },
                     30000),
            qPrintable(b->syncLog().right(2000) + logged().right(2000)));
        for (SyncDevice *device : { a.get(), b.get() })
            QCOMPARE(kv::SyncState::read(kv::SyncState::pathForDatabase(device->install().databasePath())),
                kv::SyncState::Cause::None);
    }
    // Both databases in WAL mode, so that a backup can be made while the
    // servers run; for the owner alone.
    for (const QString &name : { QStringLiteral("data/account.db3"), QStringLiteral("data/syncserver.db3") }) {
        SqlConnection database(folder.filePath(name));
        QCOMPARE(database.value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
        QCOMPARE(QFile::permissions(folder.filePath(name))
                & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());
    }

    // The same ids with a credential a later login replaced.
    std::unique_ptr<SyncDevice> stale = deviceOn(QStringLiteral("stranger"), answer.uid, answer.pid);
    QVERIFY(stale->isValid() && stale->setDeviceKey(QStringLiteral("7c").repeated(32)) && stale->start());
    const QString refusal = QStringLiteral("SyncParent: error: the server refused this device");
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return !stale->syncLogLines(refusal).isEmpty();
                 },
                 30000),
        qPrintable(stale->syncLog().right(2000)));
    stale->stop();
    // The server's last lines, its refusals, reach the file while it runs.
    const int refusals = stale->syncLogLines(refusal).size();
    const QRegularExpression refused(QStringLiteral("closed without a reply: refused device"));
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return logged().count(refused) >= refusals;
                 },
                 3000),
        qPrintable(logged().right(2000)));
    QCOMPARE(script.state(), QProcess::Running);

    // SIGTERM ends the script and both servers with it.
    script.terminate();
    QVERIFY(script.waitForFinished(10000));
    QVERIFY(!isListening(accountsAddress) && !isListening(syncAddress));
}

void TestSyncHosts::startServersScriptRefuses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("authority file without a certificate") << "ca"
                                                          << "--accounts-ca: no certificate could be read";
    QTest::newRow("certificate expired") << "expired"
                                         << "expired at";
    QTest::newRow("certificate not yet valid") << "not yet valid"
                                               << "is not valid before";
    QTest::newRow("certificate for other names") << "other names"
                                                 << "does not name " + syncName;
    QTest::newRow("an address the certificate does not hold") << "other address"
                                                              << "does not name " + syncAddress;
    QTest::newRow("key of another certificate") << "other key"
                                                << "is not the key of the certificate";
}

void TestSyncHosts::startServersScriptRefuses()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QStringList names = { QStringLiteral("DNS:") + accountsName, QStringLiteral("DNS:") + syncName };
    kv::test::TestCertificates::Pair pair;
    QStringList servers;
    QString ca = m_certificates->caFile();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    if (kind == QLatin1String("expired")) {
        pair = m_certificates->server(QStringLiteral("expired-both"), names, {}, true);
    } else if (kind == QLatin1String("not yet valid")) {
        pair = m_certificates->notYetValid(QStringLiteral("later-both"), names);
    } else if (kind == QLatin1String("other names")) {
        pair = m_certificates->server(QStringLiteral("accounts-only"), { names.first() });
    } else if (kind == QLatin1String("other address")) {
        pair = m_certificates->server(QStringLiteral("by-name"), names);
        servers = QStringList { accountsName + QLatin1Char('=') + accountsAddress, syncAddress };
    } else {
        pair = m_certificates->server(QStringLiteral("good-both"), names);
        if (kind == QLatin1String("ca")) {
            ca = folder.filePath(QStringLiteral("ca.pem"));
            QFile file(ca);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not a certificate\n") > 0);
        } else {
            pair.key = m_certificates->server(QStringLiteral("another"), names).key;
        }
    }
    QVERIFY(!pair.certificate.isEmpty() && !pair.key.isEmpty());

    QProcess script;
    // A check that fails ends the function early: the script is still asked
    // to stop its servers (its kill would leave them running).
    const auto stop = qScopeGuard([&script] {
        if (script.state() != QProcess::NotRunning) {
            script.terminate();
            script.waitForFinished(10000);
        }
    });
    QVERIFY(startScript(script, folder.path(), pair.certificate, pair.key, ca, servers));
    QVERIFY(script.state() == QProcess::NotRunning || script.waitForFinished(20000));
    const QString err = QString::fromLocal8Bit(script.readAllStandardError());
    QVERIFY2(script.exitStatus() == QProcess::NormalExit && script.exitCode() != 0, qPrintable(err));
    QVERIFY2(err.contains(reason), qPrintable(err));
    QVERIFY(!isListening(accountsAddress) && !isListening(syncAddress));
}

QTEST_GUILESS_MAIN(TestSyncHosts)
#include "tst_synchosts.moc"
