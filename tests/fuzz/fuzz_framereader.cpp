// Feeds a stream of framed messages, cut into pieces (see kv::fuzz::pieces),
// to FrameReader in both ways its users read: append() with each piece, and
// readFrom() on a device the pieces arrive in. Both must give the messages a
// plain reading of the stream gives, and stop at the same too-long frame.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include "common/framedmessage.h"
#include "tests/fuzz/fuzzsupport.h"

namespace {

// Small enough that the fuzzer meets it; the readers of the suite use larger ones.
constexpr quint32 maxLength = 4096;

struct Reading
{
    QList<QByteArray> messages;
    bool tooLong = false;
};

// The stream read front to back, frame by frame.
Reading expected(const QByteArray &stream)
{
    Reading reading;
    int at = 0;
    while (stream.size() - at >= 4) {
        const quint32 length = qFromBigEndian<quint32>(stream.constData() + at);
        if (length == 0xffffffffu) {
            reading.messages.append(QByteArray());
            at += 4;
            continue;
        }
        if (length > maxLength) {
            reading.tooLong = true;
            break;
        }
        if (quint32(stream.size() - at - 4) < length)
            break;
        reading.messages.append(stream.mid(at + 4, int(length)));
        at += 4 + int(length);
    }
    return reading;
}

void check(const Reading &got, const Reading &want)
{
    if (got.messages != want.messages || got.tooLong != want.tooLong)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = kv::fuzz::bytesOf(data, size);
    const QList<QByteArray> pieces = kv::fuzz::pieces(input);
    const Reading want = expected(input.mid(1));

    // Appended piece by piece, every complete frame taken at once.
    Reading appended;
    kv::FrameReader appending(maxLength);
    for (const QByteArray &piece : pieces) {
        kv::FrameReader::Status status = appending.append(piece);
        while (status == kv::FrameReader::Complete) {
            const quint32 announced = appending.announcedLength();
            const QByteArray message = appending.takeMessage();
            if (announced != 0xffffffffu && quint32(message.size()) != announced)
                std::abort();
            appended.messages.append(message);
            status = appending.status();
        }
        if (status == kv::FrameReader::TooLong) {
            if (appending.announcedLength() <= maxLength || appending.append("more") != kv::FrameReader::TooLong)
                std::abort();
            appended.tooLong = true;
            break;
        }
    }
    check(appended, want);

    // Read from a device as the bytes arrive; the reader must take no byte
    // beyond its frame.
    Reading read;
    kv::fuzz::PieceDevice device;
    kv::FrameReader reading(maxLength);
    for (const QByteArray &piece : pieces) {
        device.arrive(piece);
        for (;;) {
            const kv::FrameReader::Status status = reading.readFrom(&device);
            if (status == kv::FrameReader::Complete) {
                read.messages.append(reading.takeMessage());
                continue;
            }
            if (status == kv::FrameReader::TooLong)
                read.tooLong = true;
            else if (device.bytesAvailable() > 0)
                std::abort(); // incomplete with bytes still waiting
            break;
        }
        if (read.tooLong)
            break;
    }
    check(read, want);
    return 0;
}
