/*
 * Builds the fixture's certificates by running the openssl command in the fixture's temporary
 * folder, where every key, request, certificate and extension file lies under a name of its own.
 * The constructor makes the two authorities "ca" and "unknown-ca" first. server() and
 * notYetValid() then sign new requests with an authority's "<name>.pem" and "<name>.key" and
 * return the paths of the new certificate and key. Every openssl step goes through run(), and a
 * failed step makes the whole call return empty paths, so callers check the certificate path (or
 * isValid()) before they use it.
 */
#include "tests/support/testcertificates.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QtDebug>

namespace kv::test {

namespace {

// The -pkeyopt value that gives an EC key on P-256, the key type of the authorities and of every
// server not asked to be RSA.
const QString curve = QStringLiteral("ec_paramgen_curve:P-256");

} // namespace

TestCertificates::TestCertificates()
{
    // Both authorities must exist before server() signs anything, because the test and unknown
    // signers expect their "<name>.pem" and "<name>.key" here. m_valid is false when the folder or
    // either openssl run failed.
    m_valid = m_dir.isValid() && makeAuthority(QStringLiteral("ca")) && makeAuthority(QStringLiteral("unknown-ca"));
}

bool TestCertificates::run(const QStringList &arguments)
{
    // The working directory is the fixture folder, so the bare file names in `arguments` are read
    // and written there.
    QProcess openssl;
    openssl.setWorkingDirectory(m_dir.path());
    // Output and errors are merged, so that one read shows openssl's complaint in the warning.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // A run that takes over 30 s, crashes or exits with a non-zero code counts as failed.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        qWarning() << "openssl" << arguments << "failed:" << openssl.readAll();
        return false;
    }
    return true;
}

namespace {

// openssl's arguments for a new key "<name>.key" and, by `kind` ("-x509" or
// "-new"), a self-signed certificate or a signing request in `out`.
QStringList newKey(const QString &kind,
    const QString &name,
    const QString &out,
    const QString &subject,
    TestCertificates::KeyType key = TestCertificates::KeyType::P256)
{
    // An RSA key takes its size in the -newkey value; an EC key needs the curve as a separate
    // -pkeyopt. For "good" this gives: req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
    // -keyout good.key -out good.csr -subj /CN=good.
    const QStringList type = key == TestCertificates::KeyType::Rsa2048
        ? QStringList { QStringLiteral("-newkey"), QStringLiteral("rsa:2048") }
        : QStringList { QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), curve };
    // -nodes leaves the key unencrypted, so test servers load it without a passphrase.
    return QStringList { QStringLiteral("req"), kind } + type
        + QStringList { QStringLiteral("-nodes"),
              QStringLiteral("-keyout"),
              name + QStringLiteral(".key"),
              QStringLiteral("-out"),
              out,
              QStringLiteral("-subj"),
              subject };
}

} // namespace

bool TestCertificates::makeAuthority(const QString &name, const QString &subject)
{
    // An authority is a self-signed "<name>.pem" with key "<name>.key", valid for two days.
    // Without a subject it is named "/CN=Korvel <name>", for example "/CN=Korvel unknown-ca".
    return run(newKey(QStringLiteral("-x509"),
                   name,
                   name + QStringLiteral(".pem"),
                   subject.isEmpty() ? QStringLiteral("/CN=Korvel %1").arg(name) : subject)
        << QStringLiteral("-days") << QStringLiteral("2"));
}

TestCertificates::Pair TestCertificates::server(
    const QString &name, const QStringList &names, Signer signer, bool expired, KeyType key)
{
    // The signer chooses which "<authority>.pem" and "<authority>.key" sign the request.
    const QString authority = signer == Signer::TestAuthority ? QStringLiteral("ca")
        : signer == Signer::Forger                            ? QStringLiteral("forger-ca")
                                                              : QStringLiteral("unknown-ca");
    // The forger's authority is made on first use only. It takes the subject that the test
    // authority gets by default, so its certificates name the trusted authority as their issuer;
    // later calls reuse it.
    if (signer == Signer::Forger && !QFile::exists(m_dir.filePath(authority + QStringLiteral(".pem")))
        && !makeAuthority(authority, QStringLiteral("/CN=Korvel ca")))
        return {};
    QString lines = QStringLiteral("subjectAltName=%1\n").arg(names.join(QLatin1Char(',')));
    // A forged certificate names no issuer key: its issuer is looked up by
    // name alone, which finds the trusted authority, and only the signature
    // gives it away.
    if (signer == Signer::Forger)
        lines += QStringLiteral("authorityKeyIdentifier=none\n");
    const QString extensions = name + QStringLiteral(".ext");
    QFile ext(m_dir.filePath(extensions));
    // A failed open or write returns empty paths before openssl runs.
    if (!ext.open(QIODevice::WriteOnly) || ext.write(lines.toLatin1()) < 0)
        return {};
    ext.close();
    // Two steps: first a new key and a signing request "<name>.csr" with subject "/CN=<name>",
    // then the authority signs that request. -CAcreateserial makes the authority's serial file
    // when it has none yet.
    const bool made =
        run(newKey(
            QStringLiteral("-new"), name, name + QStringLiteral(".csr"), QStringLiteral("/CN=%1").arg(name), key))
        // A validity of -1 days ends before it starts: the certificate has expired.
        && run({ QStringLiteral("x509"),
            QStringLiteral("-req"),
            QStringLiteral("-in"),
            name + QStringLiteral(".csr"),
            QStringLiteral("-CA"),
            authority + QStringLiteral(".pem"),
            QStringLiteral("-CAkey"),
            authority + QStringLiteral(".key"),
            QStringLiteral("-CAcreateserial"),
            QStringLiteral("-out"),
            name + QStringLiteral(".pem"),
            QStringLiteral("-days"),
            expired ? QStringLiteral("-1") : QStringLiteral("2"),
            QStringLiteral("-extfile"),
            extensions });
    if (!made)
        return {};
    // The absolute paths of "<name>.pem" and "<name>.key". A second call with the same name
    // overwrites both.
    return { m_dir.filePath(name + QStringLiteral(".pem")), m_dir.filePath(name + QStringLiteral(".key")) };
}

