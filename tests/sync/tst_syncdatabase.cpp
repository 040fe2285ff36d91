/*
 * Tests the sync program's DataBase wrapper and SyncParent services on a temporary install holding
 * user 7's database. The local Step subclass reaches SyncParent's database and queue and has empty
 * exchange hooks. Before each test, init() points "about/dbPath" at that file and empties the
 * channel table, and channels() reads back what was committed over a separate connection. The
 * tests cover connection names, open failures, select and easyExec results with their log lines,
 * the busy timeout, and commitQueue's single transaction. They also cover the registration of a
 * server's page, the base64 helpers and the sync logs folder.
 */
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include "common/log.h"
#include "common/processservices.h"
#include "common/synclinksfile.h"
#include "sync/database.h"
#include "sync/syncparent.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/sync/synctesting.h"

using kv::sync::DataBase;
using kv::sync::SyncParent;
using kv::test::LockHolder;
using kv::test::SqlConnection;
using kv::test::SyncLogTail;

// Lets LockHolder::Lock be a QTest data column read back with QFETCH.
Q_DECLARE_METATYPE(kv::test::LockHolder::Lock)

namespace {

// A step as kv_sync's exchange steps are: a SyncParent that never uses the
// socket, with its queue and connection in reach of the test.
class Step : public SyncParent
{
public:
    using SyncParent::database;
    using SyncParent::queue;
    using SyncParent::SyncParent;

protected:
    // The exchange hooks do nothing, so a Step only offers its database and queue services.
    void checkSync() override { }
    void processReply(const QString &) override { }
};

// Channel names are unique, so inserting a name twice makes the second statement fail.
const QString channelInsert = QStringLiteral("INSERT INTO channel(name) VALUES (?)");

} // namespace

// kv_sync's database access on a copy of the template database: connections,
// statements and their failures, the queue of mark-as-sent statements, and the
// services of the exchange steps.
class TestSyncDataBase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void eachObjectHasAConnectionOfItsOwn();
    void anUnopenableDatabaseIsLogged_data();
    void anUnopenableDatabaseIsLogged();
    void selectsRowsInColumnOrder();
    void aFailingStatementIsLogged();
    void aShortLockIsWaitedOut();

    void commitQueueRunsTheQueueInOneTransaction();
    void commitQueueOfAnEmptyQueueDoesNothing();
    void aLockedDatabaseFailsTheWholeQueue_data();
    void aLockedDatabaseFailsTheWholeQueue();

    void registersAPageReceivedFromTheServer();
    void base64CarriesAnyText_data();
    void base64CarriesAnyText();
    void syncLogsDirIsTheFolderKvScannerImportsFrom();

private:
    QStringList channels() const;

    kv::test::TempInstall m_install;
    QString m_file;
};

void TestSyncDataBase::initTestCase()
{
    QVERIFY(m_install.isValid());
    // kv_sync reads "configs.ini" and writes "sync1.log" in its working directory.
    QVERIFY(QDir::setCurrent(m_install.path()));
    // Selects the sync program's log before the first instance() call.
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Sync));
    // Creating the log here writes its start lines before any SyncLogTail is taken, so tests that
    // expect an empty log see none of them.
    kv::Log::instance(); // its start lines
    // addUser returns the user's database path, used by every test through m_file.
    m_file = m_install.addUser(7);
}

void TestSyncDataBase::init()
{
    m_install.setSetting(QStringLiteral("about/dbPath"), m_file);
    // Each test starts with an empty channel table.
    SqlConnection(m_file).exec(QStringLiteral("DELETE FROM channel"));
}

QStringList TestSyncDataBase::channels() const
{
    QStringList names;
    // A separate connection sees only committed rows, which is what the queue tests rely on.
    for (const QVariantMap &row : SqlConnection(m_file).rows(QStringLiteral("SELECT name FROM channel ORDER BY id")))
        names.append(row.value(QStringLiteral("name")).toString());
    return names;
}

