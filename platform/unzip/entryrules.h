#pragma once

#include <QString>
#include <QVector>

#include "platform/unzip/zipentry.h"

namespace kv {

// The rules every entry must pass before anything of an archive is written:
// its name stays inside the target folder, it is a regular file or a folder,
// it is not encrypted and its method is stored or deflated. On success the
// entry's path, folder flag and mode are set; otherwise `reason` says why it
// is refused.
bool applyEntryRules(ZipEntry &entry, QString *reason);

// Refuses an archive in which one path is both a file and a folder (for
// example "a" and "a/x"); `index` is then the later of the two entries.
bool checkEntryPaths(const QVector<ZipEntry> &entries, int *index, QString *reason);

} // namespace kv