// Maps each kind to one server() call. "plain" and any unknown kind fall through to empty paths.
TestCertificates::Pair TestCertificates::ofKind(const QString &kind)
{
    if (kind == QLatin1String("good"))
        return server(QStringLiteral("good"));
    // "other host" and "forged" are issued for elsewhere.example.org alone, so they match none of
    // the loopback names.
    if (kind == QLatin1String("other host"))
        return server(QStringLiteral("other"), { QStringLiteral("DNS:elsewhere.example.org") });
    if (kind == QLatin1String("expired"))
        return server(QStringLiteral("expired"), loopbackNames(), Signer::TestAuthority, true);
    if (kind == QLatin1String("unknown authority"))
        return server(QStringLiteral("unknown"), loopbackNames(), Signer::UnknownAuthority);
    if (kind == QLatin1String("forged"))
        return server(QStringLiteral("forged"), { QStringLiteral("DNS:elsewhere.example.org") }, Signer::Forger);
    return {};
}

TestCertificates::Pair TestCertificates::notYetValid(const QString &name, const QStringList &names)
{
    // "openssl x509" starts a certificate now; "openssl ca" takes any start.
    const QString config = name + QStringLiteral(".cnf");
    QFile file(m_dir.filePath(config));
    QFile index(m_dir.filePath(name + QStringLiteral(".index")));
    // A minimal configuration for openssl ca. It has an index database "<name>.index" and serial
    // "<name>.serial", signs with SHA-256, uses a policy that asks only for a common name, and
    // puts the subjectAltName in through its [names] section.
    const QByteArray text = QStringLiteral("[ca]\ndefault_ca = test\n"
                                           "[test]\ndatabase = %1.index\nnew_certs_dir = .\nserial = %1.serial\n"
                                           "default_md = sha256\npolicy = any\nunique_subject = no\n"
                                           "x509_extensions = names\n"
                                           "[any]\ncommonName = supplied\n"
                                           "[names]\nsubjectAltName = %2\n")
                                .arg(name, names.join(QLatin1Char(',')))
                                .toLatin1();
    // openssl ca needs the index file to exist. Opening it write-only leaves it empty.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0 || !index.open(QIODevice::WriteOnly))
        return {};
    file.close();
    index.close();
    // Both dates are in UTC, in the form openssl ca takes. The end lies two days after a start one
    // year from now.
    const QDateTime start = QDateTime::currentDateTimeUtc().addYears(1);
    const QString format = QStringLiteral("yyyyMMddhhmmss'Z'");
    // -batch signs without asking for confirmation. The signer is always the trusted test
    // authority "ca".
    const bool made =
        run(newKey(QStringLiteral("-new"), name, name + QStringLiteral(".csr"), QStringLiteral("/CN=%1").arg(name)))
        && run({ QStringLiteral("ca"),
            QStringLiteral("-batch"),
            QStringLiteral("-config"),
            config,
            QStringLiteral("-create_serial"),
            QStringLiteral("-cert"),
            QStringLiteral("ca.pem"),
            QStringLiteral("-keyfile"),
            QStringLiteral("ca.key"),
            QStringLiteral("-in"),
            name + QStringLiteral(".csr"),
            QStringLiteral("-out"),
            name + QStringLiteral(".pem"),
            QStringLiteral("-notext"),
            QStringLiteral("-startdate"),
            start.toString(format),
            QStringLiteral("-enddate"),
            start.addDays(2).toString(format) });
    if (!made)
        return {};
    return { m_dir.filePath(name + QStringLiteral(".pem")), m_dir.filePath(name + QStringLiteral(".key")) };
}

} // namespace kv::test
