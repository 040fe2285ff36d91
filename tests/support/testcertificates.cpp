#include "tests/support/testcertificates.h"

#include <QFile>
#include <QProcess>
#include <QtDebug>

namespace kv::test {

namespace {

const QString curve = QStringLiteral("ec_paramgen_curve:P-256");

} // namespace

TestCertificates::TestCertificates()
{
    m_valid = m_dir.isValid() && makeAuthority(QStringLiteral("ca")) && makeAuthority(QStringLiteral("unknown-ca"));
}

bool TestCertificates::run(const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(m_dir.path());
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        qWarning() << "openssl" << arguments << "failed:" << openssl.readAll();
        return false;
    }
    return true;
}

namespace {

// openssl's arguments for a new key "<name>.key" and, by `kind` ("-x509" or
// "-new"), a self-signed certificate or a signing request in `out`.
QStringList newKey(const QString &kind, const QString &name, const QString &out, const QString &subject)
{
    return { QStringLiteral("req"),
        kind,
        QStringLiteral("-newkey"),
        QStringLiteral("ec"),
        QStringLiteral("-pkeyopt"),
        curve,
        QStringLiteral("-nodes"),
        QStringLiteral("-keyout"),
        name + QStringLiteral(".key"),
        QStringLiteral("-out"),
        out,
        QStringLiteral("-subj"),
        subject };
}

} // namespace

bool TestCertificates::makeAuthority(const QString &name)
{
    return run(
        newKey(QStringLiteral("-x509"), name, name + QStringLiteral(".pem"), QStringLiteral("/CN=Korvel %1").arg(name))
        << QStringLiteral("-days") << QStringLiteral("2"));
}

TestCertificates::Pair TestCertificates::server(
    const QString &name, const QStringList &names, Signer signer, bool expired)
{
    const QString authority = signer == Signer::TestAuthority ? QStringLiteral("ca") : QStringLiteral("unknown-ca");
    const QString extensions = name + QStringLiteral(".ext");
    QFile ext(m_dir.filePath(extensions));
    if (!ext.open(QIODevice::WriteOnly)
        || ext.write(QStringLiteral("subjectAltName=%1\n").arg(names.join(QLatin1Char(','))).toLatin1()) < 0)
        return {};
    ext.close();
    const bool made =
        run(newKey(QStringLiteral("-new"), name, name + QStringLiteral(".csr"), QStringLiteral("/CN=%1").arg(name)))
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
    return { m_dir.filePath(name + QStringLiteral(".pem")), m_dir.filePath(name + QStringLiteral(".key")) };
}

TestCertificates::Pair TestCertificates::ofKind(const QString &kind)
{
    if (kind == QLatin1String("good"))
        return server(QStringLiteral("good"));
    if (kind == QLatin1String("other host"))
        return server(QStringLiteral("other"), { QStringLiteral("DNS:elsewhere.example.org") });
    if (kind == QLatin1String("expired"))
        return server(QStringLiteral("expired"), loopbackNames(), Signer::TestAuthority, true);
    if (kind == QLatin1String("unknown authority"))
        return server(QStringLiteral("unknown"), loopbackNames(), Signer::UnknownAuthority);
    return {};
}

} // namespace kv::test
