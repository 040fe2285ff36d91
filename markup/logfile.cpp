/*
 * Appends one time-stamped line to the log file, opening the file afresh for every call so that
 * nothing waits in a buffer between lines.
 */
#include "markup/logfile.h"

#include <QDateTime>
#include <QFile>

namespace kv::selection {

void LogFile::write(const QString &text)
{
    QFile file(fileName());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("[dd.MM.yyyy hh:mm:ss:zzz]"))
        + QStringLiteral("   :   ") + text + QLatin1Char('\n');
    file.write(line.toUtf8());
}

} // namespace kv::selection
