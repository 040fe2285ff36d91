/*
 * Reads a value's text as UTF-8, decodes its percent escapes, and reads the result back as UTF-8.
 */
#include "server/web/percentdecoded.h"

#include <QByteArray>

namespace kv::server {

QString percentDecoded(const QVariant &value)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(value.toString().toUtf8()));
}

} // namespace kv::server
