// The order in which the account server's work is done during a flood: the
// lane whose share is least used goes next, within a lane the owner that had
// least done lately, and work that waited past its deadline or whose client
// left is dropped unrun.

#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QStringList>
#include <QTest>
#include <QThread>

#include "platform/account/workqueue.h"

using kv::platform::WorkQueue;

class TestWorkQueue : public QObject
{
    Q_OBJECT

private slots:
    void goesByLaneShareAndOwner_data();
    void goesByLaneShareAndOwner();
    void dropsWorkNoLongerWanted();
    void refusesWorkBeyondItsLane();
    void endsEachThreadWhileWorkRuns();
};

namespace {

enum Lane
{
    Known,
    Registrations,
    Others,
};

// A queue of one thread, held busy until release(): the jobs added meanwhile
// wait, and then run in the queue's order, which `ran` records. The owners
// of `busy` had a job each done before.
struct HeldQueue
{
    explicit HeldQueue(const QStringList &busy = {})
        : queue(QStringLiteral("test"), 1, { 8, 4, 2 }, 100)
    {
        int done = 0;
        for (const QString &owner : busy) {
            queue.add(WorkQueue::Job { Others,
                owner,
                0,
                {},
                {},
                [] {},
                [&done](bool) {
                    ++done;
                } });
        }
        [&] {
            QTRY_COMPARE(done, busy.size());
        }();
        queue.add(WorkQueue::Job { Others,
            QStringLiteral("holder"),
            0,
            {},
            {},
            [this] {
                held.acquire();
            },
            [](bool) {} });
    }
    ~HeldQueue() { held.release(); }

    void add(int lane, const QString &owner, const QString &name)
    {
        QVERIFY(queue.add(WorkQueue::Job { lane,
            owner,
            0,
            {},
            {},
            [] {},
            [this, name](bool done) {
                if (done)
                    ran << name;
            } }));
    }
    void release() { held.release(); }

    QSemaphore held;
    WorkQueue queue;
    QStringList ran;
};

} // namespace

Q_DECLARE_METATYPE(QList<QStringList>)

void TestWorkQueue::goesByLaneShareAndOwner_data()
{
    // What waits (lane, owner, name, in the order added) and what must have
    // run among the first `within` jobs once the thread is free.
    QTest::addColumn<QList<QStringList>>("jobs");
    QTest::addColumn<QString>("job");
    QTest::addColumn<int>("within");
    QTest::addColumn<bool>("floodersBusyBefore");
    QList<QStringList> flood;
    for (int i = 0; i < 30; ++i)
        flood << QStringList { QStringLiteral("2"), QStringLiteral("flooder"), QStringLiteral("flood%1").arg(i) };
    QTest::newRow("a known client's work before a flood of others'")
        << (flood + QList<QStringList> { { QStringLiteral("0"), QStringLiteral("user"), QStringLiteral("user") } })
        << QStringLiteral("user") << 1 << false;
    QList<QStringList> knownFlood;
    for (int i = 0; i < 30; ++i)
        knownFlood << QStringList {
            QStringLiteral("0"), QStringLiteral("account %1").arg(i), QStringLiteral("k%1").arg(i)
        };
    QTest::newRow("a registration's share during a flood of known clients") << (knownFlood
        + QList<QStringList> { { QStringLiteral("1"), QStringLiteral("newcomer"), QStringLiteral("registration") } })
                                                                            << QStringLiteral("registration") << 3
                                                                            << false;
    QTest::newRow("the rest's share during a flood of known clients") << (knownFlood
        + QList<QStringList> { { QStringLiteral("2"), QStringLiteral("newcomer"), QStringLiteral("other") } })
                                                                      << QStringLiteral("other") << 5 << false;
    // Thirty owners at work lately: the one that was not goes first.
    QList<QStringList> owners;
    for (int i = 0; i < 30; ++i)
        owners << QStringList {
            QStringLiteral("2"), QStringLiteral("flooder %1").arg(i), QStringLiteral("f%1").arg(i)
        };
    QTest::newRow("owners at work lately wait behind one that was not")
        << (owners + QList<QStringList> { { QStringLiteral("2"), QStringLiteral("user"), QStringLiteral("user") } })
        << QStringLiteral("user") << 1 << true;
}

