/*
 * Tests the tray's DataBase singleton inside a temporary program folder. It checks that DataBase
 * opens the configured SQLite file in WAL mode and serialises transactions of different threads
 * with a lock that only its holder can end. It also checks that failed BEGIN and COMMIT are
 * written to sync.log and that the record helpers bind every value. The same executable doubles as
 * a child: main looks for "--open-in <folder>" first, so each opening case gets a fresh singleton
 * in its own process. init refills link before each test and remembers the log size, so logSince
 * sees only that test's lines.
 */
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QThread>

#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tray/data/database.h"

using kv::test::readFile;
using kv::tray::Condition;
using kv::tray::DataBase;

namespace {

// Child mode of this test program: opens the database of a program folder, as a
// fresh kv_tray would, and prints whether it opened and which file it uses.
int openDatabaseIn(const QString &folder)
{
    // Changes folder before the first DataBase::instance() call, so the singleton is created with
    // the install as working directory and relative paths such as the configured dbPath resolve
    // against it.
    QDir::setCurrent(folder);
    DataBase *db = DataBase::instance();
    QSqlQuery list(db->database());
    QString file;
    if (list.exec(QStringLiteral("PRAGMA database_list")) && list.next())
        file = list.value(2).toString();
    QTextStream(stdout) << (db->open() ? "open" : "closed") << '\n' << file << '\n';
    return 0;
}

} // namespace

class TestDataBase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void opensTheConfiguredFileInWalMode_data();
    void opensTheConfiguredFileInWalMode();
    void transactionsOfTwoThreadsAreSerialised();
    void lockIsReleasedOnlyByItsHolder();
    void failedBeginAndCommitAreReported();
    void recordOperationsBindEveryValue();

private:
    // Only the part of sync.log written after init recorded its length, so a check cannot match
    // lines left by an earlier test.
    QString logSince() const { return readFile(m_install.filePath(QStringLiteral("sync.log"))).mid(m_logStart); }
    QVariant scalar(const QString &sql) const { return kv::test::firstValue(DataBase::instance()->database(), sql); }

    kv::test::TempInstall m_install;
    // Character count of sync.log at the start of the current test.
    int m_logStart = 0;
};

void TestDataBase::initTestCase()
{
    QVERIFY(m_install.isValid());
    m_install.addUser(7);
    QVERIFY(QDir::setCurrent(m_install.path()));
    // The busy timeout is shortened before the first open(), so tests that meet a lock do not wait
    // long.
    kv::tray::dataBaseTimings().busyTimeoutMs = 100;
    QVERIFY(DataBase::instance()->open());
}

void TestDataBase::init()
{
    DataBase *db = DataBase::instance();
    QVERIFY(db->open());
    QSqlQuery query(db->database());
    // Every test starts from the same five rows: ids 1–3 on pageId 10, ids 4–5 on pageId 20, title
    // 't' plus the id, showed and rang 0; for example id 4 gives (4, 20, 't4', 0, 0).
    QVERIFY(query.exec(QStringLiteral("DELETE FROM link")));
    for (int id = 1; id <= 5; ++id) {
        QVERIFY(
            query.exec(QStringLiteral("INSERT INTO link (id, pageId, title, showed, rang) VALUES (%1, %2, 't%1', 0, 0)")
                           .arg(id)
                           .arg(id <= 3 ? 10 : 20)));
    }
    // Log length now; logSince cuts everything before it.
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();
}

void TestDataBase::opensTheConfiguredFileInWalMode_data()
{
    QTest::addColumn<QString>("dbPath"); // empty: the key is missing
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("file");

    // Three cases: a user folder made by addUser(42), the key removed so the template beside the
    // program is used, and a path whose folder does not exist, which must fail.
    QTest::addRow("user database") << QStringLiteral("users/0000000042/scan.db3") << true
                                   << QStringLiteral("users/0000000042/scan.db3");
    QTest::addRow("key missing: template in the program folder") << QString() << true << QStringLiteral("scan.db3");
    QTest::addRow("folder missing") << QStringLiteral("users/nowhere/scan.db3") << false << QString();
}

