/*
 * Accepts a JSON integer in range; the negated range test also rejects NaN, and the qint64 round
 * trip rejects fractions.
 */
#include "common/protocolid.h"

#include <QJsonValue>

namespace kv {

int protocolId(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!(number >= 1 && number <= static_cast<double>(maxProtocolId))
        || number != static_cast<double>(static_cast<qint64>(number)))
        return 0;
    return static_cast<int>(number);
}

} // namespace kv
