#pragma once

#include <QString>

namespace kv::sync {

// The ids kv_sync works for, read once from "_SYNC_IDS_" that kv_tray holds:
// the user id and the device id, each a whole number from 1 to 2147483647 in
// plain decimal digits. False, with a "main" log line and a line on standard
// error saying why, when there is no segment, it holds no text, or an id is
// anything else: kv_sync then ends, and kv_tray starts it again after its
// pause.
bool readIds(QString *userId, QString *deviceId);

// Whether `id` is an id as kv_tray writes it.
bool isValidId(const QString &id);

} // namespace kv::sync
