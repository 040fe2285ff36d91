/*
 * Builds the JSON request texts of the account server, sends each as one framed message on a
 * connection of its own, collects the reply frame and parses it into plain structs. A public
 * request method builds its text and hands it to send(), which queues it while another exchange is
 * open, or else starts the reply timer, connects and writes the frame. The socket's slots and the
 * timer end every exchange through finish(), which announces the outcome with one signal and then
 * starts the next queued request. m_inFlight, m_delivering, m_exchange and m_handshake are shared
 * by all these steps. Callers read the reply with the parser for requestType() only after
 * readyRead().
 */
#include "tray/account/serverprocessing.h"

#include <atomic>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTimer>

#include "common/clienttls.h"
#include "common/devicekey.h"
#include "common/inisettings.h"
#include "common/jsonreader.h"
#include "common/log.h"
#include "common/protocolid.h"
#include "common/tlssocket.h"

namespace kv::tray {

namespace {

// One value for the whole process, shared by every instance; the static setter may be called from
// any thread, so loads and stores go through the atomic.
std::atomic<int> replyTimeoutMs { serverProcessing::defaultReplyTimeout };

// These texts reach the user through serverError(); "Unknown" fills every text field of a UserInfo
// that could not be read.
const char unavailable[] = "Sorry. Server is unavailable. Try again later";
const char parsingError[] = "Parsing error";
const char unknown[] = "Unknown";

// Replies are short JSON texts; anything near this size is not a reply.
constexpr quint32 maxReplyLength = 4u * 1024u * 1024u;

QString num(int value)
{
    return QString::number(value);
}

// "Try again in ..." of a held-back reply: the seconds, and minutes beside a long wait.
QString waitText(int seconds)
{
    // Below two minutes only seconds are shown; above that the minutes are rounded up: 119 gives
    // "119 s", 150 gives 150/60 = 2 plus 1 for the remainder 30, so "150 s (about 3 min)", and 180
    // gives "180 s (about 3 min)".
    if (seconds < 120)
        return QStringLiteral("%1 s").arg(seconds);
    return QStringLiteral("%1 s (about %2 min)").arg(seconds).arg(seconds / 60 + (seconds % 60 != 0 ? 1 : 0));
}

// The account's own limit on requests of one kind, said for the request that met it.
QString accountLimitText(int requestType, bool credentialSent)
{
    // Any type not named here, NoRequest included, gets the general wording of the default case.
    switch (requestType) {
    case serverProcessing::Login:
        // A device's credential spares its login the waits after failed
        // attempts elsewhere: only the account's own count of logins is left.
        if (credentialSent)
            return QStringLiteral("This account logged in too often for now.");
        return QStringLiteral("This account's logins are held back for a while after failed attempts elsewhere.");
    case serverProcessing::LoginNewDevice:
        return QStringLiteral("This account's logins are held back for a while after failed attempts elsewhere.");
    case serverProcessing::Registration:
        return QStringLiteral("Registrations of this login are held back for now.");
    case serverProcessing::UserInformation:
        return QStringLiteral("This account asked for its data too often for now.");
    case serverProcessing::ProgramList:
        return QStringLiteral("This account asked for its list of devices too often for now.");
    case serverProcessing::UserDataUpdate:
        return QStringLiteral("This account's profile was changed too often for now.");
    case serverProcessing::ConfirmationLetter:
        return QStringLiteral("This account asked for too many confirmation letters for now.");
    default:
        return QStringLiteral("This account made too many requests of this kind for now.");
    }
}

} // namespace

// The socket has no parent and is deleted in the destructor; the timer is a child of this object.
// The reader refuses any frame that announces more than maxReplyLength bytes.
serverProcessing::serverProcessing(QObject *parent)
    : QObject(parent)
    , m_socket(new TlsSocket)
    , m_log(Log::instance())
    , m_settings(std::make_unique<IniSettings>())
    , m_timer(new QTimer(this))
    , m_reader(maxReplyLength)
{
    // Single shot: each send() restarts it, and finish() stops it, so an exchange gets exactly one
    // timeout.
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &serverProcessing::onTimeout);
    connect(m_socket, &TlsSocket::readyRead, this, &serverProcessing::onReadyRead);
    connect(m_socket, &TlsSocket::connected, this, &serverProcessing::onConnected);
    connect(m_socket, &TlsSocket::disconnected, this, &serverProcessing::onDisconnected);
    connect(m_socket, &TlsSocket::errorOccurred, this, &serverProcessing::onError);
    connect(m_socket, &TlsSocket::bytesWritten, this, &serverProcessing::onBytesWritten);
    // Once the connection is encrypted the handshake is over, so a later close or timeout is no
    // longer read as a failed verification of the server.
    connect(m_socket, &TlsSocket::encrypted, this, [this] {
        m_handshake = Handshake::None;
    });
}

