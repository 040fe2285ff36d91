#pragma once

#include <QString>

namespace kv {

// Checks a server makes of the PEM files it is given before it starts, so that
// it refuses at once, with the file and the reason, rather than failing every
// client later.
namespace CertificateFile {

// False, with the reason, when no certificate can be read from the file.
bool isReadable(const QString &file, QString *error);

// False, with the reason, when a certificate of the file (the server's own
// and the chain after it) has expired or is not valid yet.
bool isValidNow(const QString &file, QString *error);

} // namespace CertificateFile

} // namespace kv
