#pragma once

#include <QObject>

#include "common/mailbox.h"

namespace kv::server {

// kv_server's single-instance mark and command mailbox: the segment
// "_KV_SERVER_PROCESS_". The running server creates it; kv_tray and the
// patcher write the close command into it (a serialised byte array, see
// kv::Mailbox) before they start a server of their own or replace files.
//
// The reader polls the segment every ServerTimings::mailboxPoll ms and emits
// close() whenever the message in it reads "_KV_SERVER_CLOSE_" (compared up
// to its first zero byte). Nothing clears the segment, so every process
// attached to it sees the command. Anything else in it is ignored.
class SharedMemoryReader : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SharedMemoryReader)

public:
    static QString defaultSegmentName() { return QStringLiteral("_KV_SERVER_PROCESS_"); }
    static QByteArray closeCommand() { return QByteArrayLiteral("_KV_SERVER_CLOSE_"); }
    // Room for the close command as a message: 4 bytes of length and 17 of text.
    static constexpr int segmentSize = 21;

    // Attaches to the segment when one exists (a failure is of no matter) and
    // starts polling. segmentName: tests pass names of their own. pollMs: 0
    // takes ServerTimings::current().mailboxPoll.
    explicit SharedMemoryReader(
        const QString &segmentName = defaultSegmentName(), int pollMs = 0, QObject *parent = nullptr);
    ~SharedMemoryReader() override; // detaches; the last holder's detach removes the segment

    // Creates the segment, zero-filled; the reader is then attached to it. A
    // segment left behind by a killed server is removed first and its
    // contents are never read. false when a live process holds the segment
    // or it could not be created; errorString() then tells which.
    bool createServerMarker();
    bool alreadyExists() const { return m_mailbox.error() == QSharedMemory::AlreadyExists; }
    QString errorString() const { return m_mailbox.errorString(); }

    // One poll, as the timer runs it.
    void poll();

signals:
    void close();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    Mailbox m_mailbox;
    int m_timerId = 0;
};

} // namespace kv::server
