#include "common/tlssocket.h"

#include <cstring>
#include <ctime>
#include <vector>

#include <QAtomicInteger>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/opensslerrors.h"

namespace kv {

namespace {

// The sessions servers gave for resuming, by the place they came from: a
// context (the authorities that verified the server), a host as asked for
// and a port. Each is used once, as a ticket should be, and the connection
// that resumes it is given the next. A process whose connections to one
// place overlap (one that runs many devices) keeps one for each, up to
// mostPerPlace. A session serves only with the server that gave it, which
// was verified then: no other server can read its ticket, so the client
// verifies any other in full.
class Sessions
{
public:
    // A session kept for the place of the connection of `ssl` (its
    // `place`, which outlives it), handed to it to resume.
    static void resume(SSL *ssl, const QByteArray *place)
    {
        SSL_set_app_data(ssl, place);
        SSL_SESSION *session = nullptr;
        {
            const QMutexLocker locker(&lock());
            QList<SSL_SESSION *> &kept = (*sessions())[*place];
            while (!session && !kept.isEmpty()) {
                session = kept.takeLast();
                if (!SSL_SESSION_is_resumable(session)
                    || SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= long(::time(nullptr))) {
                    SSL_SESSION_free(session);
                    session = nullptr;
                }
            }
        }
        if (session) {
            SSL_set_session(ssl, session);
            SSL_SESSION_free(session);
        }
    }

    // Called by the TLS library with a session the server gave.
    static int keep(SSL *ssl, SSL_SESSION *session)
    {
        const auto *place = static_cast<const QByteArray *>(SSL_get_app_data(ssl));
        if (!place || !SSL_SESSION_is_resumable(session))
            return 0;
        const QMutexLocker locker(&lock());
        QList<SSL_SESSION *> &kept = (*sessions())[*place];
        if (kept.size() >= mostPerPlace)
            SSL_SESSION_free(kept.takeFirst());
        kept.append(session);
        return 1; // the reference is ours
    }

private:
    static constexpr int mostPerPlace = 64;

    static QMutex &lock()
    {
        static QMutex mutex;
        return mutex;
    }
    // Never freed, as the contexts are not.
    static QHash<QByteArray, QList<SSL_SESSION *>> *sessions()
    {
        static auto *const kept = new QHash<QByteArray, QList<SSL_SESSION *>>;
        return kept;
    }
};

// The number of a context made in this process, which no other context
// takes even after it is freed.
int contextSerialIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

quintptr contextSerial(SSL_CTX *context)
{
    return quintptr(SSL_CTX_get_ex_data(context, contextSerialIndex()));
}

// A context for the connections that trust the same authorities: TLS 1.2 or
// later, the server verified, the sessions it gives kept to resume.
SSL_CTX *newContext()
{
    static QAtomicInteger<quintptr> made;
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, &Sessions::keep);
    SSL_CTX_set_ex_data(context, contextSerialIndex(), reinterpret_cast<void *>(++made));
    return context;
}

// A context that trusts only the certificates of the file (the system's
// store for none), made again only when the file changed: a client that
// connects for every pass reads them once. It comes with a reference of the
// caller's own. Null, with the reason, when the file holds no certificate.
//
// The contexts kept here are never freed: one freed at exit could come after
// the TLS library's own clean-up. One replaced by a changed file lives on
// while sockets hold it.
SSL_CTX *contextOf(const QString &caFile, QString *error)
{
    struct Read
    {
        QDateTime modified;
        qint64 size = -1;
        SSL_CTX *context = nullptr;
    };
    static QMutex lock;
    static auto *const contexts = new QHash<QString, Read>;
    static SSL_CTX *system = nullptr;

    const QMutexLocker locker(&lock);
    ERR_clear_error();
    if (caFile.isEmpty()) {
        if (!system) {
            system = newContext();
            if (system && SSL_CTX_set_default_verify_paths(system) != 1) {
                SSL_CTX_free(system);
                system = nullptr;
            }
            if (!system && error)
                *error = QStringLiteral("the system's trusted authorities cannot be used: %1").arg(openSslErrors());
            ERR_clear_error();
        }
        if (system)
            SSL_CTX_up_ref(system);
        return system;
    }

    const QFileInfo info(caFile);
    const QDateTime modified = info.lastModified();
    const qint64 size = info.size();
    const auto it = contexts->constFind(caFile);
    if (it != contexts->cend() && modified.isValid() && it->modified == modified && it->size == size) {
        SSL_CTX_up_ref(it->context);
        return it->context;
    }
    if (it != contexts->cend()) {
        SSL_CTX_free(it->context);
        contexts->remove(caFile);
    }
    QFile file(caFile);
    const QByteArray pem = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    std::vector<X509 *> certificates;
    if (BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()))) {
        while (X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            certificates.push_back(certificate);
        BIO_free(bio);
    }
    ERR_clear_error(); // the end of the file reads as an error
    SSL_CTX *context = certificates.empty() ? nullptr : newContext();
    if (context) {
        X509_STORE *store = SSL_CTX_get_cert_store(context);
        for (X509 *certificate : certificates)
            X509_STORE_add_cert(store, certificate); // one given twice is refused, and is there
        contexts->insert(caFile, Read { modified, size, context });
        SSL_CTX_up_ref(context);
    }
    for (X509 *certificate : certificates)
        X509_free(certificate);
    ERR_clear_error();
    if (!context && error)
        *error = QStringLiteral("no certificate could be read from %1").arg(caFile);
    return context;
}

