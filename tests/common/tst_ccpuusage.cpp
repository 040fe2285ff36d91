/*
 * Tests CCpuUsage, which gives the CPU load in percent from the aggregate cpu line of a stat file.
 * Each data-driven test writes a file of that shape into a temporary directory, points a CCpuUsage
 * at it and compares two readings. The first getUsage() always gives 0, the next one the busy
 * share of the ticks since then, and a missing or malformed file gives -1. One test uses the
 * default source and checks only the range.
 */
#include <QTemporaryDir>
#include <QTest>

#include "common/ccpuusage.h"

class TestCCpuUsage : public QObject
{
    Q_OBJECT

private slots:
    void readsTheSystemLoad();
    void loadBetweenTwoReadings_data();
    void loadBetweenTwoReadings();
    void unreadableCountersGiveMinusOne();

private:
    static bool writeStat(const QString &path, const QByteArray &cpuLine);
};

// Puts a per-CPU line and an intr line after the given line, so the reader must take the first
// line and ignore the rest.
bool TestCCpuUsage::writeStat(const QString &path, const QByteArray &cpuLine)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(cpuLine + "\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 12345\n");
    return true;
}

void TestCCpuUsage::readsTheSystemLoad()
{
    QCOMPARE(kv::CCpuUsage::getPlatform(), 1);
    kv::CCpuUsage usage;
    QCOMPARE(usage.getUsage(), 0); // first call, whatever the load
    // The volatile sink keeps the busy loop from being optimised away, so the wait really uses
    // CPU.
    volatile quint64 sink = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30) // let at least one clock tick pass
        sink = sink + 1;
    const int load = usage.getUsage();
    QVERIFY2(load >= 0 && load <= 100, qPrintable(QString::number(load)));
}

void TestCCpuUsage::loadBetweenTwoReadings_data()
{
    // Fields: user nice system idle iowait irq softirq steal guest guest_nice.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("load");

    // User and idle each rise by 50 and nothing else changes: 50 busy ticks of 100 give 50.
    QTest::addRow("half busy") << QByteArray("cpu  100 0 100 700 100 0 0 0 0 0")
                               << QByteArray("cpu  150 0 100 750 100 0 0 0 0 0") << 50;
    // Idle and iowait both count as not busy: 90 plus 10 ticks give 0.
    QTest::addRow("idle") << QByteArray("cpu  100 0 100 700 100 0 0 0 0 0")
                          << QByteArray("cpu  100 0 100 790 110 0 0 0 0 0") << 0;
    // Every other field counts as busy: 80+10+5+3+1+1 = 100 busy ticks of 100 give 100.
    QTest::addRow("busy") << QByteArray("cpu  100 0 100 700 100 0 0 0 0 0")
                          << QByteArray("cpu  180 10 105 700 100 3 1 1 0 0") << 100;
    // Guest time is already part of user time.
    QTest::addRow("guest time counted once")
        << QByteArray("cpu  100 0 100 700 100 0 0 0 0 0") << QByteArray("cpu  150 0 100 750 100 0 0 0 50 0") << 50;
    // Two busy ticks of three are 66.7 percent, which comes out as 67; these lines have only eight
    // fields.
    QTest::addRow("rounds to nearest") << QByteArray("cpu  0 0 0 0 0 0 0 0") << QByteArray("cpu  2 0 0 1 0 0 0 0")
                                       << 67;
    // No tick passed, so the total is 0 and the load comes out 0 rather than a division by zero.
    QTest::addRow("no tick in between") << QByteArray("cpu  1 2 3 4 5 6 7 8") << QByteArray("cpu  1 2 3 4 5 6 7 8")
                                        << 0;
    // Only four fields: 30 busy ticks of 60 give 50.
    QTest::addRow("older kernel, four fields") << QByteArray("cpu 10 0 10 80") << QByteArray("cpu 40 0 10 110") << 50;
}

void TestCCpuUsage::loadBetweenTwoReadings()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, load);
    QTemporaryDir dir;
    const QString stat = dir.filePath(QStringLiteral("stat"));
    QVERIFY(writeStat(stat, before));
    kv::CCpuUsage usage(stat);
    // The file is rewritten in place between the two readings, so each call must read the path
    // again.
    QCOMPARE(usage.getUsage(), 0);
    QVERIFY(writeStat(stat, after));
    QCOMPARE(usage.getUsage(), load);
}

void TestCCpuUsage::unreadableCountersGiveMinusOne()
{
    QTemporaryDir dir;
    kv::CCpuUsage missing(dir.filePath(QStringLiteral("none")));
    QCOMPARE(missing.getUsage(), -1);
    // The second call also gives -1, not the 0 of a first reading.
    QCOMPARE(missing.getUsage(), -1);

    const QString stat = dir.filePath(QStringLiteral("stat"));
    // A file with no cpu line counts as unreadable too.
    QVERIFY(writeStat(stat, QByteArray("intr 1 2 3")));
    kv::CCpuUsage malformed(stat);
    QCOMPARE(malformed.getUsage(), -1);
}

QTEST_APPLESS_MAIN(TestCCpuUsage)
#include "tst_ccpuusage.moc"
