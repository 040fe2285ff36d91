#pragma once

#include <QTextStream>
#include <QtGlobal>

// Debug and info messages dropped, warnings and worse still shown: the code
// under measurement writes its debug output as it goes, and the terminal is
// not what a benchmark measures. Install it with qInstallMessageHandler.
inline void dropDebugOutput(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        QTextStream(stderr) << message << '\n';
}
