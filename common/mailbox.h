#pragma once

#include <QByteArray>
#include <QSharedMemory>
#include <QString>

namespace kv {

// A named shared-memory segment: the single-instance mark of a program and its
// command mailbox. Every program, tool and test reaches segments through this
// class.
//
// - Keys are per user: the segment's key is derived from its name and the
//   numeric user id, so another user's programs never block ours.
// - A segment left behind by a process that crashed or was killed does not
//   block a new create(); a segment that a live process holds does.
// - Mailbox messages are one byte array serialised with QDataStream version 12
//   (a 4-byte big-endian length, then the bytes), copied over the start of the
//   segment under its lock. The raw-text form copies the bytes of a text
//   without a terminating zero and reads up to the first zero byte.
class Mailbox
{
    Q_DISABLE_COPY_MOVE(Mailbox)

public:
    explicit Mailbox(const QString &name);
    ~Mailbox(); // detaches; the last holder's detach removes the segment

    // The key used with QSharedMemory for a segment name: the name, "-" and the
    // numeric user id.
    static QString keyFor(const QString &name);

    QString name() const { return m_name; }
    QString key() const { return m_memory.key(); }

    // Creates the segment with size bytes, all zero, and attaches to it. First
    // attaches and detaches once, which removes a segment that no live process
    // holds any more. false when a live process holds the segment (error()
    // then is QSharedMemory::AlreadyExists) or creation failed.
    bool create(int size);
    // Attaches to an existing segment for reading and writing; false when none exists.
    bool attach();
    bool detach();
    bool isAttached() const { return m_memory.isAttached(); }
    int size() const { return m_memory.size(); }

    QSharedMemory::SharedMemoryError error() const { return m_memory.error(); }
    QString errorString() const { return m_memory.errorString(); }

    // The whole segment. copy() takes the segment's lock, peek() does not (a
    // reader that can live with a half-written message, which matches nothing).
    QByteArray copy();
    QByteArray peek() const;

    // Copies the bytes over the start of the segment (never more than it holds)
    // under its lock; false when not attached or the lock fails.
    bool write(const QByteArray &bytes);

    // Mailbox message: the serialised byte array, written under the lock.
    bool writeMessage(const QByteArray &message);
    // The message at the start of the segment, read without the lock (see peek()).
    QByteArray readMessage() const;

    // Raw text: the bytes without a terminating zero; reading stops at the
    // first zero byte or at the segment's end. Both take the lock.
    bool writeText(const QByteArray &text) { return write(text); }
    QByteArray readText();
    // Under one hold of the lock: when the text equals expected, writes
    // replacement over the start of the segment and returns true.
    bool replaceText(const QByteArray &expected, const QByteArray &replacement);

    // The serialised form of a message, and the message a segment's bytes hold:
    // empty for a segment shorter than 4 bytes, a zero or null length, or a
    // length larger than the bytes that follow.
    static QByteArray encodeMessage(const QByteArray &message);
    static QByteArray decodeMessage(const QByteArray &segment);

    // A writer's whole errand: attach to the segment of name, write, detach.
    // QSharedMemory::NotFound when no segment exists (nothing is sent and no
    // segment is left behind); NoError when sent.
    static QSharedMemory::SharedMemoryError sendMessage(const QString &name, const QByteArray &message);
    static QSharedMemory::SharedMemoryError sendText(const QString &name, const QByteArray &text);

private:
    static QByteArray textOf(const char *data, int size);
    static QSharedMemory::SharedMemoryError sendBytes(const QString &name, const QByteArray &bytes);

    QString m_name;
    QSharedMemory m_memory;
};

} // namespace kv
