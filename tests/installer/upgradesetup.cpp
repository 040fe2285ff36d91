/*
 * Builds the upgrade fixture on top of PatcherSetup and derives comparable texts from databases.
 * The constructor stamps and fills the template, copies it into two users, restamps and fills
 * them, then writes the settings, the description, two schema scripts and a new file; m_valid
 * turns true only when every step returned success. Links are added in place through
 * SqlConnection, or by a child run of this same program that writes them in WAL mode and is
 * killed, so the rows exist only in the "-wal" file. databaseState renders a database as four ";
 * "-joined parts, stateOfCopy reads it from a scratch copy, and upgradedState rewrites a state
 * into the one expected after the upgrade.
 */
#include "tests/installer/upgradesetup.h"

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <unistd.h>

#include "tests/support/sqlconnection.h"

namespace kv::test {

namespace {

QString insertLinks()
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                          "INSERT INTO link(pageId, url, href, title, date, showed) "
                          "SELECT 1, 'http://example.com/' || i, '/' || i, ? || i, i, 0 FROM n");
}

// The copy lives in a scratch directory that QTemporaryDir deletes on return, so reading it leaves
// the original's files as they were. A failed copy, as for a missing source, yields "missing".
QString stateOfCopy(const QString &path, bool withLog)
{
    QTemporaryDir scratch;
    const QString copy = scratch.filePath(QStringLiteral("copy.db3"));
    if (!QFile::copy(path, copy))
        return QStringLiteral("missing");
    // The log is copied under the name matching the copy so SQLite reads its rows when the copy is
    // opened. Without withLog only the main file's bytes are seen. A failed log copy is not
    // checked.
    if (withLog && QFile::exists(path + QStringLiteral("-wal")))
        QFile::copy(path + QStringLiteral("-wal"), copy + QStringLiteral("-wal"));
    return databaseState(copy);
}

// user_version takes no bound parameter, so the number is formatted into the statement. An empty
// error text from exec counts as success.
bool setStamp(const QString &database, int stamp)
{
    return SqlConnection(database).exec(QStringLiteral("PRAGMA user_version = %1").arg(stamp)).isEmpty();
}

} // namespace

// Each step returns early on failure and leaves m_valid false, so isValid() reports a setup that
// stopped partway.
UpgradeSetup::UpgradeSetup(int links43)
{
    if (!PatcherSetup::isValid())
        return;
    // The users' databases are copies of the template, its links included.
    if (!setStamp(templatePath(), 3) || !addLinks(templatePath(), 2, QStringLiteral("template ")))
        return;
    // An empty result from addUser is taken as failure. The copy inherits stamp 3 and the
    // template's two links, so user 43 is restamped to 0 and ends with 2 + links43 links (7 with
    // the default 5).
    if (install.addUser(43, TempInstall::Journal::Wal).isEmpty() || !setStamp(user43(), 0)
        || !addLinks(user43(), links43, QStringLiteral("user 43, ")))
        return;
    // User 42 keeps the template's stamp 3 and ends with 2 + 3 = 5 links.
    if (install.addUser(42, TempInstall::Journal::Wal).isEmpty() || !addLinks(user42(), 3, QStringLiteral("user 42, ")))
        return;
    install.setSetting(QStringLiteral("about/dbVersion"), 3);
    install.setSetting(QStringLiteral("about/version"), 6);
    // Script 4 holds two statements separated by "--" lines and script 5 adds column b. An
    // upgraded database therefore shows "t4(a,b) 1 rows", which is what upgradedState(before, 1)
    // produces.
    m_valid = describe("[config]\nversion=7\ndbVersion=5\n")
        && writeScript(4, "create table t4(a)\n--\ninsert into t4 values(1)\n--\n")
        && writeScript(5, "alter table t4 add column b\n") && addFile(QStringLiteral("new.txt"), "new");
}

// The backup sits in the same folder as the database, under the fixed name scan_backup.db3.
QString UpgradeSetup::backupOf(const QString &database)
{
    return QFileInfo(database).absoluteDir().absoluteFilePath(QStringLiteral("scan_backup.db3"));
}

// Script n is written to updates/dbsync/<n>.txt under the program folder.
bool UpgradeSetup::writeScript(int n, const QByteArray &text)
{
    return writeBytes(path(QStringLiteral("updates/dbsync/%1.txt").arg(n)), text);
}

// The bound values fill the CTE's limit and the title prefix, in that order.
bool UpgradeSetup::addLinks(const QString &database, int count, const QString &prefix)
{
    return SqlConnection(database).exec(insertLinks(), { count, prefix }).isEmpty();
}