serverProcessing::~serverProcessing()
{
    // Signals are cut first so that abort() cannot call onDisconnected() or onError(), and through
    // them finish() and its signals, on an object being destroyed.
    m_socket->disconnect(this);
    m_socket->abort();
    delete m_socket;
}

int serverProcessing::replyTimeout()
{
    return replyTimeoutMs.load();
}

void serverProcessing::setReplyTimeout(int msecs)
{
    replyTimeoutMs.store(msecs);
}

void serverProcessing::setProxy(bool useProxy, QString host, quint16 port, QString user, QString password)
{
    // Only connections made after this call use the proxy; an open connection keeps the one it
    // had.
    if (useProxy)
        m_socket->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, host, port, user, password));
    else
        m_socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void serverProcessing::connectToServer()
{
    // finish() closes or aborts the socket after every exchange, so each request normally finds it
    // unconnected; in any other state no new connection is started.
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        return;
    const QString host = m_settings->readServerIp();
    const auto port = static_cast<quint16>(m_settings->readServerPort());
    // ClientTls decides from the settings and the host whether this connection uses TLS.
    const ClientTls tls = ClientTls::fromSettings(*m_settings);
    if (tls.isUsedFor(host)) {
        QString error;
        // When the socket cannot be prepared for verification, nothing is connected or sent.
        // m_identityFailed makes finish() report an unverified server instead of an unavailable
        // one. finish() runs here, inside send(), which is why send() checks its state afterwards.
        if (!tls.prepare(m_socket, &error)) {
            m_log->write(QStringLiteral("serverProcessing: ") + error);
            m_identityFailed = true;
            finish(false, QStringLiteral("serverProcessing: nothing sent, the server cannot be verified"));
            return;
        }
        m_socket->connectToHostEncrypted(host, port, QIODevice::ReadWrite);
        // Awaited turns into Running on connected(), and into None on encrypted() or in finish();
        // a plain connection stays None throughout.
        m_handshake = Handshake::Awaited;
    } else {
        m_socket->connectToHost(host, port, QIODevice::ReadWrite);
    }
    m_log->write(QStringLiteral("ServerProcessing: "), QStringLiteral("Socket connected"));
}

void serverProcessing::sendRequest(QString request)
{
    send(NoRequest, request);
}

// Every request method ends up here. The type and credential flag recorded here choose the signal
// that finish() emits and the wording of heldBackText().
void serverProcessing::send(int type, const QString &request, bool credential)
{
    // m_delivering covers requests made by handlers of finish()'s signals. Queueing them keeps the
    // reply those handlers are reading in m_answer, and keeps requests in the order they were
    // made.
    if (m_inFlight || m_delivering) {
        m_queue.enqueue(Pending { type, request, credential });
        return;
    }
    m_requestType = type;
    m_credentialSent = credential;
    m_answer.clear();
    m_reader.reset();
    m_inFlight = true;
    m_identityFailed = false;
    m_nameMismatch = false;
    // Counts exchanges so that the check after connectToServer() can tell whether this exchange is
    // still the open one.
    const quint64 exchange = ++m_exchange;

    // The texts are ASCII: every value was escaped into them.
    const QByteArray frame = FramedMessage::encode(request.toLatin1());
    // Started before connecting, so the time spent connecting and on the handshake counts against
    // the same reply budget.
    m_timer->start(replyTimeout());
    connectToServer();
    // When connectToServer() fails at once, finish() has run: m_inFlight is false, or a queued
    // request started from finish() is now in flight with m_exchange one higher. In both cases
    // this frame must not be written.
    if (!m_inFlight || exchange != m_exchange)
        return; // the connection failed at once, and that has been reported
    // Lets onBytesWritten() emit requestSending() once, when this frame has fully left the
    // socket's buffer.
    m_frameBytesLeft = frame.size();
    // Held by the socket until the connection is made.
    if (m_socket->write(frame) < 0) {
        finish(false, m_socket->errorString());
        return;
    }
    // Passwords and credentials in the text are masked before it reaches the log.
    m_log->write(QStringLiteral("serverProcessing: sendRequest "), maskedForLog(request));
}

