#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <malloc.h>

// Resident size of a process, its peak so far and (for this process) the heap
// bytes in use, in KiB (-1 when unknown); shared by the benchmarks that report
// memory.
struct ProcessMemory
{
    long residentKiB = -1;
    long peakResidentKiB = -1;
    long heapKiB = -1;

    // This process, its heap included.
    static ProcessMemory now()
    {
        ProcessMemory memory = read(QStringLiteral("/proc/self/status"));
        memory.heapKiB = static_cast<long>(mallinfo2().uordblks / 1024);
        return memory;
    }

    // Another process, from its /proc/<pid>/status; all -1 once it has gone.
    static ProcessMemory of(qint64 pid) { return read(QStringLiteral("/proc/%1/status").arg(pid)); }

private:
    static ProcessMemory read(const QString &statusFile)
    {
        ProcessMemory memory;
        QFile status(statusFile);
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("VmRSS:"))
                    memory.residentKiB = line.mid(6).trimmed().split(' ').first().toLong();
                else if (line.startsWith("VmHWM:"))
                    memory.peakResidentKiB = line.mid(6).trimmed().split(' ').first().toLong();
            }
        }
        return memory;
    }
};
