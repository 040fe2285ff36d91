#include "sync/syncstart.h"

#include <QRegularExpression>

#include "common/debugoutput.h"
#include "common/log.h"
#include "common/syncids.h"

namespace kv::sync {

namespace {

const QString category = QStringLiteral("main");

// kv_sync cannot start: the log says why, and so does standard error, for a
// start by hand.
bool refuse(const QString &why)
{
    Log::instance()->write(category, why);
    tellUser(QStringLiteral("kv_sync"), why);
    return false;
}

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
    const SyncIds::Reading reading = SyncIds::read();
    if (!reading.attached)
        return refuse(QStringLiteral("No shared memory, error string: ") + reading.errorString);
    if (reading.text.isNull())
        return refuse(QStringLiteral("No ids in shared memory"));
    const auto [user, device] = SyncIds::split(reading.text);
    if (!isValidId(user))
        return refuse(QStringLiteral("Refused user id: \"") + user + QLatin1Char('"'));
    if (!isValidId(device))
        return refuse(QStringLiteral("Refused device id: \"") + device + QLatin1Char('"'));
    *userId = user;
    *deviceId = device;
    return true;
}

} // namespace kv::sync