// Sends only one queued request; the rest follow one by one, as each exchange reaches finish().
void serverProcessing::startNext()
{
    if (m_inFlight || m_delivering || m_queue.isEmpty())
        return;
    const Pending next = m_queue.dequeue();
    send(next.type, next.text, next.credential);
}

void serverProcessing::onBytesWritten()
{
    if (!m_inFlight || m_frameBytesLeft <= 0)
        return;
    // Emits only when the socket holds nothing more to write, and zeroing the count keeps the
    // signal from repeating within the exchange.
    if (m_socket->bytesToWrite() == 0) {
        m_frameBytesLeft = 0;
        emit requestSending();
    }
}

void serverProcessing::onConnected()
{
    // Only a TLS connection is Awaited here; once connected, its handshake is Running until
    // encrypted() arrives.
    if (m_handshake == Handshake::Awaited)
        m_handshake = Handshake::Running;
    emit connected();
}

void serverProcessing::onDisconnected()
{
    m_log->write(QStringLiteral("Socket disconnected"));
    emit disconnected();
    // A connection lost during the handshake counts as a failed verification, unless the server
    // closed it in the handshake, which is reported as unavailable.
    if (m_inFlight && m_handshake == Handshake::Running && !m_socket->isClosedInHandshake())
        m_identityFailed = true;
    // finish() also closes or aborts the socket, which can lead here again; by then m_inFlight is
    // false, so nothing is finished twice.
    if (m_inFlight)
        finish(false, QStringLiteral("serverProcessing: connection closed without a reply"));
}

// The handshake case is tested first. Anything read from a connection whose handshake failed is
// never used.
void serverProcessing::onError(QAbstractSocket::SocketError socketError)
{
    m_log->write(m_socket->errorString());
    if (!m_inFlight)
        return;
    // Nothing of the request left this process: it waits for the handshake.
    if (socketError == QAbstractSocket::SslHandshakeFailedError || m_handshake == Handshake::Running) {
        // A server without room for the connection closes it during the
        // handshake: unavailable for now, nothing against who it is.
        if (m_socket->isClosedInHandshake()) {
            finish(false,
                QStringLiteral("serverProcessing: the server closed the connection during the TLS "
                               "handshake, nothing sent"));
            return;
        }
        m_identityFailed = true;
        m_nameMismatch = m_socket->isNameMismatch();
        finish(false, QStringLiteral("serverProcessing: TLS handshake failed, nothing sent"));
        return;
    }
    // The server may send its reply and close at once: what arrived still counts.
    if (m_reader.readFrom(m_socket) == FrameReader::Complete) {
        m_answer = m_reader.message();
        finish(true, QString());
        return;
    }
    // The socket's error text was already logged above.
    finish(false, QString());
}

void serverProcessing::onReadyRead()
{
    if (!m_inFlight) {
        // Bytes with no exchange waiting for them are dropped, so they cannot be taken for the
        // start of the next reply.
        m_socket->readAll(); // nothing is waiting for it
        return;
    }
    switch (m_reader.readFrom(m_socket)) {
    case FrameReader::Complete:
        m_answer = m_reader.message();
        finish(true, QString());
        break;
    // The announced length is above maxReplyLength; the exchange ends without reading the rest.
    case FrameReader::TooLong:
        finish(false, QStringLiteral("serverProcessing: reply of %1 bytes refused").arg(m_reader.announcedLength()));
        break;
    case FrameReader::Incomplete:
        break; // the rest of the frame follows
    }
}

