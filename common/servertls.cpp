#include "common/servertls.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/opensslerrors.h"

namespace kv {

namespace {

// An encrypted key is refused rather than asked for on a terminal.
int noPassword(char *, int, int, void *)
{
    return -1;
}

bool readFile(const QString &path, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    *bytes = file.readAll();
    return true;
}

struct X509Free
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

std::vector<Certificate> readCertificates(const QByteArray &pem)
{
    std::vector<Certificate> certificates;
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    while (X509 *certificate = PEM_read_bio_X509(bio, nullptr, noPassword, nullptr))
        certificates.emplace_back(certificate);
    BIO_free(bio);
    ERR_clear_error(); // the end of the file reads as an error
    return certificates;
}

EVP_PKEY *readKey(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    return key;
}

// Adds the issuers of a certificate that came alone, as far as the
// system's folder of authorities (SSL_CERT_DIR, if set) has them: the chain
// a handshake would otherwise look up there each time. Only the files of
// the issuers' names are read.
void completeChain(SSL_CTX *context, X509 *certificate)
{
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *lookup = X509_STORE_CTX_new();
    X509_LOOKUP *folder = store ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    if (lookup && folder && X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT) == 1
        && X509_STORE_CTX_init(lookup, store, certificate, nullptr) == 1) {
        X509_verify_cert(lookup); // what is found is sent, trusted or not
        if (STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(lookup)) {
            for (int i = 1; i < sk_X509_num(chain); ++i)
                SSL_CTX_add1_chain_cert(context, sk_X509_value(chain, i));
        }
    }
    X509_STORE_CTX_free(lookup);
    X509_STORE_free(store);
    ERR_clear_error();
}

bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// TLS 1.2 suites of forward secrecy and authenticated encryption, the
// server's choice in this order.
const char tls12Suites[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                           "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                           "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Where a context finds its ticket keys.
int ticketKeysIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

} // namespace

// The keys that seal the session tickets, made here and never written out:
// the current one, and the one before it.
class ServerTlsContext::TicketKeys
{
public:
    struct Key
    {
        unsigned char name[16];
        unsigned char cipher[32]; // AES-256
        unsigned char mac[32]; // HMAC-SHA256
        qint64 made = -1;
    };

    explicit TicketKeys(qint64 periodMs)
        : m_period(qMax<qint64>(1, periodMs))
    {
        m_clock.start();
    }

    // The key to seal a new ticket with, made anew once a period is over.
    bool current(Key *key)
    {
        const QMutexLocker locker(&m_lock);
        const qint64 now = m_clock.elapsed();
        if (m_keys[0].made < 0 || now - m_keys[0].made >= m_period) {
            m_keys[1] = m_keys[0];
            if (!make(&m_keys[0], now))
                return false;
        }
        *key = m_keys[0];
        return true;
    }

    // The key of a ticket's name, while it still opens tickets.
    bool find(const unsigned char *name, Key *key)
    {
        const QMutexLocker locker(&m_lock);
        const qint64 now = m_clock.elapsed();
        for (const Key &kept : m_keys) {
            if (kept.made >= 0 && now - kept.made < 2 * m_period && std::memcmp(kept.name, name, 16) == 0) {
                *key = kept;
                return true;
            }
        }
        return false;
    }

    qint64 period() const { return m_period; }

private:
    static bool make(Key *key, qint64 now)
    {
        if (RAND_bytes(key->name, sizeof key->name) != 1 || RAND_priv_bytes(key->cipher, sizeof key->cipher) != 1
            || RAND_priv_bytes(key->mac, sizeof key->mac) != 1)
            return false;
        key->made = now;
        return true;
    }

    QMutex m_lock;
    QElapsedTimer m_clock;
    qint64 m_period;
    Key m_keys[2];
};

namespace {

// Seals (encrypt) or opens a session ticket for the TLS library: 1 sealed,
// 2 opened (a new ticket follows: a client uses each ticket once, so every
// resumed session is given the next), 0 a ticket of no key kept (a full
// handshake follows), -1 a failure.
int sealTicket(SSL *ssl, unsigned char *name, unsigned char *iv, EVP_CIPHER_CTX *cipher, EVP_MAC_CTX *mac, int encrypt)
{
    auto *keys =
        static_cast<ServerTlsContext::TicketKeys *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticketKeysIndex()));
    if (!keys)
        return -1;
    ServerTlsContext::TicketKeys::Key key;
    if (encrypt) {
        if (!keys->current(&key) || RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1)
            return -1;
        std::memcpy(name, key.name, sizeof key.name);
        if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher, iv) != 1)
            return -1;
    } else {
        if (!keys->find(name, &key))
            return 0;
        if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher, iv) != 1)
            return -1;
    }
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac, sizeof key.mac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(mac, parameters) != 1)
        return -1;
    return encrypt ? 1 : 2;
}

} // namespace

