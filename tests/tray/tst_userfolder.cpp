/*
 * Tests UserFolder::checkPersonalData, which prepares a user's folder inside a temporary
 * installation. On success the folder must hold copies of the installation's template database and
 * settings plus an id file, and about/dbPath must point at the user's database. Each test builds a
 * fresh TempInstall, sometimes damages it first, calls checkPersonalData once or twice, and then
 * inspects files, permission bits, settings and the log. sync.log lives in the working directory,
 * which initTestCase moves to a temporary folder. So each test records the log's size before
 * acting and looks only at text appended after that offset.
 */
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "common/programfolder.h"
#include "tests/support/tempinstall.h"
#include "tray/data/privatefile.h"
#include "tray/data/userfolder.h"

using kv::tray::UserFolder;

namespace {

// On failure this returns a marker rather than empty bytes, so a missing file never compares equal
// to an expected empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// True only when the file opened and every byte was written; Truncate drops older, longer content.
bool writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// The permission bits of a file or folder, -1 when it is missing.
int modeOf(const QString &path)
{
    struct stat info;
    // Masking st_mode with 0777 keeps only the permission bits: a folder whose st_mode is 040700
    // gives 0700.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Tests set about/dbPath to this value before a call, so they can see whether the call replaced it
// (success) or kept it (failure).
const QString previousDbPath = QStringLiteral("users/0000000001/scan.db3");

} // namespace

class TestUserFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void namesTheFolderByTheUserId_data();
    void namesTheFolderByTheUserId();
    void firstPreparationCopiesTheTemplates();
    void secondPreparationLeavesFilesUntouched();
    void completesWhatIsMissing_data();
    void completesWhatIsMissing();
    void failureIsReported_data();
    void failureIsReported();

private:
    // Reads the whole log each time; callers note its size beforehand and take mid() from that
    // offset.
    QString logText() const { return QString::fromUtf8(readAll(m_logFolder.filePath(QStringLiteral("sync.log")))); }

    // Must outlive every test, because after initTestCase it is the working directory.
    QTemporaryDir m_logFolder;
};

void TestUserFolder::initTestCase()
{
    // The log goes into the working directory: keep it out of the build tree.
    QVERIFY(m_logFolder.isValid());
    QVERIFY(QDir::setCurrent(m_logFolder.path()));
}

void TestUserFolder::namesTheFolderByTheUserId_data()
{
    // The expected folder is the id zero-padded to ten digits under users/: 42 gives
    // users/0000000042, and the largest int already has ten digits.
    QTest::addColumn<int>("userId");
    QTest::addColumn<QString>("folder");

    QTest::addRow("1") << 1 << QStringLiteral("users/0000000001");
    QTest::addRow("42") << 42 << QStringLiteral("users/0000000042");
    QTest::addRow("largest") << 2147483647 << QStringLiteral("users/2147483647");
}

