#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace kv::test {

// What crossed a host's network interfaces: tcpdump writing every packet of
// every interface of the host into a file, and the TCP streams read back out
// of that file. Needs root and tcpdump (see unavailable()).
class PacketCapture
{
public:
    // One direction of one TCP connection, its bytes put back in order.
    struct Stream
    {
        QHostAddress from;
        quint16 fromPort = 0;
        QHostAddress to;
        quint16 toPort = 0;
        QByteArray bytes;
    };

    // Why no capture can be made here; empty when it can.
    static QString unavailable();

    PacketCapture() = default;
    ~PacketCapture();
    PacketCapture(const PacketCapture &) = delete;
    PacketCapture &operator=(const PacketCapture &) = delete;

    // Starts tcpdump through `launcher` (the command of the host to watch,
    // see TestNetwork::launcher()) and waits until it captures.
    bool start(const QStringList &launcher);
    // Ends tcpdump, which writes out what it holds; true when it ended well
    // and dropped no packet.
    bool stop();
    QString errorString() const { return m_error; }

    // The capture file as tcpdump wrote it.
    QByteArray file() const;
    // The TCP streams of IPv4 packets in the file, in the order their first
    // packet came. Each direction of a connection is a stream of its own.
    QList<Stream> streams() const;

    // Reads the streams out of a capture file (pcap, of the link types
    // tcpdump writes for "any" interface or for one Ethernet interface);
    // false when the file is not one.
    static bool readStreams(const QByteArray &file, QList<Stream> *streams);

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_error;
};

} // namespace kv::test