// The verdict on the chain the server of `ssl` sent, verified as its
// handshake verified it but for the host's name or address.
long verifiedWithoutNames(SSL *ssl)
{
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl); // the server's own first
    X509_STORE_CTX *check = X509_STORE_CTX_new();
    long verdict = X509_V_ERR_UNSPECIFIED;
    if (chain && sk_X509_num(chain) > 0 && check
        && X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), sk_X509_value(chain, 0), chain)
            == 1) {
        X509_STORE_CTX_set_default(check, "ssl_server");
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(check);
        X509_VERIFY_PARAM_set_auth_level(param, SSL_get_security_level(ssl));
        X509_VERIFY_PARAM_set1(param, SSL_get0_param(ssl));
        X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
        X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
        if (X509_verify_cert(check) == 1)
            verdict = X509_V_OK;
        else if (X509_STORE_CTX_get_error(check) != X509_V_OK)
            verdict = X509_STORE_CTX_get_error(check);
    }
    X509_STORE_CTX_free(check);
    ERR_clear_error();
    return verdict;
}

} // namespace

TlsSocket::TlsSocket(QObject *parent)
    : QIODevice(parent)
    , m_tcp(new QTcpSocket(this))
{
    connect(m_tcp, &QAbstractSocket::connected, this, &TlsSocket::onConnected);
    connect(m_tcp, &QIODevice::readyRead, this, [this] {
        if (m_tls)
            receive();
        else
            emitReadyRead();
    });
    connect(m_tcp, &QIODevice::bytesWritten, this, &TlsSocket::onBytesWritten);
    connect(m_tcp, &QAbstractSocket::errorOccurred, this, &TlsSocket::onTcpError);
    connect(m_tcp, &QAbstractSocket::disconnected, this, &TlsSocket::onDisconnected);
}

TlsSocket::~TlsSocket()
{
    m_tcp->disconnect(this);
    m_tcp->abort();
    release();
    SSL_CTX_free(m_context);
}

void TlsSocket::setProxy(const QNetworkProxy &proxy)
{
    m_tcp->setProxy(proxy);
}

bool TlsSocket::bind(const QHostAddress &address)
{
    return m_tcp->bind(address);
}

bool TlsSocket::trust(const QString &caFile, QString *error)
{
    SSL_CTX *context = contextOf(caFile, error);
    if (!context)
        return false;
    SSL_CTX_free(m_context);
    m_context = context;
    return true;
}

void TlsSocket::start(OpenMode mode)
{
    forget();
    // The last connection may still be closing (its TLS close on its way):
    // what it holds goes to the system now, and its socket is free again.
    // A socket bound to a local address stays so.
    if (m_tcp->state() == QAbstractSocket::ClosingState || m_tcp->state() == QAbstractSocket::ConnectedState) {
        m_tcp->flush();
        m_tcp->abort();
    }
    m_error = QAbstractSocket::UnknownSocketError;
    setErrorString(QString());
    m_nameMismatch = false;
    m_closedInHandshake = false;
    m_closeReported = false;
    m_unreported = 0;
    if (isOpen())
        setOpenMode(mode | Unbuffered);
    else
        open(mode | Unbuffered);
}

