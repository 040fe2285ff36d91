/*
 * Tests dataBasePool, the queue of SQL statements that the tray runs in one transaction on
 * DataBase's connection. It covers single statements and groups, bound values, and dropping a
 * failing statement or a whole failing group. It also covers retries while another connection
 * holds a lock, time-limited runs with executeWithin, and what a destroyed queue drops. A message
 * handler collects the pool's "kv.tray.pool" debug trace, and an optional callback on each trace
 * line lets a test release a lock at an exact retry. QueueOwner drives the queue the way the main
 * window does: a first run on a worker thread, then a 100 ms timer. init reopens the connection,
 * which a destroyed queue closes, and refills link with three rows of rang 0.
 */
#include <functional>
#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "common/log.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tray/data/database.h"
#include "tray/data/databasepool.h"

using kv::test::readFile;
using kv::tray::DataBase;
using kv::tray::dataBasePool;

namespace {

// The queue's debug trace ("Executed!!! ", "Pool execute process: counter = ").
QMutex s_traceMutex;
// Trace lines of the pool category, appended from whichever thread runs the queue, so access goes
// through s_traceMutex.
QStringList s_trace;
// The handler that was installed before, so every message still reaches the normal output.
QtMessageHandler s_previousHandler = nullptr;
// Called with each line of the trace, on the thread that writes it.
std::function<void(const QString &)> s_onTrace;

// The callback is called after the mutex is released, so it may block (waiting on a lock holder or
// a semaphore) without stopping traceCount on other threads.
void traceHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "kv.tray.pool") == 0) {
        {
            QMutexLocker locker(&s_traceMutex);
            s_trace << message;
        }
        if (s_onTrace)
            s_onTrace(message);
    }
    s_previousHandler(type, context, message);
}

// Counts lines that contain the text, not the number of times it occurs.
int traceCount(const QString &text)
{
    QMutexLocker locker(&s_traceMutex);
    int count = 0;
    for (const QString &line : qAsConst(s_trace))
        count += line.contains(text) ? 1 : 0;
    return count;
}

// The main window's part in driving the queue, until the main window exists: the
// queue is built without a parent before the database is asked for, moved into a
// thread of its own for the first run, and then run every 100 ms from the GUI
// thread while it is idle and has statements.
class QueueOwner : public QObject
{
public:
    // The pool has no parent, because QObject::moveToThread refuses an object that has one.
    QueueOwner()
        : pool(new dataBasePool)
    {
        DataBase::instance();
        // The context object lives in the test thread, so a finished signal emitted on the worker
        // thread is counted only when the test thread processes events, as the QTRY macros do.
        connect(pool, &dataBasePool::finished, this, [this] {
            ++finishedCount;
        });
        connect(&timer, &QTimer::timeout, this, &QueueOwner::onDbTimer);
    }
    // The timer is stopped first so no new run begins, and the thread is ended before the pool it
    // owns is deleted.
    ~QueueOwner() override
    {
        timer.stop();
        thread.quit();
        thread.wait();
        delete pool;
    }

    // Separate from the constructor, so that a test can queue before the first run;
    // without the timer, so that a test decides when the GUI thread's runs begin.
    void start(bool withTimer = true)
    {
        // The pool is moved only once; a later start() reuses the running thread.
        if (!thread.isRunning()) {
            pool->moveToThread(&thread);
            thread.start(QThread::InheritPriority);
        }
        // By now the pool lives in the worker thread, so AutoConnection queues the call and the
        // first run happens there.
        QMetaObject::invokeMethod(pool, "executeRequest", Qt::AutoConnection);
        if (withTimer)
            timer.start(100);
    }

    void onDbTimer()
    {
        // Runs directly, on the timer's thread, only when the queue is idle and has statements;
        // the "onDbTimer" log line lets tests count timer runs.
        if (!pool->isBusy() && !pool->isEmpty()) {
            kv::Log::instance()->write(QStringLiteral("onDbTimer"));
            pool->executeRequest();
        }
    }

    dataBasePool *pool;
    QThread thread;
    QTimer timer;
    int finishedCount = 0;
};

} // namespace

