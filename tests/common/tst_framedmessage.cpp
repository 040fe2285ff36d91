/*
 * Tests FramedMessage::encode() and FrameReader: encode() puts a four-byte length header in front
 * of the message bytes, and FrameReader gathers such frames from appended pieces or from a device
 * and reports Incomplete, Complete or TooLong. The tests cut frames at every byte, check the
 * length limit and the reset after a refusal, keep the bytes of a following frame, read one frame
 * at a time from a device, and gather a frame that arrives in pieces over a local TCP connection.
 */
#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "common/framedmessage.h"

using kv::FrameReader;

class TestFramedMessage : public QObject
{
    Q_OBJECT

private slots:
    void encodesLengthThenBytes_data();
    void encodesLengthThenBytes();
    void gathersFrameSplitAtEveryByte();
    void gathersFrameByteByByte();
    void nullArrayIsEmptyMessage();
    void refusesLengthBeyondLimit_data();
    void refusesLengthBeyondLimit();
    void keepsBytesOfNextFrame();
    void readsOnlyItsFrameFromDevice();
    void gathersFrameSentInPiecesOverSocket();
};

void TestFramedMessage::encodesLengthThenBytes_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("frameHex");

    // The header holds the byte count, here the six bytes of the quoted word, and the message
    // bytes follow unchanged.
    QTest::addRow("done reply") << QByteArray("\"done\"") << QByteArray("0000000622646f6e6522");
    QTest::addRow("empty") << QByteArray("") << QByteArray("00000000");
    // A null array gets a different length from an empty one, so the two stay apart inside the
    // frame.
    QTest::addRow("null") << QByteArray() << QByteArray("ffffffff");
}

void TestFramedMessage::encodesLengthThenBytes()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, frameHex);
    QCOMPARE(kv::FramedMessage::encode(message).toHex(), frameHex);
}

void TestFramedMessage::gathersFrameSplitAtEveryByte()
{
    const QByteArray message(R"({"uid":7,"pid":3,"srv":"127.0.0.1"})");
    const QByteArray frame = kv::FramedMessage::encode(message);
    // A split at 0 sends nothing in the first append, and a split at frame.size() sends everything
    // in it, so the final append is empty and must still report Complete; the cuts in between fall
    // inside the header and inside the body.
    for (int split = 0; split <= frame.size(); ++split) {
        FrameReader reader;
        const auto first = reader.append(frame.left(split));
        QCOMPARE(first, split == frame.size() ? FrameReader::Complete : FrameReader::Incomplete);
        QCOMPARE(reader.append(frame.mid(split)), FrameReader::Complete);
        QVERIFY2(reader.message() == message, qPrintable(QStringLiteral("split at %1").arg(split)));
    }
}

void TestFramedMessage::gathersFrameByteByByte()
{
    const QByteArray message(300, 'x'); // length 0x0000012c: more than one byte of the header is set
    const QByteArray frame = kv::FramedMessage::encode(message);
    FrameReader reader;
    for (int i = 0; i < frame.size() - 1; ++i)
        QCOMPARE(reader.append(frame.mid(i, 1)), FrameReader::Incomplete);
    QCOMPARE(reader.append(frame.right(1)), FrameReader::Complete);
    // announcedLength() is the length taken from the header; takeMessage() hands the message out
    // and leaves the reader Incomplete, ready for the next frame.
    QCOMPARE(reader.announcedLength(), 300u);
    QCOMPARE(reader.takeMessage(), message);
    QCOMPARE(reader.status(), FrameReader::Incomplete);
}

void TestFramedMessage::nullArrayIsEmptyMessage()
{
    FrameReader reader;
    QCOMPARE(reader.append(QByteArray::fromHex("ffffff")), FrameReader::Incomplete);
    // The null marker completes the frame right after its header, with no body bytes, and the
    // message is empty.
    QCOMPARE(reader.append(QByteArray::fromHex("ff")), FrameReader::Complete);
    QVERIFY(reader.message().isEmpty());
    QCOMPARE(reader.takeMessage(), QByteArray());

    // The reader takes a zero-length frame directly after the null one, without a reset.
    QCOMPARE(reader.append(QByteArray::fromHex("00000000")), FrameReader::Complete);
    QVERIFY(reader.takeMessage().isEmpty());
}

void TestFramedMessage::refusesLengthBeyondLimit_data()
{
    QTest::addColumn<quint32>("limit");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("status");

    // The limit is inclusive: a length one above defaultMaxLength is refused.
    QTest::addRow("default limit, one byte over")
        << kv::FramedMessage::defaultMaxLength << QByteArray::fromHex("01000001") << int(FrameReader::TooLong);
    // A length exactly at the limit is accepted and then waits for its body.
    QTest::addRow("default limit, exactly")
        << kv::FramedMessage::defaultMaxLength << QByteArray::fromHex("01000000") << int(FrameReader::Incomplete);
    // Every bit but the last is set, so this is an ordinary length, not the null marker, and it is
    // over the limit.
    QTest::addRow("almost null") << kv::FramedMessage::defaultMaxLength << QByteArray::fromHex("fffffffe")
                                 << int(FrameReader::TooLong);
    QTest::addRow("small limit") << 10u << QByteArray::fromHex("0000000b") << int(FrameReader::TooLong);
}