void TestUserFolder::namesTheFolderByTheUserId()
{
    QFETCH(int, userId);
    QFETCH(QString, folder);

    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    QCOMPARE(kv::ProgramFolder::userFolder(userId), folder);
    QString error;
    QVERIFY2(UserFolder(install.path()).checkPersonalData(userId, &error), qPrintable(error));
    QVERIFY(error.isEmpty());
    // The prepared folder itself must be owner-only.
    QCOMPARE(modeOf(install.filePath(folder)), 0700);
    QCOMPARE(kv::tray::PrivateFile::readId(install.filePath(folder + QStringLiteral("/uid.dat"))), userId);
    QCOMPARE(install.setting(QStringLiteral("about/dbPath")).toString(), folder + QStringLiteral("/scan.db3"));
    // mid(6) drops "users/" and leaves, for example, "0000000042". The users folder must contain
    // exactly that one entry, so the call creates nothing beside it.
    QCOMPARE(QDir(install.filePath(QStringLiteral("users"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList { folder.mid(6) });
}

void TestUserFolder::firstPreparationCopiesTheTemplates()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    // The installation's proxy settings live under network/, so the test can check which of them
    // reach the user's settings under proxy/ names.
    install.setSetting(QStringLiteral("network/useProxy"), true);
    install.setSetting(QStringLiteral("network/proxyHost"), QStringLiteral("proxy.example.com"));
    install.setSetting(QStringLiteral("network/proxyPort"), 3128);
    install.setSetting(QStringLiteral("network/proxyUser"), QStringLiteral("proxyuser"));
    install.setSetting(QStringLiteral("network/proxyPassword"), QStringLiteral("proxysecret"));
    const int logStart = logText().size();

    QString error;
    QVERIFY2(UserFolder(install.path()).checkPersonalData(42, &error), qPrintable(error));

    const QString folder = install.filePath(QStringLiteral("users/0000000042"));
    // Hidden is included so that stray dot files would also fail the comparison; entryList sorts
    // by name.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
        (QStringList { QStringLiteral("scan.db3"), QStringLiteral("u_settings.ini"), QStringLiteral("uid.dat") }));
    QCOMPARE(readAll(folder + QStringLiteral("/scan.db3")), readAll(install.filePath(QStringLiteral("scan.db3"))));
    // The id is stored as four big-endian bytes: 42 is 0x2a, giving 00 00 00 2a.
    QCOMPARE(readAll(folder + QStringLiteral("/uid.dat")), QByteArray::fromHex("0000002a"));
    for (const QString &name :
        { QStringLiteral("scan.db3"), QStringLiteral("u_settings.ini"), QStringLiteral("uid.dat") })
        QCOMPARE(modeOf(folder + QLatin1Char('/') + name), 0600);

    // The template's keys, the database and the proxy of the installation, but
    // never its password.
    QSettings shipped(install.filePath(QStringLiteral("u_settings.ini")), QSettings::IniFormat);
    QSettings user(folder + QStringLiteral("/u_settings.ini"), QSettings::IniFormat);
    QVERIFY(!shipped.allKeys().isEmpty());
    for (const QString &key : shipped.allKeys())
        QCOMPARE(user.value(key), shipped.value(key));
    QCOMPARE(user.value(QStringLiteral("database/pathScanDB")).toString(), QStringLiteral("users/0000000042/scan.db3"));
    QCOMPARE(user.value(QStringLiteral("proxy/useProxy")).toString(), QStringLiteral("true"));
    QCOMPARE(user.value(QStringLiteral("proxy/proxyServer")).toString(), QStringLiteral("proxy.example.com"));
    QCOMPARE(user.value(QStringLiteral("proxy/proxyPort")).toInt(), 3128);
    QCOMPARE(user.value(QStringLiteral("proxy/proxyUser")).toString(), QStringLiteral("proxyuser"));
    QVERIFY(!user.contains(QStringLiteral("proxy/proxyPassword")));
    QVERIFY(!readAll(folder + QStringLiteral("/u_settings.ini")).contains("proxysecret"));
    // Exactly five keys are added: database/pathScanDB and the four proxy keys above. The password
    // adds none, and none of the five may already be in the template.
    QCOMPARE(user.allKeys().size(), shipped.allKeys().size() + 5);

    QCOMPARE(install.setting(QStringLiteral("about/dbPath")).toString(), QStringLiteral("users/0000000042/scan.db3"));

    const QString log = logText().mid(logStart);
    const QStringList lines { QStringLiteral("void AuthWindow::checkPersonalData(int)\tstart"),
        QStringLiteral("DataBase Scan created successfully!!!"),
        QStringLiteral("IniFile created successfully!!!"),
        QStringLiteral("void AuthWindow::checkPersonalData(int)\tend") };
    // Each search starts where the previous line was found, so the four lines must appear in this
    // order; indexOf gives -1 when a line is missing.
    int at = 0;
    for (const QString &line : lines) {
        at = log.indexOf(line, at);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("\"%1\" not in order in:\n%2").arg(line, log)));
    }
    QVERIFY(!log.contains(QLatin1String("proxysecret")));
}

