#include "sync/syncstart.h"

#include <QRegularExpression>

#include "common/log.h"
#include "common/syncids.h"

namespace kv::sync {

namespace {

const QString category = QStringLiteral("main");

} // namespace

bool isValidId(const QString &id)
{
    // The ids go into every request as bare JSON numbers.
    static const QRegularExpression digits(QStringLiteral("^[1-9][0-9]{0,9}$"));
    if (!digits.match(id).hasMatch())
        return false;
    bool ok = false;
    id.toInt(&ok);
    return ok;
}

bool readIds(QString *userId, QString *deviceId)
{
    Log *log = Log::instance();
    const SyncIds::Reading reading = SyncIds::read();
    if (!reading.attached) {
        log->write(category, QStringLiteral("No shared memory, error string: ") + reading.errorString);
        return false;
    }
    if (reading.text.isNull()) {
        log->write(category, QStringLiteral("No ids in shared memory"));
        return false;
    }
    const auto [user, device] = SyncIds::split(reading.text);
    if (!isValidId(user)) {
        log->write(category, QStringLiteral("Refused user id: \"") + user + QLatin1Char('"'));
        return false;
    }
    if (!isValidId(device)) {
        log->write(category, QStringLiteral("Refused device id: \"") + device + QLatin1Char('"'));
        return false;
    }
    *userId = user;
    *deviceId = device;
    return true;
}

} // namespace kv::sync