class TestDataBasePool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void runsQueuedStatementsInOneRun();
    void emptyRunEmitsNothing();
    void failingStatementDropsOnlyItself_data();
    void failingStatementDropsOnlyItself();
    void lockedDatabaseDelaysTheRun();
    void failedCommitKeepsStatementsQueued();
    void firstRunOnItsThreadThenTimerRuns();
    void busyQueueStartsNoSecondRun();
    void lastRunEndsWithinItsLimit_data();
    void lastRunEndsWithinItsLimit();
    void destroyedQueueLogsWhatItDrops();

    void lockedGroupRunsAgainFromItsStart_data();
    void lockedGroupRunsAgainFromItsStart();
    void failingGroupIsUndoneWhole();
    void limitedRunGivesAGroupUpWhole();

private:
    QString logSince() const { return readFile(m_install.filePath(QStringLiteral("sync.log"))).mid(m_logStart); }
    QVariant scalar(const QString &sql) const { return kv::test::firstValue(DataBase::instance()->database(), sql); }
    // rang of each link row in id order, for example {0, 0, 0} right after init.
    QList<int> rangs() const
    {
        QList<int> result;
        QSqlQuery query(DataBase::instance()->database());
        query.exec(QStringLiteral("SELECT rang FROM link ORDER BY id"));
        while (query.next())
            result << query.value(0).toInt();
        return result;
    }

    // A second database file attached to the queue's connection as "aux",
    // with an empty table t(a): another program can lock it alone.
    QString attachAux();
    void detachAux();

    kv::test::TempInstall m_install;
    int m_logStart = 0;
};

// Attached to DataBase's own connection, so queued statements can write aux.t in the same
// transaction while a LockHolder locks only aux.db3. A leftover file is removed first so t can be
// created; an empty result means a step failed.
QString TestDataBasePool::attachAux()
{
    const QString file = m_install.filePath(QStringLiteral("aux.db3"));
    QFile::remove(file);
    QSqlQuery query(DataBase::instance()->database());
    if (!query.prepare(QStringLiteral("ATTACH DATABASE ? AS aux")))
        return QString();
    query.addBindValue(file);
    if (!query.exec() || !query.exec(QStringLiteral("CREATE TABLE aux.t (a)")))
        return QString();
    return file;
}

void TestDataBasePool::detachAux()
{
    DataBase::instance()->open(); // a destroyed queue closes it
    QSqlQuery query(DataBase::instance()->database());
    query.exec(QStringLiteral("DETACH DATABASE aux"));
}

void TestDataBasePool::initTestCase()
{
    QVERIFY(m_install.isValid());
    m_install.addUser(3);
    QVERIFY(QDir::setCurrent(m_install.path()));
    // Short waits and pauses keep the lock and retry tests short; the handler is installed once
    // for the whole run.
    kv::tray::dataBaseTimings().busyTimeoutMs = 100;
    kv::tray::dataBaseTimings().retryPauseMs = 20;
    s_previousHandler = qInstallMessageHandler(traceHandler);
}

void TestDataBasePool::init()
{
    DataBase *db = DataBase::instance();
    QVERIFY(db->open()); // a destroyed queue closes it
    QSqlQuery query(db->database());
    QVERIFY(query.exec(QStringLiteral("DELETE FROM link")));
    for (int id = 1; id <= 3; ++id)
        QVERIFY(query.exec(QStringLiteral("INSERT INTO link (id, title, showed, rang) VALUES (%1, '', 0, 0)").arg(id)));
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();
    // The trace is cleared under its mutex, since a worker thread may still write to it.
    QMutexLocker locker(&s_traceMutex);
    s_trace.clear();
}

// title goes '' → 'a' → 'a' plus the bound text, which arrives as plain text; each executed
// statement leaves one "Executed!!! " trace line, and the run logs start and end once.
void TestDataBasePool::runsQueuedStatementsInOneRun()
{
    dataBasePool pool;
    QSignalSpy finished(&pool, &dataBasePool::finished);
    pool.addRequest(QStringLiteral("update link set showed = 1 where id in (1,2)"));
    pool.addRequest(QStringLiteral("update link set title = title || 'a' where id = 1"));
    // Values from outside are bound, never pasted in.
    pool.addRequest(QStringLiteral("update link set title = title || ? where id = ?"),
        { QStringLiteral("b'); DROP TABLE link; --"), 1 });
    QCOMPARE(pool.count(), 3);
    QVERIFY(!pool.isBusy());

    pool.executeRequest();

    QCOMPARE(finished.count(), 1);
    QVERIFY(pool.isEmpty());
    QVERIFY(!pool.isBusy());
    QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM link WHERE showed = 1")).toInt(), 2);
    QCOMPARE(scalar(QStringLiteral("SELECT title FROM link WHERE id = 1")).toString(),
        QStringLiteral("ab'); DROP TABLE link; --"));
    QCOMPARE(traceCount(QStringLiteral("Executed!!! ")), 3);
    const QString log = logSince();
    QCOMPARE(log.count(QStringLiteral("void dataBasePool::executeRequest()\tstart")), 1);
    QCOMPARE(log.count(QStringLiteral("void dataBasePool::executeRequest()\tend\r\n")), 1);
}

