#include "common/stopsignals.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

namespace kv {

namespace {

constexpr int handled[] = { SIGTERM, SIGINT };
constexpr int handledCount = int(sizeof handled / sizeof handled[0]);

// The self-pipe: the handler writes, the notifier of the object installed
// reads.
int g_pipe[2] = { -1, -1 };
struct sigaction g_previous[handledCount];

void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: should the pipe ever be full, one byte more or less
    // changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{ }

StopSignals::~StopSignals()
{
    if (!m_notifier)
        return;
    for (int i = 0; i < handledCount; ++i)
        ::sigaction(handled[i], &g_previous[i], nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

QString StopSignals::name(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT (Ctrl+C)");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

bool StopSignals::install(QString *error)
{
    if (g_pipe[0] >= 0) {
        *error = QStringLiteral("SIGTERM and SIGINT are taken already");
        return false;
    }
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = QStringLiteral("no pipe for SIGTERM and SIGINT: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::onReadable);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < handledCount; ++i)
        ::sigaction(handled[i], &action, &g_previous[i]);
    return true;
}

void StopSignals::onReadable()
{
    unsigned char byte = 0;
    if (::read(g_pipe[0], &byte, 1) != 1)
        return;
    // Once. What follows changes nothing, and ends nothing half-way: Ctrl+C
    // in a terminal reaches a script and the servers it started, and the
    // script's own stop (SIGTERM) comes while they close.
    m_notifier->setEnabled(false);
    emit received(byte);
}

} // namespace kv
