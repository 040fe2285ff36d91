#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "tests/support/sqlconnection.h"

namespace kv::test {

// The texts of kv_selection's log (by default "selection.log" of the working
// directory), each without its time stamp "[dd.MM.yyyy hh:mm:ss:zzz]   :   ";
// lines without that stamp are left out.
inline QStringList selectionLog(const QString &path = QStringLiteral("selection.log"))
{
    static const QRegularExpression stamp(
        QStringLiteral("^\\[\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3}\\]   :   "));
    QStringList texts;
    const QStringList lines = readFile(path).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = stamp.match(line);
        if (match.hasMatch())
            texts << line.mid(match.capturedLength());
    }
    return texts;
}

} // namespace kv::test