// A timeout while the handshake still runs counts as a failed verification, as a connection lost
// at that point does.
void serverProcessing::onTimeout()
{
    if (m_inFlight && m_handshake == Handshake::Running)
        m_identityFailed = true;
    if (m_inFlight)
        finish(false, QStringLiteral("serverProcessing: no reply within %1 ms").arg(replyTimeout()));
}

// Every path out of an exchange passes here once, whether it ends in a reply, an error, a lost
// connection or a timeout.
void serverProcessing::finish(bool replied, const QString &reason)
{
    // State is reset before any signal is emitted, so handlers see no exchange in flight and a new
    // request can start.
    m_handshake = Handshake::None;
    m_timer->stop();
    m_inFlight = false;
    m_frameBytesLeft = 0;
    if (replied)
        m_log->write(QStringLiteral("serverProcessing:onReadyRead: ") + answerForLog());
    else
        m_log->write(reason);
    // A reply ends the exchange normally: a TLS close lets the next request
    // resume the session. Anything else is cut off.
    if (replied)
        m_socket->close();
    else
        m_socket->abort();

    // A request made by a handler of these signals goes out once they return,
    // so that the handler still reads this reply.
    m_delivering = true;
    // Only one signal is emitted, in this order. A non-empty reply wins. Then comes a failed
    // verification, with a login of a known device announced as undelivered() and anything else as
    // unavailable. A reply frame that arrives empty follows the failure branches.
    if (replied && !m_answer.isEmpty())
        emit readyRead();
    else if (m_identityFailed)
        emit serverError(m_nameMismatch ? ClientTls::nameNotInCertificate() : ClientTls::identityNotVerified());
    else if (m_requestType == Login)
        emit undelivered();
    else
        emit serverError(QLatin1String(unavailable));
    // Queued requests, including those made by the handlers just called, start only here, after
    // the handlers have returned.
    m_delivering = false;
    startNext();
}

// ---- request texts --------------------------------------------------------