void TestSyncDataBase::eachObjectHasAConnectionOfItsOwn()
{
    const SyncLogTail log;
    Step first;
    Step second;
    QVERIFY(first.database.isOpen());
    QVERIFY(second.database.isOpen());
    // Two objects on the same file get different connection names.
    QVERIFY(first.database.connectionName() != second.database.connectionName());
    QCOMPARE(first.database.connection().databaseName(), second.database.connection().databaseName());

    // Each sees what the other wrote.
    QSqlQuery insert = first.database.prepare(channelInsert, { QStringLiteral("Новости") });
    QVERIFY(first.database.easyExec(insert));
    // The second connection reads the row inserted through the first.
    QSqlQuery read = second.database.prepare(
        QStringLiteral("SELECT id, name FROM channel WHERE name = ?"), { QStringLiteral("Новости") });
    const QList<QVariantList> rows = second.database.select(read);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(1).toString(), QStringLiteral("Новости"));
    QCOMPARE(log.lines(), QStringList());
}

void TestSyncDataBase::anUnopenableDatabaseIsLogged_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing folder") << m_install.filePath(QStringLiteral("users/none/scan.db3"));
    // A database file that is gone is not made anew empty, without the
    // user's tables, where kv_tray expects the user's database.
    QTest::newRow("missing file") << m_install.filePath(QStringLiteral("users/0000000007/gone.db3"));
}

void TestSyncDataBase::anUnopenableDatabaseIsLogged()
{
    QFETCH(QString, path);
    const SyncLogTail log;
    DataBase db;
    db.init(path);
    QVERIFY(!db.isOpen());
    const QString firstName = db.connectionName();
    const QRegularExpression line(
        QStringLiteral("^database: dataBase \"%1\" init error: \\S.*; type: 1$").arg(QRegularExpression::escape(path)));
    QCOMPARE(log.lines().filter(line).size(), 1);
    // The failed init did not create the file.
    QVERIFY(!QFileInfo::exists(path));

    // Every statement then fails and is logged; a later init tries again
    // under a new name.
    QSqlQuery insert = db.prepare(channelInsert, { QStringLiteral("x") });
    QVERIFY(!db.easyExec(insert));
    // Index 1: right after the init error, the failed statement logs its own line.
    QCOMPARE(log.indexOf(QStringLiteral("DataBase: Easy exec error: unable to open database file")), 1);
    // A later init on a good file opens the connection again under a new name.
    db.init(m_file);
    QVERIFY(db.isOpen());
    QVERIFY(db.connectionName() != firstName);
}

void TestSyncDataBase::selectsRowsInColumnOrder()
{
    SqlConnection(m_file).exec(channelInsert, { QStringLiteral("a") });
    SqlConnection(m_file).exec(channelInsert, { QStringLiteral("b") });
    const SyncLogTail log;
    DataBase db;
    db.init(m_file);

    QSqlQuery all = db.prepare(QStringLiteral("SELECT name, syncId, sended FROM channel ORDER BY name"));
    const QList<QVariantList> rows = db.select(all);
    QCOMPARE(rows.size(), 2);
    // Rows inserted with only a name read back with syncId and sended as 0, and values come in the
    // order of the SELECT columns.
    QCOMPARE(rows.at(0), (QVariantList { QStringLiteral("a"), 0, 0 }));
    QCOMPARE(rows.at(1).value(0).toString(), QStringLiteral("b"));

    QSqlQuery none = db.prepare(QStringLiteral("SELECT id FROM channel WHERE name = ?"), { QStringLiteral("c") });
    // A statement with no matching rows returns an empty list and logs nothing.
    QVERIFY(db.select(none).isEmpty());
    QCOMPARE(log.lines(), QStringList());
}

void TestSyncDataBase::aFailingStatementIsLogged()
{
    const SyncLogTail log;
    DataBase db;
    db.init(m_file);
    const QString text = QStringLiteral("SELECT missing FROM channel WHERE id = ?");
    QSqlQuery query = db.prepare(text, { 1 });
    // A failed select returns an empty list and logs the same line as a failed easyExec, so the
    // two lines below are equal.
    QVERIFY(db.select(query).isEmpty());
    QSqlQuery again = db.prepare(text, { 1 });
    QVERIFY(!db.easyExec(again));

    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), lines.at(1));
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("DataBase: Easy exec error: ")), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(0).contains(QStringLiteral("no such column: missing")), qPrintable(lines.at(0)));
    // The line ends with ". Query: " followed by the statement text.
    QVERIFY2(lines.at(0).endsWith(QStringLiteral(". Query: ") + text), qPrintable(lines.at(0)));
}

