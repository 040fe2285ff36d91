#include "scanner/scannercommandreader.h"

#include <QTimerEvent>

#include "scanner/scannertimings.h"

namespace kv::scanner {

namespace {

// The message's text up to its first zero byte.
QByteArray commandText(const QByteArray &message)
{
    const int zero = message.indexOf('\0');
    return zero < 0 ? message : message.left(zero);
}

} // namespace

ScannerCommandReader::ScannerCommandReader(const QString &segmentName, int pollMs, QObject *parent)
    : QObject(parent)
    , m_mailbox(segmentName)
{
    m_timerId = startTimer(pollMs > 0 ? pollMs : ScannerTimings::current().mailboxPoll);
}

ScannerCommandReader::~ScannerCommandReader()
{
    m_mailbox.detach();
}

bool ScannerCommandReader::createProcessKey()
{
    m_scheduler = m_mailbox.create(segmentSize);
    return m_scheduler;
}

bool ScannerCommandReader::attachProcessKey()
{
    m_scheduler = false;
    return m_mailbox.attach();
}

void ScannerCommandReader::poll()
{
    // Read without the lock: a half-written message matches no command, and
    // the next poll sees all of it.
    const QByteArray command = commandText(m_mailbox.readMessage());
    if (command.isEmpty())
        return;
    if (command == closeCommand()) {
        emit close();
        return;
    }
    if (m_scheduler && command == pauseCommand()) {
        // One space over the length's first byte: the length becomes larger
        // than the segment, so the next poll reads no command.
        m_mailbox.write(QByteArrayLiteral(" "));
        emit pause();
    }
}

void ScannerCommandReader::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timerId)
        poll();
    else
        QObject::timerEvent(event);
}

} // namespace kv::scanner
