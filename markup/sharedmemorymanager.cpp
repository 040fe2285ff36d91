/*
 * Shares one small text segment among instances. The constructor attaches to the segment and
 * starts polling. createMemory() either makes the segment or attaches to the one a live instance
 * holds. setValue() writes text, and each poll tick turns close text left by another instance into
 * " " and emits close().
 */
#include "markup/sharedmemorymanager.h"

#include <QDebug>
#include <QTimerEvent>

#include "markup/selectiontimings.h"

namespace kv::selection {

SharedMemoryManager::SharedMemoryManager(const QString &name, int pollMs, QObject *parent)
    : QObject(parent)
    , m_mailbox(name)
{
    m_mailbox.attach();
    // A zero or negative pollMs falls back to the configured mailbox poll interval.
    m_timerId = startTimer(pollMs > 0 ? pollMs : SelectionTimings::current().mailboxPoll);
}

bool SharedMemoryManager::createMemory()
{
    // A segment left by instances that were killed is removed and made afresh;
    // one that a live instance holds makes create() refuse.
    if (m_mailbox.create(segmentSize)) {
        setValue(QStringLiteral(" "));
        return true;
    }
    m_mailbox.attach();
    return false;
}

void SharedMemoryManager::setValue(const QString &text)
{
    qDebug() << "old value:" << m_mailbox.readText();
    const QByteArray bytes = text.toLocal8Bit();
    m_mailbox.writeText(bytes);
    if (bytes == closeText())
        m_sentClose = true;
    qDebug() << "new value:" << m_mailbox.readText();
}

QByteArray SharedMemoryManager::value()
{
    return m_mailbox.readText();
}

void SharedMemoryManager::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timerId) {
        QObject::timerEvent(event);
        return;
    }
    if (m_sentClose) {
        if (m_mailbox.readText() == closeText())
            return; // still our own
        // Once the segment reads anything else, the flag is cleared, so a later close text from
        // another instance is acted on.
        m_sentClose = false;
    }
    // close() is emitted only when replaceText found the close text and put " " in its place.
    if (m_mailbox.replaceText(closeText(), QByteArrayLiteral(" ")))
        emit close();
}

} // namespace kv::selection
