#pragma once

#include <QByteArray>
#include <QString>

#include "tests/installer/patchersetup.h"

namespace kv::test {

// An update from schema version 3 to 5 over a program folder with the
// template and two users, 0000000042 (the current one, "about/dbPath") and
// 0000000043, whose databases are in WAL mode as kv_tray leaves them:
//   - the template at stamp 3, user 42 at stamp 3, user 43 at stamp 0 (made
//     before databases carried their version), each with links of its own;
//   - "about/dbVersion" 3, "about/version" 6; the description names version 7
//     and database version 5;
//   - scripts 4 ("create table t4(a)", then one row) and 5 (a column b);
//   - "updates/tray/new.txt".
class UpgradeSetup : public PatcherSetup
{
public:
    // `links43`: the links user 43 holds.
    explicit UpgradeSetup(int links43 = 5);

    bool isValid() const { return PatcherSetup::isValid() && m_valid; }

    QString templatePath() const { return path(QStringLiteral("scan.db3")); }
    QString user42() const { return path(QStringLiteral("users/0000000042/scan.db3")); }
    QString user43() const { return path(QStringLiteral("users/0000000043/scan.db3")); }
    static QString backupOf(const QString &database);

    bool writeScript(int n, const QByteArray &text);
    // Appends `count` links titled prefix + number.
    static bool addLinks(const QString &database, int count, const QString &prefix);
    // Switches the database to WAL mode and appends links from a process that
    // is then killed: they are in its "-wal" file alone.
    static bool addUnwrittenLinks(const QString &database, int count, const QString &prefix);

private:
    bool m_valid = false;
};

// The part of a test program that addUnwrittenLinks() starts: called from
// main() when its first argument is walWriterFlag().
const char *walWriterFlag();
int runWalWriter(int argc, char *argv[]);

// What a test compares of a database: its integrity, its stamp, its tables
// t4 (columns and rows) and its links. Read on a connection of its own. The
// quick check leaves out the indexes' content.
enum class Check
{
    Full,
    Quick,
};
QString databaseState(const QString &path, Check check = Check::Full);
// The same of a copy of the file and its write-ahead log, so that reading it
// changes nothing of the original.
QString databaseStateOfCopy(const QString &path);
// The same of a copy of the file alone, as a byte copy for a new user is made.
QString mainFileState(const QString &path);

// The state of a database after the upgrade from the fixture's: t4 with the
// columns a and b holding `t4Rows` rows, stamp 5.
QString upgradedState(const QString &before, int t4Rows);

} // namespace kv::test
