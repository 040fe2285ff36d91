/*
 * Measures processor load from two readings of a file in the format of /proc/stat. readStatFile
 * sums the first counters of the summary line, and also the idle and iowait ones. readCounters
 * refuses the real /proc/stat where getPlatform found it unreadable. getUsage turns the change in
 * both sums since its previous call into a percentage, keeping that reading for the next call.
 */
#include "common/ccpuusage.h"

#include <QFile>
#include <QList>

namespace kv {

namespace {

const char procStat[] = "/proc/stat";

// Reads the summary line "cpu  user nice system idle iowait irq softirq steal ...".
bool readStatFile(const QString &path, qint64 *idle, qint64 *total)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = file.readLine(4096);
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 5 || fields.first() != "cpu")
        return false;
    qint64 sum = 0;
    qint64 idleSum = 0;
    // guest and guest_nice (fields 9 and 10) are already counted in user and nice.
    const int last = qMin(fields.size() - 1, 8);
    // Sums fields 1 to at most 8, so a line with only four counters still counts.
    for (int i = 1; i <= last; ++i) {
        bool ok = false;
        const qint64 value = fields.at(i).toLongLong(&ok);
        if (!ok || value < 0)
            return false;
        sum += value;
        if (i == 4 || i == 5) // idle, iowait
            idleSum += value;
    }
    *idle = idleSum;
    *total = sum;
    return true;
}

} // namespace

CCpuUsage::CCpuUsage()
    : m_statFile(QString::fromLatin1(procStat))
{ }

CCpuUsage::CCpuUsage(const QString &statFile)
    : m_statFile(statFile)
{ }

CCpuUsage::~CCpuUsage() = default;

int CCpuUsage::getPlatform()
{
    // Computed once, on the first call, as a function-local static; 3 when /proc/stat cannot be
    // parsed.
    static const int platform = [] {
        qint64 idle = 0;
        qint64 total = 0;
        return readStatFile(QString::fromLatin1(procStat), &idle, &total) ? 1 : 3;
    }();
    return platform;
}

bool CCpuUsage::readCounters(qint64 *idle, qint64 *total) const
{
    // Only the default path is checked against getPlatform, so a file given to the constructor is
    // read regardless.
    if (m_statFile == QLatin1String(procStat) && getPlatform() != 1)
        return false;
    return readStatFile(m_statFile, idle, total);
}

int CCpuUsage::getUsage()
{
    qint64 value = 0;
    qint64 time = 0;
    if (!readCounters(&value, &time))
        return -1;
    if (firstCall) {
        lastValue = value;
        lastTime = time;
        firstCall = false;
        return 0;
    }
    const qint64 elapsed = time - lastTime;
    if (elapsed <= 0) // no tick since the last reading: nothing measured yet
        return 0;
    // Example: idle up 30 and total up 120 give idleShare 0.25, so load rounds to 75.
    const long double idleShare = static_cast<long double>(value - lastValue) / static_cast<long double>(elapsed);
    const int load = static_cast<int>((1.0L - idleShare) * 100.0L + 0.5L);
    lastValue = value;
    lastTime = time;
    return qBound(0, load, 100);
}

} // namespace kv
