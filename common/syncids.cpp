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
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_8);
    stream << text(userId, programId);
    return bytes;
}

std::unique_ptr<Mailbox> SyncIds::publish(qint64 userId, qint64 programId)
{
    const QByteArray bytes = encode(userId, programId);
    auto segment = std::make_unique<Mailbox>(segmentName());
    if (!segment->create(bytes.size()) || !segment->write(bytes))
        return nullptr;
    return segment;
}

} // namespace kv
