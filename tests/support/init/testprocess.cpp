// Linked into every test program as the object library kv_testprocess (not
// into kv_testsupport, whose unused objects the linker would drop).
#include <QByteArray>
#include <QDir>
#include <QFile>

#include <unistd.h>

#include "common/processservices.h"
#include "tests/support/orphansegments.h"

namespace {

// The crash handler ends a crashed program with exit code 0; in a test program
// that would report a crash as a pass. Programs the tests start keep it.
const bool crashHandlerOff = [] {
    kv::setCrashHandlerEnabled(false);
    return true;
}();

// The private TMPDIR of a test lives on a tmpfs when the build found one with
// room, and a tmpfs is emptied when the machine starts again: make it whenever
// it is missing, before anything asks for the temporary folder, and the
// runtime folder inside it, which Qt takes only when it is private.
const bool privateTempFolderMade = [] {
    const QByteArray folder = qgetenv("TMPDIR");
    if (!folder.isEmpty())
        QDir().mkpath(QFile::decodeName(folder));
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && !QDir(runtime).exists() && QDir().mkpath(runtime))
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}();

// Programs a test kills leave their segments and semaphores behind for good.
// When the test program ends, what was left in its private TMPDIR goes. A
// test program that a test starts (the parent's variable is set) leaves that
// to the test that started it, which may still look at what is there.
class OrphanSweeper
{
public:
    OrphanSweeper()
    {
        static const char owner[] = "KV_TEST_SWEEPING_PID";
        if (qEnvironmentVariableIsSet(owner))
            return;
        qputenv(owner, QByteArray::number(static_cast<qint64>(::getpid())));
        m_folder = qgetenv("TMPDIR");
    }
    ~OrphanSweeper() { kv::test::removeOrphanSegments(m_folder); }

private:
    QByteArray m_folder;
};

const OrphanSweeper orphanSweeper;

} // namespace
