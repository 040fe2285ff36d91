/*
 * Tests MarkupDataBase against the SQLite file of a fresh temporary installation, checking both
 * what its statements do to the file and the lines it writes to the selection log. init builds the
 * installation with one user and moves the working directory into it; cleanup moves out, drops the
 * installation and removes Qt's default SQL connection so the next test opens a new one. A
 * separate SqlConnection seeds rows and reads results without going through the class under test.
 * The log checks expect exact texts in order, so any change to the logged wording shows up here.
 */
#include <QDir>
#include <QSqlDatabase>
#include <QTest>

#include "markup/markupdatabase.h"
#include "tests/markup/selectionlog.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::selection::MarkupDataBase;
using kv::test::SqlConnection;

class TestMarkupDataBase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void logsOpeningAndEveryStatement();
    void selectReturnsTheAskedColumns();
    void missingTableFailsWithTheDriversMessage();
    void failedOpenIsLogged();
    void secondInstanceTakesOverTheDefaultConnection();

private:
    // Created anew in each init and reset in cleanup, so every test starts on its own database
    // file.
    std::unique_ptr<kv::test::TempInstall> m_install;
};

void TestMarkupDataBase::init()
{
    m_install = std::make_unique<kv::test::TempInstall>();
    QVERIFY(m_install->isValid());
    m_install->addUser(1);
    QVERIFY(QDir::setCurrent(m_install->path()));
}

