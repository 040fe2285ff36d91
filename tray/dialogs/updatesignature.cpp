/*
 * Verifies Ed25519 signatures through OpenSSL's one-shot digest-verify interface, and uses that
 * check for update descriptions. verifyUpdateDescription trims and strictly base64-decodes the
 * trusted key and the signature text. It rejects either one whose decoded length is wrong, then
 * passes the bytes to verifyEd25519. It fills *reason with the first failure it meets. The
 * unique_ptr deleters free the OpenSSL key and context on every return path, the early ones
 * included.
 */
#include "tray/dialogs/updatesignature.h"

#include <memory>

#include <openssl/evp.h>

namespace kv::tray {

namespace {

// Raw Ed25519 sizes: a signature is 64 bytes and a public key 32.
constexpr int signatureSize = 64;
constexpr int keySize = 32;

struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};

struct ContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

} // namespace

bool verifyEd25519(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey)
{
    if (signature.size() != signatureSize || publicKey.size() != keySize)
        return false;
    // The raw-key call reads exactly keySize bytes from the array, which the size check above
    // guarantees; a null result means OpenSSL refused the key.
    const std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()), keySize));
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!key || !context)
        return false;
    // Ed25519 hashes the message itself: no digest, and one call over all of it.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // 1 is a good signature, 0 a bad one, a negative value an error.
    return EVP_DigestVerify(context.get(),
               reinterpret_cast<const unsigned char *>(signature.constData()),
               signatureSize,
               reinterpret_cast<const unsigned char *>(message.constData()),
               static_cast<size_t>(message.size()))
        == 1;
}

QByteArray decodeBase64(const QByteArray &text)
{
    // AbortOnBase64DecodingErrors makes any character outside the standard alphabet fail the whole
    // decode instead of being skipped, so such text yields an empty array.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

bool verifyUpdateDescription(
    const QByteArray &description, const QByteArray &signatureText, const QString &publicKeyText, QString *reason)
{
    // reason is written without a null check, so callers must always pass a string; it is left
    // untouched on success.
    const QByteArray key = decodeBase64(publicKeyText.trimmed().toLatin1());
    if (key.size() != keySize) {
        *reason = QStringLiteral("the update key is not the base64 text of 32 bytes");
        return false;
    }
    const QByteArray signature = decodeBase64(signatureText.trimmed());
    if (signature.size() != signatureSize) {
        *reason = QStringLiteral("the signature is not the base64 text of 64 bytes");
        return false;
    }
    if (!verifyEd25519(description, signature, key)) {
        *reason = QStringLiteral("the signature does not match the description");
        return false;
    }
    return true;
}

} // namespace kv::tray
