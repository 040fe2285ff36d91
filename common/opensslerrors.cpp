/*
 * Drains this thread's OpenSSL error queue until ERR_get_error returns 0, joining each code's text
 * with "; ".
 */
#include "common/opensslerrors.h"

#include <QStringList>

#include <openssl/err.h>

namespace kv {

QString openSslErrors()
{
    QStringList texts;
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        texts << QString::fromLatin1(text);
    }
    return texts.join(QStringLiteral("; "));
}

} // namespace kv
