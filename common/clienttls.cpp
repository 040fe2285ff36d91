#include "common/clienttls.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include "common/inisettings.h"
#include "common/settingskeys.h"

namespace kv {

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
        const QList<QSslCertificate> authorities = QSslCertificate::fromPath(m_caFile, QSsl::Pem);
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
