/*
 * Checks SyncIds, which publishes a user id and a program id as one text in a shared segment named
 * by SyncIds::segmentName(), and reads that text back and splits it. publish() returns a holder:
 * while it lives, the segment is kept and a second publish() fails. read() returns a Reading that
 * says whether a segment was attached, gives an error string, and gives the text, which stays null
 * unless the bytes form a whole text. split() cuts a text at its first space into the user part
 * and the program part. readerWithoutASegmentSaysWhy expects that no earlier test has left a
 * segment behind.
 */
#include <QTest>

#include "common/mailbox.h"
#include "common/syncids.h"

using kv::Mailbox;
using kv::SyncIds;

// The segment that hands the user and program ids to kv_sync.
class TestSyncIds : public QObject
{
    Q_OBJECT

private slots:
    void holdsTheIdsAsOneText_data();
    void holdsTheIdsAsOneText();
    void secondWriterIsRefusedWhileTheFirstHoldsIt();
    void readerTakesOnlyAWholeText_data();
    void readerTakesOnlyAWholeText();
    void readerWithoutASegmentSaysWhy();
};

void TestSyncIds::holdsTheIdsAsOneText_data()
{
    QTest::addColumn<qint64>("userId");
    QTest::addColumn<qint64>("programId");
    QTest::addColumn<QByteArray>("bytes");

    // Each row gives the exact bytes encode() must produce. The last row shows that a negative
    // program id is encoded, not refused.
    QTest::addRow("5 and 7") << qint64(5) << qint64(7) << QByteArray::fromHex("00000006003500200037");
    QTest::addRow("17 and 42") << qint64(17) << qint64(42) << QByteArray::fromHex("0000000a00310037002000340032");
    QTest::addRow("negative program id") << qint64(3) << qint64(-1) << QByteArray::fromHex("0000000800330020002d0031");
}

void TestSyncIds::holdsTheIdsAsOneText()
{
    QFETCH(qint64, userId);
    QFETCH(qint64, programId);
    QFETCH(QByteArray, bytes);

    // encode() is compared before anything is published, so a mismatch here points at the encoding
    // rather than at the segment.
    QCOMPARE(SyncIds::encode(userId, programId), bytes);
    const auto segment = SyncIds::publish(userId, programId);
    QVERIFY(segment);
    // A separate raw Mailbox attaches under the same name. It checks the bytes publish() actually
    // wrote, without going through SyncIds::read().
    Mailbox reader(SyncIds::segmentName());
    QVERIFY(reader.attach());
    // The whole segment: exactly the text's size.
    QCOMPARE(reader.copy(), bytes);

    // read(), text() and split() must agree, so publishing, reading and splitting give back the
    // decimal forms of both ids.
    const SyncIds::Reading reading = SyncIds::read();
    QVERIFY(reading.attached);
    QCOMPARE(reading.text, SyncIds::text(userId, programId));
    QCOMPARE(SyncIds::split(reading.text), std::make_pair(QString::number(userId), QString::number(programId)));
}

void TestSyncIds::secondWriterIsRefusedWhileTheFirstHoldsIt()
{
    auto first = SyncIds::publish(5, 7);
    QVERIFY(first);
    // The second publish is refused rather than overwriting the live segment, and the test checks
    // only its falsy result.
    QVERIFY(!SyncIds::publish(6, 8));
    // Given up with its holder: the next one can have it.
    first.reset();
    QVERIFY(SyncIds::publish(6, 8));
}

void TestSyncIds::readerTakesOnlyAWholeText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text"); // null: no text
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("programId");

    // twelve is reused so that the "cut short" row drops exactly the last byte of a valid
    // encoding.
    const QByteArray twelve = SyncIds::encodeText(QStringLiteral("12 34"));
    QTest::addRow("12 34") << twelve << QStringLiteral("12 34") << QStringLiteral("12") << QStringLiteral("34");
    // Only the first space splits, so the rest, spaces included, becomes the program id.
    QTest::addRow("split at the first space") << SyncIds::encodeText(QStringLiteral("1 2 3")) << QStringLiteral("1 2 3")
                                              << QStringLiteral("1") << QStringLiteral("2 3");
    // A text without a space is still a whole text, and its program part comes back empty.
    QTest::addRow("no space") << SyncIds::encodeText(QStringLiteral("12")) << QStringLiteral("12")
                              << QStringLiteral("12") << QString();
    // Truncated, odd-length and too-short inputs must all give a null text, never a partial one.
    // The split columns are unused in these rows.
    QTest::addRow("cut short") << twelve.left(twelve.size() - 1) << QString() << QString() << QString();
    QTest::addRow("odd byte count") << QByteArray::fromHex("0000000300310032") << QString() << QString() << QString();
    QTest::addRow("no length") << QByteArray::fromHex("0000") << QString() << QString() << QString();
}

void TestSyncIds::readerTakesOnlyAWholeText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(QString, userId);
    QFETCH(QString, programId);

    Mailbox segment(SyncIds::segmentName());
    // The segment is created at the row's exact size, so read() sees only the row's bytes.
    QVERIFY(segment.create(bytes.size()));
    QVERIFY(segment.write(bytes));
    const SyncIds::Reading reading = SyncIds::read();
    QVERIFY(reading.attached);
    // QCOMPARE treats null and empty QStrings as equal, so nullness is checked on its own first.
    QCOMPARE(reading.text.isNull(), text.isNull());
    QCOMPARE(reading.text, text);
    if (!text.isNull())
        QCOMPARE(SyncIds::split(reading.text), std::make_pair(userId, programId));
}

void TestSyncIds::readerWithoutASegmentSaysWhy()
{
    // With no segment present, read() must report not attached, give a non-empty reason and leave
    // the text null.
    const SyncIds::Reading reading = SyncIds::read();
    QVERIFY(!reading.attached);
    QVERIFY(!reading.errorString.isEmpty());
    QVERIFY(reading.text.isNull());
}

QTEST_APPLESS_MAIN(TestSyncIds)
#include "tst_syncids.moc"
