#pragma once

#include <QByteArray>
#include <QString>

typedef struct evp_pkey_st EVP_PKEY;

namespace kv::test {

class FakeHttpServer;

// An Ed25519 key pair made when the object is made, for signing update
// descriptions in tests; no private key is ever written anywhere.
class UpdateSigner
{
public:
    UpdateSigner();
    ~UpdateSigner();
    UpdateSigner(const UpdateSigner &) = delete;
    UpdateSigner &operator=(const UpdateSigner &) = delete;

    // The base64 text of the 32-byte public key, as "autoupdater/publicKey" holds it.
    QString publicKey() const;
    // The base64 text of the 64-byte signature, as "/updates/config.ini.sig" serves it.
    QByteArray sign(const QByteArray &message) const;

private:
    EVP_PKEY *m_key = nullptr;
};

// An update description offering `version`, vouching for `archive` by its
// SHA-256 and length, followed by `moreLines` (for example "[plugins]\n...").
QByteArray updateDescription(int version, const QByteArray &archive, const QByteArray &moreLines = QByteArray());

// Serves the description, its signature by `signer` and the archive on `site`
// at "/updates/config.ini", "/updates/config.ini.sig" and "/updates/all.zip".
void publishUpdate(FakeHttpServer &site,
    const UpdateSigner &signer,
    const QByteArray &description,
    const QByteArray &archive = QByteArray());

} // namespace kv::test
