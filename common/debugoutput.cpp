#include "common/debugoutput.h"

#include <cstdio>

namespace kv {

#ifdef NDEBUG
Q_LOGGING_CATEGORY(logEcho, "kv.log.echo", QtInfoMsg)
#else
Q_LOGGING_CATEGORY(logEcho, "kv.log.echo", QtDebugMsg)
#endif

namespace {

// Set before the handler is installed; kept afterwards, since a thread may
// still be in the handler when it goes.
std::function<void(const QString &)> g_write;
DebugOutputToLog::Route g_route = DebugOutputToLog::Route::DebugToLog;
QtMessageHandler g_previous = nullptr;
thread_local bool t_writing = false;

// While logEcho() is off: whether the message goes to the log (with its
// mark), keeps its way to the terminal, or is dropped.
enum class Way
{
    Terminal,
    Log,
    Drop,
};

Way wayOf(QtMsgType type, QString *mark)
{
    const bool warningsToLog = g_route == DebugOutputToLog::Route::WarningsToLog;
    switch (type) {
    case QtDebugMsg:
        return warningsToLog ? Way::Drop : Way::Log;
    case QtWarningMsg:
        *mark = QStringLiteral("Qt warning: ");
        return warningsToLog ? Way::Log : Way::Terminal;
    case QtCriticalMsg:
        *mark = QStringLiteral("Qt critical: ");
        return warningsToLog ? Way::Log : Way::Terminal;
    case QtInfoMsg:
    case QtFatalMsg:
        break;
    }
    return Way::Terminal;
}

void routeMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QString mark;
    const Way way = logEcho().isDebugEnabled() ? Way::Terminal : wayOf(type, &mark);
    if (way == Way::Terminal) {
        if (g_previous)
            g_previous(type, context, message);
        return;
    }
    if (way == Way::Drop || t_writing)
        return;
    t_writing = true;
    g_write(mark + message);
    t_writing = false;
}

} // namespace

void tellUser(const QString &program, const QString &message)
{
    const QByteArray line = QString(program + QStringLiteral(": ") + message + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

DebugOutputToLog::DebugOutputToLog(std::function<void(const QString &)> write, Route route)
{
    g_write = std::move(write);
    g_route = route;
    m_previous = qInstallMessageHandler(routeMessage);
    g_previous = m_previous;
}

DebugOutputToLog::~DebugOutputToLog()
{
    qInstallMessageHandler(m_previous);
}

} // namespace kv
