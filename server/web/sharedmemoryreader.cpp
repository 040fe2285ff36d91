#include "server/web/sharedmemoryreader.h"

#include <QTimerEvent>

#include "server/web/servertimings.h"

namespace kv::server {

SharedMemoryReader::SharedMemoryReader(const QString &segmentName, int pollMs, QObject *parent)
    : QObject(parent)
    , m_mailbox(segmentName)
{
    m_mailbox.attach();
    m_timerId = startTimer(pollMs > 0 ? pollMs : ServerTimings::current().mailboxPoll);
}

SharedMemoryReader::~SharedMemoryReader()
{
    m_mailbox.detach();
}

bool SharedMemoryReader::createServerMarker()
{
    return m_mailbox.create(segmentSize);
}

void SharedMemoryReader::poll()
{
    // The copy is taken under the segment's lock, so a writer's message is
    // seen whole or not at all.
    const QByteArray message = Mailbox::decodeMessage(m_mailbox.copy());
    // A QByteArray's data always ends with a zero: this compares up to the
    // message's first zero byte.
    if (!message.isEmpty() && qstrcmp(message.constData(), closeCommand().constData()) == 0)
        emit close();
}

void SharedMemoryReader::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timerId)
        poll();
    else
        QObject::timerEvent(event);
}

} // namespace kv::server
