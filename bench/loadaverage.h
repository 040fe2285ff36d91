#pragma once

#include <QFile>
#include <QString>

// The machine's load average over 1, 5 and 15 minutes, as /proc gives it;
// the benchmarks print it, since other work on the machine sways their
// figures.
inline QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}
