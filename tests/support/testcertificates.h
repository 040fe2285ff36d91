#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kv::test {

// Certificates made at test time with the openssl command: a test authority
// and server certificates it signs, and a second authority nobody trusts. Every
// key is an unencrypted PEM file in a temporary folder of the fixture, P-256
// unless a server's is asked to be RSA.
class TestCertificates
{
public:
    // The names a server of these tests is reached by.
    static QStringList loopbackNames()
    {
        return { QStringLiteral("DNS:localhost"),
            QStringLiteral("IP:127.0.0.1"),
            QStringLiteral("IP:127.0.0.2"),
            QStringLiteral("IP:::1") };
    }

    struct Pair
    {
        QString certificate;
        QString key;
    };

    enum class Signer
    {
        TestAuthority, // trusted through caFile()
        UnknownAuthority, // an authority of its own that nobody trusts
        // A key of its own under the test authority's name: its
        // certificates claim the trusted authority as their issuer.
        Forger,
    };
    enum class KeyType
    {
        P256,
        Rsa2048,
    };

    TestCertificates();

    bool isValid() const { return m_valid; }
    // The test authority's certificate, for "network/caFile" and --accounts-ca.
    QString caFile() const { return m_dir.filePath(QStringLiteral("ca.pem")); }
    // The certificate of the authority nobody trusts, for a client that
    // trusts it alone.
    QString unknownCaFile() const { return m_dir.filePath(QStringLiteral("unknown-ca.pem")); }

    // A server certificate for `names` (subjectAltName entries such as
    // "DNS:localhost" or "IP:127.0.0.1"), valid from now for two days, or
    // expired a day ago; empty paths when openssl failed (with a warning).
    Pair server(const QString &name,
        const QStringList &names = loopbackNames(),
        Signer signer = Signer::TestAuthority,
        bool expired = false,
        KeyType key = KeyType::P256);

    // The server certificate of one kind of the clients' tests: "good" (its
    // own, for the loopback names), "other host" (for another name), "expired",
    // "unknown authority", "forged" (the trusted authority's name as its
    // issuer, signed by another key, for another name), or "plain" (none:
    // the server speaks no TLS).
    Pair ofKind(const QString &kind);
    static QStringList kinds()
    {
        return { QStringLiteral("good"),
            QStringLiteral("other host"),
            QStringLiteral("expired"),
            QStringLiteral("unknown authority"),
            QStringLiteral("forged"),
            QStringLiteral("plain") };
    }

    // A server certificate of the test authority for `names` whose validity
    // starts a year from now.
    Pair notYetValid(const QString &name, const QStringList &names = loopbackNames());

private:
    bool run(const QStringList &arguments);
    bool makeAuthority(const QString &name, const QString &subject = QString());

    QTemporaryDir m_dir;
    bool m_valid = false;
};

} // namespace kv::test
