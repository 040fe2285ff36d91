#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <sys/types.h>

namespace kv::test {

// What lies below a folder, links not followed: relative path -> description.
using Tree = QMap<QString, QString>;

// The description of a file (mode, size, digest) and of a folder (mode) in a Tree.
QString fileNode(const QByteArray &content, mode_t mode);
QString folderNode(mode_t mode);

// Everything below `root`: each file with its mode, size and digest, each
// folder with its mode, each link with its target.
Tree snapshot(const QString &root);

// One line per entry, for failure messages.
QString describe(const Tree &tree);

} // namespace kv::test
