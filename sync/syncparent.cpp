#include "sync/syncparent.h"

#include <algorithm>

#include "common/clienttls.h"
#include "common/devicekey.h"
#include "common/log.h"
#include "common/settingskeys.h"
#include "common/synclinksfile.h"
#include "common/tlssocket.h"
#include "common/urldomain.h"

namespace kv::sync {

const QString SyncParent::logCategory = QStringLiteral("SyncParent");
const QString SyncParent::passCategory = QStringLiteral("SyncAll");

SyncParent::SyncParent(int busyTimeout)
    : database(busyTimeout)
    , m_log(Log::instance())
{
    database.init(databasePath());
}

SyncParent::~SyncParent()
{
    if (m_socket) {
        // The socket goes with this object; nothing of it may reach us now.
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

QString SyncParent::databasePath()
{
    return settings.value(ConfigKeys::dbPath()).toString();
}

void SyncParent::sendData(const QString &label, const QString &text)
{
    m_reader.reset();
    m_replyStarted = false;
    // Every text sent is ASCII.
    m_frame = FramedMessage::encode(text.toLatin1());
    m_label = label;
    m_requestText = text;
    m_frameWritten = false;
    openSocket();
}

void SyncParent::openSocket()
{
    if (!m_socket) {
        m_log->write(logCategory, QStringLiteral("Open socket"));
        m_socket = new TlsSocket(this);
        connect(m_socket, &TlsSocket::errorOccurred, this, &SyncParent::error);
        connect(m_socket, &TlsSocket::disconnected, this, &SyncParent::disconnected);
        connect(m_socket, &TlsSocket::connected, this, [this] {
            m_handshaking = m_usingTls;
        });
        connect(m_socket, &TlsSocket::encrypted, this, [this] {
            m_handshaking = false;
        });
    }
    switch (m_socket->state()) {
    case QAbstractSocket::ConnectedState:
        // The acknowledgement, on the connection of its pass.
        write();
        return;
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        return; // write() sends the frame once connected
    case QAbstractSocket::ClosingState:
        // The last pass's connection still flushing: a new connect would be
        // refused while it lasts. What it still holds (the acknowledgement)
        // goes to the system first, which ends the close; the abort only
        // cuts a connection that cannot take it.
        m_socket->flush();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
        break;
    default:
        break;
    }

    // Each read takes in what kv_tray changed meanwhile.
    const int port = settings.value(ConfigKeys::serverPort(), 0).toInt();
    const QString host = settings.readSyncServer();
    if (host.isEmpty()) {
        failExchange(QStringLiteral("no server host"));
        return;
    }
    // TLS off loopback (or wherever "network/tls" asks for it), the server's
    // certificate verified; the request goes out only once that is done.
    disconnect(m_connecting);
    const ClientTls tls = ClientTls::fromSettings(settings);
    if (tls.isUsedFor(host)) {
        QString reason;
        if (!tls.prepare(m_socket, &reason)) {
            reportState(SyncState::Cause::Identity);
            failExchange(QStringLiteral("nothing sent: ") + reason);
            return;
        }
        m_connecting = connect(m_socket, &TlsSocket::encrypted, this, &SyncParent::write);
        m_usingTls = true;
        m_socket->connectToHostEncrypted(host, static_cast<quint16>(port), QIODevice::ReadWrite);
    } else {
        m_connecting = connect(m_socket, &TlsSocket::connected, this, &SyncParent::write);
        m_usingTls = false;
        m_socket->connectToHost(host, static_cast<quint16>(port), QIODevice::ReadWrite);
    }
}

void SyncParent::write()
{
    disconnect(m_connecting);
    m_log->write(logCategory, QStringLiteral("connected"));
    m_socket->write(m_frame);
    m_frameWritten = true;
    m_log->write(m_label, DeviceKey::maskedInText(m_requestText));
}

void SyncParent::awaitReply()
{
    if (!m_socket)
        return;
    disconnect(m_awaiting);
    m_awaiting = connect(m_socket, &QIODevice::readyRead, this, &SyncParent::readyReadSyncData);
}

void SyncParent::stopAwaiting()
{
    disconnect(m_awaiting);
}

void SyncParent::readyReadSyncData()
{
    if (!m_awaiting)
        return;
    if (!m_replyStarted) {
        m_replyStarted = true;
        m_log->write(logCategory, QStringLiteral("processing: "));
    }
    // Only the bytes of the frame are read; anything the server sends after
    // it stays unread.
    switch (m_reader.readFrom(m_socket)) {
    case FrameReader::Incomplete:
        return;
    case FrameReader::TooLong:
        failExchange(QStringLiteral("reply too long"));
        return;
    case FrameReader::Complete:
        break;
    }
    QByteArray reply = m_reader.takeMessage();
    const int zero = reply.indexOf('\0');
    if (zero >= 0)
        reply.truncate(zero);
    stopAwaiting();
    processReply(QString::fromLatin1(reply));
}

void SyncParent::error()
{
    // The request waits for the handshake: nothing of it left.
    if (m_handshaking || m_socket->error() == QAbstractSocket::SslHandshakeFailedError) {
        m_handshaking = false;
        // A server without room for the connection closes it unanswered: it
        // says nothing of who the server is, and the next pass tries again.
        if (m_socket->isClosedInHandshake()) {
            failExchange(QStringLiteral("the server closed the connection before its TLS handshake was done "
                                        "(busy, or not speaking TLS), nothing sent; the next pass tries again"));
            return;
        }
        if (m_socket->isNameMismatch()) {
            reportState(SyncState::Cause::Name);
            failExchange(QStringLiteral("the server's certificate, of a trusted authority, does not name the host "
                                        "it was reached by, nothing sent; the server's administrator must mend it: ")
                + m_socket->errorString());
            return;
        }
        reportState(SyncState::Cause::Identity);
        failExchange(
            QStringLiteral("the server's identity could not be verified, nothing sent: ") + m_socket->errorString());
        return;
    }
    // The server closes a pass it will not serve without a word: a reply
    // would be taken as delivery. A close after the whole request and before
    // any byte of the reply is that refusal.
    if (m_awaiting && !m_replyStarted && m_frameWritten && m_socket->bytesToWrite() == 0
        && m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
        reportState(SyncState::Cause::Credential);
        failExchange(QStringLiteral("the server refused this device (it closed the connection after the request, "
                                    "without a reply): log in again in kv_tray to renew the device's credential"));
        return;
    }
    // A pass it cannot serve now (it could not check the device, or store)
    // it closes once its reply has begun: the pass failed, and its items go
    // again with the next one.
    if (m_awaiting && m_replyStarted && m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
        failExchange(QStringLiteral("the server broke off its reply; what the pass carried goes again with the "
                                    "next one"));
        return;
    }
    failExchange(m_socket->errorString());
}

void SyncParent::reportState(SyncState::Cause cause)
{
    if (m_stateReported && cause == m_state)
        return;
    const QString file = SyncState::pathForDatabase(database.isOpen() ? database.path() : databasePath());
    if (!SyncState::write(file, cause)) {
        m_log->write(logCategory, QStringLiteral("error: cannot write ") + file);
        return;
    }
    m_state = cause;
    m_stateReported = true;
}

void SyncParent::failExchange(const QString &reason)
{
    m_log->write(logCategory, QStringLiteral("error: ") + reason);
    isBusy = false;
    m_log->write(passCategory, QStringLiteral("Is busy: false"));
    stopAwaiting();
    disconnect(m_connecting);
    closeConnection();
    exchangeFailed();
}

void SyncParent::disconnected()
{
    m_log->write(logCategory, QStringLiteral("disconnected"));
}

void SyncParent::closeConnection()
{
    if (!m_socket || m_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    m_log->write(logCategory, QStringLiteral("close connection"));
    m_socket->close();
}

void SyncParent::clearQueue()
{
    queue.clear();
    keyQueue.clear();
    m_itemsLeft = false;
}

void SyncParent::leaveForNextPass()
{
    queue.clear();
    keyQueue.clear();
    m_itemsLeft = true;
}

QList<QVariantList> SyncParent::selectForRequest(const QString &select, int most, const QVariantList &values)
{
    QSqlQuery query = database.prepare(select + QStringLiteral(" LIMIT ") + QString::number(most + 1), values);
    QList<QVariantList> rows = database.select(query);
    if (rows.size() > most) {
        m_itemsLeft = true;
        rows.erase(rows.begin() + most, rows.end());
    }
    return rows;
}

bool SyncParent::fitsAPass(const QString &text, int bytes)
{
    return text.toUtf8().size() <= bytes;
}

bool SyncParent::allFitAPass(const QStringList &texts)
{
    return std::all_of(texts.cbegin(), texts.cend(), [](const QString &text) {
        return fitsAPass(text);
    });
}

void SyncParent::noteTooLong(const QString &category, int count)
{
    if (count > 0)
        Log::instance()->write(
            category, QStringLiteral("not sent, a text longer than a pass carries: ") + QString::number(count));
}

bool SyncParent::commitQueue()
{
    database.init(databasePath());
    QList<QSqlQuery> statements = keyQueue + queue;
    if (statements.isEmpty())
        return true;
    return database.runInTransaction(statements);
}

bool SyncParent::commitKeys()
{
    queue.clear();
    database.init(databasePath());
    if (keyQueue.isEmpty())
        return true;
    return database.runInTransaction(keyQueue);
}

QString SyncParent::toBase64(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QString SyncParent::fromBase64(const QString &base64)
{
    QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromUtf8(bytes);
}

QString SyncParent::deviceKey()
{
    const QString file = database.isOpen() ? database.path() : databasePath();
    return DeviceKey::read(DeviceKey::pathForDatabase(file));
}

QString SyncParent::syncLogsDir()
{
    // The folder of the database the links are registered in: the open one,
    // else the one "about/dbPath" names.
    const QString file = database.isOpen() ? database.path() : databasePath();
    return SyncLinksFile::folder(SyncLinksFile::folderName(file));
}

QSqlQuery SyncParent::insertHost(const QString &host) const
{
    return database.prepare(QStringLiteral("INSERT INTO host(host) VALUES (?)"), { host });
}

QSqlQuery SyncParent::insertPage(const QString &url) const
{
    return database.prepare(QStringLiteral("INSERT INTO page(url, local, sended) VALUES (?, 0, 1)"), { url });
}

QSqlQuery SyncParent::insertConfig(const QString &url) const
{
    return database.prepare(
        QStringLiteral("INSERT INTO config(pageId,hostId,timer,top,browser) VALUES "
                       "((SELECT id FROM page WHERE url=?),(SELECT id FROM host WHERE host=?),1,0,?)"),
        { url, urlDomain(url), QStringLiteral("Chrome") });
}

bool SyncParent::hostExists(const QString &host)
{
    QSqlQuery query = database.prepare(QStringLiteral("SELECT id FROM host WHERE host=?"), { host });
    return !database.select(query).isEmpty();
}

bool SyncParent::pageExists(const QString &url)
{
    QSqlQuery query = database.prepare(QStringLiteral("SELECT id FROM page WHERE url=?"), { url });
    return !database.select(query).isEmpty();
}

} // namespace kv::sync