void TlsSocket::connectToHost(const QString &host, quint16 port, OpenMode mode)
{
    m_tls = false;
    start(mode);
    m_tcp->connectToHost(host, port, mode);
}

void TlsSocket::connectToHost(const QHostAddress &address, quint16 port, OpenMode mode)
{
    m_tls = false;
    start(mode);
    m_tcp->connectToHost(address, port, mode);
}

void TlsSocket::connectToHostEncrypted(const QString &host, quint16 port, OpenMode mode)
{
    m_tls = true;
    start(mode);
    ERR_clear_error();
    QString problem;
    if (!m_context) {
        problem = QStringLiteral("no trusted authorities were given");
    } else {
        m_ssl = SSL_new(m_context);
        BIO *in = BIO_new(BIO_s_mem());
        BIO *out = BIO_new(BIO_s_mem());
        if (m_ssl && in && out) {
            SSL_set_bio(m_ssl, in, out);
        } else {
            BIO_free(in);
            BIO_free(out);
        }
        // The certificate must be the host's: its address, or its name (also
        // sent to the server, which may serve several).
        QHostAddress address(host);
        bool named = false;
        if (m_ssl && in && out && !address.isNull()) {
            address.setScopeId(QString());
            named =
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), address.toString().toLatin1().constData()) == 1;
        } else if (m_ssl && in && out) {
            const QByteArray name = QUrl::toAce(host);
            SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            named = !name.isEmpty() && SSL_set1_host(m_ssl, name.constData()) == 1
                && SSL_set_tlsext_host_name(m_ssl, name.constData()) == 1;
        }
        if (named) {
            SSL_set_connect_state(m_ssl);
            m_place =
                QByteArray::number(contextSerial(m_context)) + ' ' + host.toUtf8() + ' ' + QByteArray::number(port);
            Sessions::resume(m_ssl, &m_place);
        } else {
            problem = QStringLiteral("no TLS for %1: %2").arg(host, openSslErrors());
        }
    }
    if (!problem.isEmpty()) {
        release();
        ERR_clear_error();
        // Told from the event loop, as a failure to connect is.
        const quint64 connection = m_connection;
        QMetaObject::invokeMethod(
            this,
            [this, connection, problem] {
                if (connection == m_connection)
                    fail(QAbstractSocket::SslInternalError, problem);
            },
            Qt::QueuedConnection);
        return;
    }
    m_tcp->connectToHost(host, port, mode);
}

void TlsSocket::closeTls()
{
    if (m_ssl && m_encrypted && !m_closeReported && m_tcp->state() == QAbstractSocket::ConnectedState) {
        ERR_clear_error();
        // Once: the server's answer is not awaited. A connection closed so
        // leaves its session to be resumed; one ended without it does not.
        SSL_shutdown(m_ssl);
        send();
        m_tcp->flush();
        ERR_clear_error();
    }
    m_waiting.clear(); // never sent without a handshake
    m_closeReported = true; // the server's answer to it is no news
}

void TlsSocket::disconnectFromHost()
{
    closeTls();
    m_tcp->disconnectFromHost();
}

void TlsSocket::abort()
{
    forget();
    m_tcp->abort();
    QIODevice::close();
}

void TlsSocket::close()
{
    if (!isOpen())
        return;
    closeTls();
    // Nothing more is read: what would come is dropped.
    forget();
    QIODevice::close();
    m_tcp->disconnectFromHost();
}

bool TlsSocket::flush()
{
    return m_tcp->flush();
}

bool TlsSocket::isResumed() const
{
    return m_ssl && m_encrypted && SSL_session_reused(m_ssl) == 1;
}

QAbstractSocket::SocketState TlsSocket::state() const
{
    return m_tcp->state();
}

qint64 TlsSocket::bytesAvailable() const
{
    const qint64 here = m_tls ? m_received.size() - m_readPosition : m_tcp->bytesAvailable();
    return here + QIODevice::bytesAvailable();
}

