#include "common/debugoutput.h"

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
QtMessageHandler g_previous = nullptr;
thread_local bool t_writing = false;

void routeMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg || logEcho().isDebugEnabled()) {
        if (g_previous)
            g_previous(type, context, message);
        return;
    }
    if (t_writing)
        return;
    t_writing = true;
    g_write(message);
    t_writing = false;
}

} // namespace

DebugOutputToLog::DebugOutputToLog(std::function<void(const QString &)> write)
{
    g_write = std::move(write);
    m_previous = qInstallMessageHandler(routeMessage);
    g_previous = m_previous;
}

DebugOutputToLog::~DebugOutputToLog()
{
    qInstallMessageHandler(m_previous);
}

} // namespace kv
