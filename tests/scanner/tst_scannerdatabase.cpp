/*
 * Tests DataBase and the Write object it shares per file against a real SQLite user database
 * inside a temporary install. The tests cover which file is opened, how select rows come back, how
 * writes are wrapped in logged transactions, and how writes behave while another connection holds
 * a lock. initTestCase shortens the database timings so lock retries end quickly, and
 * withRetryLimit raises the retry bound for tests that must outwait a lock. init gives every test
 * a new user database. Log checks read scanner.log from the size recorded before the action, so
 * only lines written during that test are inspected.
 */
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "common/logwriter.h"
#include "common/programfolder.h"
#include "common/settings.h"
#include "scanner/database.h"
#include "scanner/write.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::scanner::DataBase;
using kv::scanner::InsertedId;
using kv::scanner::SqlQuery;
using kv::scanner::Write;

namespace {

// A connection of "another program" on the same file.
using OtherProgram = kv::test::SqlConnection;

// Lets a write wait longer for a locked database, until the guard goes.
[[nodiscard]] auto withRetryLimit(int limit)
{
    // Saves the current timings and installs a copy with only retryLimit changed. It returns a
    // guard that puts the saved timings back when it is destroyed, so the caller must keep the
    // result in a named variable for the limit to last.
    const kv::scanner::DataBaseTimings timings = kv::scanner::dataBaseTimings();
    kv::scanner::DataBaseTimings patient = timings;
    patient.retryLimit = limit;
    kv::scanner::setDataBaseTimings(patient);
    return qScopeGuard([timings] {
        kv::scanner::setDataBaseTimings(timings);
    });
}

// Builds a page insert with local fixed at 0; the tests tell page rows apart only by url.
SqlQuery pageInsert(const QString &url)
{
    SqlQuery query(QStringLiteral("insert into page(url, local) values(:url, 0)"));
    query.bindValue(QStringLiteral(":url"), url);
    return query;
}

SqlQuery linkInsert(const QString &title, const QVariant &parentId = 0)
{
    SqlQuery query(QStringLiteral("insert into link(pageId, url, title, hash, date, weight, parentId) "
                                  "values(:pageId, :url, :title, :hash, :date, :weight, :parentId)"));
    query.bindValue(QStringLiteral(":pageId"), 1);
    query.bindValue(QStringLiteral(":url"), QUrl(QStringLiteral("http://example.com/") + title));
    query.bindValue(QStringLiteral(":title"), title);
    query.bindValue(QStringLiteral(":hash"), 4000000000u);
    query.bindValue(QStringLiteral(":date"), 1700000000u);
    query.bindValue(QStringLiteral(":weight"), 0.5f);
    query.bindValue(QStringLiteral(":parentId"), parentId);
    return query;
}

// Returns the url column of a table ordered by id. The list is empty when the table is empty or
// the select fails.
QStringList urls(DataBase &db, const QString &table = QStringLiteral("page"))
{
    QStringList result;
    const auto rows = db.select(QStringLiteral("select url from ") + table + QStringLiteral(" order by id"));
    for (const QVariantMap &row : rows)
        result.append(row.value(QStringLiteral("url")).toString());
    return result;
}

} // namespace

class TestScannerDataBase : public QObject
{
    Q_OBJECT

private slots:
    // Makes the install folder the current directory so that relative database paths resolve
    // inside it, and points settings at its configs.ini. The short busy timeout, 20 between
    // retries and a limit of 3 keep locked-write tests short.
    void initTestCase()
    {
        QVERIFY(m_install.isValid());
        QVERIFY(QDir::setCurrent(m_install.path()));
        kv::setSettingsFile(m_install.filePath(QStringLiteral("configs.ini")));
        kv::scanner::DataBaseTimings timings;
        timings.busyTimeout = 100;
        timings.retryInterval = 20;
        timings.retryLimit = 3;
        kv::scanner::setDataBaseTimings(timings);
    }

    // Every test gets a user database of its own.
    void init()
    {
        // Pre-increment makes the first test use user 1. m_relative keeps the path in the form
        // that DataBase::fileName is expected to report, while m_file is used by the extra
        // connections.
        m_file = m_install.addUser(++m_user);
        QVERIFY(QFile::exists(m_file));
        m_relative = kv::ProgramFolder::userDatabase(m_user);
    }

