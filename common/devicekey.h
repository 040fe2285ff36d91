#pragma once

#include <QString>

namespace kv {

// The secret the account server issues to a device at each registration and
// login: 64 lower-case hexadecimal digits (256 random bits). The server keeps
// only a hash of it; the device keeps it in the user's folder, in a file only
// the user can read, next to the user's database. kv_sync sends it with every
// pass and kv_tray with every request that names the user by id, so that the
// ids alone (small numbers) never stand for the user.
namespace DeviceKey {

inline QString fileName()
{
    return QStringLiteral("device.key");
}

// A key as issued: exactly 64 lower-case hexadecimal digits.
bool isWellFormed(const QString &key);

// A new key from the system's cryptographic source.
QString generate();

// The key file of the user folder that holds `database` (a user's "scan.db3").
QString pathForDatabase(const QString &database);
// The key file of the user's folder, "users/<10 digits>/device.key".
QString pathForUser(qint64 userId);

// The text with the value of every "key" member replaced by "***", for logs.
QString maskedInText(const QString &text);

// The key kept in `path`; empty when the file is missing, unreadable or does not
// hold a well-formed key.
QString read(const QString &path);

} // namespace DeviceKey

} // namespace kv