ServerTlsContext::ServerTlsContext(ssl_ctx_st *context, qint64 ticketKeyPeriodMs)
    : m_context(context)
    , m_ticketKeys(std::make_unique<TicketKeys>(ticketKeyPeriodMs))
{ }

std::shared_ptr<const ServerTlsContext> ServerTlsContext::load(
    const QString &certificateFile, const QString &keyFile, QString *error, qint64 ticketKeyPeriodMs)
{
    QByteArray pem;
    QString why;
    const std::vector<Certificate> chain =
        readFile(certificateFile, &pem, &why) ? readCertificates(pem) : std::vector<Certificate>();
    if (chain.empty()) {
        *error = QStringLiteral("no certificate could be read from %1").arg(certificateFile);
        return nullptr;
    }
    if (!readFile(keyFile, &pem, &why)) {
        *error = QStringLiteral("cannot read %1: %2").arg(keyFile, why);
        return nullptr;
    }
    EVP_PKEY *key = readKey(pem);
    pem.fill('\0');
    if (!key) {
        *error = QStringLiteral("no private key (RSA, EC or DSA, unencrypted PEM) could be read from %1").arg(keyFile);
        return nullptr;
    }

    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        EVP_PKEY_free(key);
        *error = QStringLiteral("no TLS context: %1").arg(openSslErrors());
        return nullptr;
    }
    std::shared_ptr<const ServerTlsContext> made(new ServerTlsContext(context, ticketKeyPeriodMs));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context, tls12Suites) != 1) {
        EVP_PKEY_free(key);
        *error = QStringLiteral("no TLS 1.2 suites: %1").arg(openSslErrors());
        return nullptr;
    }
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr); // clients prove themselves inside the protocol
    // A client resumes its session with the ticket it was given, which only
    // this process can read (its keys are made here and never leave it):
    // nothing is kept here for it. A ticket lives as long as its key opens it.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 1);
    SSL_CTX_set_ex_data(context, ticketKeysIndex(), made->m_ticketKeys.get());
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, sealTicket);
    SSL_CTX_set_timeout(context, long(qMax<qint64>(1, 2 * made->m_ticketKeys->period() / 1000)));
    // A client's records are read as they come rather than header and body
    // apart.
    SSL_CTX_set_read_ahead(context, 1);
    // The chain is settled here: no handshake looks for it.
    // OpenSSL's own buffers of a connection are given back while it is idle.
    SSL_CTX_set_mode(context,
        SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN
            | SSL_MODE_RELEASE_BUFFERS);
    bool usable = SSL_CTX_use_certificate(context, chain.front().get()) == 1;
    for (size_t i = 1; usable && i < chain.size(); ++i)
        usable = SSL_CTX_add1_chain_cert(context, chain.at(i).get()) == 1;
    if (!usable) {
        EVP_PKEY_free(key);
        *error = QStringLiteral("the certificate in %1 cannot be used: %2").arg(certificateFile, openSslErrors());
        return nullptr;
    }
    usable = SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(key);
    if (!usable) {
        *error = QStringLiteral("the private key in %1 is not the key of the certificate in %2: %3")
                     .arg(keyFile, certificateFile, openSslErrors());
        return nullptr;
    }
    if (chain.size() == 1)
        completeChain(context, chain.front().get());
    return made;
}

ServerTlsContext::~ServerTlsContext()
{
    SSL_CTX_free(m_context);
}

void ConnectionCloser::detach()
{
    const QMutexLocker locker(&m_lock);
    m_descriptor = -1;
}

bool ConnectionCloser::shutDown()
{
    const QMutexLocker locker(&m_lock);
    if (m_descriptor < 0)
        return false;
    // The descriptor stays open (and its number taken) until detach(): this
    // never reaches another connection's.
    ::shutdown(m_descriptor, SHUT_RDWR);
    m_shutDown = true;
    return true;
}

bool ConnectionCloser::wasShutDown() const
{
    const QMutexLocker locker(&m_lock);
    return m_shutDown;
}

