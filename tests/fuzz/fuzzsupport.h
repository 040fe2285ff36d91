#pragma once

// What the fuzz targets share: the set-up every target needs once per
// process, and the cutting of the fuzzer's bytes into the pieces in which a
// reader gets them from a connection.

#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>

namespace kv::fuzz {

// Once per process, before the first input (the LLVMFuzzerInitialize of
// fuzzsupport.cpp calls it for a target without one of its own): an application object unless
// there is one (the corpus replay test makes its own), the crash handler off
// (it would end a crashed target quietly), Qt's messages dropped but for
// fatal ones (hostile input makes readers warn, which is no finding), and a
// private working folder, made the current directory, whose line logs
// ("sync.log" and the like) lead to /dev/null. Paths given to a target must
// therefore be absolute (scripts/fuzz.sh gives them so).
void initialize(int *argc, char ***argv);
// That folder; it goes when the process ends normally.
QString workFolder();

inline QByteArray bytesOf(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

// A stream that arrives in pieces. The first byte chooses the cut: 0 hands
// the rest over whole, n > 0 cuts it into pieces of 1, 2, ..., n bytes, over
// and over, so that the fuzzer tries every split of a header as well as
// larger reads.
QList<QByteArray> pieces(const QByteArray &input);

// A sequential device that holds what has arrived and not yet been read,
// as a socket does between two read notices.
class PieceDevice : public QIODevice
{
public:
    PieceDevice();
    void arrive(const QByteArray &bytes) { m_pending += bytes; }
    qint64 bytesAvailable() const override { return m_pending.size() + QIODevice::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_pending;
};

} // namespace kv::fuzz
