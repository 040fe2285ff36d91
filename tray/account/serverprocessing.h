#pragma once

#include <memory>

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>

#include "common/framedmessage.h"

class QTimer;

namespace kv {
class IniSettings;
class Log;
class TlsSocket;
} // namespace kv

namespace kv::tray {

// Reply to a registration or a login: the user's id on the account server, the
// device id and the host of the synchronisation server. A refusal ("fail", or a
// held-back reply) gives uid and pid -1 with srv "noIP"; a reply that cannot be
// read gives -1, -1 and "fail".
struct AuthAnswer
{
    int uid = 0;
    int pid = 0;
    QString srv;
    QString key; // the device's new credential (DeviceKey), empty when none came
};

// Reply to a user-information request. "Unknown" in every text, and status -1,
// when the user was not found or the reply could not be read.
struct UserInfo
{
    int status = 0; // 0: read from the reply; -1: the failure text or no readable record
    QString login;
    QString pass; // the MD5 digest of the password, 32 lower-case hex digits
    QString lang;
    QString name;
    bool flag = false; // the e-mail address was confirmed
};

struct ProgramEntry
{
    int number = 0;
    int passive = 0; // non-zero: "Passive"
    QString version;
};

// kv_tray's client of the account server. Each request goes out as one framed
// JSON text on a connection of its own to "network/serverIp":"network/serverPort"
// of "configs.ini"; the reply frame is collected whole, kept in answer() and
// announced by readyRead(). Callers then look at requestType() and read the
// reply with the parser for that request.
//
// One request is in flight at a time: a request made while another one waits for
// its reply is sent once that reply (or its failure) has been delivered, so every
// reply is read against the request it answers. A request that gets no reply
// within replyTimeout() ends like a refused connection: undelivered() after a
// login of a known device, serverError("Sorry. Server is unavailable. Try again
// later") after any other request.
//
// Password digests and device credentials never reach the log: the "pass" and
// "key" values of every logged request and reply and the digest of a
// user-information reply are masked.
//
// A request the server did not serve because one of its limits held it back
// is answered {"held":S,"of":"W"} (S whole seconds until it may be served, W
// whose limit: "account", "devices", "device", "address", "network" or
// "server"); a new device of an account that has all the devices the server
// keeps, {"full":"devices","most":N}. Every parser reads these as what they are
// and tells them in heldBackText()'s words, never as a wrong password or a
// taken login.
//
// The connection is TLS to any server host that is not a loopback address
// (and to every host with "network/tls" = "on"), the server's certificate
// verified (ClientTls); a request waits for the handshake, so nothing leaves
// when it fails, and the failure is announced as serverError() with
// ClientTls::identityNotVerified() (ClientTls::nameNotInCertificate() when the
// certificate holds but does not name the server's host), whatever the
// request. A server that closes the connection before its handshake is done
// (one with no room for it now) is unavailable, not unverified. The requests that name the user by id carry the
// device's credential, read from the user's folder ("users/<10 digits>/device.key").
class serverProcessing : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(serverProcessing)

public:
    // Request type codes, as recorded in requestType().
    enum RequestType
    {
        NoRequest = -1,
        Registration = 0,
        Login = 1, // a known device
        ProgramRegistration = 2,
        UserInformation = 3,
        ProgramList = 4,
        LoginNewDevice = 5,
        UserDataUpdate = 6,
        ConfirmationLetter = 7,
    };

    static constexpr int defaultReplyTimeout = 15000; // ms

    explicit serverProcessing(QObject *parent = nullptr);
    ~serverProcessing() override;

    // How long a request waits for its reply, for every client of the process.
    static int replyTimeout();
    static void setReplyTimeout(int msecs);

    // An HTTP proxy for the connections that follow; useProxy false means none.
    void setProxy(bool useProxy, QString host, quint16 port, QString user, QString password);

    // Starts connecting to the account server unless a connection is open.
    void connectToServer();
    // Frames and sends one request text, or queues it while another request
    // waits for its reply.
    void sendRequest(QString request);

    void sendRegistration(QString login, QString pass, QString lang, QString name, int type, QString ver, int pid);
    // A login of a known device (pid not -1) also carries the credential this
    // device keeps for the user `uid` (the user id stored with the login), when
    // it has one; a login without a pid never does.
    void sendAuth(QString login, QString pass, int pid, int uid = 0);
    void registerProgram(int userId, int progType, QString version);
    void requestUserInfo(int uid, int pid);
    void requestProgramList(int uid, int pid);
    void sendAuthProgram(QString login, QString pass, int type, QString ver);
    void sendUserInfo(int uid, int pid, QString login, QString pass, QString lang, QString name);
    void sendConfirmEmail(int uid, int pid);

