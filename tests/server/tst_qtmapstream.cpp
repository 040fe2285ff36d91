/*
 * Tests QtMapStream's Item, which reads a QVariantMap entry into a typed field with ">>" and
 * writes a field into a map with "<<", and the row readers that fill PageConfig and HostRecord
 * from a map the same way. Each field starts at a value no row gives, so a field left untouched
 * shows up in the comparison.
 */
#include <QTest>

#include "server/render/pageconfig.h"
#include "server/render/qtmapstream.h"

using namespace kv::server;
using QtMapStream::Item;

class TestQtMapStream : public QObject
{
    Q_OBJECT

private slots:
    void readsAFieldAsItsType_data();
    void readsAFieldAsItsType();
    void aMissingKeyLeavesTheField();
    void rowReadersFillTheirRecords();
};

// Every field starts from a value of its own that no row below gives, so a
// field left alone shows.
void TestQtMapStream::readsAFieldAsItsType_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("expected");

    QTest::addRow("int from digits") << QVariant(QStringLiteral("42")) << QVariant(42);
    QTest::addRow("int from 64-bit integer") << QVariant(qint64(7)) << QVariant(7);
    // Text that is not a number becomes 0 rather than leaving the field at -5.
    QTest::addRow("int from letters") << QVariant(QStringLiteral("abc")) << QVariant(0);
    // A null value also gives 0.
    QTest::addRow("int from null") << QVariant() << QVariant(0);
    // Any nonzero number reads as true.
    QTest::addRow("bool from 2") << QVariant(qint64(2)) << QVariant(true);
    QTest::addRow("bool from 0") << QVariant(0) << QVariant(false);
    // The text is expected as its UTF-8 bytes.
    QTest::addRow("byte array from text")
        << QVariant(QStringLiteral("a=1; b=ж")) << QVariant(QByteArray("a=1; b=\xd0\xb6"));
    QTest::addRow("text from integer") << QVariant(qint64(12)) << QVariant(QStringLiteral("12"));
    // 4000000000 exceeds int but fits unsigned int, so the value must not be cut down on the way.
    QTest::addRow("unsigned from 32-bit value") << QVariant(qint64(4000000000LL)) << QVariant::fromValue(4000000000U);
}

void TestQtMapStream::readsAFieldAsItsType()
{
    QFETCH(QVariant, stored);
    QFETCH(QVariant, expected);
    const QVariantMap row { { QStringLiteral("v"), stored } };
    QVariant read;
    // The type of the expected value decides which field type is read, so one data table covers
    // every type.
    switch (expected.userType()) {
    case QMetaType::Int: {
        int field = -5;
        row >> Item<int>(QStringLiteral("v"), field);
        read = field;
        break;
    }
    case QMetaType::Bool: {
        // The bool starts as the opposite of the expected value, so a read that changes nothing
        // fails.
        bool field = expected.toBool() ? false : true;
        row >> Item<bool>(QStringLiteral("v"), field);
        read = field;
        break;
    }
    case QMetaType::QByteArray: {
        QByteArray field("old");
        row >> Item<QByteArray>(QStringLiteral("v"), field);
        read = field;
        break;
    }
    case QMetaType::QString: {
        QString field(QStringLiteral("old"));
        row >> Item<QString>(QStringLiteral("v"), field);
        read = field;
        break;
    }
    case QMetaType::UInt: {
        unsigned int field = 1;
        row >> Item<unsigned int>(QStringLiteral("v"), field);
        read = QVariant::fromValue(field);
        break;
    }
    default:
        QFAIL("no field of that type");
    }
    QCOMPARE(read, expected);
}

void TestQtMapStream::aMissingKeyLeavesTheField()
{
    int number = 9;
    QString text(QStringLiteral("kept"));
    const QVariantMap row { { QStringLiteral("other"), 1 } };
    // Chained reads each look for their own key; a key that is absent leaves its field unchanged.
    row >> Item<int>(QStringLiteral("number"), number) >> Item<QString>(QStringLiteral("text"), text);
    QCOMPARE(number, 9);
    QCOMPARE(text, QStringLiteral("kept"));

    QVariantMap written;
    // Writing puts the field's value under its key.
    written << Item<int>(QStringLiteral("number"), number);
    QCOMPARE(written, (QVariantMap { { QStringLiteral("number"), 9 } }));
}

void TestQtMapStream::rowReadersFillTheirRecords()
{
    PageConfig config;
    const QVariantMap configRow { { QStringLiteral("id"), qint64(3) },
        { QStringLiteral("pageId"), qint64(11) },
        { QStringLiteral("hostId"), qint64(5) },
        { QStringLiteral("top"), qint64(1) },
        { QStringLiteral("timer"), qint64(30) },
        { QStringLiteral("script"), QStringLiteral("1") },
        { QStringLiteral("changesCount"), qint64(4) },
        { QStringLiteral("ban"), qint64(0) },
        { QStringLiteral("charset"), QStringLiteral("utf-8") },
        { QStringLiteral("cookie"), QStringLiteral("sid=1") },
        { QStringLiteral("userAgent"), QVariant() },
        { QStringLiteral("browser"), QStringLiteral("Chrome") },
        { QStringLiteral("depth"), qint64(2) } };
    // The row's integers are given as qint64, as a database returns them, and are read into the
    // record's fields.
    configRow >> config;
    QCOMPARE(config.id, 3);
    QCOMPARE(config.pageId, 11);
    QCOMPARE(config.hostId, 5);
    QCOMPARE(config.top, 1);
    QCOMPARE(config.timer, 30);
    QCOMPARE(config.script, 1);
    QCOMPARE(config.changesCount, 4);
    QCOMPARE(config.charset, QStringLiteral("utf-8"));
    QCOMPARE(config.cookie, QByteArray("sid=1"));
    // A null userAgent leaves the field empty.
    QVERIFY(config.userAgent.isEmpty());
    QCOMPARE(config.browser, QStringLiteral("Chrome"));

    HostRecord host;
    QVariantMap { { QStringLiteral("id"), qint64(5) },
        { QStringLiteral("host"), QStringLiteral("example.com") },
        { QStringLiteral("ban"), qint64(1) },
        { QStringLiteral("deleted"), qint64(0) } }
        >> host;
    QCOMPARE(host.host, QStringLiteral("example.com"));
    // The ban value 1 reads as true and deleted 0 as false.
    QVERIFY(host.ban);
    QVERIFY(!host.deleted);
}

QTEST_APPLESS_MAIN(TestQtMapStream)
#include "tst_qtmapstream.moc"