void TestDataBasePool::emptyRunEmitsNothing()
{
    dataBasePool pool;
    QSignalSpy finished(&pool, &dataBasePool::finished);
    pool.executeRequest();
    QCOMPARE(finished.count(), 0);
    QVERIFY(!pool.isBusy());
    // Nothing to write is no failure: every normal end of kv_tray runs the
    // queue once more, and reported an error each time.
    const QString log = logSince();
    QVERIFY2(log.contains(QLatin1String("void dataBasePool::executeRequest()\tstart")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("void dataBasePool::executeRequest()\tend: nothing queued")), qPrintable(log));
    QVERIFY2(!log.contains(QLatin1String("end with error")), qPrintable(log));
}

void TestDataBasePool::failingStatementDropsOnlyItself_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QVariantList>("values");

    // Each row is a failing statement queued between two that work.
    QTest::addRow("missing table") << QStringLiteral("update nosuchtable set x = 1") << QVariantList();
    QTest::addRow("syntax error") << QStringLiteral("update link set showed = where") << QVariantList();
    QTest::addRow("existing key") << QStringLiteral("insert into link (id) values (2)") << QVariantList();
    QTest::addRow("bound values, existing key")
        << QStringLiteral("insert into link (id) values (?)") << QVariantList { 2 };
    // OR FAIL keeps the rows a statement changed before it failed: only the
    // statement's savepoint takes row 50 back out.
    QTest::addRow("half-done statement") << QStringLiteral("insert or fail into link (id, rang) values (50, 7), (2, 7)")
                                         << QVariantList();
    QTest::addRow("bound values, missing table")
        << QStringLiteral("update nosuchtable set x = ?") << QVariantList { 1 };
}

// Expected rangs {1, 0, 1}: rows 1 and 3 change once and the failing statement leaves nothing. In
// the half-done row, row 50 would otherwise show as a fourth value.
void TestDataBasePool::failingStatementDropsOnlyItself()
{
    QFETCH(QString, sql);
    QFETCH(QVariantList, values);

    dataBasePool pool;
    QSignalSpy finished(&pool, &dataBasePool::finished);
    pool.addRequest(QStringLiteral("update link set rang = rang + 1 where id = 1"));
    pool.addRequest(sql, values);
    pool.addRequest(QStringLiteral("update link set rang = rang + 1 where id = 3"));
    pool.executeRequest();

    QCOMPARE(finished.count(), 1);
    QVERIFY(pool.isEmpty());
    QCOMPARE(rangs(), QList<int>({ 1, 0, 1 }));
    // An error that no wait can mend is not retried.
    QCOMPARE(traceCount(QStringLiteral("Pool execute process: counter = ")), 0);
    const QString log = logSince();
    // Error lines have the form tab, "Pool execute error: ", the statement in quotes, a space,
    // then the reason.
    QVERIFY2(log.contains(QStringLiteral("\tPool execute error: \"") + sql + QStringLiteral("\" ")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("void dataBasePool::executeRequest()\tend\r\n")), qPrintable(log));
}

