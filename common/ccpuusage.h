#pragma once

#include <QString>
#include <QtGlobal>

namespace kv {

// Load of the computer's processors in percent, measured between two readings
// of the kernel's processor counters (/proc/stat).
class CCpuUsage
{
public:
    CCpuUsage();
    // statFile: a file in the format of /proc/stat, read in its place.
    explicit CCpuUsage(const QString &statFile);
    virtual ~CCpuUsage();

    // The load since the previous call, 0..100; 0 on the first call; -1 when the
    // counters cannot be read (platform not supported).
    int getUsage();
    // 1 where the processor counters can be read, 3 where they cannot. Asked
    // once per process.
    static int getPlatform();

private:
    bool readCounters(qint64 *idle, qint64 *total) const;

    QString m_statFile;
    bool firstCall = true;
    qint64 lastValue = 0; // idle time at the previous reading, in clock ticks
    qint64 lastTime = 0; // all processor time at the previous reading, in clock ticks
};

} // namespace kv
