#pragma once

#include <QObject>
#include <QString>

#include "common/mailbox.h"

namespace kv::selection {

// The mailbox every kv_selection instance shares, whatever its mode: a segment
// holding plain text. The instance that creates it writes " "; a markup
// instance that finds it already there writes the close text, and the first
// other instance whose poll reads that text writes " " over its first byte and
// quits. So a new markup window ends the instance that ran before it.
//
// An instance never acts on the close text it wrote itself: it ignores the
// segment for as long as it still reads exactly that text.
class SharedMemoryManager : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SharedMemoryManager)

public:
    static QString segmentName() { return QStringLiteral("_KV_SELECTION_PROCESS_"); }
    static QByteArray closeText() { return QByteArrayLiteral("_KV_SELECTION_CLOSE_"); }
    // Room for the close text and the zero byte after it.
    static constexpr int segmentSize = 21;

    // Attaches to the segment when there is one (quietly nothing when not) and
    // starts the poll (SelectionTimings::mailboxPoll; pollMs > 0 sets another).
    explicit SharedMemoryManager(const QString &name = segmentName(), int pollMs = 0, QObject *parent = nullptr);

    // true when this call created the segment (which then reads " "); false when
    // a live instance holds it already (this one stays attached to it).
    bool createMemory();
    // Copies the text's bytes over the start of the segment, without a
    // terminating zero, under the segment's lock.
    void setValue(const QString &text);
    // The text in the segment, up to its first zero byte.
    QByteArray value();

signals:
    void close();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    Mailbox m_mailbox;
    int m_timerId = 0;
    bool m_sentClose = false; // the segment may still hold our own close text
};

} // namespace kv::selection
