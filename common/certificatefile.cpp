/*
 * Reads every PEM certificate in a file with Qt and checks them. isReadable needs only one to
 * parse. isValidNow also requires each certificate's validity period to contain the current UTC
 * time, and stops at the first that does not. Both functions report the file and the reason
 * through error.
 */
#include "common/certificatefile.h"

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QSslCertificate>

namespace kv::CertificateFile {

namespace {

// The certificates of the file, in order; none, with the reason, when there
// are none.
QList<QSslCertificate> read(const QString &file, QString *error)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(file, in.errorString());
        return {};
    }
    // Data that is not PEM or cannot be parsed gives an empty list, which both callers treat as
    // failure.
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(in.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        *error = QStringLiteral("no certificate could be read from %1").arg(file);
    return certificates;
}

} // namespace

bool isReadable(const QString &file, QString *error)
{
    return !read(file, error).isEmpty();
}

bool isValidNow(const QString &file, QString *error)
{
    const QList<QSslCertificate> certificates = read(file, error);
    if (certificates.isEmpty())
        return false;
    // The clock is read once, so each certificate is judged at the same instant.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Checks the whole chain, not only the first certificate; the first one out of range decides
    // the message.
    for (const QSslCertificate &certificate : certificates) {
        if (certificate.effectiveDate() > now) {
            *error = QStringLiteral("the certificate \"%1\" in %2 is not valid before %3 (UTC)")
                         .arg(certificate.subjectDisplayName(),
                             file,
                             certificate.effectiveDate().toUTC().toString(Qt::ISODate));
            return false;
        }
        if (certificate.expiryDate() < now) {
            *error =
                QStringLiteral("the certificate \"%1\" in %2 expired at %3 (UTC)")
                    .arg(
                        certificate.subjectDisplayName(), file, certificate.expiryDate().toUTC().toString(Qt::ISODate));
            return false;
        }
    }
    return true;
}

} // namespace kv::CertificateFile