qint64 TlsSocket::bytesToWrite() const
{
    return m_waiting.size() + m_tcp->bytesToWrite();
}

qint64 TlsSocket::readData(char *data, qint64 maxSize)
{
    if (!m_tls)
        return m_tcp->read(data, maxSize);
    const qint64 taken = qMin<qint64>(maxSize, m_received.size() - m_readPosition);
    if (taken <= 0)
        return 0;
    std::memcpy(data, m_received.constData() + m_readPosition, size_t(taken));
    m_readPosition += int(taken);
    if (m_readPosition == m_received.size()) {
        m_received.clear();
        m_readPosition = 0;
    }
    return taken;
}

qint64 TlsSocket::writeData(const char *data, qint64 size)
{
    if (!m_tls)
        return m_tcp->write(data, size);
    if (!m_encrypted) {
        // Sent once the server is verified, or never.
        m_waiting.append(data, int(size));
        return size;
    }
    if (!m_ssl) {
        setErrorString(QStringLiteral("the connection is closed"));
        return -1;
    }
    return encrypt(data, size) ? size : -1;
}

void TlsSocket::onConnected()
{
    const quint64 connection = m_connection;
    const QPointer<TlsSocket> self(this);
    emit connected();
    if (!self || connection != m_connection || !m_tls)
        return;
    receive(); // the client speaks first
}

bool TlsSocket::receive()
{
    const QByteArray bytes = m_tcp->readAll();
    if (!m_ssl)
        return true; // closed by this side: nothing more is read
    const quint64 connection = m_connection;
    ERR_clear_error();
    if (!bytes.isEmpty() && BIO_write(SSL_get_rbio(m_ssl), bytes.constData(), bytes.size()) != bytes.size()) {
        fail(QAbstractSocket::SslInternalError, QStringLiteral("TLS failed: ") + openSslErrors());
        return false;
    }
    if (!m_encrypted) {
        const int result = SSL_do_handshake(m_ssl);
        send(); // the next flight, or the alert that ends it
        if (result != 1) {
            const int code = SSL_get_error(m_ssl, result);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return true;
            }
            long verified = SSL_get_verify_result(m_ssl);
            QString reason = openSslErrors();
            // The names are checked before the signatures: a certificate
            // that only claims a trusted issuer fails on its names first.
            // It is the name alone that is wrong only when the chain holds
            // without them.
            if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
                const long unnamed = verifiedWithoutNames(m_ssl);
                m_nameMismatch = unnamed == X509_V_OK;
                if (!m_nameMismatch)
                    verified = unnamed;
            }
            if (verified != X509_V_OK)
                reason = QStringLiteral("the server's certificate: ")
                    + QString::fromLatin1(X509_verify_cert_error_string(verified));
            else if (reason.isEmpty())
                reason = QStringLiteral("the server ended it");
            fail(QAbstractSocket::SslHandshakeFailedError, QStringLiteral("TLS handshake failed: ") + reason);
            return false;
        }
        m_encrypted = true;
        if (!m_waiting.isEmpty()) {
            const QByteArray waiting = m_waiting;
            m_waiting.clear();
            if (!encrypt(waiting.constData(), waiting.size()))
                return false;
        }
        const QPointer<TlsSocket> self(this);
        emit encrypted();
        if (!self || connection != m_connection || !m_ssl)
            return false;
    }

    // All that came: a reply may come in many records, and with the end of
    // the handshake.
    if (m_readPosition > 0) {
        m_received.remove(0, m_readPosition);
        m_readPosition = 0;
    }
    const int had = m_received.size();
    bool closed = false;
    QString failure;
    for (;;) {
        constexpr int record = 16 * 1024;
        const int size = m_received.size();
        m_received.resize(size + record);
        const int read = SSL_read(m_ssl, m_received.data() + size, record);
        m_received.resize(size + qMax(0, read));
        if (read > 0)
            continue;
        const int code = SSL_get_error(m_ssl, read);
        if (code == SSL_ERROR_ZERO_RETURN)
            closed = true;
        else if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
            failure = openSslErrors();
        break;
    }
    send(); // what reading made TLS answer
    ERR_clear_error();
    if (m_received.size() > had && (!emitReadyRead() || !m_ssl))
        return false;
    if (!failure.isEmpty()) {
        fail(QAbstractSocket::SslInternalError, QStringLiteral("TLS failed: ") + failure);
        return false;
    }
    if (closed && !m_closeReported) {
        // The server's TLS close, answered with this side's: the session
        // stays to be resumed. Its connection's close follows. The answer
        // goes to the system at once: what is left to write is then only
        // what the application wrote and the server never took.
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        send();
        m_tcp->flush();
        ERR_clear_error();
        m_closeReported = true;
        m_error = QAbstractSocket::RemoteHostClosedError;
        setErrorString(QStringLiteral("The remote host closed the connection"));
        const QPointer<TlsSocket> self(this);
        emit errorOccurred(m_error);
        if (!self || connection != m_connection)
            return false;
        m_tcp->disconnectFromHost();
        return connection == m_connection;
    }
    return true;
}