ServerTlsConnection::ServerTlsConnection(std::shared_ptr<const ServerTlsContext> context,
    int descriptor,
    int handshakeWait,
    QObject *parent,
    std::function<void(const QString &reason)> refused,
    std::function<void(int localDescriptor)> established,
    std::shared_ptr<ConnectionCloser> closer)
    : QObject(parent)
    , m_context(std::move(context))
    , m_net(descriptor)
    , m_wait(handshakeWait)
    , m_netRead(new QSocketNotifier(descriptor, QSocketNotifier::Read, this))
    , m_netWrite(new QSocketNotifier(descriptor, QSocketNotifier::Write, this))
    , m_timer(new QTimer(this))
    , m_refused(std::move(refused))
    , m_established(std::move(established))
    , m_closer(std::move(closer))
{
    m_netWrite->setEnabled(false);
    connect(m_netRead, &QSocketNotifier::activated, this, &ServerTlsConnection::step);
    connect(m_netWrite, &QSocketNotifier::activated, this, &ServerTlsConnection::step);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (m_open)
            close(false); // the client did not take what was left for it
        else
            fail(QStringLiteral("no TLS handshake within %1 ms").arg(m_wait));
    });
    m_timer->start(m_wait);

    ERR_clear_error();
    const int flags = ::fcntl(m_net, F_GETFL);
    m_ssl = SSL_new(m_context->handle());
    if (flags < 0 || ::fcntl(m_net, F_SETFL, flags | O_NONBLOCK) != 0 || !m_ssl || SSL_set_fd(m_ssl, m_net) != 1) {
        fail(QStringLiteral("TLS handshake failed: no connection state: %1").arg(openSslErrors()));
        return;
    }
    // OpenSSL writes each record to the connection on its own: the last
    // records of a handshake's flight or of a reply would otherwise wait for
    // the client to acknowledge the ones before them (a delayed
    // acknowledgement takes up to 40 ms).
    const int noDelay = 1;
    ::setsockopt(m_net, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    SSL_set_accept_state(m_ssl);
}

QString ServerTlsConnection::closedInHandshake()
{
    return QStringLiteral("the client closed the connection during the TLS handshake");
}

ServerTlsConnection::~ServerTlsConnection()
{
    release();
}

void ServerTlsConnection::step()
{
    if (!m_ssl)
        return; // closed, going
    // Nothing of this thread's earlier work may read as this connection's
    // error; a failure below ends the connection, taking the queue along.
    ERR_clear_error();
    if (!m_open && !handshake())
        return;
    if (pump())
        watch();
}

