#pragma once

#include <QByteArray>
#include <QString>

namespace kv::tray {

// Checks an Ed25519 signature over `message` with `publicKey`: exactly 64
// signature bytes and 32 key bytes; anything else is no good signature.
bool verifyEd25519(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey);

// Checks an update description against the base64 text of its signature (as
// the site serves it, surrounding white space allowed) and the base64 text of
// the trusted key. False with a reason when either text is malformed or the
// signature does not verify.
bool verifyUpdateDescription(
    const QByteArray &description, const QByteArray &signatureText, const QString &publicKeyText, QString *reason);

// The bytes of a base64 text, or an empty array when it is not strictly base64.
QByteArray decodeBase64(const QByteArray &text);

} // namespace kv::tray
