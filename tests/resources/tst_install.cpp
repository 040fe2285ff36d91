/*
 * Installs the built program into temporary folders with the build's install step and checks what
 * lands there. One installation, made on the first data row and kept in the class's temporary
 * folder, serves every row of the layout test. Each row checks that an entry exists and, where a
 * mode is given, that only its owner may use it. A second test installs twice into one folder and
 * checks that settings, stored users and files the programs wrote survive, while shipped pages are
 * put back.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/filebytes.h"
#include "tests/support/testpaths.h"

using kv::test::readBytes;
using kv::test::writeBytes;

namespace {

// Runs the build's install step into a folder; returns its output on failure.
QString install(const QString &prefix)
{
    QProcess cmake;
    // Standard error is merged into the output, so a failure message carries whatever cmake
    // printed.
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral(KV_CMAKE_COMMAND),
        { QStringLiteral("--install"), kv::test::buildPath(), QStringLiteral("--prefix"), prefix });
    // waitForFinished also returns false if cmake could not start or ran past sixty seconds.
    // Either way, as with a crash or a nonzero exit, the merged output comes back with a marker,
    // so callers treat any non-empty result as failure.
    if (!cmake.waitForFinished(60000) || cmake.exitStatus() != QProcess::NormalExit || cmake.exitCode() != 0)
        return QString::fromLocal8Bit(cmake.readAll()) + QStringLiteral(" (install failed)");
    return QString();
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void laysOutAProgramFolder_data();
    void laysOutAProgramFolder();
    void installingAgainKeepsUserData();

private:
    QTemporaryDir m_dir;
    // Set only after a successful install, so a failed install is tried again on the next row
    // instead of checking an empty folder.
    bool m_installed = false;
};

void TestInstall::laysOutAProgramFolder_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("permissions"); // octal mode bits, -1 for "any"

    QTest::newRow("settings") << QStringLiteral("configs.ini") << 0600;
    QTest::newRow("stored users") << QStringLiteral("users.xml") << 0600;
    QTest::newRow("users folder") << QStringLiteral("users") << 0700;
    QTest::newRow("user settings template") << QStringLiteral("u_settings.ini") << -1;
    QTest::newRow("template database") << QStringLiteral("scan.db3") << -1;
    QTest::newRow("advertising list") << QStringLiteral("sadvs.txt") << -1;
    QTest::newRow("advertising addresses") << QStringLiteral("ladvs") << -1;
    QTest::newRow("html index") << QStringLiteral("html/index.html") << -1;
    QTest::newRow("cookie folder") << QStringLiteral("html/cookie") << 0700;
    QTest::newRow("stemming library") << QStringLiteral("libwordkit1.so") << -1;
    QTest::newRow("mailbox tool") << QStringLiteral("kv_mailbox") << -1;
    QTest::newRow("update installer") << QStringLiteral("patcher") << -1;
    QTest::newRow("screenshots folder") << QStringLiteral("html/screenshoots") << -1;
}

void TestInstall::laysOutAProgramFolder()
{
    QFETCH(QString, entry);
    QFETCH(int, permissions);
    if (!m_installed) {
        QVERIFY(m_dir.isValid());
        const QString failure = install(m_dir.path());
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        m_installed = true;
    }
    const QFileInfo info(QDir(m_dir.path()).filePath(entry));
    QVERIFY2(info.exists(), qPrintable(entry));
    // A mode of 0600 shifts down to 6 and then up into QFile's owner flags as ReadOwner plus
    // WriteOwner, and 0700 adds ExeOwner. A mode of -1 skips the check for entries whose mode is
    // not fixed.
    if (permissions >= 0) {
        // The mask keeps the owner, group and other flags and drops QFile's separate user flags,
        // so mode holds only those three sets.
        const int mode = QFile::permissions(info.filePath())
            & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup
                | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
        const int expected = ((permissions >> 6) & 7) << 12; // QFile's owner bits
        // Owner bits only: nothing for the group or others.
        QCOMPARE(mode & 0x0077, 0);
        QCOMPARE(mode & 0x7000, expected);
    }
}

void TestInstall::installingAgainKeepsUserData()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString failure = install(dir.path());
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    {
        QSettings settings(dir.filePath(QStringLiteral("configs.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("user/lastUserId"), 3);
        settings.sync();
    }
    QFile users(dir.filePath(QStringLiteral("users.xml")));
    QVERIFY(users.open(QIODevice::WriteOnly | QIODevice::Truncate));
    users.write("<users><user number=\"1\"/></users>\n");
    users.close();
    // A page of an older release, and a cookie file kv_scanner wrote.
    const QString index = dir.filePath(QStringLiteral("html/index.html"));
    const QByteArray shipped = readBytes(index);
    QVERIFY(!shipped.isEmpty());
    QVERIFY(writeBytes(index, "<p>an older page</p>"));
    const QString cookie = dir.filePath(QStringLiteral("html/cookie/7.txt"));
    QVERIFY(writeBytes(cookie, "session=1"));

    // Installing over the first install must leave the settings value, the users file and the
    // cookie as written, and must restore the shipped page.
    failure = install(dir.path());
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QSettings settings(dir.filePath(QStringLiteral("configs.ini")), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("user/lastUserId")).toInt(), 3);
    QVERIFY(users.open(QIODevice::ReadOnly));
    QVERIFY(users.readAll().contains("number=\"1\""));
    // The shipped pages are renewed; what the programs wrote there stays.
    QCOMPARE(readBytes(index), shipped);
    QCOMPARE(readBytes(cookie), QByteArray("session=1"));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