bool ServerTlsConnection::handshake()
{
    const int result = SSL_do_handshake(m_ssl);
    if (result != 1) {
        const int error = SSL_get_error(m_ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            m_readWants = error == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
            watch();
            return false;
        }
        const int system = errno;
        // A client that closes mid-handshake (one that gave up waiting) is
        // no failure of the handshake.
        const unsigned long first = ERR_peek_error();
        if (error == SSL_ERROR_ZERO_RETURN
            || (error == SSL_ERROR_SYSCALL && first == 0 && (system == 0 || system == ECONNRESET || system == EPIPE))
            || (error == SSL_ERROR_SSL && ERR_GET_LIB(first) == ERR_LIB_SSL
                && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
            ERR_clear_error();
            fail(closedInHandshake());
            return false;
        }
        QString reason = openSslErrors();
        if (reason.isEmpty())
            reason = error == SSL_ERROR_SYSCALL ? QString::fromLocal8Bit(std::strerror(system))
                                                : QStringLiteral("TLS error %1").arg(error);
        fail(QStringLiteral("TLS handshake failed: ") + reason);
        return false;
    }
    m_timer->stop();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        fail(QStringLiteral("no local socket pair: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    m_open = true;
    m_local = pair[0];
    m_localRead = new QSocketNotifier(m_local, QSocketNotifier::Read, this);
    m_localWrite = new QSocketNotifier(m_local, QSocketNotifier::Write, this);
    m_localWrite->setEnabled(false);
    connect(m_localRead, &QSocketNotifier::activated, this, &ServerTlsConnection::step);
    connect(m_localWrite, &QSocketNotifier::activated, this, &ServerTlsConnection::step);
    m_established(pair[1]);
    return true;
}

char *ServerTlsConnection::threadBuffer()
{
    thread_local std::unique_ptr<char[]> buffer(new char[bufferSize]);
    return buffer.get();
}

void ServerTlsConnection::Waiting::keep(const char *bytes, int taken, int length)
{
    if (!data)
        data.reset(new char[bufferSize]);
    std::memcpy(data.get(), bytes + taken, size_t(length - taken));
    start = 0;
    end = length - taken;
}

void ServerTlsConnection::Waiting::took(int count)
{
    start += count;
    if (start == end)
        clear();
}

void ServerTlsConnection::Waiting::clear()
{
    data.reset();
    start = end = 0;
}

bool ServerTlsConnection::pump()
{
    char *const buffer = threadBuffer();
    // What the local end takes of `bytes`: -1 when it is gone.
    const auto toLocal = [this](const char *bytes, int length) -> int {
        const ssize_t sent = ::send(m_local, bytes, size_t(length), MSG_NOSIGNAL);
        if (sent >= 0)
            return int(sent);
        return wouldBlock() ? 0 : -1;
    };
    // What TLS takes of `bytes`: -1 when the client is gone.
    const auto toNet = [this](const char *bytes, int length) -> int {
        const int written = SSL_write(m_ssl, bytes, length);
        if (written > 0)
            return written;
        const int error = SSL_get_error(m_ssl, written);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return -1;
        m_writeWants = error == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
        return 0;
    };
    for (bool moved = true; moved;) {
        moved = false;
        // From the client, while the local end has taken what came before.
        if (m_toLocal.isEmpty() && !m_localEnded) {
            const int read = SSL_read(m_ssl, buffer, bufferSize);
            if (read > 0) {
                moved = true;
                const int sent = toLocal(buffer, read);
                if (sent < 0)
                    m_localEnded = true; // nobody reads it any more
                else if (sent < read)
                    m_toLocal.keep(buffer, sent, read);
            } else {
                const int error = SSL_get_error(m_ssl, read);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    // The client closed or left: nothing is pending for the
                    // local end, which sees the close once it read the rest.
                    close(error == SSL_ERROR_ZERO_RETURN);
                    return false;
                }
                m_readWants = error == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
            }
        } else if (!m_toLocal.isEmpty()) {
            const int sent = toLocal(m_toLocal.begin(), m_toLocal.size());
            if (sent < 0) {
                m_localEnded = true;
                m_toLocal.clear();
            } else if (sent > 0) {
                m_toLocal.took(sent);
                moved = true;
            }
        }
        // To the client, while TLS has taken what came before.
        if (m_toNet.isEmpty() && !m_localEnded) {
            const ssize_t received = ::recv(m_local, buffer, bufferSize, 0);
            if (received > 0) {
                moved = true;
                const int written = toNet(buffer, int(received));
                if (written < 0) {
                    close(false); // the client is gone
                    return false;
                }
                // A write TLS did not take is tried again with the same
                // bytes, kept here.
                if (written < int(received))
                    m_toNet.keep(buffer, written, int(received));
            } else if (received == 0 || !wouldBlock()) {
                m_localEnded = true;
            }
        } else if (!m_toNet.isEmpty()) {
            const int written = toNet(m_toNet.begin(), m_toNet.size());
            if (written < 0) {
                close(false);
                return false;
            }
            if (written > 0) {
                m_toNet.took(written);
                moved = true;
            }
        }
    }
    if (m_localEnded) {
        if (m_toNet.isEmpty()) {
            close(true);
            return false;
        }
        if (!m_timer->isActive())
            m_timer->start(m_wait); // for the client to take the rest
    }
    return true;
}

void ServerTlsConnection::watch()
{
    if (!m_open) {
        m_netRead->setEnabled(m_readWants == Want::Read);
        m_netWrite->setEnabled(m_readWants == Want::Write);
        return;
    }
    const bool reading = m_toLocal.isEmpty() && !m_localEnded;
    const bool writing = !m_toNet.isEmpty();
    m_netRead->setEnabled((reading && m_readWants == Want::Read) || (writing && m_writeWants == Want::Read));
    m_netWrite->setEnabled((reading && m_readWants == Want::Write) || (writing && m_writeWants == Want::Write));
    m_localRead->setEnabled(!writing && !m_localEnded);
    m_localWrite->setEnabled(!m_toLocal.isEmpty());
}

void ServerTlsConnection::fail(const QString &reason)
{
    // One ended from elsewhere was told there.
    if (!m_closer || !m_closer->wasShutDown())
        m_refused(reason);
    close(false);
}

void ServerTlsConnection::close(bool tlsClose)
{
    if (tlsClose && m_ssl) {
        ERR_clear_error();
        SSL_shutdown(m_ssl); // once: the client's answer is not awaited
    }
    release();
    deleteLater();
}

void ServerTlsConnection::release()
{
    m_timer->stop();
    // Off before their descriptors close; they go with this object.
    for (QSocketNotifier *notifier : { m_netRead, m_netWrite, m_localRead, m_localWrite }) {
        if (notifier)
            notifier->setEnabled(false);
    }
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_net >= 0) {
        if (m_closer)
            m_closer->detach();
        ::close(m_net);
        m_net = -1;
    }
    if (m_local >= 0) {
        ::close(m_local);
        m_local = -1;
    }
    ERR_clear_error();
}

} // namespace kv
