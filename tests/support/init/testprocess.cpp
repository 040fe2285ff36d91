// Compiled into every test program (not into kv_testsupport, whose unused
// objects the linker would drop).
#include <QByteArray>
#include <QDir>
#include <QFile>

#include "common/processservices.h"

namespace {

// The crash handler ends a crashed program with exit code 0; in a test program
// that would report a crash as a pass. Programs the tests start keep it.
const bool crashHandlerOff = [] {
    kv::setCrashHandlerEnabled(false);
    return true;
}();

// The private TMPDIR of a test lives on a tmpfs when the build found one with
// room, and a tmpfs is emptied when the machine starts again: make it whenever
// it is missing, before anything asks for the temporary folder.
const bool privateTempFolderMade = [] {
    const QByteArray folder = qgetenv("TMPDIR");
    if (!folder.isEmpty())
        QDir().mkpath(QFile::decodeName(folder));
    return true;
}();

} // namespace
