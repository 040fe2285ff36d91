/*
 * Checks kv::applyTimingOverrides, which reads a comma-separated list of name=value pairs and
 * writes each value into the int its name points to. Every row starts from poll 500 and load
 * 60000. A value changes only when a pair names it exactly, with the same case, and carries a
 * whole positive number. Blanks and empty pairs are ignored, and a later pair for a name overrides
 * an earlier one.
 */
#include <QTest>

#include "common/timingoverrides.h"

class TestTimingOverrides : public QObject
{
    Q_OBJECT

private slots:
    void appliesKnownPositiveValues_data();
    void appliesKnownPositiveValues();
};

void TestTimingOverrides::appliesKnownPositiveValues_data()
{
    QTest::addColumn<QString>("overrides");
    QTest::addColumn<int>("poll");
    QTest::addColumn<int>("load");

    QTest::addRow("empty") << QString() << 500 << 60000;
    QTest::addRow("both") << QStringLiteral("poll=100,load=2000") << 100 << 2000;
    QTest::addRow("blanks and empty pairs") << QStringLiteral(" poll = 100 ,, load=2000 ,") << 100 << 2000;
    QTest::addRow("last of two wins") << QStringLiteral("poll=100,poll=200") << 200 << 60000;
    QTest::addRow("unknown name") << QStringLiteral("Poll=100,polls=100") << 500 << 60000;
    // A pair without '=' is skipped on its own, and the pairs after it still apply.
    QTest::addRow("no equals sign") << QStringLiteral("poll100,load=7") << 500 << 7;
    // Zero, negative and non-integer values leave the default in place; 2.5 is not truncated to 2.
    QTest::addRow("zero and negative") << QStringLiteral("poll=0,load=-5") << 500 << 60000;
    QTest::addRow("not a number") << QStringLiteral("poll=1s,load=2.5") << 500 << 60000;
}

void TestTimingOverrides::appliesKnownPositiveValues()
{
    QFETCH(QString, overrides);
    QFETCH(int, poll);
    QFETCH(int, load);

    // The defaults live in the target ints, since the function changes only what a valid pair
    // names.
    int actualPoll = 500;
    int actualLoad = 60000;
    kv::applyTimingOverrides(overrides, { { "poll", &actualPoll }, { "load", &actualLoad } });
    QCOMPARE(actualPoll, poll);
    QCOMPARE(actualLoad, load);
}

QTEST_APPLESS_MAIN(TestTimingOverrides)
#include "tst_timingoverrides.moc"
