/*
 * Tests DataBase, the server's connection to the current user's SQLite file, and the Write results
 * it reports, against files that another connection also opens. initTestCase must run first. It
 * sets the working folder, the settings file and the server log, echoes log lines to the debug
 * output so MessageCapture sees them, and shortens the busy timeout to 100 ms and the retry
 * interval to 50 ms. Each test gets a new WAL user database, and a DataBase made with an empty
 * name opens the file that the settings point to. The tests cover the shared writer, failed
 * opening, selects, column lookup, failed writes and their messages, insert ids, lock waiting and
 * concurrent threads.
 */
#include <memory>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QTest>
#include <QThread>

#include "common/log.h"
#include "common/programfolder.h"
#include "common/settings.h"
#include "common/threadconnections.h"
#include "server/web/database.h"
#include "server/web/write.h"
#include "tests/support/messagecapture.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::SqlQuery;
using kv::server::DataBase;
using kv::server::Write;
using kv::test::MessageCapture;
using kv::test::TempInstall;

namespace {

// A connection of another program (kv_tray, kv_scanner) to the same file.
using OtherProgram = kv::test::SqlConnection;

// Binds syncId to 7. channel.name is unique, so inserting the same name twice fails the second
// time.
SqlQuery channelInsert(const QString &name)
{
    SqlQuery query(QStringLiteral("insert into channel(name, syncId) values(:name, :syncId)"));
    query.bindValue(QStringLiteral(":name"), name);
    query.bindValue(QStringLiteral(":syncId"), 7);
    return query;
}

// Returns the names in id order, which here is the order they were stored.
QStringList channels(DataBase &db)
{
    QStringList names;
    const auto rows = db.select(QStringLiteral("select name from channel order by id"));
    for (const QVariantMap &row : rows)
        names.append(row.value(QStringLiteral("name")).toString());
    return names;
}

} // namespace

class TestServerDataBase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void objectsOfOneFileShareTheWriterNotTheConnection();
    void opening_data();
    void opening();
    void selects();
    void columnsOnlyOfKnownRelations_data();
    void columnsOnlyOfKnownRelations();
    void aFailingStatementLeavesTheTableAndIsShown();
    void aListCommitsTheStatementsThatWorkAndReportsFailure();
    void insertGivesTheIdOfItsOwnRow();
    void aLockedDatabaseIsWaitedForWithinTheCall_data();
    void aLockedDatabaseIsWaitedForWithinTheCall();
    void threadsWriteAtOnceAndLeaveNoConnection();

private:
    QString serverLog() const { return kv::test::readFile(m_install.filePath(QStringLiteral("serverlog.log"))); }

    TempInstall m_install;
    qint64 m_user = 0;
    QString m_file;
};

void TestServerDataBase::initTestCase()
{
    QVERIFY(m_install.isValid());
    QVERIFY(QDir::setCurrent(m_install.path()));
    kv::setSettingsFile(m_install.filePath(QStringLiteral("configs.ini")));
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Server));
    // The log's lines are shown on the debug output too, whatever the build
    // type: the tests below count what is shown.
    QLoggingCategory::setFilterRules(QStringLiteral("kv.log.echo.debug=true"));
    // These short timings give the lock test its attempts at about 0, 150, 300 and 450 ms.
    kv::DataBaseTimings timings;
    timings.busyTimeout = 100;
    timings.serverRetryInterval = 50;
    kv::setDataBaseTimings(timings);
}

// Every test gets a user database of its own, in the mode kv_tray gives them.
void TestServerDataBase::init()
{
    m_file = m_install.addUser(++m_user, TempInstall::Journal::Wal);
    QVERIFY(!m_file.isEmpty());
}

// Two objects on one file get separate connections but the same writer, and a write through one is
// read at once through the other.
void TestServerDataBase::objectsOfOneFileShareTheWriterNotTheConnection()
{
    DataBase first(QString(), QStringLiteral("first"));
    DataBase second(QString(), QStringLiteral("second"));
    QCOMPARE(first.fileName(), kv::ProgramFolder::userDatabase(m_user));
    QVERIFY(first.connectionName() != second.connectionName());
    QCOMPARE(first.writer(), second.writer());

    // What one writes, the other reads at once.
    QVERIFY(first.write(channelInsert(QStringLiteral("a"))));
    QCOMPARE(channels(second), QStringList { QStringLiteral("a") });

    // The settings are read when an object is made: after a change of user,
    // new objects use the new file and its own writer.
    m_install.addUser(++m_user, TempInstall::Journal::Wal);
    DataBase third(QString(), QStringLiteral("third"));
    QCOMPARE(third.fileName(), kv::ProgramFolder::userDatabase(m_user));
    QVERIFY(third.writer() != first.writer());
    QCOMPARE(channels(third), QStringList());
}

