/*
 * Installs a Qt message handler that appends each message to a process-wide list under a mutex and
 * forwards it to the handler it replaced; the constructor installs it and the destructor restores
 * the old one, so only one capture may live at a time.
 */
#include "tests/support/messagecapture.h"

#include <QMutex>
#include <QtGlobal>

namespace kv::test {

namespace {

QBasicMutex captureMutex;
QStringList captured;
QtMessageHandler previous = nullptr;
bool active = false;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        const QMutexLocker lock(&captureMutex);
        captured.append(message);
    }
    // Called outside the lock, so a previous handler that logs again cannot deadlock on
    // captureMutex.
    if (previous)
        previous(type, context, message);
}

} // namespace

MessageCapture::MessageCapture()
{
    const QMutexLocker lock(&captureMutex);
    Q_ASSERT(!active);
    active = true;
    captured.clear();
    previous = qInstallMessageHandler(collect);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(previous);
    const QMutexLocker lock(&captureMutex);
    active = false;
    captured.clear();
}

QStringList MessageCapture::messages() const
{
    const QMutexLocker lock(&captureMutex);
    return captured;
}

QString MessageCapture::text() const
{
    return messages().join(QLatin1Char('\n'));
}

void MessageCapture::clear()
{
    const QMutexLocker lock(&captureMutex);
    captured.clear();
}

} // namespace kv::test
