#include "tests/support/packetcapture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QtEndian>

#include <unistd.h>

namespace kv::test {

namespace {

QString tcpdumpCommand()
{
    return QStandardPaths::findExecutable(QStringLiteral("tcpdump"),
        { QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin"), QStringLiteral("/bin"), QStringLiteral("/sbin") });
}

// Reads the file's numbers in the byte order its magic number shows.
class Reader
{
public:
    Reader(const QByteArray &bytes, bool bigEndian)
        : m_bytes(bytes)
        , m_bigEndian(bigEndian)
    { }
    quint32 u32(int at) const
    {
        const auto *p = reinterpret_cast<const uchar *>(m_bytes.constData() + at);
        return m_bigEndian ? qFromBigEndian<quint32>(p) : qFromLittleEndian<quint32>(p);
    }

private:
    const QByteArray &m_bytes;
    bool m_bigEndian;
};

quint16 be16(const uchar *p)
{
    return qFromBigEndian<quint16>(p);
}

quint32 be32(const uchar *p)
{
    return qFromBigEndian<quint32>(p);
}

// Where the network layer starts in a packet of the link type, and where its
// protocol number (0x0800 for IPv4) is; -1 for a link type not read here.
bool linkLayout(quint32 linkType, int *headerSize, int *protocolAt)
{
    switch (linkType) {
    case 1: // Ethernet
        *headerSize = 14;
        *protocolAt = 12;
        return true;
    case 113: // Linux cooked capture ("any" interface, older libpcap)
        *headerSize = 16;
        *protocolAt = 14;
        return true;
    case 276: // Linux cooked capture v2 ("any" interface)
        *headerSize = 20;
        *protocolAt = 0;
        return true;
    default:
        return false;
    }
}

// Bytes of one direction gathered by their place in the stream.
struct Gathering
{
    PacketCapture::Stream stream;
    quint32 base = 0; // the sequence number of the stream's first byte
    bool based = false;
};

} // namespace

QString PacketCapture::unavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root to capture packets");
    if (tcpdumpCommand().isEmpty())
        return QStringLiteral("tcpdump is missing");
    return {};
}

PacketCapture::~PacketCapture()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool PacketCapture::start(const QStringList &launcher)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    // --immediate-mode and -U: each packet reaches the file as it comes, not
    // once a buffer is full (a buffer not yet full when tcpdump ends is lost);
    // -B: a ring of 64 MiB, so that a busy machine drops nothing while
    // tcpdump waits for its turn; -Z root: tcpdump keeps the rights to write
    // into the test's folder.
    const QStringList command = launcher
        + QStringList { tcpdumpCommand(),
              QStringLiteral("-i"),
              QStringLiteral("any"),
              QStringLiteral("-n"),
              QStringLiteral("--immediate-mode"),
              QStringLiteral("-B"),
              QStringLiteral("65536"),
              QStringLiteral("-U"),
              QStringLiteral("-Z"),
              QStringLiteral("root"),
              QStringLiteral("-w"),
              m_dir.filePath(QStringLiteral("capture.pcap")) };
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(command.first(), command.mid(1));
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("tcpdump did not start: ") + m_process.errorString();
        return false;
    }
    QByteArray said;
    const QDeadlineTimer deadline(15000);
    while (!said.contains("listening on") && m_process.state() == QProcess::Running && !deadline.hasExpired()) {
        m_process.waitForReadyRead(100);
        said += m_process.readAllStandardError();
    }
    if (!said.contains("listening on")) {
        m_error = QStringLiteral("tcpdump does not capture: ") + QString::fromLocal8Bit(said);
        return false;
    }
    return true;
}

bool PacketCapture::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return false;
    // The last packets may still be on their way to the file: it has to
    // stay the same for a while first.
    const QString path = m_dir.filePath(QStringLiteral("capture.pcap"));
    qint64 size = -1;
    const QDeadlineTimer deadline(10000);
    while (QFileInfo(path).size() != size && !deadline.hasExpired()) {
        size = QFileInfo(path).size();
        QThread::msleep(300);
    }
    // SIGTERM: tcpdump writes out what it holds and its counts.
    m_process.terminate();
    if (!m_process.waitForFinished(15000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
        m_error = QStringLiteral("tcpdump did not end");
        return false;
    }
    const QString said = QString::fromLocal8Bit(m_process.readAllStandardError());
    static const QRegularExpression dropped(QStringLiteral("(\\d+) packets? dropped by kernel"));
    const QRegularExpressionMatch match = dropped.match(said);
    if (!match.hasMatch() || match.captured(1) != QLatin1String("0")) {
        m_error = QStringLiteral("tcpdump lost packets or said nothing of them: ") + said;
        return false;
    }
    return true;
}