QString serverProcessing::jsonString(const QString &value)
{
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(value.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : value) {
        const ushort u = c.unicode();
        switch (u) {
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\b':
            out += QLatin1String("\\b");
            break;
        case '\f':
            out += QLatin1String("\\f");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (u < 0x20 || u > 0x7e) {
                out += QLatin1String("\\u");
                out += QLatin1Char(hex[(u >> 12) & 0xf]);
                out += QLatin1Char(hex[(u >> 8) & 0xf]);
                out += QLatin1Char(hex[(u >> 4) & 0xf]);
                out += QLatin1Char(hex[u & 0xf]);
            } else {
                out += c;
            }
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString serverProcessing::maskedForLog(const QString &text)
{
    // Matches "pass", optional spaces around the colon and a whole string value, escaped quotes
    // included: {"pass" : "a\"b"} becomes {"pass":"***"}. It is compiled once, on first use.
    static const QRegularExpression pass(QStringLiteral(R"("pass"\s*:\s*"(?:[^"\\]|\\.)*")"));
    QString masked = text;
    masked.replace(pass, QStringLiteral("\"pass\":\"***\""));
    // Credential values are masked by DeviceKey after the passwords.
    return DeviceKey::maskedInText(masked);
}

QString serverProcessing::registrationText(const QString &login,
    const QString &pass,
    const QString &lang,
    const QString &name,
    int type,
    const QString &ver,
    int pid)
{
    const QString head = QStringLiteral("{\"reg\":{\"login\":") + jsonString(login) + QStringLiteral(", \"pass\":")
        + jsonString(pass) + QStringLiteral(", \"lang\":") + jsonString(lang) + QStringLiteral(", \"name\":")
        + jsonString(name);
    // pid -1 means a device with no id yet, which sends its program type and version instead. With
    // ("a","p","en","N",2,"1.0",-1) the text is {"reg":{"login":"a", "pass":"p", "lang":"en",
    // "name":"N", "type":2, "ver":"1.0"}}.
    if (pid == -1)
        return head + QStringLiteral(", \"type\":") + num(type) + QStringLiteral(", \"ver\":") + jsonString(ver)
            + QStringLiteral("}}");
    return head + QStringLiteral(", \"pid\":") + num(pid) + QStringLiteral("}}");
}

QString serverProcessing::authText(const QString &login, const QString &pass, int pid, const QString &key)
{
    const QString head =
        QStringLiteral("{\"auth\":{\"login\":") + jsonString(login) + QStringLiteral(", \"pass\":") + jsonString(pass);
    // Three forms: without a pid, with a pid only, or with a pid and key.
    if (pid == -1)
        return head + QStringLiteral("}}");
    const QString known = head + QStringLiteral(", \"pid\":") + num(pid);
    if (key.isEmpty())
        return known + QStringLiteral("}}");
    return known + QStringLiteral(", \"key\":") + jsonString(key) + QStringLiteral("}}");
}

// Here user_id and prog_type are written as quoted strings, unlike the numbers of every other
// request.
QString serverProcessing::programRegistrationText(int userId, int progType, const QString &version)
{
    return QStringLiteral("{\"op_type\":5,\"data\":{\"user_id\":\"") + num(userId)
        + QStringLiteral("\", \"prog_type\":\"") + num(progType) + QStringLiteral("\", \"version\":")
        + jsonString(version) + QStringLiteral("}}");
}

// The object is left open; each caller appends its own member and the closing brace.
QString serverProcessing::deviceHead(int uid, int pid, const QString &key)
{
    return QStringLiteral("{\"uid\":") + num(uid) + QStringLiteral(",\"pid\":") + num(pid) + QStringLiteral(",\"key\":")
        + jsonString(key);
}

QString serverProcessing::userInfoText(int uid, int pid, const QString &key)
{
    return deviceHead(uid, pid, key) + QStringLiteral(",\"userinf\":null}");
}

QString serverProcessing::programListText(int uid, int pid, const QString &key)
{
    return deviceHead(uid, pid, key) + QStringLiteral(",\"proglist\":null}");
}

QString serverProcessing::authProgramText(const QString &login, const QString &pass, int type, const QString &ver)
{
    return QStringLiteral("{\"auth\":{\"login\":") + jsonString(login) + QStringLiteral(", \"pass\":")
        + jsonString(pass) + QStringLiteral(", \"type\":") + num(type) + QStringLiteral(", \"ver\":") + jsonString(ver)
        + QStringLiteral("}}");
}

// The final "}}" closes both the nested userinf object and the object opened by deviceHead().
QString serverProcessing::userDataText(int uid,
    int pid,
    const QString &key,
    const QString &login,
    const QString &pass,
    const QString &lang,
    const QString &name)
{
    return deviceHead(uid, pid, key) + QStringLiteral(",\"userinf\":{\"login\":") + jsonString(login)
        + QStringLiteral(",\"pass\":") + jsonString(pass) + QStringLiteral(",\"lang\":") + jsonString(lang)
        + QStringLiteral(",\"name\":") + jsonString(name) + QStringLiteral("}}");
}

QString serverProcessing::confirmEmailText(int uid, int pid, const QString &key)
{
    return deviceHead(uid, pid, key) + QStringLiteral(",\"sendconfirm\":null}");
}

// ---- requests -------------------------------------------------------------

void serverProcessing::sendRegistration(
    QString login, QString pass, QString lang, QString name, int type, QString ver, int pid)
{
    send(Registration, registrationText(login, pass, lang, name, type, ver, pid));
}

void serverProcessing::sendAuth(QString login, QString pass, int pid, int uid)
{
    // The credential says "this device logged in before" only beside its device id.
    const QString key = pid != -1 && uid > 0 ? deviceKey(uid) : QString();
    // A credential is looked up only for a known device (pid not -1) with a user id above 0.
    // Whether one was found is recorded, and heldBackText() then drops the advice to log in from a
    // known device.
    send(Login, authText(login, pass, pid, key), !key.isEmpty());
}

void serverProcessing::registerProgram(int userId, int progType, QString version)
{
    send(ProgramRegistration, programRegistrationText(userId, progType, version));
}

void serverProcessing::requestUserInfo(int uid, int pid)
{
    send(UserInformation, userInfoText(uid, pid, deviceKey(uid)));
}

void serverProcessing::requestProgramList(int uid, int pid)
{
    send(ProgramList, programListText(uid, pid, deviceKey(uid)));
}

void serverProcessing::sendAuthProgram(QString login, QString pass, int type, QString ver)
{
    send(LoginNewDevice, authProgramText(login, pass, type, ver));
}

void serverProcessing::sendUserInfo(int uid, int pid, QString login, QString pass, QString lang, QString name)
{
    send(UserDataUpdate, userDataText(uid, pid, deviceKey(uid), login, pass, lang, name));
}

void serverProcessing::sendConfirmEmail(int uid, int pid)
{
    send(ConfirmationLetter, confirmEmailText(uid, pid, deviceKey(uid)));
}

// The path is derived from the user id alone, so every request naming the same uid reads the same
// file.
QString serverProcessing::deviceKey(int uid) const
{
    return DeviceKey::read(DeviceKey::pathForUser(uid));
}

// ---- replies --------------------------------------------------------------

QString serverProcessing::answerText() const
{
    // As 8-bit text, up to the first zero byte.
    const int zero = m_answer.indexOf('\0');
    // Anything from the first zero byte on is not part of the text.
    return QString::fromLocal8Bit(zero < 0 ? m_answer : m_answer.left(zero));
}

QString serverProcessing::answerForLog() const
{
    // The user-information reply is the only one whose digest is masked by position rather than by
    // member name.
    if (m_requestType == UserInformation) {
        // The second element of the user information is the password digest.
        const QJsonDocument doc = kv::readJson(m_answer);
        // With ["u","<digest>","en","N",true] the log gets ["u","***","en","N",true].
        if (doc.isArray() && doc.array().size() > 1) {
            QJsonArray masked = doc.array();
            masked[1] = QStringLiteral("***");
            return QString::fromUtf8(QJsonDocument(masked).toJson(QJsonDocument::Compact));
        }
        // A reply that does not read as the expected list may still carry the
        // digest somewhere: only its size goes into the log.
        return QStringLiteral("(user information not shown, %1 bytes)").arg(m_answer.size());
    }
    // Every other reply is masked like a request, by its "pass" and "key" members.
    return maskedForLog(answerText());
}

// Static, so it needs no connection and works on any reply; the member overload below passes the
// last exchange's values.
QString serverProcessing::heldBackText(const QByteArray &reply, int requestType, bool credentialSent)
{
    const QJsonDocument doc = kv::readJson(reply);
    // Replies that are plain strings, numbers or arrays ("fail", "done", an id, a list) give an
    // empty text here.
    if (!doc.isObject())
        return QString();
    const QJsonObject object = doc.object();
    // Only logins can be advised to use a known device, and only when their request did not
    // already carry the credential.
    const bool login = requestType == Login || requestType == LoginNewDevice;
    const QString orKnownDevice = login && !credentialSent
        ? QStringLiteral(", or log in from a device that logged in before.")
        : QStringLiteral(".");

    // "full" is checked before "held"; any value other than "devices" makes the reply not one of
    // these.
    if (object.contains(QStringLiteral("full"))) {
        if (object.value(QStringLiteral("full")).toString() != QLatin1String("devices"))
            return QString();
        // The count appears in the text only when it reads as a number above 0:
        // {"full":"devices","most":5} gives " (5)".
        const int most = protocolId(object.value(QStringLiteral("most")));
        const QString count = most > 0 ? QStringLiteral(" (%1)").arg(most) : QString();
        return QStringLiteral("This account already has as many devices as the server keeps%1, so no new device can "
                              "be added. Log in from a device that logged in before.")
            .arg(count);
    }

    // A whole number of seconds, at least 1: anything else is no reply of this kind.
    const int seconds = protocolId(object.value(QStringLiteral("held")));
    // 0 means "held" is missing or not a usable number, so the reply is not a held-back one.
    if (seconds == 0)
        return QString();
    const QString wait = waitText(seconds);
    const QString of = object.value(QStringLiteral("of")).toString();
    // Example: a Login without the credential, with {"held":30,"of":"account"}, reads "This
    // account's logins are held back for a while after failed attempts elsewhere. Try again in 30
    // s, or log in from a device that logged in before."
    if (of == QLatin1String("account"))
        return accountLimitText(requestType, credentialSent) + QStringLiteral(" Try again in ") + wait + orKnownDevice;
    if (of == QLatin1String("devices"))
        return QStringLiteral("This account added as many new devices as it may for now. Try again in ") + wait
            + orKnownDevice;
    // The device, address, network and server limits would not be eased by another device, so they
    // never get the known-device advice.
    if (of == QLatin1String("device"))
        return QStringLiteral("This device sent the account server too many requests for now. Wait ") + wait
            + QStringLiteral(", then try again.");
    if (of == QLatin1String("address"))
        return QStringLiteral("Too many requests came from this computer's address. Try again in ") + wait
            + QStringLiteral(".");
    if (of == QLatin1String("network"))
        return QStringLiteral("Too many requests came from this computer's network. Try again in ") + wait
            + QStringLiteral(".");
    if (of == QLatin1String("server"))
        return QStringLiteral("The account server is busy with too many requests. Try again in ") + wait
            + QStringLiteral(".");
    // An unrecognised or missing "of" still yields a text, since the wait is known.
    return QStringLiteral("The account server held this request back. Try again in ") + wait + QStringLiteral(".");
}

QString serverProcessing::heldBackText() const
{
    return heldBackText(m_answer, m_requestType, m_credentialSent);
}

// Lets callers choose in one step between a held-back text and their own error message.
bool serverProcessing::logHeldBack(const QString &text)
{
    if (text.isEmpty())
        return false;
    m_log->write(QStringLiteral("serverProcessing: held back: ") + text);
    return true;
}

// Compares exact bytes, quotes included; added spaces or any other JSON form do not count.
bool serverProcessing::isDone()
{
    return m_answer == QByteArrayLiteral("\"done\"");
}

int serverProcessing::getRegistrationProgramm()
{
    bool ok = false;
    // Any reply that is not a bare decimal number fails here, a held-back object included.
    const int id = m_answer.toInt(&ok, 10);
    if (ok)
        return id;
    // The held-back text goes to the log when there is one; otherwise the generic conversion error
    // does.
    if (!logHeldBack(heldBackText()))
        m_log->write(QStringLiteral("serverProcessing::getRegistrationProgramm: error converting server answer"));
    return -1;
}

// Shared by the three auth parsers; `refusal` is the text for "fail", and keepPid says whether a
// device id must come back and be kept.
AuthAnswer serverProcessing::parseAuthReply(const QString &refusal, bool keepPid)
{
    AuthAnswer result;
    // Held back is not refused: the password was not checked.
    const QString held = heldBackText();
    // A held-back text takes precedence over the caller's refusal text in both the log and
    // serverError().
    if (!held.isEmpty() || m_answer == QByteArrayLiteral("\"fail\"")) {
        if (!logHeldBack(held))
            m_log->write(refusal);
        result.uid = -1;
        result.pid = -1;
        result.srv = QStringLiteral("noIP");
        emit serverError(held.isEmpty() ? refusal : held);
        return result;
    }
    QJsonParseError error;
    // A parse error is caught by the check below through `error`.
    const QJsonObject reply = kv::readJson(m_answer, &error).object(); // not an object: empty
    const int uid = protocolId(reply.value(QStringLiteral("uid")));
    const int pid = protocolId(reply.value(QStringLiteral("pid")));
    const QJsonValue srv = reply.value(QStringLiteral("srv"));
    // Success names the user, the new device where one is due, and the
    // synchronisation host; a reply short of that is not taken, as the ids
    // choose the user's folder and the device's identity.
    if (error.error != QJsonParseError::NoError || uid == 0 || (keepPid && pid == 0) || !srv.isString()
        || srv.toString().isEmpty()) {
        m_log->write(QStringLiteral("Parse error: ") + answerForLog());
        result.uid = -1;
        result.pid = -1;
        result.srv = QStringLiteral("fail");
        emit serverError(QLatin1String(parsingError));
        return result;
    }
    // A login of a known device already has its id, so a pid in its reply is ignored and -1
    // returned.
    result.uid = uid;
    result.srv = srv.toString();
    result.pid = keepPid ? pid : -1;
    // The device's credential; an account server that issues none leaves it empty.
    const QString key = reply.value(QStringLiteral("key")).toString();
    // A key that is missing or not well formed leaves result.key empty; the login still succeeds.
    if (DeviceKey::isWellFormed(key))
        result.key = key;
    return result;
}

// New device: the reply must name a pid.
AuthAnswer serverProcessing::parseAuthAnswer()
{
    return parseAuthReply(QStringLiteral("User not found or password is wrong"), true);
}

AuthAnswer serverProcessing::parseRegAnswer()
{
    return parseAuthReply(QStringLiteral("Registration failed. Probably, there is a user with such username."), true);
}

// Known device: success needs only uid and srv.
AuthAnswer serverProcessing::parseLoginAnswer()
{
    return parseAuthReply(QStringLiteral("User not found or password is wrong"), false);
}

// Order of checks: held back, then "fail", then the record itself; each failure sets every text to
// "Unknown" and status to -1, and emits serverError().
UserInfo serverProcessing::parseUserInfo()
{
    UserInfo info;
    // Shared by the three failure paths so that they all leave the same record.
    const auto setUnknown = [&info] {
        info.status = -1;
        info.login = info.pass = info.lang = info.name = QLatin1String(unknown);
    };
    const QString held = heldBackText();
    if (logHeldBack(held)) {
        setUnknown();
        emit serverError(held);
        return info;
    }
    if (m_answer == QByteArrayLiteral("\"fail\"")) {
        m_log->write(QStringLiteral("User not found"));
        setUnknown();
        emit serverError(QStringLiteral("User not found"));
        return info;
    }
    QJsonParseError error;
    const QJsonDocument doc = kv::readJson(m_answer, &error);
    const QVariantList list = doc.array().toVariantList();
    // A valid document that is not an array gives an empty list through doc.array(), so it fails
    // the size check too. Elements after the fifth are ignored.
    if (error.error != QJsonParseError::NoError || list.size() < 5) {
        m_log->write(QStringLiteral("Parse error: ") + answerForLog());
        setUnknown();
        emit serverError(QLatin1String(parsingError));
        return info;
    }
    info.login = list.at(0).toString();
    info.pass = list.at(1).toString();
    info.lang = list.at(2).toString();
    info.name = list.at(3).toString();
    // status keeps its default 0 on success.
    info.flag = list.at(4).toBool();
    return info;
}

// Emits no signal on any outcome; failures only reach the log.
QList<ProgramEntry> serverProcessing::parseProgramList()
{
    QList<ProgramEntry> entries;
    // Nobody waits on a refusal of the list: the reason goes to the log.
    if (logHeldBack(heldBackText()))
        return entries;
    QJsonParseError error;
    const QJsonDocument doc = kv::readJson(m_answer, &error);
    // A valid document that is not an array yields no entries and nothing logged, as does an empty
    // array.
    bool ok = error.error == QJsonParseError::NoError;
    if (ok) {
        for (const QVariant &item : doc.array().toVariantList()) {
            const QVariantList entry = item.toList();
            // One short entry discards the whole list: [[1,0,"2.0"],[2,1,"2.1"]] gives two
            // entries, [[1,0,"2.0"],[2,1]] gives none and a log line.
            if (entry.size() < 3) {
                ok = false;
                break;
            }
            entries.append(ProgramEntry { entry.at(0).toInt(), entry.at(1).toInt(), entry.at(2).toString() });
        }
    }
    // Entries read before a short one are dropped as well, so callers get the whole list or
    // nothing.
    if (!ok) {
        m_log->write(QStringLiteral("Parse error: ") + answerForLog());
        entries.clear();
    }
    return entries;
}

} // namespace kv::tray