void TestDataBasePool::lockedDatabaseDelaysTheRun()
{
    // Another program holds the file for longer than a statement waits for
    // it: until the first retry has met the lock too (it gives up after a
    // while, should that never come).
    QSemaphore holding;
    QSemaphore letGo;
    QSemaphore committed;
    QThread *other = QThread::create([&] {
        QString name;
        {
            QSqlDatabase own = DataBase::newConnection(DataBase::instance()->fileName());
            name = own.connectionName();
            QSqlQuery query(own);
            // EXCLUSIVE keeps the pool's connection from reading or writing the file until this
            // thread commits its +100 on row 2.
            query.exec(QStringLiteral("BEGIN EXCLUSIVE"));
            query.exec(QStringLiteral("UPDATE link SET rang = rang + 100 WHERE id = 2"));
            holding.release();
            letGo.tryAcquire(1, 20000);
            query.exec(QStringLiteral("COMMIT"));
            committed.release();
        }
        QSqlDatabase::removeDatabase(name);
    });
    other->start();
    QVERIFY(holding.tryAcquire(1, 10000));
    // The callback runs on the thread executing the run, here the test thread. Blocking until the
    // other connection has committed holds the pool at its first retry, so that retry finds the
    // file free.
    s_onTrace = [&](const QString &line) {
        if (line == QLatin1String("Pool execute process: counter = 0")) {
            letGo.release();
            committed.tryAcquire(1, 10000);
        }
    };
    const auto restore = qScopeGuard([] {
        s_onTrace = nullptr;
    });

    dataBasePool pool;
    QSignalSpy finished(&pool, &dataBasePool::finished);
    for (int id = 1; id <= 3; ++id)
        pool.addRequest(QStringLiteral("update link set rang = rang + 1 where id = %1").arg(id));
    pool.executeRequest();
    letGo.release(); // should the retry not have come
    QVERIFY(other->wait(30000));
    delete other;

    // Exactly one retry: the lock was met once and the next attempt succeeded.
    QVERIFY(traceCount(QStringLiteral("Pool execute process: counter = 0")) == 1);
    QCOMPARE(finished.count(), 1);
    QVERIFY(pool.isEmpty());
    QCOMPARE(rangs(), QList<int>({ 1, 101, 1 })); // each statement took effect exactly once
}

void TestDataBasePool::failedCommitKeepsStatementsQueued()
{
    DataBase *db = DataBase::instance();
    QSqlQuery query(db->database());
    QVERIFY(query.exec(QStringLiteral("PRAGMA foreign_keys = ON")));
    QVERIFY(query.exec(QStringLiteral("CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY)")));
    // Temp tables live on DataBase's connection, which the pool also uses, so its statements see
    // temp.child and the deferred key breaks the commit.
    QVERIFY(query.exec(QStringLiteral(
        "CREATE TEMP TABLE child (parentId INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)")));

    dataBasePool pool;
    QSignalSpy finished(&pool, &dataBasePool::finished);
    pool.addRequest(QStringLiteral("update link set rang = rang + 1 where id = 1"));
    pool.addRequest(QStringLiteral("insert into temp.child values (5)"));
    pool.executeRequest();

    // The commit fails as a whole: nothing was saved, nothing is lost.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(pool.count(), 2);
    QCOMPARE(rangs(), QList<int>({ 0, 0, 0 }));
    QVERIFY2(logSince().contains(QLatin1String("void dataBasePool::executeRequest()\tend with error")),
        qPrintable(logSince()));

    // Once parent 5 exists, the commit passes and all three queued statements apply; only row 1 of
    // link changes.
    pool.addRequest(QStringLiteral("insert into temp.parent values (5)"));
    pool.executeRequest();
    QVERIFY(pool.isEmpty());
    QCOMPARE(rangs(), QList<int>({ 1, 0, 0 }));

    QVERIFY(query.exec(QStringLiteral("DROP TABLE child")));
    QVERIFY(query.exec(QStringLiteral("DROP TABLE parent")));
    QVERIFY(query.exec(QStringLiteral("PRAGMA foreign_keys = OFF")));
}

