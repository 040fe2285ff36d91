#include "common/clienttls.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include "common/inisettings.h"
#include "common/settingskeys.h"

namespace kv {

namespace {

// The certificates of a file of trusted authorities, read again only when
// the file changed: a client that connects for every pass parses them once.
QList<QSslCertificate> authoritiesOf(const QString &path)
{
    struct Read
    {
        QDateTime modified;
        qint64 size = -1;
        QList<QSslCertificate> certificates;
    };
    static QMutex lock;
    // Never freed: certificates freed at exit could come after the TLS
    // library's own clean-up.
    static auto *const cache = new QHash<QString, Read>;

    const QFileInfo file(path);
    const QDateTime modified = file.lastModified();
    const qint64 size = file.size();
    {
        const QMutexLocker locker(&lock);
        const auto it = cache->constFind(path);
        if (it != cache->cend() && modified.isValid() && it->modified == modified && it->size == size)
            return it->certificates;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    const QMutexLocker locker(&lock);
    if (certificates.isEmpty())
        cache->remove(path);
    else
        cache->insert(path, Read { modified, size, certificates });
    return certificates;
}

} // namespace

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

ClientTls::ClientTls(Mode mode, const QString &caFile)
    : m_mode(mode)
    , m_caFile(caFile)
{ }

ClientTls ClientTls::fromSettings(IniSettings &settings)
{
    const QString mode = settings.value(ConfigKeys::tls()).toString().trimmed();
    return ClientTls(mode.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0 ? Mode::On : Mode::Auto,
        settings.value(ConfigKeys::caFile()).toString().trimmed());
}

bool ClientTls::isUsedFor(const QString &host) const
{
    return m_mode == Mode::On || !isLoopbackHost(host);
}

bool ClientTls::prepare(QSslSocket *socket, QString *error) const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_caFile.isEmpty()) {
        const QList<QSslCertificate> authorities = authoritiesOf(m_caFile);
        if (authorities.isEmpty()) {
            if (error)
                *error = QStringLiteral("no certificate could be read from %1").arg(m_caFile);
            return false;
        }
        config.setCaCertificates(authorities);
    }
    socket->setSslConfiguration(config);
    return true;
}

QString ClientTls::identityNotVerified()
{
    return QStringLiteral("The server's identity could not be verified, so nothing was sent to it.");
}

} // namespace kv