void TestUserFolder::secondPreparationLeavesFilesUntouched()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    // The same UserFolder object is used for both calls.
    UserFolder users(install.path());
    QVERIFY(users.checkPersonalData(42));

    // Whatever the files hold now is the user's own.
    const QString folder = install.filePath(QStringLiteral("users/0000000042/"));
    const QStringList names { QStringLiteral("scan.db3"), QStringLiteral("u_settings.ini"), QStringLiteral("uid.dat") };
    for (const QString &name : names)
        QVERIFY(writeAll(folder + name, "the user's own " + name.toLatin1()));
    // Resetting the path shows that the second call rewrites about/dbPath even though it copies
    // nothing.
    install.setSetting(QStringLiteral("about/dbPath"), previousDbPath);
    const int logStart = logText().size();

    QVERIFY(users.checkPersonalData(42));
    for (const QString &name : names)
        QCOMPARE(readAll(folder + name), "the user's own " + name.toLatin1());
    // names is already in alphabetical order, so this also proves the second call added no files.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), names);
    QCOMPARE(install.setting(QStringLiteral("about/dbPath")).toString(), QStringLiteral("users/0000000042/scan.db3"));
    const QString log = logText().mid(logStart);
    QVERIFY(log.contains(QLatin1String("checkPersonalData(int)\tstart")));
    QVERIFY(log.contains(QLatin1String("checkPersonalData(int)\tend")));
    // Both created messages are absent, so neither template was copied again.
    QVERIFY(!log.contains(QLatin1String("created successfully")));
}

void TestUserFolder::completesWhatIsMissing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("truncate"); // emptied rather than deleted

    QTest::addRow("uid.dat deleted") << QStringLiteral("uid.dat") << false;
    QTest::addRow("u_settings.ini deleted") << QStringLiteral("u_settings.ini") << false;
    QTest::addRow("scan.db3 deleted") << QStringLiteral("scan.db3") << false;
    // What an interrupted copy left: a database without tables.
    QTest::addRow("scan.db3 of 0 bytes") << QStringLiteral("scan.db3") << true;
}

void TestUserFolder::completesWhatIsMissing()
{
    QFETCH(QString, name);
    QFETCH(bool, truncate);

    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    UserFolder users(install.path());
    QVERIFY(users.checkPersonalData(42));
    const QString folder = install.filePath(QStringLiteral("users/0000000042/"));
    // What the first call wrote for this file; the second call must reproduce it exactly.
    const QByteArray made = readAll(folder + name);
    QStringList others { QStringLiteral("scan.db3"), QStringLiteral("u_settings.ini"), QStringLiteral("uid.dat") };
    others.removeAll(name);
    // Guards that name is one of the three files, so two others remain.
    QCOMPARE(others.size(), 2);
    for (const QString &other : others)
        QVERIFY(writeAll(folder + other, "kept " + other.toLatin1()));
    if (truncate)
        QVERIFY(writeAll(folder + name, QByteArray()));
    else
        QVERIFY(QFile::remove(folder + name));

    QString error;
    QVERIFY2(users.checkPersonalData(42, &error), qPrintable(error));
    // For uid.dat this is the id bytes; for scan.db3 it is the template copy, so an emptied
    // database counts as missing.
    QCOMPARE(readAll(folder + name), made);
    QCOMPARE(modeOf(folder + name), 0600);
    for (const QString &other : others)
        QCOMPARE(readAll(folder + other), "kept " + other.toLatin1());
}