void TestDataBasePool::firstRunOnItsThreadThenTimerRuns()
{
    QMutex threadsMutex;
    QList<QThread *> runThreads;
    {
        QueueOwner owner;
        // DirectConnection records the thread that emits finished, which is the thread that ran
        // the queue.
        connect(
            owner.pool,
            &dataBasePool::finished,
            owner.pool,
            [&] {
                QMutexLocker locker(&threadsMutex);
                runThreads << QThread::currentThread();
            },
            Qt::DirectConnection);
        owner.pool->addRequest(QStringLiteral("update link set rang = rang + 1 where id = 1"));
        owner.pool->addRequest(QStringLiteral("update link set rang = rang + 1 where id = 2"));
        // Without the timer, the first run can only come from the worker thread.
        owner.start(false);
        QTRY_COMPARE(owner.finishedCount, 1);
        QCOMPARE(rangs(), QList<int>({ 1, 1, 0 }));
        owner.timer.start(100);

        owner.pool->addRequest(QStringLiteral("update link set rang = rang + 1 where id = 3"));
        QTRY_COMPARE(owner.finishedCount, 2);
        QCOMPARE(rangs(), QList<int>({ 1, 1, 1 }));

        QMutexLocker locker(&threadsMutex);
        // The first run happened on the owner's worker thread, the second on the timer's thread,
        // the test thread.
        QCOMPARE(runThreads, QList<QThread *>({ &owner.thread, QThread::currentThread() }));
    }
    const QString log = logSince();
    // Only the timer tick that found a statement ran and logged; idle ticks logged nothing.
    QCOMPARE(log.count(QStringLiteral("onDbTimer")), 1);
    QCOMPARE(log.count(QStringLiteral("void dataBasePool::executeRequest()\tend\r\n")), 2);
    // The destroyed queue closed the connection.
    QVERIFY(!DataBase::instance()->database().isOpen());
}

void TestDataBasePool::busyQueueStartsNoSecondRun()
{
    DataBase *db = DataBase::instance();
    QueueOwner owner;
    owner.pool->addRequest(QStringLiteral("update link set rang = rang + 1 where id = 1"));

    // The GUI thread holds a transaction: the first run waits for it on its thread.
    QVERIFY(db->transaction());
    owner.start(false);
    QTRY_VERIFY(owner.pool->isBusy());
    owner.pool->executeRequest(); // returns at once instead of running the statement twice
    // Busy, so the timer slot does nothing and logs nothing; the statement is still queued once.
    owner.onDbTimer();
    QCOMPARE(owner.pool->count(), 1);
    QVERIFY(db->commit());

    QTRY_COMPARE(owner.finishedCount, 1);
    QTRY_VERIFY(!owner.pool->isBusy());
    QCOMPARE(rangs(), QList<int>({ 1, 0, 0 }));
    QVERIFY(!logSince().contains(QLatin1String("onDbTimer")));
    QCOMPARE(logSince().count(QStringLiteral("void dataBasePool::executeRequest()\tstart")), 1);
}

void TestDataBasePool::lockedGroupRunsAgainFromItsStart_data()
{
    // Each case's string gives, in order, link rows, archived rows whose url matches 'u_', rangs
    // ('-' when link is empty) and rows of aux.t.
    QTest::addColumn<bool>("auxLocked"); // else the user's database
    QTest::addColumn<bool>("released"); // after the first retry; else only once every retry has failed
    QTest::addColumn<QString>("after"); // links, archived links, rangs, rows of aux.t

    // The copy into the archive meets the lock: with the retries used up, the
    // deletion must not go through alone once the other program lets go.
    QTest::addRow("archive, released") << false << true << QStringLiteral("0 3 - 0");
    // Released only after the trace for the last retry (counter 2, with retries set to 3): the
    // group is given up whole and nothing moves.
    QTest::addRow("archive, held past every retry") << false << false << QStringLiteral("3 0 0,0,0 0");
    // The lock meets the group's last statement after the first has run: each
    // new try starts from the first, which takes effect once.
    QTest::addRow("last statement locked, released") << true << true << QStringLiteral("3 0 1,0,0 1");
    QTest::addRow("last statement locked, held past every retry") << true << false << QStringLiteral("3 0 0,0,0 0");
}

