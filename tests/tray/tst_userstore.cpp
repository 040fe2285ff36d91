/*
 * Tests UserStore, which keeps remembered logins in an installation's users.xml, the device id in
 * pid.dat, each user's id in uid.dat and two login flags in the installation's settings. load()
 * reads users.xml into users(). rememberUser records a login at the click, and acceptUser records
 * the server's answer, an id and a password digest. Both write the file at once, which tests
 * confirm through byte comparisons and by reloading with a second UserStore. Other tests cover
 * parsing of hand-written files, the four-byte big-endian id files, owner-only permissions and how
 * failures are reported.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "tests/support/tempinstall.h"
#include "tray/data/userstore.h"

using kv::tray::StoredUser;
using kv::tray::UserStore;

// Needed so a list of entries can be a QTest data column.
Q_DECLARE_METATYPE(QList<StoredUser>)

namespace QTest {
// QTest calls this when a QCOMPARE of two entries fails and prints every field; qstrdup allocates
// with new[], which QTest frees.
template<> char *toString(const StoredUser &user)
{
    return qstrdup(QStringLiteral("{number %1, login \"%2\", store %3, pass \"%4\", suid %5}")
                       .arg(user.number)
                       .arg(user.login)
                       .arg(user.store)
                       .arg(user.pass)
                       .arg(user.suid)
                       .toUtf8()
                       .constData());
}
} // namespace QTest

namespace {

// Builds an entry in file order. An entry never accepted has store 0, an empty pass and suid -1.
StoredUser entry(int number, const QString &login, int store, const QString &pass, int suid)
{
    StoredUser user;
    user.number = number;
    user.login = login;
    user.store = store;
    user.pass = pass;
    user.suid = suid;
    return user;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The permission bits of a file, -1 when it is missing.
int modeOf(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

bool writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// readsEntriesOfAFile and savesAndReadsBackSeveralEntries use this as the stored digest; the
// passwordHash test checks that passwordHash gives it for "secret".
const QString secretHash = QStringLiteral("5eb65d433a752f20d1da4eb86c784c8a"); // "secret"

} // namespace

class TestUserStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void savesAndReadsBackSeveralEntries();
    void readsEntriesOfAFile_data();
    void readsEntriesOfAFile();
    void missingFileCannotBeLoaded();

    void digestIsStoredOnlyAfterAnAcceptedLogin();
    void userIdComesOnlyFromAPositiveId();
    void newEntryTakesTheNextFreeNumber();
    void emptyListLeavesTheFileAsShipped();
    void filesAreOwnerOnlyAndReplacedWhole();
    void failedSaveIsReported();

    void passwordHash_data();
    void passwordHash();
    void loginKeysOfConfigs();

    void idFilesHoldFourBigEndianBytes_data();
    void idFilesHoldFourBigEndianBytes();
    void readsIdFiles_data();
    void readsIdFiles();
    void refusesDeviceIdsThatAreNotPositive();

private:
    QTemporaryDir m_logFolder;
};

void TestUserStore::initTestCase()
{
    // The log goes into the working directory: keep it out of the build tree.
    QVERIFY(m_logFolder.isValid());
    QVERIFY(QDir::setCurrent(m_logFolder.path()));
}

void TestUserStore::savesAndReadsBackSeveralEntries()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    // The shipped users.xml holds no entries.
    UserStore store(install.path());
    QVERIFY(store.load());
    QVERIFY(store.users().isEmpty());

    QVERIFY(store.rememberUser(QStringLiteral("user@example.com"), true));
    QVERIFY(store.acceptUser(QStringLiteral("user@example.com"), 42, true, secretHash));
    QVERIFY(store.rememberUser(QStringLiteral("other@example.com"), false));
    QVERIFY(store.acceptUser(QStringLiteral("other@example.com"), 7, false, QString()));
    // Only remembered, never accepted: store stays 0, pass stays empty and suid is -1, even though
    // "Remember me" was on.
    QVERIFY(store.rememberUser(QStringLiteral("typo@example.com"), true)); // never answered

    // Entries are numbered from 1 in the order they were added, an empty digest is written as
    // <pass/>, and nesting is indented one space per level.
    const QByteArray expected = "<!DOCTYPE users>\n"
                                "<users>\n"
                                " <user number=\"1\">\n"
                                "  <login>user@example.com</login>\n"
                                "  <store>1</store>\n"
                                "  <pass>5eb65d433a752f20d1da4eb86c784c8a</pass>\n"
                                "  <suid>42</suid>\n"
                                " </user>\n"
                                " <user number=\"2\">\n"
                                "  <login>other@example.com</login>\n"
                                "  <store>0</store>\n"
                                "  <pass/>\n"
                                "  <suid>7</suid>\n"
                                " </user>\n"
                                " <user number=\"3\">\n"
                                "  <login>typo@example.com</login>\n"
                                "  <store>0</store>\n"
                                "  <pass/>\n"
                                "  <suid>-1</suid>\n"
                                " </user>\n"
                                "</users>\n";
    QCOMPARE(readAll(install.filePath(QStringLiteral("users.xml"))), expected);

    UserStore again(install.path());
    QVERIFY(again.load());
    const QList<StoredUser> users {
        entry(1, QStringLiteral("user@example.com"), 1, secretHash, 42),
        entry(2, QStringLiteral("other@example.com"), 0, QString(), 7),
        entry(3, QStringLiteral("typo@example.com"), 0, QString(), -1),
    };
    QCOMPARE(again.users(), users);
    // findUser returns the index in users(), or -1 when absent, and login matching is
    // case-sensitive.
    QCOMPARE(again.findUser(QStringLiteral("other@example.com")), 1);
    QCOMPARE(again.findUser(QStringLiteral("Other@example.com")), -1);

    // Saving what was read gives the same bytes.
    QVERIFY(again.saveUsers());
    QCOMPARE(readAll(install.filePath(QStringLiteral("users.xml"))), expected);
}

void TestUserStore::readsEntriesOfAFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<StoredUser>>("users");

    const QString hash = secretHash;
    // XML declaration, comments, a processing instruction and blank text between entries are all
    // skipped.
    QTest::addRow("comments and blank text between entries")
        << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE users>\n<users>\n"
                      "  <!-- first -->\n"
                      "  <user number=\"1\"><login>a@x.org</login><store>1</store><pass>"
               + hash.toLatin1()
               + "</pass><suid>5</suid></user>\n"
                 "  <!-- between -->\n\n  <?note keep?>\n"
                 "  <user number=\"2\">\n    <login>b@x.org</login>\n    <store>0</store>\n"
                 "    <pass/>\n    <suid>6</suid>\n  </user>\n"
                 "</users>\n")
        << QList<StoredUser> { entry(1, QStringLiteral("a@x.org"), 1, hash, 5),
               entry(2, QStringLiteral("b@x.org"), 0, QString(), 6) };
    // A field an entry lacks takes the default, never the entry before it.
    QTest::addRow("missing fields do not carry over")
        << QByteArray("<users><user number=\"3\"><login>a@x.org</login><store>1</store><pass>" + hash.toLatin1()
               + "</pass><suid>5</suid></user>"
                 "<user number=\"4\"><login>b@x.org</login></user>"
                 "<user><login>c@x.org</login><store>x</store><suid>9</suid></user></users>")
        << QList<StoredUser> { entry(3, QStringLiteral("a@x.org"), 1, hash, 5),
               entry(4, QStringLiteral("b@x.org"), 0, QString(), -1),
               entry(0, QStringLiteral("c@x.org"), 0, QString(), 9) };
    // An entry without a suid element gets -1.
    QTest::addRow("entries without a user id")
        << QByteArray("<users><user number=\"1\"><login>a@x.org</login><store>0</store><pass/></user>"
                      "<user number=\"2\"><login>b@x.org</login><store>1</store><pass>"
               + hash.toLatin1() + "</pass></user></users>")
        << QList<StoredUser> { entry(1, QStringLiteral("a@x.org"), 0, QString(), -1),
               entry(2, QStringLiteral("b@x.org"), 1, hash, -1) };
    // Unknown elements are ignored, both among the entries and inside one.
    QTest::addRow("other elements are no entries")
        << QByteArray("<users><note>x</note><user number=\"1\"><login>a@x.org</login>"
                      "<extra>1</extra><suid>3</suid></user></users>")
        << QList<StoredUser> { entry(1, QStringLiteral("a@x.org"), 0, QString(), 3) };
    QTest::addRow("empty root") << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<users/>\n")
                                << QList<StoredUser> {};
    // A truncated file still loads successfully, with no entries; the partly read first entry is
    // not kept.
    QTest::addRow("not xml") << QByteArray("<users><user number=\"1\"><login>a@x.org</lo") << QList<StoredUser> {};
    QTest::addRow("empty file") << QByteArray() << QList<StoredUser> {};
}

void TestUserStore::readsEntriesOfAFile()
{
    QFETCH(QByteArray, file);
    QFETCH(QList<StoredUser>, users);

    // A bare temporary folder, so that users.xml is the only file the store finds.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeAll(folder.filePath(QStringLiteral("users.xml")), file));
    UserStore store(folder.path());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    QCOMPARE(store.users(), users);
}

void TestUserStore::missingFileCannotBeLoaded()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    UserStore store(folder.path());
    QString error;
    // Without users.xml, load fails, its error names the file, and the list stays empty.
    QVERIFY(!store.load(&error));
    QVERIFY2(error.contains(QLatin1String("users.xml")), qPrintable(error));
    QVERIFY(store.users().isEmpty());
}

void TestUserStore::digestIsStoredOnlyAfterAnAcceptedLogin()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    const QString login = QStringLiteral("user@example.com");
    const QString newHash = UserStore::passwordHash(QStringLiteral("new password"));
    {
        UserStore store(install.path());
        QVERIFY(store.load());
        // The click: the login joins the list, the typed password is not kept.
        QVERIFY(store.rememberUser(login, true));
        // At the click only the login is listed, with store 0, no digest and no id yet.
        QCOMPARE(store.users(), QList<StoredUser> { entry(1, login, 0, QString(), -1) });

        QVERIFY(store.acceptUser(login, 42, true, secretHash));
        // A later click with another (perhaps wrong) password changes nothing.
        QVERIFY(store.rememberUser(login, true));
        QCOMPARE(store.users(), QList<StoredUser> { entry(1, login, 1, secretHash, 42) });

        // An offline admission checked no password: the stored digest stays.
        QVERIFY(store.acceptUser(login, 42, true, QString()));
        QCOMPARE(store.users(), QList<StoredUser> { entry(1, login, 1, secretHash, 42) });

        // A password the server accepted replaces the stored one.
        QVERIFY(store.acceptUser(login, 42, true, newHash));
    }
    // The first store was destroyed at the closing brace; reloading proves each call had already
    // saved the file.
    UserStore reread(install.path());
    QVERIFY(reread.load());
    QCOMPARE(reread.users(), QList<StoredUser> { entry(1, login, 1, newHash, 42) });

    // Without "Remember me" the digest goes at the click; the login stays listed.
    QVERIFY(reread.rememberUser(login, false));
    UserStore last(install.path());
    QVERIFY(last.load());
    // The store flag and the digest are cleared, but the id 42 from the earlier admission is kept.
    QCOMPARE(last.users(), QList<StoredUser> { entry(1, login, 0, QString(), 42) });
}

void TestUserStore::userIdComesOnlyFromAPositiveId()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    const QString login = QStringLiteral("twice@example.com");
    // The login appears twice, as entries 1 and 3, with entry 2 between them.
    QVERIFY(writeAll(install.filePath(QStringLiteral("users.xml")),
        "<users><user number=\"1\"><login>twice@example.com</login><store>0</store><pass/>"
        "<suid>5</suid></user><user number=\"2\"><login>other@example.com</login><store>0</store>"
        "<pass/><suid>8</suid></user><user number=\"3\"><login>twice@example.com</login>"
        "<store>0</store><pass/><suid>-1</suid></user></users>"));
    UserStore store(install.path());
    QVERIFY(store.load());
    const QByteArray before = readAll(install.filePath(QStringLiteral("users.xml")));

    // Ids 0 and -1 are refused both for a listed login and for a new one, and nothing changes in
    // memory or on disk.
    for (int id : { 0, -1 }) {
        QString error;
        QVERIFY(!store.acceptUser(login, id, true, secretHash, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!store.acceptUser(QStringLiteral("new@example.com"), id, true, secretHash));
    }
    QCOMPARE(store.users().size(), 3);
    QCOMPARE(store.users().at(0).suid, 5);
    QCOMPARE(readAll(install.filePath(QStringLiteral("users.xml"))), before);

    // Every entry of the login takes the id; the first one keeps the digest.
    QVERIFY(store.acceptUser(login, 77, true, secretHash));
    QCOMPARE(store.users(),
        (QList<StoredUser> { entry(1, login, 1, secretHash, 77),
            entry(2, QStringLiteral("other@example.com"), 0, QString(), 8),
            entry(3, login, 0, QString(), 77) }));
}

void TestUserStore::newEntryTakesTheNextFreeNumber()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    // The numbers are out of order, so the next number must come from the highest one, not from
    // the last entry.
    QVERIFY(writeAll(install.filePath(QStringLiteral("users.xml")),
        "<users><user number=\"5\"><login>a@x.org</login></user>"
        "<user number=\"3\"><login>b@x.org</login></user></users>"));
    UserStore store(install.path());
    QVERIFY(store.load());
    QVERIFY(store.rememberUser(QStringLiteral("c@x.org"), false));
    // After the highest number, so that no two entries share one.
    QCOMPARE(store.users().last().number, 6);
    // A registration that succeeds appends its own entry with digest and id.
    QVERIFY(store.acceptUser(QStringLiteral("d@x.org"), 12, true, secretHash));
    QCOMPARE(store.users().last(), entry(7, QStringLiteral("d@x.org"), 1, secretHash, 12));
}

void TestUserStore::emptyListLeavesTheFileAsShipped()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    const QString path = install.filePath(QStringLiteral("users.xml"));
    const QByteArray shipped = readAll(path);
    UserStore store(install.path());
    QVERIFY(store.load());
    // Saving an empty list must leave the file's bytes exactly as they were.
    QVERIFY(store.saveUsers());
    QCOMPARE(readAll(path), shipped);
}

void TestUserStore::filesAreOwnerOnlyAndReplacedWhole()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    const QString users = install.filePath(QStringLiteral("users.xml"));
    // The file starts as 0644, so the test shows that a save sets 0600 rather than keeping the old
    // mode.
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    QVERIFY(QFile::setPermissions(users, open));
    UserStore store(install.path());
    QVERIFY(store.load());
    QVERIFY(store.acceptUser(QStringLiteral("a@x.org"), 1, true, secretHash));
    QVERIFY(store.writePid(3));

    for (const QString &name : { QStringLiteral("users.xml"), QStringLiteral("pid.dat") })
        QCOMPARE(modeOf(install.filePath(name)), 0600);
    // Nothing of the temporary files is left beside them.
    const QStringList left = QDir(install.path()).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : left)
        QVERIFY2(
            !name.contains(QLatin1String("users.xml.")) && !name.contains(QLatin1String("pid.dat.")), qPrintable(name));
}

void TestUserStore::failedSaveIsReported()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    UserStore store(install.path());
    QVERIFY(store.load());
    // A folder in the way of the file: it cannot be replaced.
    const QString users = install.filePath(QStringLiteral("users.xml"));
    QVERIFY(QFile::remove(users));
    // A directory now occupies the path of users.xml.
    QVERIFY(QDir().mkdir(users));
    QString error;
    QVERIFY(!store.rememberUser(QStringLiteral("a@x.org"), true, &error));
    QVERIFY2(error.contains(QLatin1String("users.xml")), qPrintable(error));
    // The list in memory stays for the next save.
    QCOMPARE(store.users().size(), 1);

    // The folder does not exist, so pid.dat cannot be written and the error names it.
    UserStore nowhere(install.filePath(QStringLiteral("no such folder")));
    QVERIFY(!nowhere.writePid(3, &error));
    QVERIFY2(error.contains(QLatin1String("pid.dat")), qPrintable(error));
}

void TestUserStore::passwordHash_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("digest");

    QTest::addRow("ascii") << QStringLiteral("secret") << secretHash;
    // The digest of an empty password.
    QTest::addRow("empty") << QString() << QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    // Characters outside Latin-1 are sent as "?", as the account server knows them.
    QTest::addRow("outside latin-1") << QStringLiteral("Иван") << QStringLiteral("e94f0bfab8c987a7437ba4e1697c1cc0");
}

void TestUserStore::passwordHash()
{
    QFETCH(QString, password);
    QFETCH(QString, digest);
    QCOMPARE(UserStore::passwordHash(password), digest);
}

void TestUserStore::loginKeysOfConfigs()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    UserStore store(install.path());
    // With nothing set, lastUserId reads 1 and autoLogin reads false.
    QCOMPARE(store.lastUserId(), 1);
    QCOMPARE(store.autoLogin(), false);

    store.saveLastUserId(4);
    store.setAutoLogin(true);
    QCOMPARE(install.setting(QStringLiteral("user/lastUserId")).toInt(), 4);
    // The ini file stores the flag as the text "true".
    QCOMPARE(install.setting(QStringLiteral("user/autoLogin")).toString(), QStringLiteral("true"));

    // Written by another process: seen at the next read.
    install.setSetting(QStringLiteral("user/autoLogin"), false);
    install.setSetting(QStringLiteral("user/lastUserId"), 0);
    // Values are read from the settings on every call, not cached, so the other writer's changes
    // show at once.
    QCOMPARE(store.autoLogin(), false);
    QCOMPARE(store.lastUserId(), 0);
}

void TestUserStore::idFilesHoldFourBigEndianBytes_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArray>("bytes");

    QTest::addRow("7") << 7 << QByteArray::fromHex("00000007");
    QTest::addRow("258") << 258 << QByteArray::fromHex("00000102");
    QTest::addRow("largest") << 2147483647 << QByteArray::fromHex("7fffffff");
}

void TestUserStore::idFilesHoldFourBigEndianBytes()
{
    QFETCH(int, id);
    QFETCH(QByteArray, bytes);

    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    UserStore store(install.path());
    // readPid gives 0 while pid.dat does not exist.
    QCOMPARE(store.readPid(), 0);
    QVERIFY(store.writePid(id));
    QCOMPARE(readAll(install.filePath(QStringLiteral("pid.dat"))), bytes);
    QCOMPARE(store.readPid(), id);
}

void TestUserStore::readsIdFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("id");

    // The bytes are read as a signed big-endian 32-bit value, so ffffffff is -1. Bytes after the
    // fourth are ignored, and fewer than four give 0.
    QTest::addRow("four bytes") << QByteArray::fromHex("0000002a") << 42;
    QTest::addRow("negative") << QByteArray::fromHex("ffffffff") << -1;
    QTest::addRow("longer file") << QByteArray::fromHex("0000002aff") << 42;
    QTest::addRow("short") << QByteArray::fromHex("0000") << 0;
    QTest::addRow("empty") << QByteArray() << 0;
}

void TestUserStore::readsIdFiles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, id);

    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    // uid.dat of user 42 lives in users/0000000042.
    QVERIFY(QDir(install.path()).mkpath(QStringLiteral("users/0000000042")));
    QVERIFY(writeAll(install.filePath(QStringLiteral("pid.dat")), bytes));
    QVERIFY(writeAll(install.filePath(QStringLiteral("users/0000000042/uid.dat")), bytes));
    UserStore store(install.path());
    QCOMPARE(store.readPid(), id);
    QCOMPARE(store.readUid(42), id);
    // User 43 has no folder, so readUid gives 0.
    QCOMPARE(store.readUid(43), 0); // no folder
}

void TestUserStore::refusesDeviceIdsThatAreNotPositive()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    UserStore store(install.path());
    QString error;
    QVERIFY(!store.writePid(0, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!store.writePid(-5));
    // A refused id writes no file at all.
    QVERIFY(!QFile::exists(install.filePath(QStringLiteral("pid.dat"))));
}

QTEST_GUILESS_MAIN(TestUserStore)
#include "tst_userstore.moc"
