/*
 * Holds the client's TLS mode and file of trusted authorities and applies them. fromSettings reads
 * both keys, isUsedFor decides for each host, and prepare hands the file to the socket before it
 * connects.
 */
#include "common/clienttls.h"

#include "common/endpoint.h"
#include "common/inisettings.h"
#include "common/settingskeys.h"
#include "common/tlssocket.h"

namespace kv {

ClientTls::ClientTls(Mode mode, const QString &caFile)
    : m_mode(mode)
    , m_caFile(caFile)
{ }

ClientTls ClientTls::fromSettings(IniSettings &settings)
{
    const QString mode = settings.value(ConfigKeys::tls()).toString().trimmed();
    // Only "on", in any case and with surrounding spaces trimmed, gives Mode::On; anything else,
    // including an absent key, gives Auto.
    return ClientTls(mode.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0 ? Mode::On : Mode::Auto,
        settings.value(ConfigKeys::caFile()).toString().trimmed());
}

bool ClientTls::isUsedFor(const QString &host) const
{
    return m_mode == Mode::On || !isLoopbackHost(host);
}

bool ClientTls::prepare(TlsSocket *socket, QString *error) const
{
    return socket->trust(m_caFile, error);
}

QString ClientTls::identityNotVerified()
{
    return QStringLiteral("The server's identity could not be verified, so nothing was sent to it.");
}

QString ClientTls::nameNotInCertificate()
{
    return QStringLiteral("The server's certificate does not name the address it was reached by, so nothing was sent "
                          "to it.");
}

} // namespace kv