void TestDataBase::opensTheConfiguredFileInWalMode()
{
    QFETCH(QString, dbPath);
    QFETCH(bool, opens);
    QFETCH(QString, file);

    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    // Only the user case calls addUser; the other cases edit configs.ini directly, removing the
    // key first and setting it only when the row gives a path.
    if (dbPath.startsWith(QLatin1String("users/00")))
        install.addUser(42);
    else {
        QSettings settings(install.filePath(QStringLiteral("configs.ini")), QSettings::IniFormat);
        settings.remove(QStringLiteral("about/dbPath"));
        if (!dbPath.isEmpty())
            settings.setValue(QStringLiteral("about/dbPath"), dbPath);
    }

    // This test process's own singleton is already open on another install, so opening is checked
    // in a new process of this same program, in child mode.
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--open-in"), install.path() });
    QVERIFY(child.waitForFinished(30000));
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'));
    // If the child printed fewer than two lines, its standard error becomes the failure message.
    QVERIFY2(lines.size() >= 2, qPrintable(QString::fromUtf8(child.readAllStandardError())));
    QCOMPARE(lines.at(0), opens ? QStringLiteral("open") : QStringLiteral("closed"));

    const QString log = readFile(install.filePath(QStringLiteral("sync.log")));
    if (!opens) {
        // Exactly one init error line: the failure is reported, and reported once.
        QCOMPARE(log.count(QStringLiteral("database: dataBase init error: ")), 1);
        return;
    }
    QVERIFY2(!log.contains(QLatin1String("init error")), qPrintable(log));
    // Canonical paths are compared, so a relative path printed by SQLite and the absolute install
    // path still match.
    QCOMPARE(QFileInfo(lines.at(1)).canonicalFilePath(), QFileInfo(install.filePath(file)).canonicalFilePath());

    // The mode is stored in the file: a later connection finds it.
    QString mode;
    QString name;
    {
        // The query and handle live in this block so they are gone before removeDatabase; Qt warns
        // and keeps the connection if it is still in use.
        QSqlDatabase other = DataBase::newConnection(install.filePath(file));
        name = other.connectionName();
        QSqlQuery query(other);
        if (query.exec(QStringLiteral("PRAGMA journal_mode")) && query.next())
            mode = query.value(0).toString();
    }
    QSqlDatabase::removeDatabase(name);
    QCOMPARE(mode, QStringLiteral("wal"));
}

void TestDataBase::transactionsOfTwoThreadsAreSerialised()
{
    DataBase *db = DataBase::instance();
    QMutex eventsMutex;
    QStringList events;
    // Both threads append, so the list is guarded by its own mutex.
    auto note = [&](const QString &event) {
        QMutexLocker locker(&eventsMutex);
        events << event;
    };

    // The main thread takes the transaction lock and writes rang 1 before the other thread starts.
    QVERIFY(db->transaction());
    QSqlQuery query(db->database());
    QVERIFY(query.exec(QStringLiteral("UPDATE link SET rang = 1 WHERE id = 1")));

    bool otherCommitted = false;
    QThread *other = QThread::create([&] {
        {
            // A Qt SQL connection may only be used from the thread that created it, so the other
            // thread opens its own on the same file.
            QSqlDatabase own = DataBase::newConnection(db->fileName());
            note(QStringLiteral("other asks"));
            // The checks below expect this call to block until the main thread commits, because
            // "other begins" must come after "first commits".
            if (db->transaction(own)) {
                note(QStringLiteral("other begins"));
                QSqlQuery write(own);
                write.exec(QStringLiteral("UPDATE link SET rang = rang + 10 WHERE id = 1"));
                // commit() without a connection ends the transaction this thread holds;
                // lockIsReleasedOnlyByItsHolder shows that the lock belongs to the thread.
                otherCommitted = db->commit();
            }
            const QString ownName = own.connectionName();
            // The last handle is dropped before removeDatabase so the connection is not in use
            // when it is removed.
            own = QSqlDatabase();
            QSqlDatabase::removeDatabase(ownName);
        }
    });
    other->start();
    // Waits, while processing events, until the other thread has at least asked for its
    // transaction.
    QTRY_VERIFY(events.contains(QStringLiteral("other asks")));
    QThread::msleep(150); // time for the other thread to begin if nothing held it back
    note(QStringLiteral("first commits"));
    QVERIFY(db->commit());
    QVERIFY(other->wait(10000));
    delete other;

    QCOMPARE(events,
        QStringList({ QStringLiteral("other asks"), QStringLiteral("first commits"), QStringLiteral("other begins") }));
    QVERIFY(otherCommitted);
    // The main thread's 1 plus the other thread's +10: 11 shows the second update ran after the
    // first was committed.
    QCOMPARE(scalar(QStringLiteral("SELECT rang FROM link WHERE id = 1")).toInt(), 11);
}

