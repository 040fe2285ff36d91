/*
 * Reads a TLS ClientHello or ServerHello out of recorded bytes and fills a TlsHello. readTlsHello
 * first joins the payloads of the leading handshake records, so a hello split over several records
 * reads as one message, then walks it with Cursor, whose ok() turns false for good once any read
 * or skip passes the end.
 */
#include "tests/support/tlshello.h"

namespace kv::test {

namespace {

// Reads big-endian numbers and skips fields, stopping for good at the end.
class Cursor
{
public:
    explicit Cursor(const QByteArray &bytes)
        : m_bytes(bytes)
    { }

    bool ok() const { return m_ok; }
    // Past the end, missing bytes count as zero and ok() turns false; for example, bytes 01 02
    // read with size 3 give 0x010200.
    quint32 number(int size)
    {
        quint32 value = 0;
        for (int i = 0; i < size; ++i)
            value = (value << 8) | byte();
        return value;
    }
    void skip(int size)
    {
        if (size < 0 || m_at + size > m_bytes.size())
            m_ok = false;
        else
            m_at += size;
    }
    bool atEnd() const { return m_at >= m_bytes.size(); }

private:
    quint8 byte()
    {
        if (m_at >= m_bytes.size()) {
            m_ok = false;
            return 0;
        }
        return quint8(m_bytes.at(m_at++));
    }

    const QByteArray &m_bytes;
    int m_at = 0;
    bool m_ok = true;
};

constexpr quint8 handshakeRecord = 22;
constexpr quint8 clientHello = 1;
constexpr quint8 serverHello = 2;
constexpr quint16 preSharedKeyExtension = 41;

} // namespace

TlsHello readTlsHello(const QByteArray &bytes)
{
    // The handshake messages of the records that open the bytes.
    QByteArray handshake;
    // Each record is a 5-byte header (type, version, 2-byte length) and then its payload; the loop
    // stops at a record of another type or at a cut-off header.
    for (int at = 0; at + 5 <= bytes.size() && quint8(bytes.at(at)) == handshakeRecord;) {
        const int length = (quint8(bytes.at(at + 3)) << 8) | quint8(bytes.at(at + 4));
        handshake += bytes.mid(at + 5, length);
        at += 5 + length;
    }

    TlsHello hello;
    Cursor in(handshake);
    const quint32 type = in.number(1);
    const int length = int(in.number(3));
    // The message's 3-byte length must fit in the joined bytes after its 4-byte header, or the
    // result stays invalid.
    if (!in.ok() || (type != clientHello && type != serverHello) || handshake.size() < 4 + length)
        return hello;
    hello.fromServer = type == serverHello;
    in.skip(2 + 32); // version, random
    in.skip(int(in.number(1))); // session id
    if (hello.fromServer) {
        hello.cipherSuite = quint16(in.number(2));
        in.skip(1); // compression
    } else {
        in.skip(int(in.number(2))); // cipher suites
        in.skip(int(in.number(1))); // compressions
    }
    const int extensions = int(in.number(2));
    int read = 0;
    // The extension block's declared length bounds the loop, and each extension adds its 4-byte
    // header plus body to `read`.
    while (in.ok() && read < extensions) {
        const quint32 extension = in.number(2);
        const int size = int(in.number(2));
        in.skip(size);
        read += 4 + size;
        hello.preSharedKey = hello.preSharedKey || extension == preSharedKeyExtension;
    }
    hello.valid = in.ok();
    return hello;
}

} // namespace kv::test
