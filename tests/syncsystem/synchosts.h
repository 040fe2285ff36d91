#pragma once

#include <memory>
#include <utility>

#include <QCryptographicHash>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include "tests/platform/syncservertesting.h"
#include "tests/support/packetcapture.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testnetwork.h"
#include "tests/syncsystem/syncsystem.h"
#include "tray/account/serverprocessing.h"

namespace kv::test::synchosts {

// The hosts of the test and their addresses. The server host holds the
// account server, the synchronisation server and the relay that stands in for
// a load balancer; a second server host and a database host serve the run
// through two synchronisation servers.
inline const QString accountsAddress = QStringLiteral("198.18.0.1");
inline const QString syncAddress = QStringLiteral("198.18.0.2");
inline const QString poolAddress = QStringLiteral("198.18.0.3");
inline const QString secondSyncAddress = QStringLiteral("198.18.0.4");
inline const QString databaseAddress = QStringLiteral("198.18.0.5");
inline const QString addressOfA = QStringLiteral("198.18.0.11");
inline const QString addressOfB = QStringLiteral("198.18.0.12");
// A computer of someone who is not the user.
inline const QString strangerAddress = QStringLiteral("198.18.0.13");
// A computer whose kv_sync trusts another authority than the servers'.
inline const QString elsewhereAddress = QStringLiteral("198.18.0.14");

inline const QString accountsName = QStringLiteral("accounts.korvel.test");
inline const QString syncName = QStringLiteral("sync.korvel.test");
inline const QString poolName = QStringLiteral("pool.korvel.test");
constexpr quint16 port = 9963;
// How long the synchronisation server waits for a device check, in ms: below
// kv_sync's pass limit (SyncDevice::syncTimings()), so that a check the
// account server leaves unanswered ends the pass on the server's side.
constexpr int accountWait = 2000;

inline const QString login = QStringLiteral("seven@example.com");
inline const QString password = QStringLiteral("correct horse battery staple");

inline QString digestOf(const QString &text)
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

// The front page watched on the device, its block "DIV#main" in a new
// channel of that name: the channel's id and the page's id; 0s with a
// warning when a statement failed.
inline std::pair<qint64, qint64> watchFrontPage(SqlConnection &db, const QString &channelName)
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

} // namespace kv::test::synchosts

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
    // A server that ends while the script runs: the script says which and
    // how, and ends non-zero; a stop of the script itself ends with 0.
    void startServersScriptTellsOfAServerThatEnds_data();
    void startServersScriptTellsOfAServerThatEnds();

private:
    // The steps of devicesStayInStepOverTls(), in order.
    void devicesLogInFromTheirHosts();
    void itemsOfAReachB();
    void readMarksAndFavouritesOfBReachA();
    void aStalledAccountServerIsNoRefusal();
    void aRestartOfTheSyncServerIsNoRefusal();
    void deviceWithStolenIdsIsRefused();
    void deviceTrustingAnotherAuthoritySendsNothing();
    void plainClientsAreRefused();
    void nothingCrossesInClear();

    // The account server and the synchronisation server on the server host,
    // over TLS, with empty databases; they go at the end of the function.
    bool startServers();
    // A login of kv_tray's account client from the host, with `caFile` as the
    // device's trusted authority; the reply, or a uid of 0 with the error.
    // With `pid`, the login of that known device, which replaces its
    // credential.
    kv::tray::AuthAnswer logIn(const QString &host, bool newUser, const QString &caFile, QString *error, int pid = 0);
    // A device of the user on the host, trusting the test's authority, pointed
    // at the synchronisation server by name.
    std::unique_ptr<kv::test::SyncDevice> deviceOn(
        const QString &host, qint64 uid, int pid, const QString &server = kv::test::synchosts::syncName);
    bool converged() const;
    // Whether the link (its syncHash) reaches B within 30 s.
    bool reachesB(const QString &link);
    // scripts/start-servers.sh on the server host in `folder`, with the
    // files named as it holds them and its data in "data" there; the
    // process, once both servers listen or the script has ended, and what
    // it wrote on standard output meanwhile.
    bool startScript(QProcess &script,
        const QString &folder,
        const QString &certificate,
        const QString &key,
        const QString &ca,
        const QStringList &names = {},
        QByteArray *output = nullptr);
    // Whether anything accepts a connection at the address from the
    // stranger's host.
    bool isListening(const QString &address);
    // Whether each of the addresses has a connection open to the
    // synchronisation server, as the server host has them now; seen gets the
    // addresses that had one.
    bool connectedToSync(const QStringList &addresses, QString *seen = nullptr);

    // Made once.
    QTemporaryDir m_folder; // the login client's program folder
    std::unique_ptr<kv::test::TestNetwork> m_network;
    std::unique_ptr<kv::test::TestCertificates> m_certificates;
    kv::test::TestCertificates::Pair m_accountsCertificate;
    kv::test::TestCertificates::Pair m_syncCertificate;

    // A test function's own.
    std::unique_ptr<kv::test::PacketCapture> m_capture;
    std::unique_ptr<kv::test::SyncServers> m_servers;
    std::unique_ptr<kv::test::SyncDevice> m_a;
    std::unique_ptr<kv::test::SyncDevice> m_b;
    qint64 m_user = 0;
    QStringList m_keys; // every credential that went over the wire
    kv::test::synchosts::Secrets m_secrets;
    QStringList m_plainMarkers; // sent by the plain clients, in clear
};
