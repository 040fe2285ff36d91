/*
 * Signs update descriptions with an Ed25519 key made for each UpdateSigner, and serves a
 * description, its signature and an archive on a FakeHttpServer. The object owns the OpenSSL key
 * and frees it when it is destroyed; publicKey() and sign() return base64 text.
 */
#include "tests/support/updatesigner.h"

#include <QCryptographicHash>

#include <openssl/evp.h>

#include "tests/support/fakehttpserver.h"

namespace kv::test {

UpdateSigner::UpdateSigner()
    : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))
{
    Q_ASSERT(m_key);
}

UpdateSigner::~UpdateSigner()
{
    EVP_PKEY_free(m_key);
}

QString UpdateSigner::publicKey() const
{
    // `size` goes in as the buffer's capacity and comes back as the number of bytes written, which
    // for Ed25519 is 32.
    QByteArray key(32, '\0');
    size_t size = static_cast<size_t>(key.size());
    EVP_PKEY_get_raw_public_key(m_key, reinterpret_cast<unsigned char *>(key.data()), &size);
    return QString::fromLatin1(key.left(static_cast<int>(size)).toBase64());
}

QByteArray UpdateSigner::sign(const QByteArray &message) const
{
    QByteArray signature(64, '\0');
    size_t size = static_cast<size_t>(signature.size());
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Ed25519 signs the whole message in one pass with no separate digest, so no digest type is
    // given to EVP_DigestSignInit.
    const bool signed_ = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key) == 1
        && EVP_DigestSign(context,
               reinterpret_cast<unsigned char *>(signature.data()),
               &size,
               reinterpret_cast<const unsigned char *>(message.constData()),
               static_cast<size_t>(message.size()))
            == 1;
    EVP_MD_CTX_free(context);
    Q_ASSERT(signed_ && size == 64);
    return signature.toBase64();
}

QByteArray updateDescription(int version, const QByteArray &archive, const QByteArray &moreLines)
{
    // The hex SHA-256 and the byte length let a reader check the archive; dbVersion is always 2,
    // and moreLines follows the last newline as it is.
    return "[config]\nversion=" + QByteArray::number(version)
        + "\ndbVersion=2\narchiveSha256=" + QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex()
        + "\narchiveSize=" + QByteArray::number(archive.size()) + '\n' + moreLines;
}

void publishUpdate(
    FakeHttpServer &site, const UpdateSigner &signer, const QByteArray &description, const QByteArray &archive)
{
    site.setRoute("/updates/config.ini", HttpResponse::content("text/plain", description));
    // The signature covers exactly the bytes served at config.ini; a newline follows the base64.
    site.setRoute("/updates/config.ini.sig", HttpResponse::content("text/plain", signer.sign(description) + '\n'));
    site.setRoute("/updates/all.zip", HttpResponse::content("application/zip", archive));
}

} // namespace kv::test