bool TlsSocket::encrypt(const char *data, qint64 size)
{
    ERR_clear_error();
    for (qint64 done = 0; done < size;) {
        const int written = SSL_write(m_ssl, data + done, int(qMin<qint64>(size - done, 1 << 30)));
        if (written <= 0) {
            fail(QAbstractSocket::SslInternalError, QStringLiteral("TLS failed: ") + openSslErrors());
            return false;
        }
        done += written;
    }
    m_unreported += size;
    send();
    return true;
}

void TlsSocket::send()
{
    BIO *out = SSL_get_wbio(m_ssl);
    const int pending = int(BIO_ctrl_pending(out));
    if (pending <= 0)
        return;
    QByteArray bytes(pending, Qt::Uninitialized);
    const int read = BIO_read(out, bytes.data(), pending);
    if (read > 0)
        m_tcp->write(bytes.constData(), read);
}

void TlsSocket::onBytesWritten(qint64 bytes)
{
    if (!m_tls) {
        emit bytesWritten(bytes);
        return;
    }
    // What was written here, once TLS handed it on.
    if (m_unreported > 0) {
        const qint64 told = m_unreported;
        m_unreported = 0;
        emit bytesWritten(told);
    }
}

void TlsSocket::onTcpError(QAbstractSocket::SocketError error)
{
    if (m_tls && error == QAbstractSocket::RemoteHostClosedError) {
        const quint64 connection = m_connection;
        if (m_ssl && (!receive() || connection != m_connection))
            return; // what came with the close is taken first
        if (m_closeReported)
            return;
        if (m_ssl && !m_encrypted) {
            m_closedInHandshake = true;
            fail(QAbstractSocket::SslHandshakeFailedError,
                QStringLiteral("TLS handshake failed: the server closed the connection"));
            return;
        }
        m_closeReported = true;
    }
    m_error = error;
    setErrorString(m_tcp->errorString());
    emit errorOccurred(error);
}

void TlsSocket::onDisconnected()
{
    const quint64 connection = m_connection;
    const QPointer<TlsSocket> self(this);
    if (m_tls && m_ssl)
        receive(); // the last records
    if (!self)
        return;
    if (connection == m_connection)
        release();
    emit disconnected();
}

void TlsSocket::fail(QAbstractSocket::SocketError error, const QString &text)
{
    m_error = error;
    setErrorString(text);
    const quint64 connection = m_connection;
    const QPointer<TlsSocket> self(this);
    emit errorOccurred(error);
    if (!self || connection != m_connection)
        return;
    m_waiting.clear();
    release();
    m_tcp->flush(); // an alert, if TLS made one
    m_tcp->abort();
}

bool TlsSocket::emitReadyRead()
{
    if (m_inReadyRead)
        return true; // the reader is at it: it reads on
    const quint64 connection = m_connection;
    const QPointer<TlsSocket> self(this);
    m_inReadyRead = true;
    emit readyRead();
    if (!self)
        return false;
    m_inReadyRead = false;
    return connection == m_connection;
}

void TlsSocket::forget()
{
    ++m_connection;
    release();
    m_waiting.clear();
    m_received.clear();
    m_readPosition = 0;
    m_encrypted = false;
}

void TlsSocket::release()
{
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
}

} // namespace kv
