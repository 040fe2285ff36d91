#pragma once

#include <memory>
#include <utility>

#include <QByteArray>
#include <QString>

namespace kv {

class Mailbox;

// The segment "_SYNC_IDS_" through which kv_tray hands the logged-in user's id
// and the installation's program id to kv_sync.
//
// It holds one text, the user id and the program id in decimal separated by
// one space (a negative id keeps its minus sign), serialised as a QString by
// QDataStream version 12: a 4-byte big-endian byte count L, then the text in
// UTF-16 big-endian. The segment is exactly 4 + L bytes long. kv_tray creates
// it once, just before the first start of kv_sync, and keeps it until it ends;
// a restarted kv_sync reads the same segment. The reader splits the text at
// its first space.
class SyncIds
{
public:
    static QString segmentName() { return QStringLiteral("_SYNC_IDS_"); }

    static QString text(qint64 userId, qint64 programId);
    // The serialised text, as the segment holds it.
    static QByteArray encode(qint64 userId, qint64 programId);
    static QByteArray encodeText(const QString &text);
    // The text of a segment's bytes; null when they hold no whole text.
    static QString decode(const QByteArray &bytes);

    // What the reader found in the segment.
    struct Reading
    {
        bool attached = false;
        QString errorString; // why there is no segment to read
        QString text; // null when the segment holds no whole text
    };
    // kv_sync's one reading: attaches, copies the segment without taking its
    // lock (the writer filled it before kv_sync was started), detaches at once
    // and decodes the text.
    static Reading read();

    // The text split at its first space: the user id before it, the program id
    // after it (empty when there is no space).
    static std::pair<QString, QString> split(const QString &text);

    // Creates the segment with the size of the serialised text (a segment that
    // a killed kv_tray left behind is cleared first) and writes the text under
    // its lock. Null when it cannot be created, above all while another
    // process holds it. The segment lives as long as the returned object.
    static std::unique_ptr<Mailbox> publish(qint64 userId, qint64 programId);
};

} // namespace kv
