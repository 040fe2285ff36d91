#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include "platform/sync/sqlitecheckpointer.h"

using kv::platform::SqliteCheckpointer;

namespace {

// Small bounds, so that a few commits pass them many times.
constexpr int copyFrames = 8;
constexpr int restartFrames = 32;
constexpr int logFrameBytes = 4096 + 24;

bool run(sqlite3 *connection, const char *sql)
{
    return sqlite3_exec(connection, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

qint64 count(sqlite3 *connection)
{
    sqlite3_stmt *statement = nullptr;
    qint64 rows = -1;
    if (sqlite3_prepare_v2(connection, "SELECT count(*) FROM row", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        rows = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return rows;
}

} // namespace

class TestSqliteCheckpointer : public QObject
{
    Q_OBJECT

private slots:
    // The writer commits on; the log is copied and started over on the
    // checkpointer's thread, stays near its bound, and every commit is in
    // the file, read by a connection opened afterwards.
    void copiesTheLogIntoTheFileAndStartsItOver()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("store.db3"));
        sqlite3 *writer = nullptr;
        QCOMPARE(sqlite3_open(file.toUtf8().constData(), &writer), SQLITE_OK);
        // While the log is started over the writer waits, as a server's does.
        sqlite3_busy_timeout(writer, 5000);
        QVERIFY(run(writer,
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
            " CREATE TABLE row(id INTEGER PRIMARY KEY, body BLOB NOT NULL)"));
        SqliteCheckpointer checkpointer;
        QString error;
        QVERIFY2(checkpointer.start(writer, file, 5000, &error, copyFrames, restartFrames), qPrintable(error));

        constexpr int rounds = 20;
        constexpr int commitsPerRound = 25;
        sqlite3_stmt *insert = nullptr;
        QCOMPARE(sqlite3_prepare_v2(writer, "INSERT INTO row(body) VALUES (zeroblob(3000))", -1, &insert, nullptr),
            SQLITE_OK);
        for (int round = 0; round < rounds; ++round) {
            const int restarts = checkpointer.restarts();
            // Each commit adds two pages: the row's and the table's root.
            for (int i = 0; i < commitsPerRound; ++i) {
                QCOMPARE(sqlite3_step(insert), SQLITE_DONE);
                sqlite3_reset(insert);
            }
            // Past the bound: unless it was started over meanwhile, the
            // writer pauses until it is, as a server does between passes.
            QTRY_VERIFY_WITH_TIMEOUT(checkpointer.restarts() > restarts, 60000);
        }
        sqlite3_finalize(insert);
        // A few rounds' pages at most (a round adds about 50): without the
        // restarts the log would hold every round's.
        const qint64 logBytes = QFileInfo(file + QStringLiteral("-wal")).size();
        QVERIFY2(logBytes < 8 * restartFrames * logFrameBytes, qPrintable(QString::number(logBytes)));

        // The file holds every commit, whether copied yet or not.
        sqlite3 *reader = nullptr;
        QCOMPARE(sqlite3_open(file.toUtf8().constData(), &reader), SQLITE_OK);
        QCOMPARE(count(reader), qint64(rounds * commitsPerRound));
        sqlite3_close(reader);

        checkpointer.stop();
        QCOMPARE(sqlite3_close(writer), SQLITE_OK);
        // The last connection copied what was left and removed the log.
        QVERIFY(!QFileInfo::exists(file + QStringLiteral("-wal")));
        QCOMPARE(sqlite3_open(file.toUtf8().constData(), &reader), SQLITE_OK);
        QCOMPARE(count(reader), qint64(rounds * commitsPerRound));
        sqlite3_stmt *check = nullptr;
        QCOMPARE(sqlite3_prepare_v2(reader, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
        QCOMPARE(sqlite3_step(check), SQLITE_ROW);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(check, 0))), QByteArray("ok"));
        sqlite3_finalize(check);
        sqlite3_close(reader);
    }

    void refusesAFileItCannotOpen()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("store.db3"));
        sqlite3 *writer = nullptr;
        QCOMPARE(sqlite3_open(file.toUtf8().constData(), &writer), SQLITE_OK);
        QVERIFY(run(writer, "PRAGMA journal_mode=WAL"));
        SqliteCheckpointer checkpointer;
        QString error;
        QVERIFY(!checkpointer.start(writer, dir.filePath(QStringLiteral("missing/store.db3")), 5000, &error));
        QVERIFY(!error.isEmpty());
        sqlite3_close(writer);
    }
};

QTEST_GUILESS_MAIN(TestSqliteCheckpointer)
#include "tst_sqlitecheckpointer.moc"