    // A DataBase built without a name takes its file from the settings at construction, and
    // objects on the same file share one Write. After addUser changes the setting, only objects
    // built later follow it. With dbPath empty the name falls back to scan.db3, and an explicit
    // name overrides the setting.
    void opensTheFileThatDbPathNames()
    {
        DataBase first;
        QCOMPARE(first.fileName(), m_relative);
        DataBase second;
        QCOMPARE(second.writer(), first.writer());

        // kv_tray switches users while the scanner runs: new objects follow.
        const QString other = m_install.addUser(900);
        DataBase third;
        QCOMPARE(third.fileName(), kv::ProgramFolder::userDatabase(900));
        QVERIFY(third.writer() != first.writer());
        QCOMPARE(first.fileName(), m_relative);
        QVERIFY(third.write(pageInsert(QStringLiteral("http://other.example/"))));
        QCOMPARE(urls(first), QStringList());
        QCOMPARE(urls(third), QStringList { QStringLiteral("http://other.example/") });

        m_install.setSetting(QStringLiteral("about/dbPath"), QString());
        DataBase fallback;
        QCOMPARE(fallback.fileName(), QStringLiteral("scan.db3"));
        QCOMPARE(DataBase(QStringLiteral("other.db3")).fileName(), QStringLiteral("other.db3"));
    }

