#pragma once

#include <QString>

namespace kv {

class IniSettings;
class TlsSocket;

// How a client reaches the account and synchronisation servers. TLS to every
// host that is not a loopback address, and to loopback hosts too when asked
// ("network/tls" = "on"); where TLS is due it is never given up for plain. The
// server's certificate chain is checked against the trusted authorities (the
// system's store, or only those of "network/caFile") and its name against the
// host the client asked for.
class ClientTls
{
public:
    enum class Mode
    {
        Auto, // TLS off loopback, plain on it
        On, // TLS to every host
    };

    ClientTls() = default;
    ClientTls(Mode mode, const QString &caFile);
    // "network/tls" and "network/caFile" of the settings.
    static ClientTls fromSettings(IniSettings &settings);

    Mode mode() const { return m_mode; }
    QString caFile() const { return m_caFile; }

    bool isUsedFor(const QString &host) const;

    // Makes the socket verify the server it will connect to with
    // connectToHostEncrypted(). False, with the reason, when the file of
    // trusted authorities cannot be read or holds no certificate.
    bool prepare(TlsSocket *socket, QString *error) const;

    // What the user is told when a server's identity could not be verified.
    static QString identityNotVerified();
    // What the user is told when the server's certificate, of a trusted
    // authority, does not name the host the client asked for.
    static QString nameNotInCertificate();

private:
    Mode m_mode = Mode::Auto;
    QString m_caFile;
};

} // namespace kv