// Runs this same executable with walWriterFlag(), which writes the rows, prints "written" and
// waits. Output is read until a full line has arrived or 10 s pass with nothing new. The child is
// then killed, so its connection never checkpoints or closes and the rows stay only in the "-wal"
// file. Succeeds only if exactly "written\n" came back.
bool UpgradeSetup::addUnwrittenLinks(const QString &database, int count, const QString &prefix)
{
    QProcess writer;
    writer.start(QCoreApplication::applicationFilePath(),
        { QString::fromLatin1(walWriterFlag()), database, QString::number(count), prefix });
    QByteArray out;
    while (!out.contains('\n') && writer.waitForReadyRead(10000))
        out += writer.readAllStandardOutput();
    writer.kill(); // SIGKILL
    writer.waitForFinished(5000);
    return out == "written\n";
}

const char *walWriterFlag()
{
    return "--wal-writer";
}

// argv[1] is the flag, argv[2] the database, argv[3] the count and argv[4] the title prefix. Any
// other argument count exits with 2. A failure to enter WAL mode, to disable checkpoints or to
// insert exits with 1.
int runWalWriter(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 5)
        return 2;
    // Without checkpoints the rows stay in the write-ahead log until the
    // process ends, and it never ends on its own.
    SqlConnection db(QString::fromLocal8Bit(argv[2]));
    // journal_mode answers with the mode actually in effect, so any answer but "wal" means the
    // switch did not take.
    if (db.value(QStringLiteral("PRAGMA journal_mode = WAL")).toString() != QLatin1String("wal")
        || !db.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0")).isEmpty()
        || !db.exec(insertLinks(), { QString::fromLocal8Bit(argv[3]).toInt(), QString::fromLocal8Bit(argv[4]) })
                .isEmpty())
        return 1;
    // stdout is a pipe here and so buffered. Without the flush, the parent would wait for a line
    // that never arrives before it kills the child.
    std::printf("written\n");
    std::fflush(stdout);
    // pause() returns after each handled signal, hence the loop. Only the parent's kill ends the
    // process.
    for (;;)
        ::pause();
}

// Four parts joined by "; ": the integrity check's answer, the stamp, t4's columns and row count
// (or "no t4"), and the link count with a checksum. total(length(title) * id) weights each title's
// length by its row id, so a changed or missing title usually alters it even when the count
// matches. total() gives 0.0, not NULL, on an empty table.
QString databaseState(const QString &path, Check check)
{
    if (!QFileInfo(path).isFile())
        return QStringLiteral("missing");
    SqlConnection db(path);
    QStringList state;
    const QString integrity = check == Check::Full ? QStringLiteral("integrity_check") : QStringLiteral("quick_check");
    state << QStringLiteral("integrity ") + db.value(QStringLiteral("PRAGMA ") + integrity).toString();
    state << QStringLiteral("stamp ") + db.value(QStringLiteral("PRAGMA user_version")).toString();
    QStringList columns;
    // table_info returns no rows for a table that does not exist, which yields "no t4".
    const auto rows = db.rows(QStringLiteral("PRAGMA table_info(t4)"));
    for (const QVariantMap &row : rows)
        columns << row.value(QStringLiteral("name")).toString();
    if (columns.isEmpty())
        state << QStringLiteral("no t4");
    else
        state << QStringLiteral("t4(%1) %2 rows")
                     .arg(columns.join(QLatin1Char(',')),
                         db.value(QStringLiteral("select count(*) from t4")).toString());
    state << QStringLiteral("links %1 %2")
                 .arg(db.value(QStringLiteral("select count(*) from link")).toString(),
                     db.value(QStringLiteral("select total(length(title) * id) from link")).toString());
    return state.join(QStringLiteral("; "));
}

QString databaseStateOfCopy(const QString &path)
{
    return stateOfCopy(path, true);
}

QString mainFileState(const QString &path)
{
    return stateOfCopy(path, false);
}

// Only the stamp and t4 parts are replaced; integrity and links are kept, so a match also shows
// the upgrade left the links alone. Example: "integrity ok; stamp 3; no t4; links 5 …" with t4Rows
// 1 becomes "integrity ok; stamp 5; t4(a,b) 1 rows; links 5 …". Any text that is not four parts
// comes back flagged, so the comparison fails and shows it.
QString upgradedState(const QString &before, int t4Rows)
{
    QStringList state = before.split(QStringLiteral("; "));
    if (state.size() != 4)
        return QStringLiteral("not a state: ") + before;
    state[1] = QStringLiteral("stamp 5");
    state[2] = QStringLiteral("t4(a,b) %1 rows").arg(t4Rows);
    return state.join(QStringLiteral("; "));
}

} // namespace kv::test
