/*
 * Tests the shared-memory command channel that ScannerCommandReader polls. A scheduler reader
 * creates a named segment, child readers attach to it, and commands written with
 * Mailbox::sendMessage become close or pause signals when a reader polls. Each test reads the raw
 * segment through a separate Mailbox to check what poll leaves behind. The tests establish that a
 * pause is taken once and only by the creating reader. A close stays in the segment and is
 * signalled on every poll of every attached reader.
 */
#include <QSignalSpy>
#include <QTest>

#include "common/mailbox.h"
#include "scanner/scannercommandreader.h"

using kv::Mailbox;
using kv::scanner::ScannerCommandReader;

namespace {

// Builds the segment name from the process id and a per-test suffix, so each test uses its own
// segment and two test processes running at once never share one.
QString segmentName(const char *name)
{
    return QStringLiteral("tst_%1_%2").arg(QCoreApplication::applicationPid()).arg(QLatin1String(name));
}

// Attaches a second Mailbox and copies the whole segment as raw bytes. It returns an empty array
// when attaching fails, so a size check tells a missing segment apart from a zero-filled one.
QByteArray segmentBytes(const QString &name)
{
    Mailbox viewer(name);
    return viewer.attach() ? viewer.copy() : QByteArray();
}

} // namespace

class TestScannerCommandReader : public QObject
{
    Q_OBJECT

private slots:
    void schedulerCreatesOneSegment();
    void freshSegmentHoldsNoCommand();
    void pauseIsAcknowledgedAndConsumed();
    void closeStaysForEveryAttachedProcess();
    void childLeavesPauseForScheduler();
    void otherContentIsNoCommand_data();
    void otherContentIsNoCommand();
    void pollRunsOnItsTimer();
};

// createProcessKey succeeds only for the first reader on a name; a second reader fails and reports
// alreadyExists. attachProcessKey fails until a creator exists. The segment outlives its creator
// while a child stays attached, so a new creator can take the name only after the child is
// destroyed.
void TestScannerCommandReader::schedulerCreatesOneSegment()
{
    const QString name = segmentName("one");
    auto child = std::make_unique<ScannerCommandReader>(name);
    QVERIFY(!child->attachProcessKey()); // no scheduler yet

    {
        ScannerCommandReader first(name);
        QVERIFY(first.createProcessKey());
        QCOMPARE(segmentBytes(name).size(), ScannerCommandReader::segmentSize);
        ScannerCommandReader second(name);
        QVERIFY(!second.createProcessKey());
        QVERIFY(second.alreadyExists());
        QVERIFY(child->attachProcessKey());
    }
    // The child still holds the segment of the ended scheduler.
    ScannerCommandReader later(name);
    QVERIFY(!later.createProcessKey());
    child.reset();
    QVERIFY(later.createProcessKey());
}

// A newly created segment is segmentSize zero bytes, and polling it raises neither signal.
void TestScannerCommandReader::freshSegmentHoldsNoCommand()
{
    ScannerCommandReader reader(segmentName("fresh"));
    QVERIFY(reader.createProcessKey());
    QCOMPARE(segmentBytes(segmentName("fresh")), QByteArray(ScannerCommandReader::segmentSize, '\0'));
    QSignalSpy closes(&reader, &ScannerCommandReader::close);
    QSignalSpy pauses(&reader, &ScannerCommandReader::pause);
    reader.poll();
    QCOMPARE(closes.count() + pauses.count(), 0);
}

// The first poll raises pause once and rewrites the leading bytes in place; of the four compared,
// only the first changes. Later polls then see the message as handled and stay silent. A fresh
// sendMessage overwrites it and counts again.
void TestScannerCommandReader::pauseIsAcknowledgedAndConsumed()
{
    const QString name = segmentName("pause");
    ScannerCommandReader reader(name);
    QVERIFY(reader.createProcessKey());
    QSignalSpy pauses(&reader, &ScannerCommandReader::pause);

    QCOMPARE(Mailbox::sendMessage(name, ScannerCommandReader::pauseCommand()), QSharedMemory::NoError);
    QCOMPARE(segmentBytes(name).left(4), QByteArray("\x00\x00\x00\x12", 4));
    reader.poll();
    QCOMPARE(pauses.count(), 1);
    QCOMPARE(segmentBytes(name).left(4), QByteArray("\x20\x00\x00\x12", 4));
    reader.poll();
    reader.poll();
    QCOMPARE(pauses.count(), 1);

    // The next pause command is a new toggle.
    QCOMPARE(Mailbox::sendMessage(name, ScannerCommandReader::pauseCommand()), QSharedMemory::NoError);
    reader.poll();
    QCOMPARE(pauses.count(), 2);
}