void TestDataBase::lockIsReleasedOnlyByItsHolder()
{
    DataBase *db = DataBase::instance();

    // Nothing held: neither ends anything.
    QVERIFY(!db->commit());
    QVERIFY(!db->rollback());
    QVERIFY(!db->holdsLock());

    QVERIFY(db->transaction());
    // A second transaction on the same thread would wait for itself forever.
    QVERIFY(!db->transaction());
    QVERIFY(db->holdsLock());

    // Another thread cannot end this thread's transaction.
    bool foreignCommit = true;
    bool foreignHolds = true;
    // The other thread holds nothing, so it may neither end the main thread's transaction nor see
    // the lock as its own.
    QThread *other = QThread::create([&] {
        foreignCommit = db->commit();
        foreignHolds = db->holdsLock();
    });
    other->start();
    QVERIFY(other->wait(10000));
    delete other;
    QVERIFY(!foreignCommit);
    QVERIFY(!foreignHolds);
    QVERIFY(db->holdsLock());

    QSqlQuery query(db->database());
    QVERIFY(query.exec(QStringLiteral("UPDATE link SET rang = 5 WHERE id = 2")));
    // The rollback undoes rang 5, so row 2 reads 0 again below.
    QVERIFY(db->rollback());
    QVERIFY(!db->holdsLock());
    QCOMPARE(scalar(QStringLiteral("SELECT rang FROM link WHERE id = 2")).toInt(), 0);

    // The lock is free again: a new transaction begins at once.
    QVERIFY(db->transaction());
    QVERIFY(db->commit());

    // Both refused calls are logged: the commit without a transaction and the second transaction
    // on one thread.
    const QString log = logSince();
    QVERIFY2(log.contains(QLatin1String("COMMIT TRANSACTION without a transaction")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("this thread already holds a transaction")), qPrintable(log));
}

void TestDataBase::failedBeginAndCommitAreReported()
{
    DataBase *db = DataBase::instance();
    QSqlQuery query(db->database());

    // BEGIN inside an open transaction fails: reported, and the lock is free.
    QVERIFY(query.exec(QStringLiteral("BEGIN")));
    QVERIFY(!db->transaction());
    QVERIFY(!db->holdsLock());
    // Ends the raw transaction so the connection is usable again.
    QVERIFY(query.exec(QStringLiteral("ROLLBACK")));
    QVERIFY2(logSince().contains(QLatin1String("BEGIN DEFERRED TRANSACTION failed: ")), qPrintable(logSince()));

    // A deferred foreign key breaks the commit: not reported as success, nothing
    // of the transaction stays, and the lock is free.
    QVERIFY(query.exec(QStringLiteral("PRAGMA foreign_keys = ON")));
    QVERIFY(query.exec(QStringLiteral("CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY)")));
    QVERIFY(query.exec(QStringLiteral(
        "CREATE TEMP TABLE child (parentId INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)")));
    QVERIFY(db->transaction());
    QVERIFY(query.exec(QStringLiteral("UPDATE link SET rang = 9 WHERE id = 3")));
    QVERIFY(query.exec(QStringLiteral("INSERT INTO child VALUES (5)")));
    QVERIFY(!db->commit());
    QVERIFY(!db->holdsLock());
    QVERIFY2(logSince().contains(QLatin1String("COMMIT TRANSACTION failed: ")), qPrintable(logSince()));
    // rang 0 and an empty child table: the checks require that commit() leaves nothing of the
    // failed transaction behind.
    QCOMPARE(scalar(QStringLiteral("SELECT rang FROM link WHERE id = 3")).toInt(), 0);
    QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM child")).toInt(), 0);

    // A fresh transaction begins and commits, so the connection is out of transaction state after
    // the failure.
    QVERIFY(db->transaction());
    QVERIFY(db->commit());
    QVERIFY(query.exec(QStringLiteral("DROP TABLE child")));
    QVERIFY(query.exec(QStringLiteral("DROP TABLE parent")));
    QVERIFY(query.exec(QStringLiteral("PRAGMA foreign_keys = OFF")));
}