// A null dbPath leaves the setting as it is, while an empty one sets it empty. line is the log
// text expected after opening, and absent names a file that must not be created.
void TestServerDataBase::opening_data()
{
    QTest::addColumn<QString>("dbPath");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("absent");

    QTest::addRow("the user's database") << QString() << QString() << true
                                         << QStringLiteral("database write open: \r\n") << QString();
    QTest::addRow("a missing database") << QStringLiteral("users/missing/scan.db3") << QString() << false
                                        << QStringLiteral("error database write open: ")
                                        << QStringLiteral("users/missing/scan.db3");
    QTest::addRow("the caller's missing file")
        << QStringLiteral("") << QStringLiteral("scan2.db3") << false << QStringLiteral("error database write open: ")
        << QStringLiteral("scan2.db3");
    QTest::addRow("no file named at all")
        << QStringLiteral("") << QString() << false
        << QStringLiteral("error database write open: no database file named") << QString();
}

void TestServerDataBase::opening()
{
    QFETCH(QString, dbPath);
    QFETCH(QString, name);
    QFETCH(bool, opens);
    QFETCH(QString, line);
    QFETCH(QString, absent);
    // isNull, not isEmpty, separates "leave the setting" from "set it to empty".
    if (!dbPath.isNull())
        m_install.setSetting(QStringLiteral("about/dbPath"), dbPath);
    // The folder's files are listed before opening, so that any file created by a failed open
    // would show up as a difference.
    const QStringList filesBefore = QDir(m_install.path()).entryList(QDir::Files);
    const int logStart = serverLog().size();

    DataBase db(name, QStringLiteral("TestServerDataBase::opening()"));
    const QString log = serverLog().mid(logStart);
    QVERIFY2(log.contains(line), qPrintable(log));
    if (opens) {
        QVERIFY(db.write(channelInsert(QStringLiteral("opened"))));
        return;
    }
    // The driver's text follows the prefix.
    QVERIFY2(!log.section(QStringLiteral("error database write open: "), 1).trimmed().isEmpty(), qPrintable(log));
    // An object that failed to open selects nothing and refuses writes.
    QVERIFY(db.select(QStringLiteral("select 1")).isEmpty());
    QVERIFY(!db.write(channelInsert(QStringLiteral("nowhere"))));
    // No file is made in its place.
    if (!absent.isEmpty())
        QVERIFY(!QFile::exists(m_install.filePath(absent)));
    QCOMPARE(QDir(m_install.path()).entryList(QDir::Files), filesBefore);
}

void TestServerDataBase::selects()
{
    DataBase db(QString(), QStringLiteral("TestServerDataBase::selects()"));
    QVERIFY(db.write(channelInsert(QStringLiteral("news"))));
    SqlQuery byName(QStringLiteral("select id, name as title, syncId from channel where name = :name"));
    byName.bindValue(QStringLiteral(":name"), QStringLiteral("news"));
    // Keys follow the column aliases, so the name column is read back as "title".
    const QVariantMap row = db.selectOne(byName);
    QCOMPARE(row.value(QStringLiteral("title")).toString(), QStringLiteral("news"));
    QCOMPARE(row.value(QStringLiteral("syncId")).toInt(), 7);

    // Rebinding the same query is enough to run it again; no match gives an empty map.
    byName.bindValue(QStringLiteral(":name"), QStringLiteral("none"));
    QVERIFY(db.selectOne(byName).isEmpty());

    MessageCapture messages;
    QVERIFY(db.select(QStringLiteral("select * from missing")).isEmpty());
    QVERIFY2(messages.text().startsWith(QStringLiteral("read error\t\"no such table: missing")),
        qPrintable(messages.text()));
}

// Only a plain name of a table with an id column gives its columns. Expressions, comments, the
// schema table, a table without id and no name all give an empty list.
void TestServerDataBase::columnsOnlyOfKnownRelations_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("columns");

    QTest::addRow("table") << QStringLiteral("page")
                           << QStringList { QStringLiteral("id"),
                                  QStringLiteral("url"),
                                  QStringLiteral("title"),
                                  QStringLiteral("keywords"),
                                  QStringLiteral("timeupdate"),
                                  QStringLiteral("local"),
                                  QStringLiteral("sended"),
                                  QStringLiteral("mask"),
                                  QStringLiteral("image") };
    QTest::addRow("table without id") << QStringLiteral("arhive") << QStringList();
    QTest::addRow("condition in the name") << QStringLiteral("page where 1=1") << QStringList();
    // Pasted into the statement, this one would read page's columns.
    QTest::addRow("comment in the name") << QStringLiteral("page --") << QStringList();
    QTest::addRow("the schema itself") << QStringLiteral("sqlite_master") << QStringList();
    QTest::addRow("no name") << QString() << QStringList();
}

