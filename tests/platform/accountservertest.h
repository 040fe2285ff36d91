#pragma once

#include <functional>
#include <memory>

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "common/programfolder.h"
#include "platform/account/requestkinds.h"
#include "tests/support/gatelimits.h"
#include "tests/support/testcertificates.h"
#include "tray/account/serverprocessing.h"
#include "tray/data/userfolder.h"

namespace kv::test::accountserver {

inline QString md5(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Md5).toHex());
}

inline const QString login = QStringLiteral("user@example.com");
inline const QString ver = QStringLiteral("3 b7");
// A user who logs in while others guess.
inline const QString bystander = QStringLiteral("bystander@example.com");

// A registration request as kv_tray sends it.
inline QByteArray registration(const QByteArray &login,
    const QByteArray &digest,
    const QByteArray &lang = "en",
    const QByteArray &name = "Name",
    const QByteArray &tail = R"("type":0, "ver":"3 b7")")
{
    return R"({"reg":{"login":")" + login + R"(", "pass":")" + digest + R"(", "lang":")" + lang + R"(", "name":")"
        + name + R"(", )" + tail + "}}";
}

// The credential of a user's device, as its registration or login gave it,
// and a request of that device.
struct Device
{
    QByteArray uid;
    QByteArray pid;
    QByteArray key;

    static Device of(const QByteArray &reply)
    {
        const QJsonObject identity = QJsonDocument::fromJson(reply).object();
        return { QByteArray::number(identity.value(QStringLiteral("uid")).toInt()),
            QByteArray::number(identity.value(QStringLiteral("pid")).toInt()),
            identity.value(QStringLiteral("key")).toString().toLatin1() };
    }
    // A request of the device: {"uid":U,"pid":P,"key":K,<tail>}.
    QByteArray request(const QByteArray &tail) const
    {
        return R"({"uid":)" + uid + R"(,"pid":)" + pid + R"(,"key":")" + key + R"(",)" + tail + "}";
    }
    QByteArray profile(const QByteArray &login, const QString &password) const
    {
        return R"({"uid":)" + uid + R"(,"pid":)" + pid + R"(,"key":")" + key + R"(","userinf":{"login":")" + login
            + R"(","pass":")" + (password.isEmpty() ? QByteArray() : md5(password).toLatin1())
            + R"(","lang":"en","name":"N"}})";
    }
};

// KV_ACCOUNT_SERVER_TIMINGS that lift every limit of the gate, and the bound
// of an account's devices: the test registers, logs in and asks from this
// machine far more than a client may.
inline QString withoutGateLimits()
{
    return kv::test::withoutGateLimits(kv::platform::defaultAccountBudgets()) + QStringLiteral(",mostDevices=1000000");
}

} // namespace kv::test::accountserver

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
    void answersARealLoginDuringAFlood_data();
    void answersARealLoginDuringAFlood();
    void limitsRegistrationsPerAddress();
    void limitsProfileChanges_data();
    void limitsProfileChanges();
    void keepsTrustWithTheUser_data();
    void keepsTrustWithTheUser();
    void servesALoginWhenSilentConnectionsHoldEveryFile();
    void logsRefusedConnectionsOncePerAddress();
    void givesEachRequestADeadline_data();
    void givesEachRequestADeadline();
    void resumesTheTlsSessionOfTheLastExchange();
    void leavesItsDatabaseWholeWhenStopped_data();
    void leavesItsDatabaseWholeWhenStopped();
    void everyRequestKindIsCharged();
    void limitsWhatARightPasswordCosts();
    void dropsWorkWhoseClientLeft();
    void keepsItsLogToAFewLines();
    void boundsWhatAProgramListHolds();
    void answersDeviceChecksOnlyToItsSyncServers();
    void limitsEachIPv6NetworkAndTheWhole_data();
    void limitsEachIPv6NetworkAndTheWhole();
    void givesWayOnceItsRequestIsAnswered();
    void waitsBeforeReadingAfterAHeldReply();
    void keepsGoodHistoryOverARestart();
    void raisesItsOpenFileLimitToTheHardOne();
    void closesWhatItCouldNotStore();

private:
    // Without srv, the server is started without --srv.
    bool startServer(const QString &srv = QStringLiteral("sync.test"), const QStringList &more = {});
    // Starts the server again over TLS, with the certificate `certificates`
    // give for "accounts".
    bool restartOverTls(kv::test::TestCertificates &certificates);
    // Keeps the credential of a login where kv_tray keeps it, for the
    // requests that name the user by id.
    static void keep(const kv::tray::AuthAnswer &answer)
    {
        QVERIFY(QDir().mkpath(kv::ProgramFolder::userFolder(answer.uid)));
        QVERIFY(kv::tray::UserFolder().writeDeviceKey(answer.uid, answer.key));
    }
    void stopServer();
    // Sends one request on a fresh client and waits for its outcome.
    std::unique_ptr<kv::tray::serverProcessing> exchange(const std::function<void(kv::tray::serverProcessing &)> &send);
    // Sends one framed request text on a connection of its own (from the
    // address `from`, when given), optionally closing the writing side after
    // it; the reply text, or "<closed>".
    QByteArray rawExchange(
        const QByteArray &request, bool closeWriting = false, const QHostAddress &from = QHostAddress()) const;
    // Registers the login with the password (once for the test run).
    void registerOnce(const QString &user, const QString &password);
    // Forgets where every user logged in (the server stopped): each row of
    // a table starts without the addresses earlier rows made the users'.
    void forgetTrustedAddresses();
    // The bystander logs in twice with kv_tray's client over TLS, trusting
    // the authority of `caFile`.
    void bystanderLogsInTwiceOverTls(const QString &caFile);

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
    // KV_ACCOUNT_SERVER_TIMINGS of the servers started from now on, and the
    // command they are started through (none when empty).
    QString m_timings;
    QStringList m_launcher;
    // The test network's host the server runs in, whose namespace the
    // test's own sockets are made in (none when empty).
    QString m_namespace;
    // The servers started from now on are for a row that measures memory.
    bool m_measuresMemory = false;
    QSet<QString> m_users; // registered by registerOnce()
};
