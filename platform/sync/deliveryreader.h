#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QSet>
#include <QStringList>

namespace kv::platform {

// What a reply to a device asks of the store.
struct DeliveryQuery
{
    int uid = 0;
    int pid = 0;
    qint64 now = 0; // the pass's time
    qint64 keepFrom = 0; // links that arrived before are past their keeping time
    qint64 heldUntil = 0; // a read mark's link reached the device at most this late
    int replyLimit = 0; // changes per reply
    int readMarkLimit = 0; // read marks per reply
};

// Where a reply starts.
struct DeliveryStart
{
    qint64 lastChange = 0; // the user's last change number
    qint64 cursor = 0; // the device's: the reply carries the changes after it
};

// A change the reply may carry, as the store keeps it.
struct StoredChange
{
    int kind = 0;
    bool removed = false;
    qint64 channel = 0; // the channel a link or block names (0: none)
    QByteArray body; // as the reply carries it
    qint64 number = 0; // the change's
    qint64 key = 0; // a channel's id
};

// Reads one reply from one back end, in this order: where it starts, the
// changes after the device's cursor, the channels they name, the read marks
// due. A failure is the store's (its transaction fails) and reads as the end.
class DeliveryReader
{
public:
    virtual ~DeliveryReader() = default;

    // False when the reply cannot be read.
    virtual bool start(DeliveryStart *start) = 0;
    // The next change, oldest first, up to one past the reply's limit; false
    // at the end.
    virtual bool next(StoredChange *change) = 0;
    // Adds the bodies of the channels the carried changes name (`named`, ids)
    // but do not carry (`sent`), once the reader has been read as far as the
    // reply goes.
    virtual void addChannels(const QSet<qint64> &named, const QSet<qint64> &sent, QByteArrayList *bodies) = 0;
    // The syncHashes of the read marks due, oldest first, up to one past the
    // query's limit.
    virtual QStringList readMarks() = 0;
};

} // namespace kv::platform
