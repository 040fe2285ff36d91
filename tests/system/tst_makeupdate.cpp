/*
 * Tests scripts/make-update from outside, through its command line. initTestCase has it create a
 * key pair once, and the other tests share the key file and the printed public key.
 * makesASiteTheUpdaterTakes builds a site from a small input tree, then checks the three update
 * files with the tray's signature check and with the unzip reader. refusesAndWritesNothing spoils
 * a good input in one way per row and checks that the tool fails with a matching message and
 * leaves the work folder as it was.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "platform/unzip/unzip.h"
#include "tests/support/filebytes.h"
#include "tests/support/testpaths.h"
#include "tests/support/updatesigner.h"
#include "tray/dialogs/updatesignature.h"

using kv::test::modeOf;
using kv::test::readBytes;
using kv::test::writeBytes;

namespace {

// 32 letters from a to p. The tool accepts this as --chrome-name, while the "abc" row is refused.
const QString chromeName = QStringLiteral("abcdefghijklmnopabcdefghijklmnop");

// exitCode stays -1 with empty output when the run times out or crashes; no test accepts -1.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run makeUpdate(const QStringList &arguments)
{
    QProcess tool;
    // The script is started as a program, so it must be executable in the source tree.
    tool.start(kv::test::sourcePath(QStringLiteral("scripts/make-update")), arguments);
    Run run;
    if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = tool.exitCode();
    run.out = tool.readAllStandardOutput();
    run.err = tool.readAllStandardError();
    return run;
}

// The input of the tool's own example: an installer, a text, a subfolder and
// one upgrade script.
bool makeInput(const QString &input)
{
    // The three different modes let the check after extraction see that each mode is carried
    // through. dbsync/2.txt matches the --db-version 2 of siteArguments.
    return writeBytes(input + QStringLiteral("/tray/patcher"), "#!/bin/sh\nexit 0\n", 0755)
        && writeBytes(input + QStringLiteral("/tray/NEWS.txt"), "what is new\n", 0644)
        && writeBytes(input + QStringLiteral("/tray/sub/a.txt"), "a\n", 0600)
        && writeBytes(input + QStringLiteral("/dbsync/2.txt"), "create table t(a)\n--\n", 0644);
}

QStringList siteArguments(const QString &input, const QString &key, const QString &out)
{
    // Version 13 and db version 2 are read back from config.ini. refusesAndWritesNothing changes
    // one value by finding its option and overwriting the entry after it.
    return { QStringLiteral("site"),
        QStringLiteral("--input"),
        input,
        QStringLiteral("--version"),
        QStringLiteral("13"),
        QStringLiteral("--db-version"),
        QStringLiteral("2"),
        QStringLiteral("--key"),
        key,
        QStringLiteral("--out"),
        out,
        QStringLiteral("--chrome-name"),
        chromeName };
}

// Every file below the folder with its mode and content.
QMap<QString, QPair<mode_t, QByteArray>> filesBelow(const QString &folder)
{
    QMap<QString, QPair<mode_t, QByteArray>> files;
    // Hidden files are included, so a stray dot file would show. Keys are relative paths such as
    // tray/sub/a.txt, and QMap ordering makes the comparison independent of traversal order.
    QDirIterator entries(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        files.insert(QDir(folder).relativeFilePath(path), { modeOf(path), readBytes(path) });
    }
    return files;
}

QStringList entriesOf(const QString &folder)
{
    // Hidden and system entries are listed too, so a run that created anything extra changes the
    // result.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

// scripts/make-update, the maker's tool: a key pair, and a site whose three
// files the updater takes and the archive reader extracts.
class TestMakeUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void makesASiteTheUpdaterTakes();
    void refusesAndWritesNothing_data();
    void refusesAndWritesNothing();

private:
    // Lives for the whole test class, so every test signs with the same key.
    QTemporaryDir m_keys;
    QString m_key; // made by the tool
    QString m_publicKey; // as the tool printed it
};

void TestMakeUpdate::initTestCase()
{
    QVERIFY(m_keys.isValid());
    m_key = m_keys.filePath(QStringLiteral("maker.pem"));
    // The key verb writes the private key file and prints the public key on standard output.
    const Run run = makeUpdate({ QStringLiteral("key"), m_key });
    QCOMPARE(run.exitCode, 0);
    m_publicKey = QString::fromLatin1(run.out.trimmed());
    // An Ed25519 public key is 32 bytes, and base64 of 32 bytes is 11 groups of 4, that is 44
    // characters, the last one padding.
    QCOMPARE(m_publicKey.size(), 44);
    QCOMPARE(kv::tray::decodeBase64(m_publicKey.toLatin1()).size(), 32);
    // The private key is readable by its owner alone, and it is the folder's only entry, so no
    // public key or temporary file is left.
    QCOMPARE(modeOf(m_key), mode_t(0600));
    QCOMPARE(entriesOf(m_keys.path()), QStringList { QStringLiteral("maker.pem") });
}

void TestMakeUpdate::makesASiteTheUpdaterTakes()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString input = work.filePath(QStringLiteral("input"));
    QVERIFY(makeInput(input));
    const QString site = work.filePath(QStringLiteral("site"));
    // The release notes, kept apart from the program files.
    const QString notes = work.filePath(QStringLiteral("notes.txt"));
    QVERIFY(writeBytes(notes, "Version 13\n- faster scans\n", 0600));

    const Run run = makeUpdate(siteArguments(input, m_key, site) << QStringLiteral("--notes") << notes);
    QVERIFY2(run.exitCode == 0, run.err.constData());

    const QString updates = site + QStringLiteral("/updates/");
    // Exactly these three files; entryList sorts by name, which gives this order.
    QCOMPARE(entriesOf(updates),
        (QStringList { QStringLiteral("all.zip"), QStringLiteral("config.ini"), QStringLiteral("config.ini.sig") }));
    const QByteArray archive = readBytes(updates + QStringLiteral("all.zip"));
    const QByteArray description = readBytes(updates + QStringLiteral("config.ini"));
    const QByteArray signature = readBytes(updates + QStringLiteral("config.ini.sig"));

    // The description names exactly what was given, and vouches for the archive.
    QSettings read(updates + QStringLiteral("config.ini"), QSettings::IniFormat);
    // Sorting makes the comparison independent of the order QSettings returns keys in, and any
    // extra key the tool wrote fails it.
    QStringList keys = read.allKeys();
    keys.sort();
    QCOMPARE(keys,
        (QStringList { QStringLiteral("chromePlugin/name"),
            QStringLiteral("config/archiveSha256"),
            QStringLiteral("config/archiveSize"),
            QStringLiteral("config/dbVersion"),
            QStringLiteral("config/version"),
            QStringLiteral("plugins/pluginsFullReinstall") }));
    QCOMPARE(read.value(QStringLiteral("config/version")).toInt(), 13);
    QCOMPARE(read.value(QStringLiteral("config/dbVersion")).toInt(), 2);
    QCOMPARE(read.value(QStringLiteral("chromePlugin/name")).toString(), chromeName);
    QCOMPARE(read.value(QStringLiteral("plugins/pluginsFullReinstall")).toString(), QStringLiteral("false"));
    // The hash must be written as lowercase hex, the form toHex produces.
    QCOMPARE(read.value(QStringLiteral("config/archiveSha256")).toByteArray(),
        QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());
    QCOMPARE(read.value(QStringLiteral("config/archiveSize")).toLongLong(), qint64(archive.size()));

    // Signed by the key the tool printed, and by no other.
    QString reason;
    QVERIFY2(kv::tray::verifyUpdateDescription(description, signature, m_publicKey, &reason), qPrintable(reason));
    // A freshly made signer stands for any other key, and verification with it must fail.
    const kv::test::UpdateSigner other;
    QVERIFY(!kv::tray::verifyUpdateDescription(description, signature, other.publicKey(), &reason));

    // The archive reader gives back the input, modes and all, and the notes
    // where the installer puts them into the program folder.
    const QString extracted = work.filePath(QStringLiteral("extracted"));
    kv::UnZip unzip;
    QCOMPARE(unzip.openArchive(updates + QStringLiteral("all.zip")), kv::UnZip::Result::Done);
    QCOMPARE(unzip.extractAll(extracted), kv::UnZip::Result::Done);
    QCOMPARE(unzip.closeArchive(), kv::UnZip::Result::Done);
    auto expected = filesBelow(input);
    // The notes land in the archive as tray/history.txt with mode 0644, although notes.txt was
    // written with 0600, so place and mode come from the tool.
    expected.insert(QStringLiteral("tray/history.txt"), { mode_t(0644), readBytes(notes) });
    QCOMPARE(filesBelow(extracted), expected);
    // The work folder holds only what the test made plus the site, so the tool wrote nowhere else
    // in it.
    QCOMPARE(entriesOf(work.path()),
        (QStringList { QStringLiteral("extracted"),
            QStringLiteral("input"),
            QStringLiteral("notes.txt"),
            QStringLiteral("site") }));
}

void TestMakeUpdate::refusesAndWritesNothing_data()
{
    QTest::addColumn<QString>("change"); // what the test does to a good input
    QTest::addColumn<QString>("cause"); // in the message

    // Each change is a verb and a path below the input, or a named case. The cause is a piece that
    // standard error must contain.
    QTest::newRow("no installer") << QStringLiteral("rm tray/patcher") << QStringLiteral("tray/patcher");
    QTest::newRow("an installer that is not executable")
        << QStringLiteral("chmod tray/patcher") << QStringLiteral("tray/patcher");
    QTest::newRow("a symbolic link") << QStringLiteral("link tray/sub/link") << QStringLiteral("tray/sub/link");
    QTest::newRow("configs.ini") << QStringLiteral("add tray/configs.ini") << QStringLiteral("tray/configs.ini");
    QTest::newRow("a user's database") << QStringLiteral("add tray/users/0000000042/scan.db3")
                                       << QStringLiteral("tray/users");
    QTest::newRow("a script without a number") << QStringLiteral("add dbsync/x.txt") << QStringLiteral("dbsync/x.txt");
    // The add verb also raises --db-version to 5, so 9.txt is above it and 2.txt is not.
    QTest::newRow("a script above --db-version")
        << QStringLiteral("add dbsync/9.txt") << QStringLiteral("dbsync/9.txt is above --db-version 5");
    QTest::newRow("version 0") << QStringLiteral("version 0") << QStringLiteral("--version \"0\"");
    QTest::newRow("a Chrome name that is no extension id")
        << QStringLiteral("chrome abc") << QStringLiteral("--chrome-name \"abc\"");
    QTest::newRow("notes that do not exist")
        << QStringLiteral("notes missing") << QStringLiteral("are not a readable file");
    QTest::newRow("empty notes") << QStringLiteral("notes empty") << QStringLiteral("are empty");
    QTest::newRow("notes given twice") << QStringLiteral("notes twice") << QStringLiteral("keep one");
    QTest::newRow("an RSA key") << QStringLiteral("rsa key") << QStringLiteral("not an Ed25519 private key");
    QTest::newRow("a key onto an existing file") << QStringLiteral("key over") << QStringLiteral("exists");
}

void TestMakeUpdate::refusesAndWritesNothing()
{
    QFETCH(QString, change);
    QFETCH(QString, cause);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString input = work.filePath(QStringLiteral("input"));
    QVERIFY(makeInput(input));
    const QString site = work.filePath(QStringLiteral("site"));
    QStringList arguments = siteArguments(input, m_key, site);
    // The verb is the first word, and path joins the rest to the input folder; for example, "add
    // tray/configs.ini" gives input/tray/configs.ini. Rows without a path leave it unused.
    const QString verb = change.section(QLatin1Char(' '), 0, 0);
    const QString path = input + QLatin1Char('/') + change.section(QLatin1Char(' '), 1);
    QString key;
    if (verb == QLatin1String("rm")) {
        QVERIFY(QFile::remove(path));
    } else if (verb == QLatin1String("chmod")) {
        // Read and write for the owner plus read for the group, with no execute bit at all.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    } else if (verb == QLatin1String("link")) {
        // The link points at an existing file, so the only thing wrong is that it is a link.
        QVERIFY(QFile::link(input + QStringLiteral("/tray/NEWS.txt"), path));
    } else if (verb == QLatin1String("add")) {
        QVERIFY(writeBytes(path, "shipped by mistake\n"));
        arguments[arguments.indexOf(QStringLiteral("--db-version")) + 1] = QStringLiteral("5");
    } else if (verb == QLatin1String("version")) {
        arguments[arguments.indexOf(QStringLiteral("--version")) + 1] = QStringLiteral("0");
    } else if (verb == QLatin1String("chrome")) {
        arguments[arguments.indexOf(QStringLiteral("--chrome-name")) + 1] = QStringLiteral("abc");
    } else if (verb == QLatin1String("notes")) {
        const QString notes = work.filePath(QStringLiteral("notes.txt"));
        // For "notes missing", --notes names a path that is never written.
        if (change != QLatin1String("notes missing"))
            QVERIFY(writeBytes(notes, change == QLatin1String("notes empty") ? "" : "Version 13\n"));
        // A history.txt already in the input is where --notes would put the notes.
        if (change == QLatin1String("notes twice"))
            QVERIFY(writeBytes(input + QStringLiteral("/tray/history.txt"), "Version 12\n"));
        arguments << QStringLiteral("--notes") << notes;
    } else if (change == QLatin1String("rsa key")) {
        key = work.filePath(QStringLiteral("rsa.pem"));
        // Makes a valid PEM private key of the wrong type; openssl must be installed.
        QCOMPARE(QProcess::execute(QStringLiteral("openssl"),
                     { QStringLiteral("genpkey"),
                         QStringLiteral("-algorithm"),
                         QStringLiteral("RSA"),
                         QStringLiteral("-pkeyopt"),
                         QStringLiteral("rsa_keygen_bits:1024"),
                         QStringLiteral("-out"),
                         key,
                         QStringLiteral("-quiet") }),
            0);
        arguments[arguments.indexOf(QStringLiteral("--key")) + 1] = key;
    } else if (change == QLatin1String("key over")) {
        key = work.filePath(QStringLiteral("existing.pem"));
        QVERIFY(writeBytes(key, "an earlier key\n", 0600));
        // The key verb replaces the whole argument list, and the existing file must be left
        // untouched.
        arguments = QStringList { QStringLiteral("key"), key };
    }
    // Kept for comparison after the run, to show that the tool did not rewrite the key.
    const QByteArray keyBytes = key.isEmpty() ? QByteArray() : readBytes(key);
    const QStringList before = entriesOf(work.path());

    const Run run = makeUpdate(arguments);

    // Must be positive: a refusal, not a timeout or crash, which give -1.
    QVERIFY(run.exitCode > 0);
    QVERIFY2(run.err.contains(cause.toUtf8()), run.err.constData());
    // The site must not exist at all, not even in part.
    QVERIFY(!QFileInfo::exists(site));
    QCOMPARE(entriesOf(work.path()), before);
    if (!key.isEmpty())
        QCOMPARE(readBytes(key), keyBytes);
    // A refusal prints only on standard error.
    QVERIFY(run.out.isEmpty());
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestMakeUpdate)
#include "tst_makeupdate.moc"
