#include <memory>
#include <vector>

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include "common/clienttls.h"
#include "common/devicekey.h"
#include "common/syncstate.h"
#include "tests/platform/syncservertesting.h"
#include "tests/support/accountstandin.h"
#include "tests/support/packetcapture.h"
#include "tests/support/roundrobinrelay.h"
#include "tests/support/skip.h"
#include "tests/support/sync/endprocess.h"
#include "tests/support/sync/syncservers.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testnetwork.h"
#include "tests/support/testpostgres.h"
#include "tests/syncsystem/synchosts.h"
#include "tests/syncsystem/syncsystem.h"
#include "tray/account/serverprocessing.h"

using kv::test::PacketCapture;
using kv::test::SqlConnection;
using kv::test::SyncDevice;
using kv::test::TestNetwork;
using namespace kv::test::synchosts;

namespace {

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

// The state kv_sync left for kv_tray in the device's user folder.
kv::SyncState::Cause causeOf(const SyncDevice &device)
{
    return kv::SyncState::read(kv::SyncState::pathForDatabase(device.install().databasePath()));
}

// The first line of the device's kv_sync log that starts with `start` and
// was written at or after `since` (ms since the epoch, as the log's time
// stamps are), and when; -1 and nothing when there is none.
std::pair<qint64, QString> firstLogged(const SyncDevice &device, const QString &start, qint64 since)
{
    for (const QString &line : device.syncLog().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        const int text = line.indexOf(QStringLiteral("\t: "));
        if (text < 0 || !line.startsWith(QLatin1Char('[')) || !line.mid(text + 3).startsWith(start))
            continue;
        const qint64 at =
            QDateTime::fromString(line.mid(1, 23), QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz")).toMSecsSinceEpoch();
        if (at >= since)
            return { at, line.mid(text + 3) };
    }
    return { -1, QString() };
}

} // namespace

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
    // A device check the account server leaves unanswered ends well before
    // kv_sync gives its pass up.
    m_servers->setSyncTimings(QStringLiteral("accountWait=%1").arg(accountWait));
    m_servers->setHost({ m_network->launcher(QStringLiteral("server")),
        accountsAddress,
        accountsName,
        m_accountsCertificate,
        syncAddress,
        syncName,
        m_syncCertificate,
        m_certificates->caFile(),
        port,
        // The second host's synchronisation server of the shared database.
        { secondSyncAddress } });
    return m_servers->start();
}

kv::tray::AuthAnswer TestSyncHosts::logIn(
    const QString &host, bool newUser, const QString &caFile, QString *error, int pid)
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
        else if (pid > 0)
            client.sendAuth(login, digestOf(password), pid);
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
    const kv::tray::AuthAnswer answer = newUser ? client.parseRegAnswer()
        : pid > 0                               ? client.parseLoginAnswer()
                                                : client.parseAuthAnswer();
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

namespace {

// How long a step waits for the devices to take in what the other sent:
// passes over TLS between namespaces, each device's scanner importing what
// arrived. A quiet machine takes seconds; a busy one, running the
// sanitizer build beside other tests, took more than a minute.
constexpr int convergeWaitMs = 180000;

} // namespace

bool TestSyncHosts::reachesB(const QString &link)
{
    return SyncDevice::waitFor(
        [&] {
            return m_b->database().value(QStringLiteral("SELECT count(*) FROM link WHERE syncHash=?"), { link }).toInt()
                == 1;
        },
        convergeWaitMs);
}

bool TestSyncHosts::converged() const
{
    return kv::test::identities(m_a->database()) == kv::test::identities(m_b->database());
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
        { "a stalled account server is no refusal", &TestSyncHosts::aStalledAccountServerIsNoRefusal },
        { "a restart of the synchronisation server is no refusal", &TestSyncHosts::aRestartOfTheSyncServerIsNoRefusal },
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
        convergeWaitMs);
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
        convergeWaitMs);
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