void TestFramedMessage::refusesLengthBeyondLimit()
{
    QFETCH(quint32, limit);
    QFETCH(QByteArray, header);
    QFETCH(int, status);
    FrameReader reader(limit);
    // The refusal comes from the header alone, even though a few body bytes follow it.
    QCOMPARE(int(reader.append(header + "abc")), status);
    if (status != FrameReader::TooLong)
        return;
    // Nothing further is taken in until the reader starts over.
    QCOMPARE(reader.append(QByteArray(64, 'y')), FrameReader::TooLong);
    QVERIFY(reader.message().isEmpty());

    QBuffer device;
    device.setData(header + QByteArray(64, 'z'));
    QVERIFY(device.open(QIODevice::ReadOnly));
    FrameReader fromDevice(limit);
    // A device read also stops once the length is refused and leaves the body unread.
    QCOMPARE(fromDevice.readFrom(&device), FrameReader::TooLong);
    QCOMPARE(device.pos(), 4); // the header only

    // Only reset() clears the TooLong state; after it, a normal frame is read.
    reader.reset();
    QCOMPARE(reader.append(kv::FramedMessage::encode("ok")), FrameReader::Complete);
    QCOMPARE(reader.message(), QByteArray("ok"));
}

void TestFramedMessage::keepsBytesOfNextFrame()
{
    FrameReader reader;
    // The stream holds a whole frame, an empty frame, and the first five bytes of a third frame:
    // its header and one body byte.
    const QByteArray stream = kv::FramedMessage::encode("one") + kv::FramedMessage::encode(QByteArray())
        + kv::FramedMessage::encode("three").left(5);
    QCOMPARE(reader.append(stream), FrameReader::Complete);
    QCOMPARE(reader.takeMessage(), QByteArray("one"));
    // Once the first message is taken, the reader is Complete again from the buffered empty frame,
    // without any new append.
    QCOMPARE(reader.status(), FrameReader::Complete);
    QCOMPARE(reader.takeMessage(), QByteArray());
    // Only the partial third frame remains, so the status stays Incomplete until the rest arrives.
    QCOMPARE(reader.status(), FrameReader::Incomplete);
    QCOMPARE(reader.append("hree"), FrameReader::Complete);
    QCOMPARE(reader.takeMessage(), QByteArray("three"));
}

void TestFramedMessage::readsOnlyItsFrameFromDevice()
{
    const QByteArray first = kv::FramedMessage::encode("first");
    QBuffer device;
    device.setData(first + kv::FramedMessage::encode("second"));
    QVERIFY(device.open(QIODevice::ReadOnly));
    FrameReader reader;
    // readFrom() takes only the bytes of one frame, so the device position stops at the end of the
    // first frame and the second is left for the next call.
    QCOMPARE(reader.readFrom(&device), FrameReader::Complete);
    QCOMPARE(reader.takeMessage(), QByteArray("first"));
    QCOMPARE(device.pos(), first.size());
    QCOMPARE(reader.readFrom(&device), FrameReader::Complete);
    QCOMPARE(reader.takeMessage(), QByteArray("second"));
    QVERIFY(device.atEnd());
}

// A reply that TCP delivers in several pieces is gathered whole.
void TestFramedMessage::gathersFrameSentInPiecesOverSocket()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *peer = server.nextPendingConnection();
    QVERIFY(peer);
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);

    const QByteArray message = QByteArray("[") + QByteArray(5000, 'a') + QByteArray("]");
    const QByteArray frame = kv::FramedMessage::encode(message);
    FrameReader reader;
    qint64 received = 0;
    // Each readyRead adds the bytes the reader took from the socket, so the loop can wait until
    // every piece written is consumed.
    connect(&client, &QTcpSocket::readyRead, this, [&] {
        const qint64 before = client.bytesAvailable();
        reader.readFrom(&client);
        received += before - client.bytesAvailable();
    });
    const QVector<int> cuts { 2, 7, 2000, int(frame.size()) }; // inside the header, just after it, mid-text, end
    int from = 0;
    for (int to : cuts) {
        peer->write(frame.mid(from, to - from));
        QVERIFY(peer->waitForBytesWritten(5000));
        // Waits until the reader has taken exactly the bytes sent so far, then checks that only
        // the last piece completes the frame.
        QTRY_COMPARE(received, qint64(to));
        QCOMPARE(reader.status(), to == frame.size() ? FrameReader::Complete : FrameReader::Incomplete);
        from = to;
    }
    QTRY_COMPARE(reader.status(), FrameReader::Complete);
    QCOMPARE(reader.message(), message);
}

// A core application provides the event loop that the socket signals and QTRY_COMPARE need.
QTEST_GUILESS_MAIN(TestFramedMessage)
#include "tst_framedmessage.moc"