void TestDataBasePool::lockedGroupRunsAgainFromItsStart()
{
    QFETCH(bool, auxLocked);
    QFETCH(bool, released);
    QFETCH(QString, after);

    // Three retries make the counter values 0 to 2; the guard restores the setting and clears the
    // callback even when a check fails.
    const int retries = kv::tray::dataBaseTimings().retries;
    kv::tray::dataBaseTimings().retries = 3;
    const auto restore = qScopeGuard([retries] {
        kv::tray::dataBaseTimings().retries = retries;
        s_onTrace = nullptr;
    });
    QSqlQuery query(DataBase::instance()->database());
    // Every row goes to page 7 with urls u1, u2 and u3, so 'u_' (u plus one character) counts
    // exactly the copied rows.
    QVERIFY(query.exec(QStringLiteral("UPDATE link SET pageId = 7, title = 't' || id, url = 'u' || id")));
    QVERIFY(query.exec(QStringLiteral("DELETE FROM arhive")));
    const QString aux = attachAux();
    QVERIFY(!aux.isEmpty());
    const auto detach = qScopeGuard([this] {
        detachAux();
    });

    dataBasePool pool;
    if (auxLocked) {
        pool.addGroup({ { QStringLiteral("update link set rang = rang + 1 where id = ?"), { 1 } },
            { QStringLiteral("insert into aux.t values (?)"), { 1 } } });
    } else {
        const QVariantList page { 7 };
        pool.addGroup(
            { { QStringLiteral("insert into arhive(title,url) select title, url from link where pageId = ?"), page },
                { QStringLiteral("delete from link where pageId = ?"), page } });
    }
    QCOMPARE(pool.count(), 2);

    // Locks either the attached aux file or the user's database file, depending on which statement
    // of the group should meet the lock.
    kv::test::LockHolder other(auxLocked ? aux : DataBase::instance()->fileName(), kv::test::LockHolder::Lock::Write);
    QVERIFY(other.isHolding());
    // "counter = 0" follows the first retry, "counter = 2" the last one.
    const QString releaseAfter = QStringLiteral("Pool execute process: counter = %1").arg(released ? 0 : 2);
    s_onTrace = [&other, releaseAfter](const QString &line) {
        if (line == releaseAfter) {
            other.release();
            // Waits until the holder has let go, so the pool's next attempt finds the file free.
            other.wait();
        }
    };
    pool.executeRequest();

    // Either the group applied or it was given up; in both cases nothing stays queued.
    QVERIFY(pool.isEmpty());
    QCOMPARE(pool.count(), 0);
    QStringList rangTexts;
    for (int rang : rangs())
        rangTexts << QString::number(rang);
    QCOMPARE(QStringList({ scalar(QStringLiteral("SELECT count(*) FROM link")).toString(),
                             scalar(QStringLiteral("SELECT count(*) FROM arhive WHERE url LIKE 'u_'")).toString(),
                             rangTexts.isEmpty() ? QStringLiteral("-") : rangTexts.join(QLatin1Char(',')),
                             scalar(QStringLiteral("SELECT count(*) FROM aux.t")).toString() })
                 .join(QLatin1Char(' ')),
        after);
    // A group given up is logged statement by statement.
    QCOMPARE(logSince().count(QStringLiteral("\tPool execute error: \"")), released ? 0 : 2);
}

void TestDataBasePool::failingGroupIsUndoneWhole()
{
    dataBasePool pool;
    // The third statement fails, so the first two are taken back as well; the single statement
    // queued after the group still applies to row 3.
    pool.addGroup({ { QStringLiteral("update link set rang = rang + 1 where id = ?"), { 1 } },
        { QStringLiteral("update link set rang = rang + 1 where id = 2"), {} },
        { QStringLiteral("update nosuchtable set x = ?"), { 1 } } });
    pool.addRequest(QStringLiteral("update link set rang = rang + 1 where id = 3"));
    pool.executeRequest();

    QVERIFY(pool.isEmpty());
    QCOMPARE(rangs(), QList<int>({ 0, 0, 1 }));
    // A missing table is not worth waiting for, so no retry trace appears.
    QCOMPARE(traceCount(QStringLiteral("Pool execute process: counter = ")), 0);
    const QString log = logSince();
    for (const char *text : { "update link set rang = rang + 1 where id = ?",
             "update link set rang = rang + 1 where id = 2",
             "update nosuchtable set x = ?" }) {
        // Every statement of the group is logged with the error that ended the group.
        QVERIFY2(log.contains(QStringLiteral("\tPool execute error: \"") + QLatin1String(text)
                     + QStringLiteral("\" no such table: nosuchtable")),
            qPrintable(log));
    }
}

