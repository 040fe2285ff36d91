#pragma once

#include <QByteArray>
#include <QString>

namespace kv::test {

// What removeOrphanSegments() removed.
struct OrphanSweep
{
    int segments = 0;
    int semaphores = 0;
};

// A named segment and its lock are System V objects whose keys come from key
// files in the temporary folder ("qipc_sharedmemory_<name>" and
// "qipc_systemsem_<name>"). A process killed while it held a segment leaves
// both objects behind, and they stay until the machine starts again; the
// tests kill programs often, and the machine's table of segments would fill.
//
// Removes what such processes left in folder and the folders below it: for
// each key file there, the segment of its key when no process is attached to
// it, and the semaphore of its key unless the segment of the same name is
// still attached or the last process that used the semaphore (other than this
// one) still runs. Only objects of this user are touched, and only those the
// key files name; the key files of what is gone are removed with them.
OrphanSweep removeOrphanSegments(const QString &folder);
// The same for a folder named as the file system has it (QFile::encodeName()),
// for a caller that runs while the program ends.
OrphanSweep removeOrphanSegments(const QByteArray &folder);

} // namespace kv::test