    // The request texts, exactly as they are sent.
    static QString registrationText(const QString &login,
        const QString &pass,
        const QString &lang,
        const QString &name,
        int type,
        const QString &ver,
        int pid);
    // `key` goes after the pid (`, "key":"K"`); with pid -1, or empty, it is left out.
    static QString authText(const QString &login, const QString &pass, int pid, const QString &key = QString());
    static QString programRegistrationText(int userId, int progType, const QString &version);
    static QString userInfoText(int uid, int pid, const QString &key);
    static QString programListText(int uid, int pid, const QString &key);
    static QString authProgramText(const QString &login, const QString &pass, int type, const QString &ver);
    static QString userDataText(int uid,
        int pid,
        const QString &key,
        const QString &login,
        const QString &pass,
        const QString &lang,
        const QString &name);
    static QString confirmEmailText(int uid, int pid, const QString &key);

    // A JSON string literal of the value, quotes included; everything beyond
    // ASCII is written as \uXXXX escapes.
    static QString jsonString(const QString &value);
    // The text with the value of every "pass" and "key" member replaced by "***".
    static QString maskedForLog(const QString &text);

    // What the user is told of a held-back reply (or a reply that the account
    // has all its devices) to a request of `requestType`; empty for any other
    // reply. `credentialSent`: the request was a login that carried the
    // device's credential, which the server checks without the waits that
    // failed attempts elsewhere put on the account's other logins.
    static QString heldBackText(const QByteArray &reply, int requestType, bool credentialSent = false);
    // The same of the last reply, for the request it answers.
    QString heldBackText() const;

    // The last reply, without its length; cleared when a request is sent.
    QByteArray answer() const { return m_answer; }
    // The type code of the request the last reply answers (or the last request).
    int requestType() const { return m_requestType; }

    // True when the reply is the JSON string "done".
    bool isDone();
    // The reply as a decimal number, -1 when it is not one.
    int getRegistrationProgramm();
    AuthAnswer parseAuthAnswer(); // new device
    AuthAnswer parseRegAnswer(); // registration
    AuthAnswer parseLoginAnswer(); // known device: pid is always -1
    UserInfo parseUserInfo();
    QList<ProgramEntry> parseProgramList();

signals:
    void readyRead();
    void connected();
    void requestSending();
    void serverError(QString error);
    void disconnected();
    void undelivered();

private slots:
    void onConnected();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError socketError);
    void onReadyRead();

private:
    struct Pending
    {
        int type;
        QString text;
        bool credential; // a login that carries the device's credential
    };

    void send(int type, const QString &request, bool credential = false);
    void startNext();
    void onTimeout();
    void onBytesWritten();
    // Ends the exchange in flight: closes the connection and announces the
    // reply, or the lack of one.
    void finish(bool replied, const QString &reason);
    AuthAnswer parseAuthReply(const QString &refusal, bool keepPid);
    // Logs the text of a held-back reply; false, and nothing logged, for any other reply.
    bool logHeldBack(const QString &text);
    static QString deviceHead(int uid, int pid, const QString &key);
    // The credential kept in the user's folder; empty when there is none.
    QString deviceKey(int uid) const;
    QString answerText() const;
    QString answerForLog() const;

    TlsSocket *m_socket;
    Log *m_log;
    std::unique_ptr<IniSettings> m_settings;
    QTimer *m_timer;
    FrameReader m_reader;
    QByteArray m_answer;
    int m_requestType = NoRequest;
    bool m_credentialSent = false; // the request of m_requestType carried the device's credential
    qint64 m_frameBytesLeft = 0;
    quint64 m_exchange = 0; // counts the requests sent
    bool m_inFlight = false;
    bool m_delivering = false;
    bool m_identityFailed = false; // the exchange in flight failed its TLS handshake
    bool m_nameMismatch = false; // ... on the names of a certificate of a trusted authority
    // Where the TLS handshake of the connection stands: a connection that
    // ends while it runs could not verify the server.
    enum class Handshake
    {
        None, // plain, or done
        Awaited, // connecting
        Running, // connected, not encrypted yet
    } m_handshake = Handshake::None;
    QQueue<Pending> m_queue;
};

} // namespace kv::tray
