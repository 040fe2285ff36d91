#pragma once

#include <QString>

namespace kv::test {

// Where the sources and the build of the tests lie, as the build was
// configured. They come from one generated file rather than from the
// compiler's command line, which then stays the same in every checkout of
// the same commit, so that a compiler cache filled in one folder serves a
// build in another.

// A path in the source folder, such as "scripts/start-suite.sh".
QString sourcePath(const QString &relative = QString());
// A path in the build folder, such as "tests/fakes/syncids_holder".
QString buildPath(const QString &relative = QString());
// A file of the tests' data, "tests/data/" of the source folder.
QString testDataPath(const QString &relative = QString());
// The staged program-folder data that every program folder is laid out from.
QString templatePath(const QString &relative = QString());

} // namespace kv::test
