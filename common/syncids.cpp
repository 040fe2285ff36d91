/*
 * Converts the "user program" text to the QDataStream layout that the "_SYNC_IDS_" segment holds,
 * and back again. It also wraps the segment itself: publish creates and fills it for the writer,
 * read attaches, copies and decodes it for the reader, and split separates the two ids.
 */
#include "common/syncids.h"

#include <QDataStream>
#include <QIODevice>

#include "common/mailbox.h"

namespace kv {

QString SyncIds::text(qint64 userId, qint64 programId)
{
    return QString::number(userId) + QLatin1Char(' ') + QString::number(programId);
}

QByteArray SyncIds::encode(qint64 userId, qint64 programId)
{
    return encodeText(text(userId, programId));
}

QByteArray SyncIds::encodeText(const QString &text)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // The same version is used on both sides so the layout matches byte for byte: text(42, 7) is
    // "42 7", stored as a count of 8 and then 8 UTF-16 bytes, 12 bytes in all.
    stream.setVersion(QDataStream::Qt_4_8);
    stream << text;
    return bytes;
}

QString SyncIds::decode(const QByteArray &bytes)
{
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_4_8);
    QString text;
    stream >> text;
    // Too short for its byte count, or an odd one.
    if (stream.status() != QDataStream::Ok)
        return QString();
    return text;
}

SyncIds::Reading SyncIds::read()
{
    Reading reading;
    Mailbox segment(segmentName());
    reading.attached = segment.attach();
    if (!reading.attached) {
        reading.errorString = segment.errorString();
        return reading;
    }
    const QByteArray bytes = segment.peek();
    segment.detach();
    reading.text = decode(bytes);
    return reading;
}

std::pair<QString, QString> SyncIds::split(const QString &text)
{
    const int space = text.indexOf(QLatin1Char(' '));
    // "42" gives {"42", ""}, while "42 7 9" gives {"42", "7 9"}.
    if (space < 0)
        return { text, QString() };
    return { text.left(space), text.mid(space + 1) };
}

std::unique_ptr<Mailbox> SyncIds::publish(qint64 userId, qint64 programId)
{
    const QByteArray bytes = encode(userId, programId);
    auto segment = std::make_unique<Mailbox>(segmentName());
    // If either creating or writing fails, the unique_ptr destroys the Mailbox on the way out.
    if (!segment->create(bytes.size()) || !segment->write(bytes))
        return nullptr;
    return segment;
}

} // namespace kv