void TestSyncDataBase::aShortLockIsWaitedOut()
{
    const int busyTimeout = 2000;
    DataBase db(busyTimeout);
    db.init(m_file);
    const SyncLogTail log;
    // The write lock lasts half the busy timeout (1000 of 2000 ms), so the insert waits for it and
    // succeeds without logging.
    LockHolder lock(m_file, LockHolder::Lock::Write, busyTimeout / 2);
    QVERIFY(lock.isHolding());
    QSqlQuery insert = db.prepare(channelInsert, { QStringLiteral("after the lock") });
    QVERIFY(db.easyExec(insert));
    QCOMPARE(channels(), QStringList { QStringLiteral("after the lock") });
    QCOMPARE(log.lines(), QStringList());
}

void TestSyncDataBase::commitQueueRunsTheQueueInOneTransaction()
{
    Step step;
    for (const QString &name : { QStringLiteral("one"), QStringLiteral("two") })
        step.queue.append(step.database.prepare(channelInsert, { name }));
    // The name is unique: this one fails and is skipped.
    step.queue.insert(1, step.database.prepare(channelInsert, { QStringLiteral("one") }));
    const SyncLogTail log;

    // One failed statement is logged and skipped; the others still commit and the call returns
    // true.
    QVERIFY(step.commitQueue());
    QCOMPARE(channels(), (QStringList { QStringLiteral("one"), QStringLiteral("two") }));
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), QStringLiteral("DataBase: Start transaction"));
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("DataBase: Easy exec error: ")), qPrintable(lines.at(1)));
    QVERIFY2(lines.at(1).endsWith(QStringLiteral(". Query: ") + channelInsert), qPrintable(lines.at(1)));
    QCOMPARE(lines.at(2), QStringLiteral("DataBase: End transaction"));
}

void TestSyncDataBase::commitQueueOfAnEmptyQueueDoesNothing()
{
    Step step;
    step.queue.append(step.database.prepare(channelInsert, { QStringLiteral("cleared") }));
    // clearQueue empties the queue, so the commit below has nothing to run.
    step.clearQueue();
    const SyncLogTail log;
    QVERIFY(step.commitQueue());
    // An empty queue starts no transaction and logs nothing.
    QCOMPARE(log.lines(), QStringList());
    QCOMPARE(channels(), QStringList());
}

void TestSyncDataBase::aLockedDatabaseFailsTheWholeQueue_data()
{
    QTest::addColumn<LockHolder::Lock>("lock");
    QTest::addColumn<QString>("error");
    // Another program writing: the transaction cannot begin.
    QTest::newRow("write lock") << LockHolder::Lock::Write << QStringLiteral("DataBase: Begin error: ");
    // Another program reading: the statements run, the commit cannot finish
    // and is rolled back.
    QTest::newRow("read lock") << LockHolder::Lock::Read << QStringLiteral("DataBase: Commit error: ");
}

void TestSyncDataBase::aLockedDatabaseFailsTheWholeQueue()
{
    QFETCH(LockHolder::Lock, lock);
    QFETCH(QString, error);
    Step step(300);
    step.queue.append(step.database.prepare(channelInsert, { QStringLiteral("first") }));
    step.queue.append(step.database.prepare(channelInsert, { QStringLiteral("second") }));
    const SyncLogTail log;
    {
        // The lock is released at the end of this block, before the retry below.
        LockHolder holder(m_file, lock);
        QVERIFY(holder.isHolding());
        QVERIFY(!step.commitQueue());
    }
    const int failure = log.indexOf(error);
    // The error line must appear, and it must name "database is locked".
    QVERIFY2(failure > 0, qPrintable(log.text()));
    QVERIFY2(log.lines().at(failure).contains(QStringLiteral("database is locked")), qPrintable(log.text()));
    // Neither statement of the failed queue was committed.
    QCOMPARE(channels(), QStringList());

    // Nothing is left half done: the same queue goes through once the lock is gone.
    QVERIFY(step.commitQueue());
    QCOMPARE(channels(), (QStringList { QStringLiteral("first"), QStringLiteral("second") }));
}