void TestSyncHosts::aStalledAccountServerIsNoRefusal()
{
    // The account server hangs while both devices pass: once the last yes
    // the synchronisation server had from it is too old, their passes cannot
    // be checked, and none of them is taken for a refusal.
    SqlConnection &a = m_a->database();
    const QString failed = QStringLiteral("SyncParent: error: ");
    const QString refused = failed + QStringLiteral("the server refused this device");
    const QString brokenOff = failed + QStringLiteral("the server broke off its reply");
    const int failedBefore[] = { int(m_a->syncLogLines(failed).size()), int(m_b->syncLogLines(failed).size()) };
    const int refusedBefore = m_a->syncLogLines(refused).size() + m_b->syncLogLines(refused).size();
    QString why;
    QVERIFY2(m_servers->stallAccounts(true, &why), qPrintable(why));
    auto resume = qScopeGuard([this] {
        m_servers->stallAccounts(false);
    });
    QElapsedTimer stalled;
    stalled.start();
    const QString link =
        kv::test::insertLink(a, kv::test::ensurePage(a, kv::test::frontPage()), QStringLiteral("after-stall"));
    // Two passes of each device failed.
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return m_a->syncLogLines(failed).size() >= failedBefore[0] + 2
                         && m_b->syncLogLines(failed).size() >= failedBefore[1] + 2;
                 },
                 60000),
        qPrintable(m_servers->syncLog().right(3000)));
    for (SyncDevice *device : { m_a.get(), m_b.get() }) {
        QCOMPARE(causeOf(*device), kv::SyncState::Cause::None);
        QVERIFY2(!device->syncLogLines(brokenOff).isEmpty(), qPrintable(device->syncLog().right(2000)));
    }
    QCOMPARE(m_a->syncLogLines(refused).size() + m_b->syncLogLines(refused).size(), refusedBefore);
    // The server writes its log out once a second, and a busy machine can
    // run the devices' logs ahead of it.
    const QRegularExpression notChecked(
        QStringLiteral("uid %1 pid \\d+: reply broken off, for the device to try again: device not checked")
            .arg(m_user));
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return m_servers->syncLog().contains(notChecked);
                 },
                 10000),
        qPrintable(m_servers->syncLog().right(3000)));
    resume.dismiss();
    QVERIFY2(m_servers->stallAccounts(false, &why), qPrintable(why));
    qInfo("the account server stalled %.1f s: no device told to log in again", stalled.elapsed() / 1000.0);

    // Once it answers again, synchronisation goes on by itself.
    QVERIFY2(reachesB(link), qPrintable(m_b->syncLog().right(2000) + m_servers->syncLog().right(2000)));
    QCOMPARE(causeOf(*m_a), kv::SyncState::Cause::None);
    QCOMPARE(causeOf(*m_b), kv::SyncState::Cause::None);

    // A login of B elsewhere replaces its credential: B is told so, within
    // the seconds a kept yes may serve.
    QString error;
    QElapsedTimer replaced;
    const kv::tray::AuthAnswer answer = logIn(QStringLiteral("b"), false, m_certificates->caFile(), &error, m_b->pid());
    replaced.start();
    QVERIFY2(answer.uid == m_user && kv::DeviceKey::isWellFormed(answer.key), qPrintable(error));
    m_keys.append(answer.key);
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return causeOf(*m_b) == kv::SyncState::Cause::Credential;
                 },
                 30000),
        qPrintable(m_b->syncLog().right(2000) + m_servers->syncLog().right(2000)));
    qInfo("a replaced credential told after %.1f s", replaced.elapsed() / 1000.0);
    QCOMPARE(causeOf(*m_a), kv::SyncState::Cause::None);
    // kv_tray keeps the new credential, and B goes on with it.
    QVERIFY(m_b->setDeviceKey(answer.key));
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return causeOf(*m_b) == kv::SyncState::Cause::None;
                 },
                 30000),
        qPrintable(m_b->syncLog().right(2000)));
}

bool TestSyncHosts::connectedToSync(const QStringList &addresses, QString *seen)
{
    const QStringList launcher = m_network->launcher(QStringLiteral("server"));
    QProcess ss;
    ss.start(launcher.first(),
        launcher.mid(1)
            + QStringList {
                QStringLiteral("ss"), QStringLiteral("-Htn"), QStringLiteral("state"), QStringLiteral("established") });
    if (!ss.waitForFinished(10000) || ss.exitCode() != 0)
        return false;
    const QString server = QStringLiteral("%1:%2").arg(syncAddress).arg(port);
    QSet<QString> connected;
    for (const QString &line : QString::fromLatin1(ss.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        // Recv-Q, Send-Q, the local end, the peer.
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() >= 4 && fields.at(2) == server)
            connected.insert(fields.at(3).section(QLatin1Char(':'), 0, 0));
    }
    if (seen)
        *seen = QStringList(connected.begin(), connected.end()).join(QStringLiteral(", "));
    for (const QString &address : addresses) {
        if (!connected.contains(address))
            return false;
    }
    return true;
}

