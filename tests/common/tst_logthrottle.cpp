// What the servers' log throttle lets through of a flood of lines, and what
// its summaries tell of the rest.

#include <QTest>

#include "common/logthrottle.h"

using kv::LogThrottle;

class TestLogThrottle : public QObject
{
    Q_OBJECT

private slots:
    void keepsAFloodToAFewLines_data();
    void keepsAFloodToAFewLines();
    void countsClientsBeyondThoseItKeeps();
};

namespace {

// Lines sent: of a kind, from a client, at a time.
struct Line
{
    QString kind;
    QString client;
    qint64 at;
};

} // namespace

Q_DECLARE_METATYPE(QList<Line>)

void TestLogThrottle::keepsAFloodToAFewLines_data()
{
    // An interval of 1,000 ms, lines of at most 2 clients a kind.
    QTest::addColumn<QList<Line>>("lines");
    QTest::addColumn<QStringList>("written"); // "kind client" of each line written
    QTest::addColumn<QStringList>("summaries"); // once the interval is over: "kind held clients"
    QList<Line> flood;
    for (int i = 0; i < 50; ++i)
        flood.append({ QStringLiteral("refused"), QStringLiteral("10.0.0.1"), i });
    QTest::newRow("one client's flood: one line and a count")
        << flood << QStringList { QStringLiteral("refused 10.0.0.1") } << QStringList { QStringLiteral("refused 49 1") };
    QTest::newRow("each kind on its own")
        << QList<Line> { { QStringLiteral("refused"), QStringLiteral("a"), 0 },
               { QStringLiteral("pass"), QStringLiteral("a"), 1 },
               { QStringLiteral("pass"), QStringLiteral("a"), 2 } }
        << QStringList { QStringLiteral("refused a"), QStringLiteral("pass a") }
        << QStringList { QStringLiteral("pass 1 1") };
    QTest::newRow("many clients: the first few, and a count of the others")
        << QList<Line> { { QStringLiteral("refused"), QStringLiteral("a"), 0 },
               { QStringLiteral("refused"), QStringLiteral("b"), 1 },
               { QStringLiteral("refused"), QStringLiteral("c"), 2 },
               { QStringLiteral("refused"), QStringLiteral("d"), 3 },
               { QStringLiteral("refused"), QStringLiteral("c"), 4 } }
        << QStringList { QStringLiteral("refused a"), QStringLiteral("refused b") }
        << QStringList { QStringLiteral("refused 3 2") };
    QTest::newRow("the next interval writes again")
        << QList<Line> { { QStringLiteral("refused"), QStringLiteral("a"), 0 },
               { QStringLiteral("refused"), QStringLiteral("a"), 999 },
               { QStringLiteral("refused"), QStringLiteral("a"), 1000 } }
        << QStringList { QStringLiteral("refused a"), QStringLiteral("refused a") }
        << QStringList { QStringLiteral("refused 1 1") };
}

void TestLogThrottle::keepsAFloodToAFewLines()
{
    QFETCH(QList<Line>, lines);
    QFETCH(QStringList, written);
    QFETCH(QStringList, summaries);
    LogThrottle throttle(1000, 2);
    QStringList wrote;
    for (const Line &line : lines) {
        if (throttle.take(line.kind, line.client, line.at))
            wrote << line.kind + QLatin1Char(' ') + line.client;
    }
    QCOMPARE(wrote, written);
    QStringList told;
    for (const LogThrottle::Summary &summary : throttle.due(lines.last().at + 1000))
        told << QStringLiteral("%1 %2 %3").arg(summary.kind).arg(summary.held).arg(summary.clients);
    told.sort();
    QCOMPARE(told, summaries);
    // Told once: the next look finds nothing more.
    QVERIFY(throttle.due(lines.last().at + 2000).isEmpty());
}

void TestLogThrottle::countsClientsBeyondThoseItKeeps()
{
    // More clients than it remembers, all in one interval: its memory stays
    // bounded, and each line still counts.
    LogThrottle throttle(60000, LogThrottle::mostKeys * 2);
    const int clients = LogThrottle::mostKeys + 1000;
    int wrote = 0;
    for (int i = 0; i < clients; ++i)
        wrote += throttle.take(QStringLiteral("refused"), QStringLiteral("client %1").arg(i), 0) ? 1 : 0;
    QVERIFY(throttle.keysKept() <= LogThrottle::mostKeys + 1);
    int held = 0;
    for (const LogThrottle::Summary &summary : throttle.due(60000))
        held += summary.held;
    QCOMPARE(wrote + held, clients);
    QCOMPARE(wrote, LogThrottle::mostKeys + 1);
}

QTEST_GUILESS_MAIN(TestLogThrottle)
#include "tst_logthrottle.moc"
