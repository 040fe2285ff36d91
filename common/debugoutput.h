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

// A message for the person who started the program: a refusal, a usage error,
// "already running", a start that failed. It goes to standard error as
// "<program>: <message>" in every build type, written there directly rather
// than through Qt's message output, which release builds send to the log.
// Callers write it to their log as well where they keep one.
void tellUser(const QString &program, const QString &message);

// Keeps a program's debug output (qDebug, and qCDebug of any category) out of
// the terminal while logEcho() is off. Made at the start of the program's
// main function; the handler before it comes back when the object goes.
//
// DebugToLog: each debug message goes to `write`, the program's own log, and
// nowhere else; other messages go on to the terminal as before.
// WarningsToLog: debug messages are dropped (they are traces for developers),
// and warnings and critical messages (Qt's own among them) go to `write`
// instead of the terminal, marked "Qt warning: " or "Qt critical: ".
// While logEcho() is on, every message goes on as before. A message raised
// while one is being written is dropped.
class DebugOutputToLog
{
public:
    enum class Route
    {
        DebugToLog,
        WarningsToLog,
    };

    explicit DebugOutputToLog(std::function<void(const QString &)> write, Route route = Route::DebugToLog);
    ~DebugOutputToLog();
    DebugOutputToLog(const DebugOutputToLog &) = delete;
    DebugOutputToLog &operator=(const DebugOutputToLog &) = delete;

private:
    QtMessageHandler m_previous;
};

} // namespace kv