void TestWorkQueue::goesByLaneShareAndOwner()
{
    QFETCH(QList<QStringList>, jobs);
    QFETCH(QString, job);
    QFETCH(int, within);
    QFETCH(bool, floodersBusyBefore);
    QStringList busy;
    for (const QStringList &each : qAsConst(jobs)) {
        if (floodersBusyBefore && each.at(2) != job)
            busy << each.at(1);
    }
    HeldQueue held(busy);
    for (const QStringList &each : qAsConst(jobs))
        held.add(each.at(0).toInt(), each.at(1), each.at(2));
    held.release();
    QTRY_COMPARE(held.ran.size(), jobs.size());
    QVERIFY2(held.ran.indexOf(job) < within, qPrintable(held.ran.join(QLatin1Char(' '))));
}

void TestWorkQueue::dropsWorkNoLongerWanted()
{
    HeldQueue held;
    QStringList done;
    QStringList dropped;
    const auto job = [&](const QString &name, qint64 deadline, bool wanted) {
        QVERIFY(held.queue.add(WorkQueue::Job { Others,
            name,
            deadline,
            [wanted] {
                return wanted;
            },
            {},
            [&done, name] {
                done << name; // on the queue's thread; read once it has ended
            },
            [&dropped, name](bool ran) {
                if (!ran)
                    dropped << name;
            } }));
    };
    job(QStringLiteral("late"), held.queue.clock() + 50, true);
    job(QStringLiteral("left"), 0, false);
    job(QStringLiteral("kept"), held.queue.clock() + 60000, true);
    QTest::qWait(100);
    held.release();
    QTRY_COMPARE(dropped.size(), 2);
    QTRY_COMPARE(held.queue.waiting(), 0);
    dropped.sort();
    QCOMPARE(dropped, (QStringList { QStringLiteral("late"), QStringLiteral("left") }));
    QTRY_COMPARE(done, QStringList { QStringLiteral("kept") });
}

void TestWorkQueue::refusesWorkBeyondItsLane()
{
    HeldQueue held;
    for (int i = 0; i < 100; ++i)
        held.add(Others, QStringLiteral("flooder"), QString::number(i));
    // Its lane is full: refused, and other lanes still take work.
    QVERIFY(!held.queue.add(WorkQueue::Job { Others, QStringLiteral("one more"), 0, {}, {}, [] {}, [](bool) {} }));
    held.add(Known, QStringLiteral("user"), QStringLiteral("user"));
}

void TestWorkQueue::endsEachThreadWhileWorkRuns()
{
    // A server stopped while passwords are being hashed: each thread still
    // closes what it opened (the store's connection), itself, before it
    // ends.
    QMutex lock;
    QSet<QThread *> started;
    QSet<QThread *> ended;
    QAtomicInt working;
    {
        WorkQueue queue(
            QStringLiteral("test"),
            2,
            { 1 },
            100,
            [&] {
                QMutexLocker locker(&lock);
                started.insert(QThread::currentThread());
            },
            [&] {
                QMutexLocker locker(&lock);
                ended.insert(QThread::currentThread());
            });
        for (int i = 0; i < 2; ++i) {
            QVERIFY(queue.add(WorkQueue::Job { 0,
                QString::number(i),
                0,
                {},
                {},
                [&working] {
                    working.ref();
                    QThread::msleep(200); // at work while the queue goes
                },
                [](bool) {} }));
        }
        QTRY_COMPARE(working.loadAcquire(), 2);
    }
    QCOMPARE(started.size(), 2);
    QVERIFY(!started.contains(QThread::currentThread()));
    QCOMPARE(ended, started);
}

QTEST_GUILESS_MAIN(TestWorkQueue)
#include "tst_workqueue.moc"