QByteArray PacketCapture::file() const
{
    QFile file(m_dir.filePath(QStringLiteral("capture.pcap")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<PacketCapture::Stream> PacketCapture::streams() const
{
    QList<Stream> found;
    readStreams(file(), &found);
    return found;
}

bool PacketCapture::readStreams(const QByteArray &file, QList<Stream> *streams)
{
    streams->clear();
    if (file.size() < 24)
        return false;
    const quint32 magic = qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(file.constData()));
    bool bigEndian = false;
    if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d)
        bigEndian = false;
    else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1)
        bigEndian = true;
    else
        return false;
    const Reader reader(file, bigEndian);
    int headerSize = 0;
    int protocolAt = 0;
    if (!linkLayout(reader.u32(20), &headerSize, &protocolAt))
        return false;

    QList<Gathering> gathered;
    QHash<QString, int> byConnection;
    int at = 24;
    while (at + 16 <= file.size()) {
        const int length = static_cast<int>(reader.u32(at + 8));
        const int start = at + 16;
        at = start + length;
        if (length < 0 || at > file.size())
            return false;
        if (length < headerSize + 20)
            continue;
        const auto *packet = reinterpret_cast<const uchar *>(file.constData() + start);
        if (be16(packet + protocolAt) != 0x0800)
            continue; // not IPv4
        const uchar *ipHeader = packet + headerSize;
        const int ipLength = (ipHeader[0] & 0x0f) * 4;
        const int total = be16(ipHeader + 2);
        if ((ipHeader[0] >> 4) != 4 || ipHeader[9] != 6 || ipLength < 20 || headerSize + total > length)
            continue; // not TCP, or cut short
        const uchar *tcp = ipHeader + ipLength;
        if (total < ipLength + 20)
            continue;
        const int tcpLength = (tcp[12] >> 4) * 4;
        const int payload = total - ipLength - tcpLength;
        if (tcpLength < 20 || payload < 0)
            continue;
        Stream stream;
        stream.from = QHostAddress(be32(ipHeader + 12));
        stream.to = QHostAddress(be32(ipHeader + 16));
        stream.fromPort = be16(tcp);
        stream.toPort = be16(tcp + 2);
        const QString key = QStringLiteral("%1:%2>%3:%4")
                                .arg(stream.from.toString())
                                .arg(stream.fromPort)
                                .arg(stream.to.toString())
                                .arg(stream.toPort);
        const bool syn = (tcp[13] & 0x02) != 0;
        const quint32 sequence = be32(tcp + 4);
        int index = byConnection.value(key, -1);
        // A client may open a new connection from the port of one that has
        // ended (the server closed first, so the client kept no wait on it):
        // its first packet, numbered from a sequence number of its own,
        // starts a stream of its own. The same first packet seen again (on
        // two interfaces, or sent again) does not.
        if (index >= 0 && syn && gathered.at(index).based && gathered.at(index).base != sequence + 1)
            index = -1;
        if (index < 0) {
            index = gathered.size();
            byConnection.insert(key, index);
            gathered.append({ stream, 0, false });
        }
        Gathering &g = gathered[index];
        if (syn) {
            g.base = sequence + 1;
            g.based = true;
        }
        if (payload == 0)
            continue;
        if (!g.based) {
            g.base = sequence;
            g.based = true;
        }
        // A packet seen on two interfaces, or sent again, lands on the
        // same place.
        const quint32 offset = sequence - g.base;
        if (offset > 64u * 1024u * 1024u)
            continue;
        QByteArray &bytes = g.stream.bytes;
        const int end = static_cast<int>(offset) + payload;
        if (bytes.size() < end)
            bytes.append(QByteArray(end - bytes.size(), '\0'));
        std::copy(tcp + tcpLength, tcp + tcpLength + payload, bytes.begin() + offset);
    }
    for (const Gathering &g : gathered)
        streams->append(g.stream);
    return true;
}

} // namespace kv::test
