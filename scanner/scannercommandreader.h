#pragma once

#include <QObject>

#include "common/mailbox.h"

namespace kv::scanner {

// kv_scanner's side of its mailbox segment "_KV_SCANNER_PROCESS_": the
// segment marks that a scheduler runs, and other programs write commands into
// it (a serialised byte array, see kv::Mailbox).
//
// The scheduler creates the segment, the page-loading child attaches to it.
// Both poll it every 500 ms (ScannerTimings::mailboxPoll):
// - "_KV_SCANNER_CLOSE_" emits close() at every poll; the command stays in the
//   segment so that every attached process ends.
// - "_KV_SCANNER_PAUSE_" is acted on by the scheduler only: it writes one space
//   over the first byte (which consumes the command) and emits pause().
// Anything else is left in place and ignored.
class ScannerCommandReader : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScannerCommandReader)

public:
    static QString defaultSegmentName() { return QStringLiteral("_KV_SCANNER_PROCESS_"); }
    static QByteArray closeCommand() { return QByteArrayLiteral("_KV_SCANNER_CLOSE_"); }
    static QByteArray pauseCommand() { return QByteArrayLiteral("_KV_SCANNER_PAUSE_"); }
    // Room for the longest command as a message: 4 bytes of length and 18 of text.
    static constexpr int segmentSize = 22;

    // segmentName: tests pass names of their own; the program uses the default.
    // pollMs: 0 takes ScannerTimings::current().mailboxPoll.
    explicit ScannerCommandReader(
        const QString &segmentName = defaultSegmentName(), int pollMs = 0, QObject *parent = nullptr);
    ~ScannerCommandReader() override; // detaches

    // Scheduler: creates the segment (all zeros). false when a live process
    // holds it already (another scheduler, or a child of an ended one) or the
    // creation failed; errorString() then tells which.
    bool createProcessKey();
    // Page-loading child: attaches to the scheduler's segment; false when none exists.
    bool attachProcessKey();

    QString errorString() const { return m_mailbox.errorString(); }
    bool alreadyExists() const { return m_mailbox.error() == QSharedMemory::AlreadyExists; }

    // One poll, as the timer runs it.
    void poll();

signals:
    void close();
    void pause();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    Mailbox m_mailbox;
    bool m_scheduler = false; // created the segment: acknowledges pause commands
    int m_timerId = 0;
};

} // namespace kv::scanner