void TestSyncHosts::aRestartOfTheSyncServerIsNoRefusal()
{
    // The synchronisation server is stopped (SIGTERM) and started again
    // while both devices pass, their passes waiting on the device checks of
    // an account server that hangs: the stop breaks their replies off, and
    // no device is told to log in again. What they carried goes to the
    // server that comes next. The account server, once it goes on, tells of
    // the checks the stopped server gave up as closed by the client, not as
    // refused.
    SqlConnection &a = m_a->database();
    const QString refused = QStringLiteral("SyncParent: error: the server refused this device");
    const QString brokenOff = QStringLiteral("SyncParent: error: the server broke off its reply");
    const int refusedBefore = m_a->syncLogLines(refused).size() + m_b->syncLogLines(refused).size();
    const QString link =
        kv::test::insertLink(a, kv::test::ensurePage(a, kv::test::frontPage()), QStringLiteral("across-restart"));
    QString why;
    QVERIFY2(m_servers->stallAccounts(true, &why), qPrintable(why));
    auto resume = qScopeGuard([this] {
        m_servers->stallAccounts(false);
    });
    // On a slow machine a pass the look found may end on its own (its
    // check's wait over) before the signal comes, and the stop then finds
    // none: it is tried again, a few times at most. No stop may tell a
    // device it was refused.
    QStringList told;
    QStringList firsts; // what each was told first
    qint64 stoppedMs = 0;
    qint64 restartedMs = 0;
    for (int attempt = 0; attempt < 3 && told.isEmpty(); ++attempt) {
        QString seen;
        QVERIFY2(SyncDevice::waitFor(
                     [&] {
                         return connectedToSync({ addressOfA, addressOfB }, &seen);
                     },
                     30000),
            qPrintable(QStringLiteral("the devices' passes did not reach the synchronisation server; last connected: "
                                      "%1\nA:\n%2\nB:\n%3\nthe server:\n%4")
                           .arg(seen.isEmpty() ? QStringLiteral("none") : seen)
                           .arg(m_a->syncLog().right(1500))
                           .arg(m_b->syncLog().right(1500))
                           .arg(m_servers->syncLog().right(3000))));
        const qint64 terminated = QDateTime::currentMSecsSinceEpoch();
        QElapsedTimer restart;
        restart.start();
        QByteArray warnings;
        const bool stopped = m_servers->stopSync(&warnings);
        stoppedMs = restart.elapsed();
        QVERIFY2(stopped,
            qPrintable(QStringLiteral("not ended with 0 after %1 ms; its standard error:\n%2\nits log:\n%3")
                           .arg(stoppedMs)
                           .arg(QString::fromUtf8(warnings.right(6000)))
                           .arg(m_servers->syncLog().right(3000))));
        // It reads nothing from the connections it closed.
        QVERIFY2(!warnings.contains("QIODevice"), warnings.constData());
        QVERIFY(m_servers->startSync());
        restartedMs = restart.elapsed();

        // What each device was told first: a reply that broke off, for the
        // passes the stop found.
        firsts.clear();
        for (SyncDevice *device : { m_a.get(), m_b.get() }) {
            std::pair<qint64, QString> first;
            QVERIFY2(SyncDevice::waitFor(
                         [&] {
                             first = firstLogged(*device, QStringLiteral("SyncParent: error: "), terminated);
                             return first.first >= 0;
                         },
                         30000),
                qPrintable(device->syncLog().right(2000)));
            QVERIFY2(!first.second.startsWith(refused),
                qPrintable(first.second + QLatin1Char('\n') + device->syncLog().right(3000) + QLatin1Char('\n')
                    + m_servers->syncLog().right(3000)));
            if (first.second.startsWith(brokenOff))
                told.append(QStringLiteral("pid %1 after %2 ms").arg(device->pid()).arg(first.first - terminated));
            firsts.append(QStringLiteral("pid %1 after %2 ms: %3")
                              .arg(device->pid())
                              .arg(first.first - terminated)
                              .arg(first.second));
        }
    }
    QVERIFY2(!told.isEmpty(),
        qPrintable(firsts.join(QLatin1Char('\n')) + QLatin1Char('\n') + m_servers->syncLog().right(3000)));
    QVERIFY2(m_servers->syncLog().contains(
                 QStringLiteral("reply broken off, for the device to try again: the server is stopping")),
        qPrintable(m_servers->syncLog().right(3000)));

    // The restarted server serves them once the account server answers
    // again, and neither was ever told to log in again.
    QTest::qWait(accountWait);
    resume.dismiss();
    QVERIFY2(m_servers->stallAccounts(false, &why), qPrintable(why));
    QVERIFY2(reachesB(link), qPrintable(m_b->syncLog().right(2000) + m_servers->syncLog().right(2000)));
    QCOMPARE(m_a->syncLogLines(refused).size() + m_b->syncLogLines(refused).size(), refusedBefore);
    for (SyncDevice *device : { m_a.get(), m_b.get() }) {
        QVERIFY2(causeOf(*device) == kv::SyncState::Cause::None,
            qPrintable(QStringLiteral("pid %1 was told cause %2:\n").arg(device->pid()).arg(int(causeOf(*device)))
                + device->syncLog().right(4000)));
    }
    qInfo("SIGTERM to the synchronisation server: it ended after %lld ms, listened again after %lld ms; the reply "
          "broke off for %s",
        stoppedMs,
        restartedMs,
        qPrintable(told.join(QStringLiteral(", "))));

    // The account server writes its log out once a second.
    const QString closed = QStringLiteral("the client closed the connection during the TLS handshake");
    QVERIFY2(SyncDevice::waitFor(
                 [&] {
                     return m_servers->accountsLog().contains(closed);
                 },
                 10000),
        qPrintable(m_servers->accountsLog().right(3000)));
    const QString accounts = m_servers->accountsLog();
    QVERIFY2(!accounts.contains(QStringLiteral("unexpected eof")), qPrintable(accounts.right(3000)));
    QVERIFY2(!accounts.contains(QRegularExpression(QStringLiteral("refused [^\\n]*") + closed)),
        qPrintable(accounts.right(3000)));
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
        QProcessEnvironment environment = postgres.environment();
        environment.insert(QStringLiteral("KV_SYNC_SERVER_TIMINGS"), kv::test::syncServerTimings());
        process->setProcessEnvironment(environment);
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

QTEST_GUILESS_MAIN(TestSyncHosts)