void TestServerDataBase::columnsOnlyOfKnownRelations()
{
    QFETCH(QString, name);
    QFETCH(QStringList, columns);
    DataBase db(QString(), QStringLiteral("TestServerDataBase::columns()"));
    QCOMPARE(db.columns(name), columns);
}

// Shown on the debug output with its values, and logged without them.
void TestServerDataBase::aFailingStatementLeavesTheTableAndIsShown()
{
    // The second insert of the same name breaks the unique rule. The table keeps its single row,
    // and four messages appear in this order: the log line, the statement with its values, the
    // driver error and the fetch error.
    DataBase db(QString(), QStringLiteral("TestServerDataBase::aFailingStatement()"));
    QVERIFY(db.write(channelInsert(QStringLiteral("news \"daily\""))));

    MessageCapture messages;
    QVERIFY(!db.write(channelInsert(QStringLiteral("news \"daily\""))));
    QCOMPARE(channels(db), QStringList { QStringLiteral("news \"daily\"") });
    const QStringList shown = messages.messages();
    QCOMPARE(shown.size(), 4);
    // The log's line, which the log also shows.
    QVERIFY2(shown.at(0).contains(QLatin1String("error database write: UNIQUE constraint failed: channel.name")),
        qPrintable(shown.at(0)));
    QVERIFY2(shown.at(0).contains(QLatin1String(" in: insert into channel(name, syncId) values(:name, :syncId)")),
        qPrintable(shown.at(0)));
    // The values are quoted with inner quotes doubled, and syncId 7 appears as "7".
    QCOMPARE(
        shown.at(1), QStringLiteral(R"x("insert into channel(name, syncId) values(\"news \"\"daily\"\"\", \"7\")")x"));
    QVERIFY2(shown.at(2).contains(QLatin1String("UNIQUE constraint failed: channel.name")), qPrintable(shown.at(2)));
    QCOMPARE(shown.at(3), QStringLiteral("\"Unable to fetch row\""));
    // The values go to the debug output only, never to the log file.
    QVERIFY(!serverLog().contains(QLatin1String("daily")));
    QCOMPARE(db.store({ channelInsert(QStringLiteral("news \"daily\"")) }), Write::Result::Failed);
}

// A failing statement in a list does not stop the others: "first" and "third" are committed, and
// the call still returns false.
void TestServerDataBase::aListCommitsTheStatementsThatWorkAndReportsFailure()
{
    DataBase db(QString(), QStringLiteral("TestServerDataBase::aList()"));
    QVERIFY(db.write(channelInsert(QStringLiteral("taken"))));

    MessageCapture messages;
    QVERIFY(!db.write(QList<SqlQuery> { channelInsert(QStringLiteral("first")),
        channelInsert(QStringLiteral("taken")),
        channelInsert(QStringLiteral("third")) }));
    QCOMPARE(channels(db), (QStringList { QStringLiteral("taken"), QStringLiteral("first"), QStringLiteral("third") }));
    const QStringList shown = messages.messages();
    QCOMPARE(shown.size(), 4);
    QVERIFY2(
        shown.at(0).contains(QLatin1String("error database write: UNIQUE constraint failed")), qPrintable(shown.at(0)));
    QVERIFY2(shown.at(1).startsWith(QLatin1String("bool Write::write(QList<SqlQuery>) \"UNIQUE constraint failed")),
        qPrintable(shown.at(1)));
    QCOMPARE(shown.at(2),
        QStringLiteral(
            "bool Write::write(QList<SqlQuery>) \"insert into channel(name, syncId) values(:name, :syncId)\""));
    QCOMPARE(shown.at(3), QStringLiteral("'test'"));

    // An empty list counts as success.
    QVERIFY(db.write(QList<SqlQuery> {}));
}

void TestServerDataBase::insertGivesTheIdOfItsOwnRow()
{
    DataBase db(QString(), QStringLiteral("TestServerDataBase::insert()"));
    OtherProgram other(m_file);
    // Ids left free by deleted rows are not reused; max(id) would guess wrong.
    QCOMPARE(other.exec(QStringLiteral("insert into channel(id, name) values(40, 'gone')")), QString());
    QCOMPARE(other.exec(QStringLiteral("delete from channel")), QString());

    // Between the two inserts the other program adds a row, so the second id must skip past it. A
    // guess based on the largest id would get it wrong.
    qint64 first = -1;
    QVERIFY(db.insert(channelInsert(QStringLiteral("one")), &first));
    QCOMPARE(other.exec(QStringLiteral("insert into channel(name) values('between')")), QString());
    qint64 second = -1;
    QVERIFY(db.insert(channelInsert(QStringLiteral("two")), &second));
    QCOMPARE(other.value(QStringLiteral("select id from channel where name = 'one'")).toLongLong(), first);
    QCOMPARE(other.value(QStringLiteral("select id from channel where name = 'two'")).toLongLong(), second);
    QVERIFY(second > first + 1);

    SqlQuery ignored(QStringLiteral("insert or ignore into channel(name) values(:name)"));
    ignored.bindValue(QStringLiteral(":name"), QStringLiteral("one"));
    qint64 none = -1;
    // An ignored insert still succeeds but reports id 0.
    QVERIFY(db.insert(ignored, &none));
    QCOMPARE(none, 0);

    qint64 failed = -1;
    // A failed insert returns false and also sets the id to 0.
    QVERIFY(!db.insert(channelInsert(QStringLiteral("one")), &failed));
    QCOMPARE(failed, 0);
}

// holdMs -1 holds the lock for 30 s, which is longer than every attempt.
void TestServerDataBase::aLockedDatabaseIsWaitedForWithinTheCall_data()
{
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("stored");

    // Attempts at about 0, 150, 300 and 450 ms, each waiting 100 ms.
    QTest::addRow("released after 300 ms") << 300 << true;
    QTest::addRow("held past every attempt") << -1 << false;
}

void TestServerDataBase::aLockedDatabaseIsWaitedForWithinTheCall()
{
    QFETCH(int, holdMs);
    QFETCH(bool, stored);
    DataBase db(QString(), QStringLiteral("TestServerDataBase::locked()"));
    // A write lock from another connection is held on the file for holdMs before being released.
    kv::test::LockHolder holder(m_file, kv::test::LockHolder::Lock::Write, holdMs < 0 ? 30000 : holdMs);
    QVERIFY(holder.isHolding());
    const int logStart = serverLog().size();

    // store returns Stored or Locked within this one call. The lock is released only afterwards,
    // so the held case lasts through every attempt.
    const Write::Result written = db.store({ channelInsert(QStringLiteral("secret-cookie")) });
    holder.release();
    QVERIFY(holder.wait());
    QCOMPARE(written, stored ? Write::Result::Stored : Write::Result::Locked);
    OtherProgram check(m_file);
    QCOMPARE(check.value(QStringLiteral("select count(*) from channel")).toInt(), stored ? 1 : 0);
    const QString log = serverLog().mid(logStart);
    if (stored) {
        QVERIFY2(!log.contains(QLatin1String("error database write")), qPrintable(log));
    } else {
        QVERIFY2(log.contains(QLatin1String("error database write: database is locked")), qPrintable(log));
        QVERIFY2(log.contains(QLatin1String(" in: insert into channel(name, syncId) values(:name, :syncId)")),
            qPrintable(log));
        // A failure logs the statement text but never its bound value.
        QVERIFY2(!log.contains(QLatin1String("secret-cookie")), qPrintable(log));
    }
}

// Eight threads each make a DataBase under the same name and write 1000 rows. All 8000 rows must
// arrive, no cross-thread warning may appear, and each worker's connection must be gone once its
// object is destroyed.
void TestServerDataBase::threadsWriteAtOnceAndLeaveNoConnection()
{
    constexpr int threadCount = 8;
    constexpr int rowsEach = 1000;
    DataBase db(QString(), QStringLiteral("TestServerDataBase::threads()"));
    // Counted after the main object is made, so only the workers' connections are compared.
    const int connectionsBefore = QSqlDatabase::connectionNames().size();
    MessageCapture messages;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back(QThread::create([t] {
            DataBase own(QString(), QStringLiteral("worker"));
            for (int i = 0; i < rowsEach; ++i)
                own.write(channelInsert(QStringLiteral("%1-%2").arg(t).arg(i)));
        }));
        threads.back()->start();
    }
    for (const auto &thread : threads)
        QVERIFY(thread->wait(100000));

    QCOMPARE(db.selectOne(QStringLiteral("select count(*) as n from channel")).value(QStringLiteral("n")).toInt(),
        threadCount * rowsEach);
    QVERIFY2(!messages.contains(QStringLiteral("does not belong to the calling thread")), qPrintable(messages.text()));
    QCOMPARE(QSqlDatabase::connectionNames().size(), connectionsBefore);
}

QTEST_GUILESS_MAIN(TestServerDataBase)
#include "tst_serverdatabase.moc"