void TestUserFolder::failureIsReported_data()
{
    QTest::addColumn<int>("userId");
    QTest::addColumn<QString>("breakage");
    // An empty list means the user folder must be absent or empty after the failed call.
    QTest::addColumn<QStringList>("made"); // files of the folder that are still made
    QTest::addColumn<QString>("errorMentions");

    // With the users folder removed the call fails, and the error names the user folder.
    QTest::addRow("no users folder") << 42 << QStringLiteral("remove users") << QStringList()
                                     << QStringLiteral("users/0000000042");
    // A regular file occupies the folder's path, so the folder cannot be made there.
    QTest::addRow("a file where the folder belongs")
        << 42 << QStringLiteral("file in the way") << QStringList() << QStringLiteral("users/0000000042");
    QTest::addRow("template database missing")
        << 42 << QStringLiteral("remove scan.db3")
        << QStringList { QStringLiteral("u_settings.ini"), QStringLiteral("uid.dat") } << QStringLiteral("scan.db3");
    // An empty template database is a failure, and per the check below its empty copy is not left
    // in the folder.
    QTest::addRow("template database empty")
        << 42 << QStringLiteral("empty scan.db3")
        << QStringList { QStringLiteral("u_settings.ini"), QStringLiteral("uid.dat") } << QStringLiteral("scan.db3");
    QTest::addRow("template settings missing")
        << 42 << QStringLiteral("remove u_settings.ini")
        << QStringList { QStringLiteral("scan.db3"), QStringLiteral("uid.dat") } << QStringLiteral("u_settings.ini");
    // Ids 0 and -1 fail before anything is made, and the breakage is empty, so nothing is damaged.
    QTest::addRow("no user id") << 0 << QString() << QStringList() << QStringLiteral("user id");
    QTest::addRow("negative user id") << -1 << QString() << QStringList() << QStringLiteral("user id");
}

void TestUserFolder::failureIsReported()
{
    QFETCH(int, userId);
    QFETCH(QString, breakage);
    QFETCH(QStringList, made);
    QFETCH(QString, errorMentions);

    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    // Lets the test check that a failed call leaves the installation's database path as it was.
    install.setSetting(QStringLiteral("about/dbPath"), previousDbPath);
    const QString folder = kv::ProgramFolder::userFolder(userId);
    // The breakage string picks the damage; an empty string, used by the id rows, matches none of
    // the branches.
    if (breakage == QLatin1String("remove users"))
        QVERIFY(QDir(install.filePath(QStringLiteral("users"))).removeRecursively());
    else if (breakage == QLatin1String("file in the way"))
        QVERIFY(writeAll(install.filePath(folder), "not a folder"));
    else if (breakage == QLatin1String("remove scan.db3"))
        QVERIFY(QFile::remove(install.filePath(QStringLiteral("scan.db3"))));
    else if (breakage == QLatin1String("empty scan.db3"))
        QVERIFY(writeAll(install.filePath(QStringLiteral("scan.db3")), QByteArray()));
    else if (breakage == QLatin1String("remove u_settings.ini"))
        QVERIFY(QFile::remove(install.filePath(QStringLiteral("u_settings.ini"))));
    const int logStart = logText().size();

    QString error;
    QVERIFY(!UserFolder(install.path()).checkPersonalData(userId, &error));
    QVERIFY2(error.contains(errorMentions), qPrintable(error));
    // The installation keeps pointing at the database it had.
    QCOMPARE(install.setting(QStringLiteral("about/dbPath")).toString(), previousDbPath);

    const QDir userDir(install.filePath(folder));
    if (made.isEmpty()) {
        // In the "file in the way" row the path is a file, so isDir is false and the check passes
        // without listing.
        QVERIFY(!QFileInfo(userDir.path()).isDir() || userDir.isEmpty());
    } else {
        // The other steps still ran, and no empty database was left behind.
        QCOMPARE(userDir.entryList(QDir::Files | QDir::Hidden), made);
    }
    const QString log = logText().mid(logStart);
    // The log must name the template whose copy failed.
    if (breakage.contains(QLatin1String("scan.db3")))
        QVERIFY(log.contains(QLatin1String("Error copy file scan.db3")));
    if (breakage.contains(QLatin1String("u_settings.ini")))
        QVERIFY(log.contains(QLatin1String("Error copy file u_settings.ini")));
}

QTEST_GUILESS_MAIN(TestUserFolder)
#include "tst_userfolder.moc"
