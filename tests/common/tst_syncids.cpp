#include <QtTest>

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
};

void TestSyncIds::holdsTheIdsAsOneText_data()
{
    QTest::addColumn<qint64>("userId");
    QTest::addColumn<qint64>("programId");
    QTest::addColumn<QByteArray>("bytes");

    QTest::addRow("5 and 7") << qint64(5) << qint64(7) << QByteArray::fromHex("00000006003500200037");
    QTest::addRow("17 and 42") << qint64(17) << qint64(42) << QByteArray::fromHex("0000000a00310037002000340032");
    QTest::addRow("negative program id") << qint64(3) << qint64(-1) << QByteArray::fromHex("0000000800330020002d0031");
}

void TestSyncIds::holdsTheIdsAsOneText()
{
    QFETCH(qint64, userId);
    QFETCH(qint64, programId);
    QFETCH(QByteArray, bytes);

    QCOMPARE(SyncIds::encode(userId, programId), bytes);
    const auto segment = SyncIds::publish(userId, programId);
    QVERIFY(segment);
    Mailbox reader(SyncIds::segmentName());
    QVERIFY(reader.attach());
    // The whole segment: exactly the text's size.
    QCOMPARE(reader.copy(), bytes);
}

void TestSyncIds::secondWriterIsRefusedWhileTheFirstHoldsIt()
{
    auto first = SyncIds::publish(5, 7);
    QVERIFY(first);
    QVERIFY(!SyncIds::publish(6, 8));
    // Given up with its holder: the next one can have it.
    first.reset();
    QVERIFY(SyncIds::publish(6, 8));
}

QTEST_APPLESS_MAIN(TestSyncIds)
#include "tst_syncids.moc"
