/*
 * Tests IniSettings against real files: defaults when a file is missing, parsing of stored values,
 * where files are found relative to a program folder, whether writes reach another process, and
 * the permissions of files it creates. The same executable also serves as the second process. main
 * sees childFlag and runs runChild, which keeps one IniSettings open and answers get/set lines on
 * stdin and stdout. ask() is the parent's side of that exchange. TempInstall provides a populated
 * program folder for the tests that need shipped files.
 */
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "common/inisettings.h"
#include "common/settingskeys.h"
#include "tests/support/tempinstall.h"

using kv::IniSettings;

namespace {

// Passed as the first argument so that main runs the child loop instead of the test suite.
const char childFlag[] = "--settings-child";

// The other process: holds one IniSettings on the file for its whole life and
// answers "get <key>" with the value and "set <key> <value>" with "ok".
int runChild(const QString &fileName)
{
    // The object lives for the whole loop, so each get shows whether an instance created earlier
    // sees writes the parent made after it.
    IniSettings settings(fileName);
    std::string line;
    while (std::getline(std::cin, line)) {
        // Splitting on single spaces means keys and values cannot hold spaces; "set
        // network/serverPort 4000" gives three words.
        const QStringList words = QString::fromStdString(line).split(QLatin1Char(' '));
        if (words.size() == 2 && words.first() == QLatin1String("get")) {
            // std::endl flushes, so the parent's canReadLine sees the answer without waiting for
            // the child to exit.
            std::cout << settings.value(words.at(1)).toString().toStdString() << std::endl;
        } else if (words.size() == 3 && words.first() == QLatin1String("set")) {
            settings.setValue(words.at(1), words.at(2));
            std::cout << "ok" << std::endl;
        } else {
            // Any other line ends the child with exit code 2, which the parent's exitCode check
            // then fails on.
            return 2;
        }
    }
    // Reached when stdin hits end of file, after the parent calls closeWriteChannel.
    return 0;
}

// Sends one command to the child and returns its one-line answer.
QString ask(QProcess &child, const QString &command)
{
    // The newline ends the command for the child's std::getline.
    child.write(command.toUtf8() + '\n');
    // Loops because data may arrive without a whole line. Each wait lasts at most 10 s, and a
    // timeout returns a marker that fails the caller's comparison instead of hanging.
    while (!child.canReadLine()) {
        if (!child.waitForReadyRead(10000))
            return QStringLiteral("<no answer>");
    }
    // trimmed() drops the line end so answers compare as bare values.
    return QString::fromUtf8(child.readLine()).trimmed();
}

} // namespace

// Each private slot is one test run by QTest::qExec; a slot ending in _data supplies the rows for
// the slot of the same name.
class TestIniSettings : public QObject
{
    Q_OBJECT

private slots:
    void missingFileReadsAsDefaults();
    void readsStoredValues_data();
    void readsStoredValues();
    void opensFilesOfAProgramFolder();
    void writesOfOneProcessAreSeenByAnother();
    void fileCreatedByAWriteIsTheOwnersAlone();
    void privateFileIsCreatedOwnerOnly();
};

void TestIniSettings::missingFileReadsAsDefaults()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The temporary folder is empty, so every read below finds no file and must fall back.
    const auto settings = IniSettings::configs(folder.path());

    QCOMPARE(settings->readServerPort(), 9963);
    QCOMPARE(settings->readServerIp(), kv::ConfigDefaults::serverIp());
    QCOMPARE(settings->readProxyPort(), 0u);
    QCOMPARE(settings->readVersion(), 0);
    QCOMPARE(settings->readBuild(), QString());
    QVERIFY(settings->value(kv::ConfigKeys::dbPath()).isNull());
    QVERIFY(!settings->contains(kv::ConfigKeys::useSync()));
    QVERIFY2(!QFile::exists(settings->fileName()), "reading must not create the file");
}

