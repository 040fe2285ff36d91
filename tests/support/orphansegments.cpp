#include "tests/support/orphansegments.h"

#include <cerrno>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSet>

#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::test {

namespace {

const char segmentPrefix[] = "qipc_sharedmemory_";
const char semaphorePrefix[] = "qipc_systemsem_";

// The argument of semctl(), which the C library leaves to the caller.
union SemaphoreArgument {
    int value;
    semid_ds *state;
    unsigned short *values;
};

enum class Outcome
{
    Missing, // no object has the key
    Removed,
    Kept,
};

// The system key Qt gives the segment or semaphore of a key file.
key_t keyOf(const QByteArray &keyFile)
{
    return ::ftok(keyFile.constData(), 'Q');
}

// Whether a process other than this one runs with that id.
bool anotherRunning(pid_t pid)
{
    return pid > 0 && pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM);
}

Outcome removeSegment(const QByteArray &keyFile)
{
    const key_t key = keyOf(keyFile);
    const int id = key == -1 ? -1 : ::shmget(key, 0, 0);
    if (id == -1)
        return Outcome::Missing;
    shmid_ds state {};
    if (::shmctl(id, IPC_STAT, &state) != 0)
        return Outcome::Kept;
    // Attached, another user's, or made this moment by a process that has
    // not attached to it yet.
    if (state.shm_nattch != 0 || state.shm_perm.uid != ::geteuid() || anotherRunning(state.shm_cpid))
        return Outcome::Kept;
    return ::shmctl(id, IPC_RMID, nullptr) == 0 ? Outcome::Removed : Outcome::Kept;
}

Outcome removeSemaphore(const QByteArray &keyFile)
{
    const key_t key = keyOf(keyFile);
    const int id = key == -1 ? -1 : ::semget(key, 0, 0);
    if (id == -1)
        return Outcome::Missing;
    semid_ds state {};
    SemaphoreArgument argument {};
    argument.state = &state;
    if (::semctl(id, 0, IPC_STAT, argument) != 0 || state.sem_perm.uid != ::geteuid())
        return Outcome::Kept;
    // Creating the semaphore sets its value, and every lock and unlock
    // records its process as well: a running last user may still need it.
    if (anotherRunning(::semctl(id, 0, GETPID)))
        return Outcome::Kept;
    return ::semctl(id, 0, IPC_RMID) == 0 ? Outcome::Removed : Outcome::Kept;
}

struct KeyFiles
{
    QList<QByteArray> segments;
    QList<QByteArray> semaphores;
};

// The key files below folder. Written with the system's own calls, without
// Qt's pattern matching: the sweep also runs while the program ends, after Qt
// has taken down what that needs.
void findKeyFiles(const QByteArray &folder, KeyFiles &found)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = folder + '/' + name;
        struct stat info
        {
        };
        if (::lstat(path.constData(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            findKeyFiles(path, found);
        } else if (S_ISREG(info.st_mode) && name.startsWith(segmentPrefix)) {
            found.segments << path;
        } else if (S_ISREG(info.st_mode) && name.startsWith(semaphorePrefix)) {
            found.semaphores << path;
        }
    }
    ::closedir(dir);
}

// The key file's folder and the name after the prefix: a segment and its lock
// semaphore share it.
QByteArray nameOf(const QByteArray &keyFile, const char *prefix)
{
    const int slash = keyFile.lastIndexOf('/');
    return keyFile.left(slash + 1) + keyFile.mid(slash + 1 + int(qstrlen(prefix)));
}

} // namespace

OrphanSweep removeOrphanSegments(const QString &folder)
{
    return removeOrphanSegments(QFile::encodeName(folder));
}

OrphanSweep removeOrphanSegments(const QByteArray &folder)
{
    OrphanSweep sweep;
    if (folder.isEmpty())
        return sweep;
    KeyFiles keyFiles;
    findKeyFiles(folder, keyFiles);

    QSet<QByteArray> heldNames;
    for (const QByteArray &file : keyFiles.segments) {
        switch (removeSegment(file)) {
        case Outcome::Kept:
            heldNames.insert(nameOf(file, segmentPrefix));
            continue;
        case Outcome::Removed:
            ++sweep.segments;
            break;
        case Outcome::Missing:
            break;
        }
        ::unlink(file.constData());
    }
    for (const QByteArray &file : keyFiles.semaphores) {
        if (heldNames.contains(nameOf(file, semaphorePrefix)))
            continue;
        const Outcome outcome = removeSemaphore(file);
        if (outcome == Outcome::Kept)
            continue;
        if (outcome == Outcome::Removed)
            ++sweep.semaphores;
        ::unlink(file.constData());
    }
    return sweep;
}

} // namespace kv::test