void TestDataBase::recordOperationsBindEveryValue()
{
    DataBase *db = DataBase::instance();
    auto ids = [](const QList<QVariantMap> &rows) {
        QList<int> result;
        for (const QVariantMap &row : rows)
            result << row.value(QStringLiteral("id")).toInt();
        return result;
    };

    // Conditions joined with OR when not all must match.
    const QVariantMap anyOf { { QStringLiteral("id"), 1 }, { QStringLiteral("pageId"), 20 } };
    QCOMPARE(ids(db->selectRecords(
                 QStringLiteral("link"), QStringLiteral("id"), anyOf, false, {}, QStringLiteral("id"), true, {})),
        QList<int>({ 1, 4, 5 }));
    QCOMPARE(ids(db->selectRecords(QStringLiteral("link"), QStringLiteral("id"), anyOf, true)), QList<int>());
    // Rows 1–3 have pageId 10; the expected 't3' shows that ordering by id with the remaining
    // defaults puts id 3 first.
    QCOMPARE(db->selectSingle(QStringLiteral("link"),
                   QStringLiteral("id, title"),
                   { { QStringLiteral("pageId"), 10 } },
                   true,
                   {},
                   QStringLiteral("id"))
                 .value(QStringLiteral("title"))
                 .toString(),
        QStringLiteral("t3"));
    // A list of Condition values is joined with AND using each operator: title LIKE 't%' AND id >
    // 2 gives 3, 4 and 5.
    QCOMPARE(ids(db->selectRecord(QStringLiteral("link"),
                 QStringLiteral("id"),
                 { Condition { QStringLiteral("title"), QStringLiteral("t%"), QStringLiteral("like") },
                     Condition { QStringLiteral("id"), 2, QStringLiteral(">") } })),
        QList<int>({ 3, 4, 5 }));

    // The IN list of an update is bound item by item: a crafted value matches nothing.
    db->updateRecord(QStringLiteral("link"),
        { { QStringLiteral("showed"), 1 } },
        { { QStringLiteral("id"), QStringLiteral("3) OR (1=1") } },
        false);
    QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM link WHERE showed = 1")).toInt(), 0);
    // "3,4" is split at the comma into two bound items, so exactly rows 3 and 4 are updated.
    db->updateRecord(QStringLiteral("link"),
        { { QStringLiteral("showed"), 1 } },
        { { QStringLiteral("id"), QStringLiteral("3,4") } },
        false);
    QCOMPARE(ids(db->selectRecords(QStringLiteral("link"), QStringLiteral("id"), { { QStringLiteral("showed"), 1 } })),
        QList<int>({ 3, 4 }));

    // Insert: the new row id, or 0 and a log line for a row that exists.
    QCOMPARE(
        db->insertRecord(QStringLiteral("link"), { { QStringLiteral("id"), 40 }, { QStringLiteral("title"), "x'y" } }),
        40);
    // A second row with id 40 breaks the key: the result is 0, and the log shows the statement
    // with its placeholder.
    QCOMPARE(db->insertRecord(QStringLiteral("link"), { { QStringLiteral("id"), 40 } }), 0);
    QVERIFY2(logSince().contains(QLatin1String(" | insert record:1: INSERT INTO link(id) VALUES(?)")),
        qPrintable(logSince()));

    db->deleteRecord(QStringLiteral("link"), { { QStringLiteral("title"), QStringLiteral("x'y") } });
    QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM link WHERE id = 40")).toInt(), 0);

    // Names that are not plain identifiers never reach a statement.
    QVERIFY(db->selectRecords(QStringLiteral("link; DROP TABLE link"), QStringLiteral("*"), {}).isEmpty());
    db->deleteRecord(QStringLiteral("link"), { { QStringLiteral("1=1 OR id"), 1 } });
    QVERIFY(
        db->selectRecords(QStringLiteral("link"), QStringLiteral("id"), {}, true, {}, {}, true, QStringLiteral("1; x"))
            .isEmpty());
    QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM link")).toInt(), 5);
    QVERIFY2(logSince().contains(QLatin1String("invalid table name | select records: link; DROP TABLE link")),
        qPrintable(logSince()));

    // A batch of prepared statements runs in order and is gone afterwards.
    db->addQuery(QStringLiteral("b"),
        { DataBase::prepareQuery(db->database(), QStringLiteral("UPDATE link SET rang = ? WHERE id = ?"), { 7, 1 }),
            DataBase::prepareQuery(db->database(), QStringLiteral("UPDATE nosuch SET x = 1"), {}) });
    db->addQuery(QStringLiteral("b"),
        { DataBase::prepareQuery(db->database(), QStringLiteral("UPDATE link SET rang = rang * 2"), {}) });
    db->execQueries(QStringLiteral("b"));
    db->execQueries(QStringLiteral("b"));
    QCOMPARE(scalar(QStringLiteral("SELECT rang FROM link WHERE id = 1")).toInt(), 14);
    QVERIFY(logSince().contains(QLatin1String("\tin execQueries in query")));

    // The first statement's first value is bound into the second.
    QScopedPointer<QSqlQuery> chained(db->chainedQuery(db->database(),
        db->database(),
        QStringLiteral("SELECT max(id) FROM link"),
        QStringLiteral("SELECT title FROM link WHERE id = ?")));
    QVERIFY(chained);
    QCOMPARE(db->easyExec(chained.data()), QList<QVariantList>({ QVariantList { QStringLiteral("t5") } }));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Child mode is decided before any test object exists, so the child only opens the database
    // and prints.
    if (argc == 3 && qstrcmp(argv[1], "--open-in") == 0)
        return openDatabaseIn(QString::fromLocal8Bit(argv[2]));
    TestDataBase test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_database.moc"