void TestSyncDataBase::registersAPageReceivedFromTheServer()
{
    const QString url = QStringLiteral("http://news.example.com/p");
    const QString site = QStringLiteral("example.com");
    Step step;
    QVERIFY(!step.hostExists(site));
    QVERIFY(!step.pageExists(url));

    // Host, page and config statements are built first, then run together in one transaction.
    QList<QSqlQuery> registration { step.insertHost(site), step.insertPage(url), step.insertConfig(url) };
    QVERIFY(step.database.runInTransaction(registration));
    QVERIFY(step.hostExists(site));
    QVERIFY(step.pageExists(url));

    const SqlConnection check(m_file);
    const QList<QVariantMap> pages =
        check.rows(QStringLiteral("SELECT id, local, sended FROM page WHERE url = ?"), { url });
    QCOMPARE(pages.size(), 1);
    // A page received from the server is stored as not local and already sent.
    QCOMPARE(pages.first().value(QStringLiteral("local")).toInt(), 0);
    QCOMPARE(pages.first().value(QStringLiteral("sended")).toInt(), 1);
    const QVariant hostId = check.value(QStringLiteral("SELECT id FROM host WHERE host = ?"), { site });
    QVERIFY(hostId.isValid());
    const QList<QVariantMap> configs =
        check.rows(QStringLiteral("SELECT hostId, timer, top, browser FROM config WHERE pageId = ?"),
            { pages.first().value(QStringLiteral("id")) });
    QCOMPARE(configs.size(), 1);
    const QVariantMap config = configs.first();
    // The config row points at the new host and page and is created with timer 1 and top 0.
    QCOMPARE(config.value(QStringLiteral("hostId")), hostId);
    QCOMPARE(config.value(QStringLiteral("timer")).toInt(), 1);
    QCOMPARE(config.value(QStringLiteral("top")).toInt(), 0);
    QCOMPARE(config.value(QStringLiteral("browser")).toString(), QStringLiteral("Chrome"));
}

void TestSyncDataBase::base64CarriesAnyText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("base64");
    QTest::newRow("cyrillic") << QStringLiteral("Новости") << QStringLiteral("0J3QvtCy0L7RgdGC0Lg=");
    QTest::newRow("plus, slash and padding")
        << QStringLiteral("Поиск >>> ~ ?!") << QStringLiteral("0J/QvtC40YHQuiA+Pj4gfiA/IQ==");
    // An empty text encodes to an empty string and decodes back to one.
    QTest::newRow("empty") << QString() << QString();
}

void TestSyncDataBase::base64CarriesAnyText()
{
    QFETCH(QString, text);
    QFETCH(QString, base64);
    QCOMPARE(SyncParent::toBase64(text), base64);
    QCOMPARE(SyncParent::fromBase64(base64), text);
    // Decoded bytes end at a zero byte.
    QCOMPARE(SyncParent::fromBase64(QStringLiteral("YQBi")), QStringLiteral("a"));
}

void TestSyncDataBase::syncLogsDirIsTheFolderKvScannerImportsFrom()
{
    // The user's own subfolder: kv_scanner on user 7's database reads there.
    const QString expected = kv::tempPath() + QStringLiteral("/SyncLogs/0000000007");
    // The folder is removed first, so syncLogsDir() must create it and its parent.
    QDir(kv::tempPath() + QStringLiteral("/SyncLogs")).removeRecursively();
    Step step;
    QCOMPARE(step.syncLogsDir(), expected);
    QCOMPARE(kv::SyncLinksFile::folder(kv::SyncLinksFile::folderName(m_file)), expected);
    // The folder and its parent must both be directories with full owner rights and no group or
    // other rights.
    for (const QString &path : { expected, QFileInfo(expected).absolutePath() }) {
        const QFileInfo folder(path);
        QVERIFY(folder.isDir());
        QCOMPARE(folder.permissions()
                & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                    | QFile::ExeOther),
            QFile::Permissions());
        QCOMPARE(folder.permissions() & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Its pages are registered in user 7's database, so its links stay
    // user 7's even when "about/dbPath" names another user meanwhile.
    m_install.setSetting(QStringLiteral("about/dbPath"), QStringLiteral("users/0000000008/scan.db3"));
    // The existing Step keeps the folder it found first.
    QCOMPARE(step.syncLogsDir(), expected);
    Step next;
    // A new Step takes the user of the current setting.
    QCOMPARE(next.syncLogsDir(), kv::tempPath() + QStringLiteral("/SyncLogs/0000000008"));
}

QTEST_GUILESS_MAIN(TestSyncDataBase)
#include "tst_syncdatabase.moc"
