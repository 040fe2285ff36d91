#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <malloc.h>

// Resident size of this process, its peak so far and the heap bytes in use,
// in KiB (-1 when unknown); shared by the benchmarks that report memory.
struct ProcessMemory
{
    long residentKiB = -1;
    long peakResidentKiB = -1;
    long heapKiB = -1;

    static ProcessMemory now()
    {
        ProcessMemory memory = ofProcess(QStringLiteral("self"));
        memory.heapKiB = static_cast<long>(mallinfo2().uordblks / 1024);
        return memory;
    }

    // Another running process's resident sizes (its heap stays unknown); pid
    // as /proc names it.
    static ProcessMemory ofProcess(const QString &pid)
    {
        ProcessMemory memory;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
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