void TestDataBasePool::limitedRunGivesAGroupUpWhole()
{
    const QString aux = attachAux();
    QVERIFY(!aux.isEmpty());
    const auto detach = qScopeGuard([this] {
        detachAux();
    });
    dataBasePool pool;
    // The second statement of the group needs aux, which stays locked past the 300 ms limit.
    pool.addGroup({ { QStringLiteral("update link set rang = rang + 1 where id = ?"), { 1 } },
        { QStringLiteral("insert into aux.t values (?)"), { 1 } } });

    kv::test::LockHolder other(aux, kv::test::LockHolder::Lock::Write);
    QVERIFY(other.isHolding());
    pool.executeWithin(300);
    other.release();
    QVERIFY(other.wait());

    QVERIFY(pool.isEmpty());
    // The first statement's change to row 1 was undone with the group, and aux.t stayed empty.
    QCOMPARE(rangs(), QList<int>({ 0, 0, 0 }));
    QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM aux.t")).toInt(), 0);
    const QString log = logSince();
    // One "given up" line per statement of the group.
    QCOMPARE(log.count(QStringLiteral("\" given up: no time left before the end")), 2);
}

void TestDataBasePool::lastRunEndsWithinItsLimit_data()
{
    QTest::addColumn<bool>("held");
    QTest::addRow("free database") << false;
    QTest::addRow("database held by another program") << true;
}

void TestDataBasePool::lastRunEndsWithinItsLimit()
{
    QFETCH(bool, held);
    const int limitMs = 400;

    DataBase *db = DataBase::instance();
    // SQLite alone would wait far longer than the limit for the lock.
    QSqlQuery pragma(db->database());
    // Set on the pool's connection; if the run relied on it, a held lock would keep executeWithin
    // waiting far past 400 ms.
    QVERIFY(pragma.exec(QStringLiteral("PRAGMA busy_timeout = 10000")));
    std::unique_ptr<kv::test::LockHolder> other;
    if (held) {
        // An exclusive lock also keeps the pool from reading the file, so every statement meets
        // it.
        other = std::make_unique<kv::test::LockHolder>(db->fileName(), kv::test::LockHolder::Lock::Exclusive);
        QVERIFY(other->isHolding());
    }

    dataBasePool pool;
    const QStringList texts = { QStringLiteral("update link set rang = rang + 1 where id = 1"),
        QStringLiteral("update link set rang = rang + 1 where id = 2") };
    for (const QString &text : texts)
        pool.addRequest(text);
    QElapsedTimer elapsed;
    elapsed.start();
    pool.executeWithin(limitMs);
    // A second of slack above the limit for opening, logging and rolling back.
    QVERIFY2(elapsed.elapsed() < limitMs + 1000, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY(pool.isEmpty());
    // The lock is released before the rows are read below.
    other.reset();

    const QString log = logSince();
    for (const QString &text : texts) {
        const QString givenUp = QStringLiteral("\tPool execute error: \"") + text + QStringLiteral("\" given up");
        QCOMPARE(log.contains(givenUp), held);
    }
    QCOMPARE(rangs(), held ? QList<int>({ 0, 0, 0 }) : QList<int>({ 1, 1, 0 }));
    // Later runs wait for locks as long as before.
    QVERIFY(pragma.exec(QStringLiteral("PRAGMA busy_timeout")) && pragma.next());
    // The expected value is the configured busyTimeoutMs, not the 10000 set above: after the
    // limited run the connection waits for locks as long as set in dataBaseTimings.
    QCOMPARE(pragma.value(0).toInt(), kv::tray::dataBaseTimings().busyTimeoutMs);
}

void TestDataBasePool::destroyedQueueLogsWhatItDrops()
{
    const QStringList texts = { QStringLiteral("update link set rang = 5 where id = 1"),
        QStringLiteral("delete from link where id = 2") };
    {
        // The pool goes out of scope without a run, so its statements are dropped and logged, not
        // executed.
        dataBasePool pool;
        for (const QString &text : texts)
            pool.addRequest(text);
    }
    const QString log = logSince();
    for (const QString &text : texts) {
        QVERIFY2(log.contains(QStringLiteral("\tPool execute error: \"") + text + QStringLiteral("\" dropped")),
            qPrintable(log));
    }
    QVERIFY(DataBase::instance()->open()); // the queue closed it
    // rang is unchanged and row 2 still exists, so neither dropped statement ran.
    QCOMPARE(rangs(), QList<int>({ 0, 0, 0 }));
}

// A QCoreApplication is enough: the timer and the queued calls across threads need an event loop,
// not a GUI.
QTEST_GUILESS_MAIN(TestDataBasePool)

#include "tst_databasepool.moc"
