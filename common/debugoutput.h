#pragma once

#include <functional>

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

namespace kv {

// Whether the programs' debug output reaches the terminal: debug builds by
// default, release builds only when asked
// (QT_LOGGING_RULES="kv.log.echo.debug=true"). The log writers echo their
// lines only while it is on.
Q_DECLARE_LOGGING_CATEGORY(logEcho)

// Keeps a program's debug output (qDebug, and qCDebug of any category) out of
// the terminal while logEcho() is off: each such message goes to `write`, the
// program's own log, and nowhere else. Other messages, and every message while
// logEcho() is on, go on as before. A debug message raised while one is being
// written is dropped. Made at the start of the program's main function; the
// handler before it comes back when the object goes.
class DebugOutputToLog
{
public:
    explicit DebugOutputToLog(std::function<void(const QString &)> write);
    ~DebugOutputToLog();
    DebugOutputToLog(const DebugOutputToLog &) = delete;
    DebugOutputToLog &operator=(const DebugOutputToLog &) = delete;

private:
    QtMessageHandler m_previous;
};

} // namespace kv
