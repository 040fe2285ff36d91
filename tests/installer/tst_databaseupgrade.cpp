/*
 * Tests how the patcher upgrades the program's databases: first how cutStatements splits an
 * upgrade script, then whole runs of the patcher in an UpgradeSetup folder that holds a template
 * database and the databases of users 42 and 43. Each run test records the state of every database
 * before the run, runs the patcher, and then compares. A success must match upgradedState of the
 * earlier state, and a failure must match the earlier state itself. The tests also check the
 * backups, the about/dbVersion and about/version settings, the lines of "update.log" and which
 * files appeared. When main gets walWriterFlag as its first argument, it runs runWalWriter instead
 * of the tests.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include "installer/databaseupgrade.h"
#include "tests/installer/upgradesetup.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/testpaths.h"

using kv::test::databaseState;
using kv::test::databaseStateOfCopy;
using kv::test::LockHolder;
using kv::test::mainFileState;
using kv::test::modeOf;
using kv::test::readBytes;
using kv::test::SqlConnection;
using kv::test::upgradedState;
using kv::test::UpgradeSetup;
using kv::test::writeBytes;

namespace {

// The states of the three databases before a run, the baseline that every later comparison uses.
struct States
{
    QString templateDb;
    QString user42;
    QString user43;
};

States statesOf(const UpgradeSetup &setup)
{
    return { databaseStateOfCopy(setup.templatePath()),
        databaseStateOfCopy(setup.user42()),
        databaseStateOfCopy(setup.user43()) };
}

// Whether a database file is in rollback-journal mode by its header.
bool inRollbackMode(const QString &path)
{
    const QByteArray header = readBytes(path).left(20);
    // Bytes 18 and 19 of an SQLite header are the write and read format versions: 1 means rollback
    // journal and 2 means WAL. A file shorter than 20 bytes counts as not in rollback mode.
    return header.size() == 20 && header.at(18) == 1 && header.at(19) == 1;
}

// Every file below the folder, by relative path.
QSet<QString> filesBelow(const QString &folder)
{
    QSet<QString> files;
    // Hidden files are included, so dot-named leftovers such as ".kv-patching" ones show up in the
    // listings.
    QDirIterator entries(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext())
        files.insert(QDir(folder).relativeFilePath(entries.next()));
    return files;
}

bool logHasNoDatabaseLine(const QStringList &lines)
{
    for (const QString &line : lines) {
        // These are the three forms in which the failure test finds database lines in
        // "update.log".
        if (line.contains(QLatin1String("\t: Database ")) || line.contains(QLatin1String("DataBase:"))
            || line.contains(QLatin1String("Query(")))
            return false;
    }
    return true;
}

} // namespace

class TestDatabaseUpgrade : public QObject
{
    Q_OBJECT

private slots:
    void cutsScriptsIntoStatements_data();
    void cutsScriptsIntoStatements();

    void upgradesEveryDatabaseAfterBackingItUp();
    void rowsOnlyInTheWriteAheadLogAreKept();
    void failureLeavesEveryDatabaseAsItWas_data();
    void failureLeavesEveryDatabaseAsItWas();
    void upgradedDatabaseIsLeftAlone();
    void noUpgradeTouchesNoDatabase_data();
    void noUpgradeTouchesNoDatabase();
    void eachDatabaseOnceAndNothingCreated_data();
    void eachDatabaseOnceAndNothingCreated();
};

// Per these rows, each line break becomes a space, the text is cut at every "--", empty parts are
// dropped, a zero byte ends the script and each byte maps to one Latin-1 character. For example,
// "a\n--\nb\n" gives "a " and " b ".
void TestDatabaseUpgrade::cutsScriptsIntoStatements_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QStringList>("statements");

    QTest::newRow("a line of -- between two statements")
        << QByteArray("create table a(x)\n--\ninsert into a values(1)\n")
        << QStringList { QStringLiteral("create table a(x) "), QStringLiteral(" insert into a values(1) ") };
    QTest::newRow("a trailing -- and line break")
        << QByteArray("create table a(x)\n--\n") << QStringList { QStringLiteral("create table a(x) ") };
    // The explicit length keeps the bytes after the zero byte in the array, so the cut at the zero
    // byte is really tested.
    QTest::newRow("a zero byte ends the script") << QByteArray("create table a(x)\0--\ninsert into a values(1)\n", 44)
                                                 << QStringList { QStringLiteral("create table a(x)") };
    QTest::newRow("CR LF line ends") << QByteArray("create table a(x)\r\n--\r\ninsert into a values(1)\r\n")
                                     << QStringList { QStringLiteral("create table a(x)\r "),
                                            QStringLiteral("\r insert into a values(1)\r ") };
    QTest::newRow("empty parts") << QByteArray("----create table a(x)----")
                                 << QStringList { QStringLiteral("create table a(x)") };
    QTest::newRow("each byte one character")
        << QByteArray("create table a(x)--insert into a values('\xe9')")
        << QStringList { QStringLiteral("create table a(x)"), QStringLiteral("insert into a values('\u00e9')") };
}

void TestDatabaseUpgrade::cutsScriptsIntoStatements()
{
    QFETCH(QByteArray, script);
    QFETCH(QStringList, statements);

    QCOMPARE(kv::patcher::cutStatements(script), statements);
    // SQLite takes each of them as it stands.
    {
        // The connection lives in an inner scope, so it is destroyed before removeDatabase.
        // Removing a connection that is still in use makes Qt warn.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("cut"));
        db.setDatabaseName(QStringLiteral(":memory:"));
        QVERIFY(db.open());
        for (const QString &statement : statements) {
            QSqlQuery query(db);
            QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("cut"));
}

void TestDatabaseUpgrade::upgradesEveryDatabaseAfterBackingItUp()
{
    UpgradeSetup setup;
    QVERIFY(setup.isValid());
    const QByteArray templateBytes = readBytes(setup.templatePath());
    const States before = statesOf(setup);

    // The setup's update raises dbVersion from 3 to 5 and version from 6 to 7, and the tests below
    // rely on these numbers.
    QCOMPARE(setup.run(), 0);

    QCOMPARE(databaseState(setup.templatePath()), upgradedState(before.templateDb, 1));
    QCOMPARE(databaseState(setup.user42()), upgradedState(before.user42, 1));
    QCOMPARE(databaseState(setup.user43()), upgradedState(before.user43, 1));
    QCOMPARE(setup.install.setting(QStringLiteral("about/dbVersion")).toInt(), 5);
    QCOMPARE(setup.install.setting(QStringLiteral("about/version")).toInt(), 7);
    QCOMPARE(readBytes(setup.path(QStringLiteral("new.txt"))), QByteArray("new"));
    // A byte copy for a new user is a whole database in rollback-journal mode.
    QVERIFY(inRollbackMode(setup.templatePath()));
    QCOMPARE(mainFileState(setup.templatePath()), upgradedState(before.templateDb, 1));

    // The template's backup must equal its bytes before the run. The users' backups are compared
    // by state and must have mode 0600.
    QCOMPARE(readBytes(UpgradeSetup::backupOf(setup.templatePath())), templateBytes);
    for (const auto &[database, state] :
        { std::pair { setup.user42(), before.user42 }, std::pair { setup.user43(), before.user43 } }) {
        QCOMPARE(modeOf(UpgradeSetup::backupOf(database)), mode_t(0600));
        QCOMPARE(databaseState(UpgradeSetup::backupOf(database)), state);
    }
    QVERIFY2(!setup.log().contains(QLatin1String("Query(")), qPrintable(setup.log()));

    // The next update keeps the template's first backup and renews the users'.
    QVERIFY(setup.describe("[config]\nversion=8\ndbVersion=6\n"));
    QVERIFY(setup.writeScript(6, "create table t6(a)\n"));
    QCOMPARE(setup.run(), 0);
    QCOMPARE(setup.install.setting(QStringLiteral("about/dbVersion")).toInt(), 6);
    // The template's backup still holds its first bytes, while each user's backup now holds the
    // state after the first run.
    QCOMPARE(readBytes(UpgradeSetup::backupOf(setup.templatePath())), templateBytes);
    QCOMPARE(databaseState(UpgradeSetup::backupOf(setup.user42())), upgradedState(before.user42, 1));
    QCOMPARE(databaseState(UpgradeSetup::backupOf(setup.user43())), upgradedState(before.user43, 1));
    QCOMPARE(SqlConnection(setup.user43()).value(QStringLiteral("PRAGMA user_version")).toInt(), 6);
}

void TestDatabaseUpgrade::rowsOnlyInTheWriteAheadLogAreKept()
{
    // kv_tray uses the template itself when no user is current, in WAL mode,
    // and a writer killed before its checkpoint leaves rows in "-wal" alone.
    UpgradeSetup setup;
    QVERIFY(setup.isValid());
    // Removing about/dbPath leaves no user current, the case the comment above describes.
    setup.install.setSetting(QStringLiteral("about/dbPath"), QVariant());
    for (const QString &database : { setup.templatePath(), setup.user43() }) {
        const QString mainOnly = mainFileState(database);
        QVERIFY(UpgradeSetup::addUnwrittenLinks(database, 4, QStringLiteral("unwritten ")));
        // The added rows sit only in "-wal", because the main file alone is unchanged.
        QCOMPARE(mainFileState(database), mainOnly);
    }
    const States before = statesOf(setup);
    // The full state differs from the main file alone, so a backup that copied only the main file
    // would fail the comparison below.
    QVERIFY(before.templateDb != mainFileState(setup.templatePath()));

    QCOMPARE(setup.run(), 0);

    QCOMPARE(databaseState(UpgradeSetup::backupOf(setup.templatePath())), before.templateDb);
    QCOMPARE(databaseState(UpgradeSetup::backupOf(setup.user43())), before.user43);
    QCOMPARE(databaseState(setup.user43()), upgradedState(before.user43, 1));
    // The template holds everything in its main file.
    QFile::remove(setup.templatePath() + QStringLiteral("-wal"));
    QFile::remove(setup.templatePath() + QStringLiteral("-shm"));
    QVERIFY(inRollbackMode(setup.templatePath()));
    QCOMPARE(databaseState(setup.templatePath()), upgradedState(before.templateDb, 1));
}

void TestDatabaseUpgrade::failureLeavesEveryDatabaseAsItWas_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("error"); // in "update.log"
    QTest::addColumn<QString>("database"); // the one that failed, relative

    QTest::newRow("script 4 fails on user 43")
        << QStringLiteral("t4 exists") << QStringLiteral("Query(db1): table t4 already exists")
        << QStringLiteral("users/0000000043/scan.db3");
    QTest::newRow("two statements in one part")
        << QStringLiteral("two statements")
        << QStringLiteral("Query(db): not an error Unable to execute multiple statements at a time")
        << QStringLiteral("scan.db3");
    QTest::newRow("another program holds user 43's database past the busy time") << QStringLiteral(
        "locked") << QStringLiteral("Query(db1): database is locked") << QStringLiteral("users/0000000043/scan.db3");
    // Skipped, it would stay at its old schema while about/dbVersion moved on.
    QTest::newRow("user 43's file is not a database")
        << QStringLiteral("not a database") << QStringLiteral("DataBase: file is not a database")
        << QStringLiteral("users/0000000043/scan.db3");
}

void TestDatabaseUpgrade::failureLeavesEveryDatabaseAsItWas()
{
    QFETCH(QString, failure);
    QFETCH(QString, error);
    QFETCH(QString, database);

    UpgradeSetup setup;
    QVERIFY(setup.isValid());
    // The old kv_tray, and the new one the update brings.
    const QByteArray oldTray = readBytes(kv::test::buildPath(QStringLiteral(KV_FAKE_PROGRAM)));
    QVERIFY(writeBytes(setup.path(QStringLiteral("kv_tray")), oldTray, 0755));
    QVERIFY(setup.addFile(QStringLiteral("kv_tray"), "#!/bin/sh\nexit 0\n", 0755));
    if (failure == QLatin1String("t4 exists"))
        QVERIFY(SqlConnection(setup.user43()).exec(QStringLiteral("create table t4(x)")).isEmpty());
    else if (failure == QLatin1String("two statements"))
        QVERIFY(setup.writeScript(4, "create table t4(a); insert into t4 values(1)\n"));
    else if (failure == QLatin1String("not a database")) {
        QFile::remove(setup.user43() + QStringLiteral("-wal"));
        QFile::remove(setup.user43() + QStringLiteral("-shm"));
        // The leftover "-wal" and "-shm" files are removed first, so SQLite meets nothing but 8192
        // bytes with no valid header.
        QVERIFY(writeBytes(setup.user43(), QByteArray(8192, 'x')));
    }
    const QByteArray user43Bytes = readBytes(setup.user43());
    const States before = statesOf(setup);
    const QByteArray templateBytes = readBytes(setup.templatePath());
    std::unique_ptr<LockHolder> lock;
    if (failure == QLatin1String("locked")) {
        // The write lock is held through the whole run and released only after it, by
        // lock.reset().
        lock = std::make_unique<LockHolder>(setup.user43(), LockHolder::Lock::Write);
        QVERIFY(lock->isHolding());
    }

    // The patcher still exits with 0 when the database upgrade fails; the failure shows only in
    // the files and the log.
    QCOMPARE(setup.run(), 0);
    lock.reset();

    // The template is compared byte for byte as well, not only by state.
    QCOMPARE(readBytes(setup.templatePath()), templateBytes);
    QCOMPARE(databaseState(setup.templatePath()), before.templateDb);
    QCOMPARE(databaseState(setup.user42()), before.user42);
    QCOMPARE(databaseState(setup.user43()), before.user43);
    if (failure == QLatin1String("not a database"))
        QCOMPARE(readBytes(setup.user43()), user43Bytes);
    // Both versions stay where they were, and the update's files stay unapplied in "updates/tray".
    QCOMPARE(setup.install.setting(QStringLiteral("about/dbVersion")).toInt(), 3);
    QCOMPARE(setup.install.setting(QStringLiteral("about/version")).toInt(), 6);
    QCOMPARE(readBytes(setup.path(QStringLiteral("updates/tray/new.txt"))), QByteArray("new"));
    QVERIFY(!QFile::exists(setup.path(QStringLiteral("new.txt"))));
    QCOMPARE(readBytes(setup.path(QStringLiteral("kv_tray"))), oldTray);
    // QTRY_VERIFY waits, because the old kv_tray is started by the patcher and writes its calls
    // file only later.
    QTRY_VERIFY(QFile::exists(setup.path(QStringLiteral("kv_tray.calls"))));
    // No file whose path contains ".kv-patching" may remain anywhere in the folder.
    QCOMPARE(filesBelow(setup.path(QString())).values().filter(QStringLiteral(".kv-patching")), QStringList());

    const QString log = setup.log();
    QVERIFY2(log.contains(QStringLiteral("\t: ") + error), qPrintable(log));
    // A failed statement logs "statement" and a database that cannot be read logs "cannot"; either
    // line must name the failed database.
    QVERIFY2(log.contains(QStringLiteral("Database ") + setup.path(database) + QStringLiteral(": statement"))
            || log.contains(QStringLiteral("Database ") + setup.path(database) + QStringLiteral(": cannot")),
        qPrintable(log));
    // Nothing has begun when a database cannot even be read.
    if (failure != QLatin1String("not a database"))
        QVERIFY2(log.contains(QStringLiteral("Database ") + setup.path(database) + QStringLiteral(": rolled back")),
            qPrintable(log));
}

void TestDatabaseUpgrade::upgradedDatabaseIsLeftAlone()
{
    // As an earlier run that was killed after user 42's commit left it.
    UpgradeSetup setup;
    QVERIFY(setup.isValid());
    {
        SqlConnection db(setup.user42());
        // Brings user 42 to version 5 by hand, in the same steps that scripts 4 and 5 take, so
        // running script 4 again would fail.
        for (const char *statement : { "create table t4(a)",
                 "insert into t4 values(1)",
                 "alter table t4 add column b",
                 "PRAGMA user_version = 5" })
            QVERIFY(db.exec(QString::fromLatin1(statement)).isEmpty());
    }
    const QByteArray upgraded = readBytes(setup.user42());
    const States before = statesOf(setup);

    QCOMPARE(setup.run(), 0);

    // The database already upgraded must stay byte-identical, while the other two are still
    // upgraded.
    QCOMPARE(readBytes(setup.user42()), upgraded);
    QCOMPARE(databaseState(setup.templatePath()), upgradedState(before.templateDb, 1));
    QCOMPARE(databaseState(setup.user43()), upgradedState(before.user43, 1));
    QCOMPARE(setup.install.setting(QStringLiteral("about/dbVersion")).toInt(), 5);
    QVERIFY2(setup.log().contains(setup.user42() + QStringLiteral(": already at version 5")), qPrintable(setup.log()));
}

void TestDatabaseUpgrade::noUpgradeTouchesNoDatabase_data()
{
    QTest::addColumn<QByteArray>("description");

    // None of these rows asks for a database version above the installed 3, so no upgrade may run.
    QTest::newRow("equal versions") << QByteArray("[config]\nversion=7\ndbVersion=3\n");
    QTest::newRow("a lower version") << QByteArray("[config]\nversion=7\ndbVersion=2\n");
    QTest::newRow("no database version") << QByteArray("[config]\nversion=7\n");
    QTest::newRow("no description") << QByteArray();
}

void TestDatabaseUpgrade::noUpgradeTouchesNoDatabase()
{
    QFETCH(QByteArray, description);

    UpgradeSetup setup;
    QVERIFY(setup.isValid());
    QVERIFY(setup.describe(description));
    const QStringList databases = { setup.templatePath(), setup.user42(), setup.user43() };
    QList<QDateTime> modified;
    for (const QString &database : databases)
        modified << QFileInfo(database).lastModified();
    const QSet<QString> files = filesBelow(setup.path(QString()));

    QCOMPARE(setup.run(), 0);

    for (int i = 0; i < databases.size(); ++i) {
        // An unchanged modification time and no "-wal" file show that the database was not even
        // opened in WAL mode, and no backup was made.
        QCOMPARE(QFileInfo(databases.at(i)).lastModified(), modified.at(i));
        QVERIFY(!QFile::exists(databases.at(i) + QStringLiteral("-wal")));
        QVERIFY(!QFile::exists(UpgradeSetup::backupOf(databases.at(i))));
    }
    QCOMPARE(setup.install.setting(QStringLiteral("about/dbVersion")).toInt(), 3);
    QCOMPARE(readBytes(setup.path(QStringLiteral("new.txt"))), QByteArray("new"));
    QVERIFY2(logHasNoDatabaseLine(setup.logLines()), qPrintable(setup.log()));
    const QSet<QString> added = filesBelow(setup.path(QString())) - files;
    // Only these three files may appear; the unchanged dbVersion confirms that no script ran.
    QCOMPARE(added,
        (QSet<QString> { QStringLiteral("new.txt"), QStringLiteral("update.log"), QStringLiteral("patcher.err") }));
}

void TestDatabaseUpgrade::eachDatabaseOnceAndNothingCreated_data()
{
    // An empty value means the setting is removed.
    QTest::addColumn<QString>("dbPath"); // empty: missing

    QTest::newRow("about/dbPath names the template") << QStringLiteral("scan.db3");
    QTest::newRow("about/dbPath missing") << QString();
    QTest::newRow("about/dbPath names a missing file") << QStringLiteral("users/0000000099/scan.db3");
    QTest::newRow("about/dbPath in a folder with ? and #") << QStringLiteral("odd?x#y/scan.db3");
}

void TestDatabaseUpgrade::eachDatabaseOnceAndNothingCreated()
{
    QFETCH(QString, dbPath);

    UpgradeSetup setup;
    QVERIFY(setup.isValid());
    setup.install.setSetting(QStringLiteral("about/dbPath"), dbPath.isEmpty() ? QVariant() : QVariant(dbPath));
    QStringList databases = { setup.templatePath(), setup.user42(), setup.user43() };
    // A copy of user 42 in a folder whose name holds "?" and "#" becomes a fourth database that
    // must be upgraded exactly once.
    if (dbPath.startsWith(QLatin1String("odd"))) {
        QVERIFY(QDir().mkpath(setup.path(QStringLiteral("odd?x#y"))));
        QVERIFY(QFile::copy(setup.user42(), setup.path(dbPath)));
        databases << setup.path(dbPath);
    }
    QStringList before;
    for (const QString &database : databases)
        before << databaseStateOfCopy(database);
    const QSet<QString> files = filesBelow(setup.path(QString()));

    // A second upgrade of one file would fail its "create table t4".
    QCOMPARE(setup.run(), 0);

    QCOMPARE(setup.install.setting(QStringLiteral("about/dbVersion")).toInt(), 5);
    for (int i = 0; i < databases.size(); ++i)
        QCOMPARE(databaseState(databases.at(i)), upgradedState(before.at(i), 1));
    // Any new file other than backups, "new.txt" and the log files means something was created,
    // for example a database at a missing about/dbPath.
    for (const QString &file : filesBelow(setup.path(QString())) - files) {
        const QString name = QFileInfo(file).fileName();
        QVERIFY2(name == QLatin1String("scan_backup.db3") || name == QLatin1String("new.txt")
                || name == QLatin1String("update.log") || name == QLatin1String("patcher.err"),
            qPrintable(file));
    }
}

int main(int argc, char *argv[])
{
    // The flag is checked before any application object exists, so the helper runs without
    // QCoreApplication.
    if (argc > 1 && qstrcmp(argv[1], kv::test::walWriterFlag()) == 0)
        return kv::test::runWalWriter(argc, argv);
    QCoreApplication app(argc, argv);
    TestDatabaseUpgrade test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_databaseupgrade.moc"