    // When dbPath points into a folder that does not exist, select returns nothing with ok false
    // and write returns false. The file is not created, and the log holds both open errors and the
    // failed statement's bound url.
    void aMissingDatabaseIsReportedNotCreated()
    {
        m_install.setSetting(QStringLiteral("about/dbPath"), QStringLiteral("users/missing/scan.db3"));
        const qint64 logStart = logSize();
        DataBase db;
        bool ok = true;
        QVERIFY(db.select(SqlQuery(QStringLiteral("select 1")), &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(!db.write(pageInsert(QStringLiteral("http://a.example/"))));
        QVERIFY(!QFile::exists(m_install.filePath(QStringLiteral("users/missing/scan.db3"))));
        const QString log = logSince(logStart);
        QVERIFY2(log.contains(QLatin1String("error open database ")), qPrintable(log));
        QVERIFY2(log.contains(QLatin1String("open write connection error ")), qPrintable(log));
        QVERIFY2(log.contains(QLatin1String("http://a.example/")), qPrintable(log));
    }

    // selectOne keys each value by the result column name, so an unaliased max(id) is keyed
    // "max(id)" and is null on an empty table, and an alias such as address replaces the column
    // name.
    void selectsRowsKeyedByColumnNames()
    {
        DataBase db;
        const QVariantMap empty = db.selectOne(QStringLiteral("select max(id) from link"));
        QCOMPARE(empty.keys(), QStringList { QStringLiteral("max(id)") });
        QVERIFY(empty.value(QStringLiteral("max(id)")).isNull());

        QVERIFY(db.write(QList<SqlQuery> {
            pageInsert(QStringLiteral("http://a.example/")), pageInsert(QStringLiteral("http://b.example/")) }));
        SqlQuery byUrl(QStringLiteral("select id, url as address from page where url = :url"));
        byUrl.bindValue(QStringLiteral(":url"), QUrl(QStringLiteral("http://b.example/")));
        const QVariantMap row = db.selectOne(byUrl);
        QCOMPARE(row.value(QStringLiteral("id")).toInt(), 2);
        QCOMPARE(row.value(QStringLiteral("address")).toString(), QStringLiteral("http://b.example/"));
        QCOMPARE(urls(db), (QStringList { QStringLiteral("http://a.example/"), QStringLiteral("http://b.example/") }));

        // A statement reused with fewer values must not keep the old ones.
        SqlQuery noValue(QStringLiteral("select count(*) as n from page where url = :url"));
        // Running the bound copy first and the unbound original second must give 1 then 0. A
        // second count of 1 would mean the earlier run's value was still applied.
        SqlQuery withValue = noValue;
        withValue.bindValue(QStringLiteral(":url"), QStringLiteral("http://a.example/"));
        QCOMPARE(db.selectOne(withValue).value(QStringLiteral("n")).toInt(), 1);
        QCOMPARE(db.selectOne(noValue).value(QStringLiteral("n")).toInt(), 0);

        // A select on a missing table and a select matching no row both give empty results; only
        // ok tells the failure apart.
        bool ok = true;
        QVERIFY(db.select(SqlQuery(QStringLiteral("select * from nothing")), &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(db.selectOne(QStringLiteral("select * from page where id = 99")).isEmpty());

        // columns lists a table's column names, and a table name carrying extra SQL yields an
        // empty list.
        QVERIFY(db.columns(QStringLiteral("link")).contains(QStringLiteral("syncHash")));
        QVERIFY(db.columns(QStringLiteral("link where 1; --")).isEmpty());
    }

    void writesLogEntryBeginAndCommit_data()
    {
        // Each row picks the overload, the number of statements and the log entry that overload
        // writes. The empty list still has to log a begin and a commit.
        QTest::addColumn<int>("statements");
        QTest::addColumn<bool>("single");
        QTest::addColumn<QString>("entry");
        QTest::addRow("single") << 1 << true << QStringLiteral("bool Write::write(SqlQuery)");
        QTest::addRow("list") << 3 << false << QStringLiteral("bool Write::write(QList<SqlQuery>)");
        QTest::addRow("empty list") << 0 << false << QStringLiteral("bool Write::write(QList<SqlQuery>)");
    }

    void writesLogEntryBeginAndCommit()
    {
        QFETCH(int, statements);
        QFETCH(bool, single);
        QFETCH(QString, entry);
        DataBase db;
        QList<SqlQuery> list;
        for (int i = 0; i < statements; ++i)
            list.append(pageInsert(QStringLiteral("http://%1.example/").arg(i)));
        const qint64 logStart = logSize();
        // Only the "single" row takes list.first(); the empty-list row has single false, so
        // first() is never called on an empty list.
        QVERIFY(single ? db.write(list.first()) : db.write(list));
        QCOMPARE(urls(db).size(), statements);
        const QString log = logSince(logStart);
        // The begin line must come after the overload's entry and the commit after that begin. No
        // line logged since logStart may contain "error".
        const int at = log.indexOf(entry);
        QVERIFY2(at >= 0, qPrintable(log));
        QVERIFY2(
            log.indexOf(QLatin1String("commit transaction"), log.indexOf(QLatin1String("begin transaction"), at)) > 0,
            qPrintable(log));
        QVERIFY2(!log.contains(QLatin1String("error")), qPrintable(log));
    }

    // One bad statement in a list does not undo the others. The first and third pages stay, the
    // call returns false, and exactly one error log line and one error signal appear. Nothing is
    // left locked, and later writes, failing or not, report their own result.
    void aFailingStatementOfAListLeavesTheOthers()
    {
        DataBase db;
        QSignalSpy errors(db.writer(), &Write::error);
        const qint64 logStart = logSize();
        QVERIFY(!db.write(QList<SqlQuery> { pageInsert(QStringLiteral("http://1.example/")),
            SqlQuery(QStringLiteral("insert into nothing values(1)")),
            pageInsert(QStringLiteral("http://3.example/")) }));
        QCOMPARE(urls(db), (QStringList { QStringLiteral("http://1.example/"), QStringLiteral("http://3.example/") }));
        QCOMPARE(logSince(logStart).count(QLatin1String("error query ")), 1);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(db.writer()->lockedCount(), 0);

        QVERIFY(!db.write(SqlQuery(QStringLiteral("update nothing set a = 1"))));
        QVERIFY(db.write(pageInsert(QStringLiteral("http://4.example/"))));
    }

    // One statement text, prepared once, bound row after row: a value the
    // row before bound and this row does not is stored as NULL, whether the
    // row binds fewer names or as many but others.
    void aReusedStatementKeepsNoValueOfTheRowBefore_data()
    {
        QTest::addColumn<QStringList>("secondNames");
        QTest::addColumn<QString>("stored"); // title, description and path of the second row
        // Each row names what the second statement binds. With "as many, others", :unused matches
        // no placeholder, so description stays NULL while path is still bound.
        QTest::addRow("same names") << QStringList {
            QStringLiteral(":title"), QStringLiteral(":description"), QStringLiteral(":path")
        } << QStringLiteral("second second second");
        QTest::addRow("fewer names") << QStringList { QStringLiteral(":title") } << QStringLiteral("second NULL NULL");
        QTest::addRow("as many, others") << QStringList {
            QStringLiteral(":title"), QStringLiteral(":path"), QStringLiteral(":unused")
        } << QStringLiteral("second NULL second");
    }

    // Both statements go in one list and so run in one write call, one after the other. Only the
    // row with the highest id, the second one, is read back, with NULL spelled out through ifnull.
    void aReusedStatementKeepsNoValueOfTheRowBefore()
    {
        QFETCH(QStringList, secondNames);
        QFETCH(QString, stored);
        const QString text =
            QStringLiteral("insert into link(pageId, title, description, path) values(1, :title, :description, :path)");
        SqlQuery first(text);
        for (const QString &name :
            { QStringLiteral(":title"), QStringLiteral(":description"), QStringLiteral(":path") })
            first.bindValue(name, QStringLiteral("first"));
        SqlQuery second(text);
        for (const QString &name : qAsConst(secondNames))
            second.bindValue(name, QStringLiteral("second"));
        DataBase db;
        QVERIFY(db.write(QList<SqlQuery> { first, second }));
        const QVariantMap row = db.selectOne(QStringLiteral(
            "select ifnull(title, 'NULL') || ' ' || ifnull(description, 'NULL') || ' ' || ifnull(path, 'NULL') as "
            "stored from link order by id desc limit 1"));
        QCOMPARE(row.value(QStringLiteral("stored")).toString(), stored);
    }

    void lockedWriteGoesThroughOnceAfterTheLock_data()
    {
        // The same lock test runs with the database in each journal mode, set through the other
        // connection before DataBase opens it.
        QTest::addColumn<QString>("journal");
        QTest::addRow("rollback journal") << QStringLiteral("delete");
        QTest::addRow("write-ahead log") << QStringLiteral("wal");
    }

    // While the other connection holds an exclusive transaction, both writes return false and are
    // kept as three locked statements, and the table stays empty. After the commit the writer
    // retries them by itself until lockedCount is 0. A later write lands after them, so the urls
    // come back in call order.
    void lockedWriteGoesThroughOnceAfterTheLock()
    {
        QFETCH(QString, journal);
        OtherProgram other(m_file);
        QCOMPARE(other.value(QStringLiteral("pragma journal_mode = ") + journal).toString(), journal);
        // The guard must live to the end of the test; it raises the retry bound from the
        // initTestCase limit of 3 to 1000 while the lock is held.
        const auto restore = withRetryLimit(1000);

        DataBase db;
        QCOMPARE(other.exec(QStringLiteral("begin exclusive")), QString());
        QVERIFY(!db.write(pageInsert(QStringLiteral("http://1.example/"))));
        QVERIFY(!db.write(QList<SqlQuery> {
            pageInsert(QStringLiteral("http://2.example/")), pageInsert(QStringLiteral("http://3.example/")) }));
        QCOMPARE(db.writer()->lockedCount(), 3);
        QCOMPARE(other.value(QStringLiteral("select count(*) from page")).toString(), QStringLiteral("0"));
        QCOMPARE(other.exec(QStringLiteral("commit")), QString());

        QTRY_COMPARE(db.writer()->lockedCount(), 0);
        QVERIFY(db.write(pageInsert(QStringLiteral("http://4.example/"))));
        QCOMPARE(urls(db),
            (QStringList { QStringLiteral("http://1.example/"),
                QStringLiteral("http://2.example/"),
                QStringLiteral("http://3.example/"),
                QStringLiteral("http://4.example/") }));
    }

    // With the initTestCase limit of 3, a write that stays locked is dropped: lockedCount reaches
    // 0 while the exclusive transaction is still open. error is emitted once with the statement
    // text, including its url, as second argument, and the log names the lock error. The dropped
    // row never appears, and the next write succeeds.
    void aWriteStillLockedAfterTheBoundIsLoggedAndReported()
    {
        OtherProgram other(m_file);
        DataBase db;
        QSignalSpy errors(db.writer(), &Write::error);
        const qint64 logStart = logSize();
        QCOMPARE(other.exec(QStringLiteral("begin exclusive")), QString());
        QVERIFY(!db.write(pageInsert(QStringLiteral("http://given-up.example/"))));
        QTRY_COMPARE(db.writer()->lockedCount(), 0);
        QCOMPARE(other.exec(QStringLiteral("commit")), QString());
        QCOMPARE(errors.count(), 1);
        QVERIFY(errors.first().at(1).toString().contains(QLatin1String("http://given-up.example/")));
        const QString log = logSince(logStart);
        QVERIFY2(log.contains(QLatin1String("error query database is locked")), qPrintable(log));
        QVERIFY2(log.contains(QLatin1String("http://given-up.example/")), qPrintable(log));

        QVERIFY(db.write(pageInsert(QStringLiteral("http://later.example/"))));
        QCOMPARE(urls(db), QStringList { QStringLiteral("http://later.example/") });
    }

    // Two threads call the same Write at once, each making 50 single writes and 50 two-statement
    // writes: 50 + 2 × 50 = 150 rows per thread, 300 in all, each with a distinct url. Equal total
    // and distinct counts show that no write was lost or doubled.
    void oneWriteFromTwoThreadsLosesNothing()
    {
        DataBase db;
        Write *writer = db.writer();
        const auto work = [writer, &db](int thread) {
            for (int i = 0; i < 100; ++i) {
                if (i % 2) {
                    writer->write(pageInsert(QStringLiteral("http://t%1-%2.example/").arg(thread).arg(i)));
                } else {
                    writer->write(
                        QList<SqlQuery> { pageInsert(QStringLiteral("http://t%1-%2a.example/").arg(thread).arg(i)),
                            pageInsert(QStringLiteral("http://t%1-%2b.example/").arg(thread).arg(i)) });
                }
                db.select(QStringLiteral("select count(*) from page")); // reads on the thread's own connection
            }
        };
        // QThread::create passes the thread number 1 or 2 to work, which keeps the two threads'
        // urls apart.
        std::unique_ptr<QThread> first(QThread::create(work, 1));
        std::unique_ptr<QThread> second(QThread::create(work, 2));
        first->start();
        second->start();
        QVERIFY(first->wait(60000));
        QVERIFY(second->wait(60000));
        QCOMPARE(
            db.selectOne(QStringLiteral("select count(*) as n from page")).value(QStringLiteral("n")).toInt(), 300);
        QCOMPARE(db.selectOne(QStringLiteral("select count(distinct url) as n from page"))
                     .value(QStringLiteral("n"))
                     .toInt(),
            300);
        QCOMPARE(writer->lockedCount(), 0);
    }

    // insert reports one id per statement, in list order, taken from the rows actually stored, and
    // 0 for a statement that stored no row. InsertedId::of(n) binds the id that statement n of the
    // same list produced. Here b gets a's id as parent, c gets the 0 of the failed statement 1,
    // and the update sets row 1's parent to a's id.
    void insertGivesTheIdsOfTheStoredRows()
    {
        OtherProgram other(m_file);
        // Another program has stored rows and removed the last: max(id)+1 guesses wrong.
        other.exec(QStringLiteral("insert into link(id, title) values(1, 'old'), (7, 'gone')"));
        other.exec(QStringLiteral("delete from link where id = 7"));
        DataBase db;
        SqlQuery reparent(QStringLiteral("update link set parentId = :parentId where id = :id"));
        reparent.bindValue(QStringLiteral(":parentId"), InsertedId::of(0));
        reparent.bindValue(QStringLiteral(":id"), 1);
        QVector<qint64> ids;
        QVERIFY(!db.insert(QList<SqlQuery> { linkInsert(QStringLiteral("a")),
                               SqlQuery(QStringLiteral("insert into nothing values(1)")),
                               linkInsert(QStringLiteral("b"), InsertedId::of(0)),
                               linkInsert(QStringLiteral("c"), InsertedId::of(1)),
                               reparent },
            &ids));
        // Five statements give five ids: index 1 is 0 for the failed insert, and index 4 is 0 for
        // the update, which adds no row.
        QCOMPARE(ids.size(), 5);
        QCOMPARE(ids.at(1), 0);
        QCOMPARE(ids.at(4), 0);
        const auto rows = db.select(QStringLiteral("select id, title, parentId, typeof(weight) as w, hash from link"
                                                   " order by id"));
        // The table holds the "old" row plus a, b and c, four rows; the "gone" row was deleted.
        QCOMPARE(rows.size(), 4);
        const auto idOf = [&rows](const QString &title) {
            for (const QVariantMap &row : rows) {
                if (row.value(QStringLiteral("title")).toString() == title)
                    return row.value(QStringLiteral("id")).toLongLong();
            }
            return qint64(-1);
        };
        const auto parentOf = [&rows](qint64 id) {
            for (const QVariantMap &row : rows) {
                if (row.value(QStringLiteral("id")).toLongLong() == id)
                    return row.value(QStringLiteral("parentId")).toLongLong();
            }
            return qint64(-1);
        };
        QCOMPARE(ids.at(0), idOf(QStringLiteral("a")));
        QCOMPARE(ids.at(2), idOf(QStringLiteral("b")));
        QCOMPARE(ids.at(3), idOf(QStringLiteral("c")));
        QCOMPARE(parentOf(ids.at(2)), ids.at(0));
        QCOMPARE(parentOf(ids.at(3)), 0); // its parent's insert stored nothing
        QCOMPARE(parentOf(1), ids.at(0));
        // rows.last() is the row with the highest id, one of the new inserts. Its weight must be
        // stored as real and its hash read back as 4000000000, not a wrapped negative number.
        QCOMPARE(rows.last().value(QStringLiteral("w")).toString(), QStringLiteral("real"));
        QCOMPARE(rows.last().value(QStringLiteral("hash")).toLongLong(), 4000000000LL);
    }

    void insertWaitsForALockReleasedInTime()
    {
        // LockHolder holds a write lock on the file and lets go after its third argument's span.
        // With 50 retries the insert is expected to outwait it and return true at once, giving id
        // 1 in the empty link table with nothing left locked.
        const auto restore = withRetryLimit(50);
        DataBase db;
        kv::test::LockHolder holder(m_file, kv::test::LockHolder::Lock::Write, 250);
        QVERIFY(holder.isHolding());
        QVector<qint64> ids;
        QVERIFY(db.insert(QList<SqlQuery> { linkInsert(QStringLiteral("waited")) }, &ids));
        QVERIFY(holder.wait());
        QCOMPARE(ids, QVector<qint64> { 1 });
        QCOMPARE(urls(db, QStringLiteral("link")), QStringList { QStringLiteral("http://example.com/waited") });
        QCOMPARE(db.writer()->lockedCount(), 0);
    }

    // A statement that failed in the first attempt is skipped in the attempt
    // after a lock at COMMIT; the call reported success all the same, and the
    // link store then forgot the links of that statement.
    void aStatementFailedBeforeALockAtCommitStillFailsTheCall()
    {
        const auto restore = withRetryLimit(50);
        DataBase db;
        // A reader of a rollback-journal database blocks COMMIT, not BEGIN IMMEDIATE.
        kv::test::LockHolder reader(m_file, kv::test::LockHolder::Lock::Read, 300);
        QVERIFY(reader.isHolding());
        const qint64 logStart = logSize();
        QVector<qint64> ids;
        QVERIFY(!db.insert(QList<SqlQuery> { linkInsert(QStringLiteral("a")),
                               SqlQuery(QStringLiteral("insert into nothing values(1)")),
                               linkInsert(QStringLiteral("b")) },
            &ids));
        QVERIFY(reader.wait());
        // More than one commit line shows the first COMMIT met the lock and was retried; otherwise
        // the retry path this test targets was never taken.
        QVERIFY2(logSince(logStart).count(QLatin1String("commit transaction")) > 1, "COMMIT never met the lock");
        // After the retry the failed middle statement still reports 0 and the call still returns
        // false, while a and b keep ids 1 and 2 and both rows are stored.
        QCOMPARE(ids, (QVector<qint64> { 1, 0, 2 }));
        QCOMPARE(urls(db, QStringLiteral("link")),
            (QStringList { QStringLiteral("http://example.com/a"), QStringLiteral("http://example.com/b") }));
    }

    void queuedSendReachesTheWriter()
    {
        // send is emitted from another thread, so the insert reaches the writer only once that
        // emission is delivered. QTRY_COMPARE therefore waits for the row instead of checking
        // once.
        DataBase db;
        std::unique_ptr<QThread> sender(QThread::create([&db] {
            emit db.send(pageInsert(QStringLiteral("http://queued.example/")));
        }));
        sender->start();
        QVERIFY(sender->wait(10000));
        QTRY_COMPARE(urls(db), QStringList { QStringLiteral("http://queued.example/") });
    }

private:
    // Flushes buffered log output first so that the size counts every line written so far. The
    // result serves as the start offset for logSince.
    qint64 logSize()
    {
        kv::LogWriter::instance()->flushAll();
        return QFileInfo(m_install.filePath(QStringLiteral("Logs/scanner.log"))).size();
    }

    // Flushes, then reads scanner.log from the given offset to its end. It returns an empty string
    // when the file cannot be opened or the offset cannot be reached.
    QString logSince(qint64 start)
    {
        kv::LogWriter::instance()->flushAll();
        QFile file(m_install.filePath(QStringLiteral("Logs/scanner.log")));
        if (!file.open(QIODevice::ReadOnly) || !file.seek(start))
            return QString();
        return QString::fromLocal8Bit(file.readAll());
    }

    // Owns the temporary install for the whole test class. m_user only counts upward, so init
    // never hands out a user database twice.
    kv::test::TempInstall m_install;
    qint64 m_user = 0;
    QString m_file;
    QString m_relative;
};

QTEST_GUILESS_MAIN(TestScannerDataBase)
#include "tst_scannerdatabase.moc"
