// A stand-in for the programs kv_tray starts, acting by the name it was started
// under (kv_tray starts its companions without arguments):
//
//   kv_server   holds "_KV_SERVER_PROCESS_" (21 bytes) as kv_server does,
//               and ends at once when another process holds it;
//   kv_scanner  holds "_KV_SCANNER_PROCESS_" (22 bytes) and acknowledges a
//               pause command with one space byte, as kv_scanner does. With
//               KV_STANDIN_LINGER=<ms> it starts a child that attaches to the
//               segment and outlives its parent by that long, as a page-loading
//               child outlives a crashed scanner;
//   kv_sync     copies "_SYNC_IDS_" and runs until it is killed;
//   kv_tray     only records its start (a change of user), unless
//               KV_STANDIN_TRAY_PLAN=<step>,<step>,... is set: then its n-th
//               start holds kv_tray's lock file for KV_STANDIN_TRAY_HOLD ms
//               (500 by default) and takes step n: "patcher" starts the
//               patcher of the folder (an installed update), "user" gives the
//               lock up and starts kv_tray again (a change of user), anything
//               else or no step nothing. Like kv_tray, it ends once the one
//               it started holds its own lock, and records "end" last;
//   any other   only records its start.
//
// The two mailbox holders record every content of their segment they see and
// end on their close command; the lingering child ends on it too. With
// KV_STANDIN_CLOSE_DELAY=<ms> a holder keeps its segment that long after the
// command, as a program still busy ending does, and records "end" just before
// it lets go. A program that KV_STANDIN_EXIT_AT_ONCE names (a comma list)
// records its start and ends with 1.
//
// Records are lines appended to "<name>.record" in the working directory:
// "<what> <pid> <ms since 1970> [<hex>]", what being start, mailbox (the whole
// segment), ids (the whole of "_SYNC_IDS_"), close, end, child, child-end or
// no-segment.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include "common/mailbox.h"
#include "common/processservices.h"

namespace {

std::string g_name;

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One line per write(2) on an O_APPEND file: the lines of a parent and its
// child never mix.
void record(const char *what, const QByteArray &data = QByteArray())
{
    std::string line = std::string(what) + ' ' + std::to_string(::getpid()) + ' ' + std::to_string(nowMs());
    if (!data.isNull())
        line += ' ' + data.toHex().toStdString();
    line += '\n';
    const int fd = ::open((g_name + ".record").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool namedIn(const char *variable)
{
    const char *list = std::getenv(variable);
    if (!list)
        return false;
    const QByteArray name = QByteArray::fromStdString(g_name);
    return QByteArray(list).split(',').contains(name);
}

constexpr int pollMs = 50;

// The page-loading child's part: attached to the scanner's segment, it ends
// on the close command, or `lingerMs` after its parent has gone.
[[noreturn]] void runLingeringChild(
    const QString &segmentName, const QByteArray &closeCommand, pid_t parent, int lingerMs)
{
    {
        kv::Mailbox segment(segmentName);
        segment.attach();
        record("child");
        long long parentGone = 0;
        for (;;) {
            if (segment.readMessage() == closeCommand)
                break;
            if (parentGone == 0 && ::getppid() != parent)
                parentGone = nowMs();
            if (parentGone != 0 && nowMs() - parentGone >= lingerMs)
                break;
            sleepMs(pollMs);
        }
        record("child-end");
    }
    ::_exit(0);
}

int runMailboxHolder(const QString &segmentName, int size, const QByteArray &closeCommand, bool acknowledgesPause)
{
    kv::Mailbox segment(segmentName);
    if (!segment.create(size)) {
        record("no-segment");
        return 0;
    }
    if (const char *linger = std::getenv("KV_STANDIN_LINGER"); linger && acknowledgesPause) {
        const pid_t parent = ::getpid();
        if (::fork() == 0)
            runLingeringChild(segmentName, closeCommand, parent, std::atoi(linger));
    }
    QByteArray seen;
    for (;;) {
        const QByteArray content = segment.copy();
        if (content != seen) {
            seen = content;
            record("mailbox", content);
            const QByteArray message = kv::Mailbox::decodeMessage(content);
            if (message == closeCommand) {
                record("close");
                if (const char *delay = std::getenv("KV_STANDIN_CLOSE_DELAY")) {
                    sleepMs(std::atoi(delay));
                    record("end");
                }
                return 0;
            }
            if (acknowledgesPause && message == "_KV_SCANNER_PAUSE_")
                segment.write(QByteArray(1, ' '));
        }
        sleepMs(pollMs);
    }
}

int runSync()
{
    kv::Mailbox ids(QStringLiteral("_SYNC_IDS_"));
    if (!ids.attach()) {
        record("no-segment");
        return 1;
    }
    record("ids", ids.copy());
    ids.detach();
    for (;;)
        ::pause();
}

int startsRecorded()
{
    QFile file(QString::fromStdString(g_name + ".record"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    int starts = 0;
    for (const QByteArray &line : file.readAll().split('\n'))
        starts += line.startsWith("start ") ? 1 : 0;
    return starts;
}

int runTray(int argc, char *argv[], const QByteArray &plan)
{
    QCoreApplication application(argc, argv);
    const QByteArray step = plan.split(',').value(startsRecorded() - 1);
    QLockFile lock(kv::trayLockFile());
    if (!lock.tryLock(0)) {
        record("locked-out");
        return 1;
    }
    const char *hold = std::getenv("KV_STANDIN_TRAY_HOLD");
    sleepMs(hold ? std::atoi(hold) : 500);
    const QString folder = QDir::currentPath();
    qint64 pid = 0;
    if (step == "patcher" && QProcess::startDetached(folder + QStringLiteral("/patcher"), {}, folder, &pid)) {
        kv::waitForLockHolder(kv::patcherLockFile(), pid);
    } else if (step == "user") {
        lock.unlock();
        if (QProcess::startDetached(folder + QStringLiteral("/kv_tray"), {}, folder, &pid))
            kv::waitForLockHolder(kv::trayLockFile(), pid);
    }
    record("end");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    g_name = argv[0];
    if (const std::string::size_type slash = g_name.rfind('/'); slash != std::string::npos)
        g_name = g_name.substr(slash + 1);
    record("start");
    if (namedIn("KV_STANDIN_EXIT_AT_ONCE"))
        return 1;

    if (g_name == "kv_server")
        return runMailboxHolder(QStringLiteral("_KV_SERVER_PROCESS_"), 21, "_KV_SERVER_CLOSE_", false);
    if (g_name == "kv_scanner")
        return runMailboxHolder(QStringLiteral("_KV_SCANNER_PROCESS_"), 22, "_KV_SCANNER_CLOSE_", true);
    if (g_name == "kv_sync")
        return runSync();
    if (const char *plan = std::getenv("KV_STANDIN_TRAY_PLAN"); plan && g_name == "kv_tray")
        return runTray(argc, argv, plan);
    return 0;
}