// Unlike pause, close is never consumed. Three polls on each of two readers give three close
// signals each, and afterwards the segment still decodes to closeCommand.
void TestScannerCommandReader::closeStaysForEveryAttachedProcess()
{
    const QString name = segmentName("close");
    ScannerCommandReader scheduler(name);
    QVERIFY(scheduler.createProcessKey());
    ScannerCommandReader child(name);
    QVERIFY(child.attachProcessKey());
    QSignalSpy schedulerCloses(&scheduler, &ScannerCommandReader::close);
    QSignalSpy childCloses(&child, &ScannerCommandReader::close);

    QCOMPARE(Mailbox::sendMessage(name, ScannerCommandReader::closeCommand()), QSharedMemory::NoError);
    for (int i = 0; i < 3; ++i) {
        scheduler.poll();
        child.poll();
    }
    QCOMPARE(schedulerCloses.count(), 3);
    QCOMPARE(childCloses.count(), 3);
    QCOMPARE(Mailbox::decodeMessage(segmentBytes(name)), ScannerCommandReader::closeCommand());
}

// A reader that attached rather than created ignores pause and leaves it in the segment. Only the
// creating reader raises and consumes it, and the child's poll between the scheduler's two polls
// raises nothing.
void TestScannerCommandReader::childLeavesPauseForScheduler()
{
    const QString name = segmentName("childpause");
    ScannerCommandReader scheduler(name);
    QVERIFY(scheduler.createProcessKey());
    ScannerCommandReader child(name);
    QVERIFY(child.attachProcessKey());
    QSignalSpy schedulerPauses(&scheduler, &ScannerCommandReader::pause);
    QSignalSpy childPauses(&child, &ScannerCommandReader::pause);

    QCOMPARE(Mailbox::sendMessage(name, ScannerCommandReader::pauseCommand()), QSharedMemory::NoError);
    child.poll();
    child.poll();
    QCOMPARE(childPauses.count(), 0);
    QCOMPARE(Mailbox::decodeMessage(segmentBytes(name)), ScannerCommandReader::pauseCommand());
    scheduler.poll();
    child.poll();
    scheduler.poll();
    QCOMPARE(schedulerPauses.count(), 1);
    QCOMPARE(childPauses.count(), 0);
}

// Each row is raw segment content that must parse as no command: bare text with no leading length,
// another command, lower case, an encoded close cut to its first 12 bytes, and a leading length
// the row names as beyond the segment.
void TestScannerCommandReader::otherContentIsNoCommand_data()
{
    QTest::addColumn<QByteArray>("bytes");

    QTest::addRow("close text without length") << QByteArray("_KV_SCANNER_CLOSE_");
    QTest::addRow("other command") << Mailbox::encodeMessage("_KV_SERVER_CLOSE_");
    QTest::addRow("command in lower case") << Mailbox::encodeMessage("_kv_scanner_close_");
    QTest::addRow("half-written close") << Mailbox::encodeMessage("_KV_SCANNER_CLOSE_").left(12);
    QTest::addRow("length beyond the segment") << QByteArray("\x00\x00\x00\x7f", 4) + QByteArray("_KV_SCANNER_CLOSE_");
}

// The bytes go in through a raw Mailbox write rather than sendMessage, so malformed framing
// reaches the segment unchanged. After one poll no signal fires, and the bytes are still there
// rather than cleared.
void TestScannerCommandReader::otherContentIsNoCommand()
{
    QFETCH(QByteArray, bytes);
    const QString name = segmentName("other");
    ScannerCommandReader reader(name);
    QVERIFY(reader.createProcessKey());
    Mailbox writer(name);
    QVERIFY(writer.attach());
    QVERIFY(writer.write(bytes));
    QSignalSpy closes(&reader, &ScannerCommandReader::close);
    QSignalSpy pauses(&reader, &ScannerCommandReader::pause);
    reader.poll();
    QCOMPARE(closes.count() + pauses.count(), 0);
    QCOMPARE(segmentBytes(name).left(bytes.size()), bytes); // left in place
}

// Given an interval, the reader polls on its own timer without explicit poll calls. Because close
// is never consumed, repeated timer polls raise it at least twice within QTRY_VERIFY's wait.
void TestScannerCommandReader::pollRunsOnItsTimer()
{
    const QString name = segmentName("timer");
    ScannerCommandReader reader(name, 10);
    QVERIFY(reader.createProcessKey());
    QSignalSpy closes(&reader, &ScannerCommandReader::close);
    QCOMPARE(Mailbox::sendMessage(name, ScannerCommandReader::closeCommand()), QSharedMemory::NoError);
    QTRY_VERIFY(closes.count() >= 2);
}

QTEST_GUILESS_MAIN(TestScannerCommandReader)

#include "tst_scannercommandreader.moc"