void TestMarkupDataBase::cleanup()
{
    // Leave the installation folder before it is deleted, then drop the default connection the
    // instance opened, so the next test does not find it still registered.
    QDir::setCurrent(QDir::tempPath());
    m_install.reset();
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

void TestMarkupDataBase::logsOpeningAndEveryStatement()
{
    SqlConnection other(m_install->databasePath());
    QCOMPARE(
        other.exec(QStringLiteral("INSERT INTO block (id, pageId, path, ban) VALUES (5, 1, 'BODY;', 0)")), QString());
    {
        // The inner scope ends this instance before the result is read back through the other
        // connection.
        MarkupDataBase db(m_install->databasePath());
        QVERIFY(db.open());
        // The parameters are given id first, yet the log lists them as ban then id; the bool is
        // logged as true and reads back as 1.
        QVERIFY(db.exec(QStringLiteral("UPDATE block SET ban = :ban WHERE id = :id"),
            { { QStringLiteral(":id"), 5 }, { QStringLiteral(":ban"), true } }));
        // A statement with no bound values is logged with only the trailing "; ".
        QVERIFY(db.exec(QStringLiteral("DELETE FROM block WHERE pageid = 0")));
    }
    QCOMPARE(other.value(QStringLiteral("SELECT ban FROM block WHERE id = 5")).toInt(), 1);
    QCOMPARE(kv::test::selectionLog(),
        QStringList({ QStringLiteral("dbName = ") + m_install->databasePath(),
            QStringLiteral("database write open"),
            QStringLiteral("execute query UPDATE block SET ban = :ban WHERE id = :id; parameters: ban=true; id=5; "),
            QStringLiteral("execute query DELETE FROM block WHERE pageid = 0; ") }));
}

void TestMarkupDataBase::selectReturnsTheAskedColumns()
{
    SqlConnection other(m_install->databasePath());
    QCOMPARE(other.exec(QStringLiteral("INSERT INTO page (id, url) VALUES (3, 'http://a.example/x'), "
                                       "(4, 'http://b.example/y')")),
        QString());
    MarkupDataBase db(m_install->databasePath());
    QVERIFY(db.open());
    // The second argument is how many columns to keep: with 1 only id comes back even though url
    // was selected.
    QCOMPARE(
        db.select(QStringLiteral("SELECT id, url FROM page ORDER BY id"), 1), MarkupDataBase::Rows({ { 3 }, { 4 } }));
    QCOMPARE(db.select(QStringLiteral("SELECT id, url FROM page WHERE id = :id"), 2, { { QStringLiteral(":id"), 4 } }),
        MarkupDataBase::Rows({ { 4, QStringLiteral("http://b.example/y") } }));
    // No matching row gives an empty Rows, and the last log line still records the statement with
    // its parameter.
    QCOMPARE(db.select(QStringLiteral("SELECT id FROM page WHERE id = :id"), 1, { { QStringLiteral(":id"), 9 } }),
        MarkupDataBase::Rows());
    QCOMPARE(kv::test::selectionLog().last(),
        QStringLiteral("execute query SELECT id FROM page WHERE id = :id; parameters: id=9; "));
}

void TestMarkupDataBase::missingTableFailsWithTheDriversMessage()
{
    MarkupDataBase db(m_install->databasePath());
    QVERIFY(db.open());
    const QString sql = QStringLiteral("SELECT id FROM nosuch WHERE id = :id");
    // A failed select returns an empty Rows as well, the same value as no match.
    QCOMPARE(db.select(sql, 1, { { QStringLiteral(":id"), 1 } }), MarkupDataBase::Rows());
    QVERIFY(!db.exec(QStringLiteral("UPDATE nosuch SET a = 1")));

    // SQLite refuses the statement when it is prepared: the driver's message
    // stands in the "prepare error" line, and running the unprepared statement
    // fails as well.
    const QStringList texts = kv::test::selectionLog();
    // Two opening lines, four for the failed select (refused prepare, driver message, query error,
    // statement with parameters) and one for the failed exec.
    QCOMPARE(texts.size(), 7);
    QCOMPARE(texts.at(2), QStringLiteral("cant prepare sql query: ") + sql);
    QVERIFY2(texts.at(3).startsWith(QStringLiteral("prepare error: no such table: nosuch")), qPrintable(texts.at(3)));
    QVERIFY2(texts.at(4).startsWith(QStringLiteral("slq query error = ")), qPrintable(texts.at(4)));
    QVERIFY2(texts.at(5).startsWith(QStringLiteral("error query ") + sql), qPrintable(texts.at(5)));
    QVERIFY(texts.at(5).endsWith(QStringLiteral("; parameters: id=1; ")));
    QVERIFY2(texts.last().startsWith(QStringLiteral("error query UPDATE nosuch SET a = 1")), qPrintable(texts.last()));
    QVERIFY(texts.last().endsWith(QStringLiteral("; ")));
}

void TestMarkupDataBase::failedOpenIsLogged()
{
    // A file under folders that do not exist cannot be opened; exec and select afterwards still
    // return false and an empty Rows.
    MarkupDataBase db(m_install->filePath(QStringLiteral("no/such/folder/scan.db3")));
    QVERIFY(!db.open());
    QVERIFY(!db.exec(QStringLiteral("DELETE FROM block")));
    QCOMPARE(db.select(QStringLiteral("SELECT id FROM page"), 1), MarkupDataBase::Rows());
    const QStringList texts = kv::test::selectionLog();
    // value(1) gives an empty string when the log is shorter, so the check fails instead of
    // reading past the end.
    QVERIFY2(texts.value(1).startsWith(QStringLiteral("error database write open ")), qPrintable(texts.value(1)));
}

void TestMarkupDataBase::secondInstanceTakesOverTheDefaultConnection()
{
    const QString second = m_install->filePath(QStringLiteral("second.db3"));
    // The copy has the same schema, and row 8 goes only into it, so the select below shows which
    // file the default connection reaches.
    QVERIFY(QFile::copy(m_install->databasePath(), second));
    SqlConnection other(second);
    QCOMPARE(other.exec(QStringLiteral("INSERT INTO page (id, url) VALUES (8, 'http://c.example/z')")), QString());

    MarkupDataBase first(m_install->databasePath());
    QVERIFY(first.open());
    MarkupDataBase taker(second);
    QVERIFY(taker.open());
    // After the second open, the default connection names the second file, and taker reads its row
    // 8.
    QCOMPARE(QSqlDatabase::database().databaseName(), second);
    QCOMPARE(taker.select(QStringLiteral("SELECT id FROM page"), 1), MarkupDataBase::Rows({ { 8 } }));
}

QTEST_GUILESS_MAIN(TestMarkupDataBase)
#include "tst_markupdatabase.moc"