void TestIniSettings::readsStoredValues_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("serverPort");
    QTest::addColumn<QString>("serverIp");
    QTest::addColumn<uint>("proxyPort");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("build");

    // Every key present, under [about] and [network], so each read returns the stored value.
    QTest::newRow("every key") << QByteArray("[about]\nversion=7\nbuild=2.1.0\n[network]\nserverIp=accounts.example\n"
                                             "serverPort=4000\nproxyPort=3128\n")
                               << 4000 << QStringLiteral("accounts.example") << 3128u << 7 << QStringLiteral("2.1.0");
    // Only an unrelated key is present, so each read falls back exactly as with a missing file.
    QTest::newRow("other keys only") << QByteArray("[network]\nuseSync=true\n") << 9963
                                     << kv::ConfigDefaults::serverIp() << 0u << 0 << QString();
    // Present but unparsable keys: serverPort reads 0, not the 9963 default, so a present key is
    // not treated as missing. proxyPort=-1 reads 0u, and version=abc reads 0.
    QTest::newRow("not numbers") << QByteArray("[about]\nversion=abc\n[network]\nserverPort=x\nproxyPort=-1\n") << 0
                                 << kv::ConfigDefaults::serverIp() << 0u << 0 << QString();
}

void TestIniSettings::readsStoredValues()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, serverPort);
    QFETCH(QString, serverIp);
    QFETCH(uint, proxyPort);
    QFETCH(int, version);
    QFETCH(QString, build);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile file(folder.filePath(QStringLiteral("configs.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();

    // Built from a full path rather than configs(), so the file name used for writing is read
    // directly.
    IniSettings settings(file.fileName());
    QCOMPARE(settings.readServerPort(), serverPort);
    QCOMPARE(settings.readServerIp(), serverIp);
    QCOMPARE(settings.readProxyPort(), proxyPort);
    QCOMPARE(settings.readVersion(), version);
    QCOMPARE(settings.readBuild(), build);
}

void TestIniSettings::opensFilesOfAProgramFolder()
{
    // Without a folder the files are those of the working directory.
    QCOMPARE(IniSettings().fileName(), QDir::current().absoluteFilePath(QStringLiteral("configs.ini")));
    // Without a folder, configs() and userSettings() resolve against the working directory, as the
    // default constructor does.
    QCOMPARE(IniSettings::configs()->fileName(), QDir::current().absoluteFilePath(QStringLiteral("configs.ini")));
    // The user id is zero-padded to ten digits in the folder name, so 42 becomes 0000000042.
    QCOMPARE(IniSettings::userSettings(42)->fileName(),
        QDir::current().absoluteFilePath(QStringLiteral("users/0000000042/u_settings.ini")));

    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    // The user's folder is added before its settings file is written under users/0000000042.
    install.addUser(42);
    install.setSetting(
        kv::UserKeys::userName(), QStringLiteral("Мария"), QStringLiteral("users/0000000042/u_settings.ini"));

    const auto configs = IniSettings::configs(install.path());
    QCOMPARE(configs->fileName(), install.filePath(QStringLiteral("configs.ini")));
    QCOMPARE(configs->value(kv::ConfigKeys::dbPath()).toString(), QStringLiteral("users/0000000042/scan.db3"));
    // Compared with the install's own reading rather than a fixed number, so this holds whatever
    // version the install ships.
    QCOMPARE(configs->readVersion(), install.setting(kv::ConfigKeys::version()).toInt());

    const auto user = IniSettings::userSettings(42, install.path());
    QCOMPARE(user->fileName(), install.filePath(QStringLiteral("users/0000000042/u_settings.ini")));
    // A Cyrillic value checks that non-ASCII text written by the install reads back unchanged.
    QCOMPARE(user->value(kv::UserKeys::userName()).toString(), QStringLiteral("Мария"));
}

void TestIniSettings::writesOfOneProcessAreSeenByAnother()
{
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    const auto settings = IniSettings::configs(install.path());

    QProcess child;
    // The child's stderr goes to the test's stderr, which leaves its stdout carrying only answers.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Relaunches this same executable with the flag and the parent's file, so both processes use
    // one path.
    child.start(QCoreApplication::applicationFilePath(), { QLatin1String(childFlag), settings->fileName() });
    QVERIFY(child.waitForStarted());

    // Both processes read first, so each holds its own view of the file.
    QCOMPARE(ask(child, QStringLiteral("get network/useSync")), QString());
    // The parent reads before the child writes. The check at the later read of 4000 shows a cached
    // view still picks up the child's change.
    QCOMPARE(settings->readServerPort(), 9963);

    // The child answers "true" as text, so the parent's write must be in the file before the
    // child's next get.
    settings->setValue(kv::ConfigKeys::useSync(), true);
    QCOMPARE(ask(child, QStringLiteral("get network/useSync")), QStringLiteral("true"));
    // writeSyncServer stores under network/syncSrv, as the child's get shows.
    settings->writeSyncServer(QStringLiteral("sync.example"));
    QCOMPARE(ask(child, QStringLiteral("get network/syncSrv")), QStringLiteral("sync.example"));

    QCOMPARE(ask(child, QStringLiteral("set network/serverPort 4000")), QStringLiteral("ok"));
    QCOMPARE(settings->readServerPort(), 4000);

    // Writing false after true checks that an overwrite reaches the other process, not only a
    // first insert.
    settings->setValue(kv::ConfigKeys::useSync(), false);
    QCOMPARE(ask(child, QStringLiteral("get network/useSync")), QStringLiteral("false"));

    // Closing stdin ends the child's getline loop, so it exits with 0.
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished());
    QCOMPARE(child.exitCode(), 0);

    // Neither process lost the other's keys, nor the shipped ones.
    QCOMPARE(install.setting(kv::ConfigKeys::syncServer()).toString(), QStringLiteral("sync.example"));
    QCOMPARE(install.setting(kv::ConfigKeys::serverPort()).toInt(), 4000);
    QCOMPARE(install.setting(kv::ConfigKeys::useSync()).toBool(), false);
    // build comes from the shipped file; it must survive both processes rewriting the file.
    QVERIFY(!install.setting(kv::ConfigKeys::build()).toString().isEmpty());
}

// Under the usual umask 022 a file QSettings created would be readable by
// everyone until it was tightened; the file is made owner-only before it is
// first written, and stays so.
void TestIniSettings::fileCreatedByAWriteIsTheOwnersAlone()
{
    // Sets 022 so the result does not depend on the runner's umask; the old mask is restored right
    // after the writes.
    const mode_t oldMask = ::umask(022);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const auto settings = IniSettings::userSettings(42, folder.path());
    // Three writes, so the permissions are checked after the file has been rewritten, not only
    // after it was created.
    for (int i = 0; i < 3; ++i)
        settings->setValue(kv::ConfigKeys::proxyPassword(), QStringLiteral("secret%1").arg(i));
    ::umask(oldMask);

    const QFileInfo file(settings->fileName());
    QVERIFY(file.exists());
    QCOMPARE(file.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // A fresh instance reads secret2, the last of the three values, so the final write reached the
    // file.
    QCOMPARE(IniSettings(file.filePath()).value(kv::ConfigKeys::proxyPassword()).toString(), QStringLiteral("secret2"));
}

void TestIniSettings::privateFileIsCreatedOwnerOnly()
{
    const mode_t oldMask = ::umask(022);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // users/0000000001 does not exist yet; the call succeeding shows createPrivateFile makes the
    // missing folders.
    const QString fresh = folder.filePath(QStringLiteral("users/0000000001/u_settings.ini"));
    const bool created = IniSettings::createPrivateFile(fresh);
    ::umask(oldMask);
    QVERIFY(created);
    QFileInfo file(fresh);
    QCOMPARE(file.size(), 0);
    QCOMPARE(file.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    // A file that is there keeps its contents and mode.
    const QString shipped = folder.filePath(QStringLiteral("configs.ini"));
    const QByteArray contents = "[about]\nversion=3\n";
    QFile existing(shipped);
    QVERIFY(existing.open(QIODevice::WriteOnly) && existing.write(contents) == contents.size());
    existing.close();
    // Deliberately world-readable, so the later check can show the mode of an existing file is
    // left alone.
    QVERIFY(existing.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    QVERIFY(IniSettings::createPrivateFile(shipped));
    file.setFile(shipped);
    QCOMPARE(file.size(), contents.size());
    QVERIFY(file.permissions() & QFile::ReadOther);

    // A path under a regular file cannot be created, so false is expected.
    QVERIFY(!IniSettings::createPrivateFile(folder.filePath(QStringLiteral("configs.ini/x.ini"))));
}

int main(int argc, char *argv[])
{
    // Checked before QCoreApplication exists: argv holds the program, the flag and the file path,
    // and the child never runs the tests.
    if (argc == 3 && qstrcmp(argv[1], childFlag) == 0)
        return runChild(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    TestIniSettings test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_inisettings.moc"
