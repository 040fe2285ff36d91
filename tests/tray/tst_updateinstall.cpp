/*
 * Checks how AutoUpdater installs an offered update. UpdaterSetup serves a description and the
 * archive from a local site; offerAndAccept offers the archive and accepts it, after which the
 * updater downloads "/updates/all.zip", unpacks it under "updates", puts the new patcher in place,
 * runs it and asks to quit. One test follows a success, a data-driven one feeds damaged, short,
 * stalled, refused or ill-formed archives and expects the program untouched, and a third checks
 * that a check started during the download is skipped. init builds a fresh setup with the old
 * patcher for every test and row; cleanup drops it and resets the global transfer timeout.
 */
#include <memory>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "common/log.h"
#include "tests/support/treesnapshot.h"
#include "tests/support/windowtesting.h"
#include "tests/support/zipwriter.h"
#include "tests/tray/updatertesting.h"
#include "tray/dialogs/autoupdater.h"
#include "tray/dialogs/autoupdaterdialog.h"

using kv::test::child;
using kv::test::HttpResponse;
using kv::test::publishUpdate;
using kv::test::readBytes;
using kv::test::snapshot;
using kv::test::Tree;
using kv::test::updateDescription;
using kv::test::UpdaterSetup;
using kv::test::writeBytes;
using kv::test::ZipWriter;
using kv::tray::AutoUpdater;
using kv::tray::AutoUpdaterDialog;

Q_DECLARE_METATYPE(HttpResponse)

namespace {

// The installed patcher before every test; failure rows compare against it to show it was not
// replaced.
const QByteArray oldPatcher = QByteArrayLiteral("#!/bin/sh\necho old installer\n");
// The text of the single box expected after every failure row.
const QString failureText =
    QStringLiteral("The update could not be installed. The program stays at its current version.");

// A stand-in installer that writes the number of its arguments and its
// working folder to `marker`, whole or not at all.
QByteArray installerScript(const QString &marker)
{
    // Writing to ".part" and then renaming keeps a polling reader from seeing a half-written
    // marker. The success test expects "args:0" and the canonical program folder, since pwd -P
    // resolves links.
    const QByteArray path = QFile::encodeName(marker);
    return "#!/bin/sh\n{ echo \"args:$#\"; pwd -P; } > '" + path + ".part' && mv '" + path + ".part' '" + path + "'\n";
}

// An update archive as the site would sign it.
QByteArray updateArchive(const QByteArray &installer, quint32 installerMode = 0755, bool withInstaller = true)
{
    // installerMode 0644 gives the "installer not executable" row and withInstaller false the "no
    // installer" row; the three other entries are always present.
    ZipWriter zip;
    if (withInstaller)
        zip.addFile("tray/patcher", installer, installerMode);
    zip.addFile("tray/kv_tray", "#!/bin/sh\necho new tray\n", 0755)
        .addFile("tray/sub/a.txt", "new file of the program folder")
        .addFile("dbsync/2.txt", "create table t2(a)\n");
    return zip.archive();
}

} // namespace

class TestUpdateInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void yesInstallsAndHandsOver();
    void failuresLeaveTheProgramAsItWas_data();
    void failuresLeaveTheProgramAsItWas();
    void checkDuringTheDownloadIsDropped();

private:
    QString path(const QString &relative) const { return m_setup->path(relative); }

    QTemporaryDir m_home; // the working directory between tests, and "sync.log"
    QTemporaryDir m_markers; // where the stand-in installer writes
    std::unique_ptr<UpdaterSetup> m_setup;
    QString m_marker;
};

void TestUpdateInstall::initTestCase()
{
    QVERIFY(QDir::setCurrent(m_home.path()));
    // The log singleton is created once, after the working directory has moved to m_home.
    kv::Log::instance();
}

void TestUpdateInstall::init()
{
    // A fresh site and install for every test function and every data row.
    m_setup = std::make_unique<UpdaterSetup>(m_home.path());
    QVERIFY(m_setup->isValid());
    // Owner-only read, write and execute, so a replacement can be told apart by both content and
    // mode.
    QVERIFY(writeBytes(path(QStringLiteral("patcher")), oldPatcher));
    QVERIFY(
        QFile::setPermissions(path(QStringLiteral("patcher")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The function name and data tag keep markers apart, for example "yesInstallsAndHandsOver-"
    // for a test without rows.
    m_marker = m_markers.filePath(QString::fromLatin1(QTest::currentTestFunction()) + QStringLiteral("-")
        + QString::fromLatin1(QTest::currentDataTag()));
}

void TestUpdateInstall::cleanup()
{
    // updaterTimings is global state that outlives the test; the "site stops sending" row lowers
    // it to 300, so it is set back to 60000.
    m_setup.reset();
    kv::tray::updaterTimings().updateTransferTimeout = 60000;
}

void TestUpdateInstall::yesInstallsAndHandsOver()
{
    const QByteArray installer = installerScript(m_marker);
    const QByteArray archive = updateArchive(installer);
    m_setup->site.setRoute("/updates/all.zip", HttpResponse::content("application/zip", archive));
    AutoUpdater updater(nullptr);
    // The description vouches for exactly these bytes, so the download must match them.
    m_setup->offerAndAccept(updater, archive);
    QPointer<AutoUpdaterDialog> dialog = updater.dialog();
    QSignalSpy progress(child<QProgressBar>(dialog, QStringLiteral("progressBar")), &QProgressBar::valueChanged);

    // quits counts quit requests from the updater; 1 means the program handed over to the
    // installer.
    QTRY_COMPARE(m_setup->quits, 1);
    QTRY_VERIFY(QFileInfo::exists(m_marker));
    const QList<kv::test::HttpRequest> requests = m_setup->site.requestsFor("/updates/all.zip");
    QCOMPARE(requests.size(), 1);
    // The target must be the path with a numeric query, for example "/updates/all.zip?123";
    // exactly one request was made.
    QVERIFY2(QRegularExpression(QStringLiteral("^/updates/all\\.zip\\?\\d+$"))
                 .match(QString::fromLatin1(requests.first().target))
                 .hasMatch(),
        requests.first().target.constData());
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last().first().toInt(), 100);

    // The patcher is replaced by the archive's installer and is executable, and
    // "updates/tray/patcher" is gone, so it was moved rather than copied.
    QCOMPARE(readBytes(path(QStringLiteral("patcher"))), installer);
    QVERIFY(QFileInfo(path(QStringLiteral("patcher"))).isExecutable());
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("updates/tray/patcher"))));
    QVERIFY(QFileInfo(path(QStringLiteral("updates/tray/kv_tray"))).isExecutable());
    QCOMPARE(readBytes(path(QStringLiteral("updates/tray/sub/a.txt"))), QByteArray("new file of the program folder"));
    QCOMPARE(readBytes(path(QStringLiteral("updates/dbsync/2.txt"))), QByteArray("create table t2(a)\n"));
    QCOMPARE(readBytes(path(QStringLiteral("updates/all.zip"))), archive);
    // "args:0" shows the installer ran without arguments; the second line shows it ran in the
    // program folder.
    QCOMPARE(readBytes(m_marker), "args:0\n" + QFile::encodeName(QDir(path(QString())).canonicalPath()) + '\n');
    // The QPointer becomes null once the dialog has been deleted.
    QTRY_VERIFY(!dialog);
    // The setting still says 12 although the log reports version 13, so the updater itself does
    // not write the new version.
    QCOMPARE(m_setup->install.setting(QStringLiteral("about/version")).toInt(), 12);
    QVERIFY(m_setup->boxes.boxes.isEmpty());
    QVERIFY2(m_setup->logSince().contains(QStringLiteral("updater: version 13 handed to the installer")),
        qPrintable(m_setup->logSince()));
    QCOMPARE(m_setup->quits, 1);
}

void TestUpdateInstall::failuresLeaveTheProgramAsItWas_data()
{
    QTest::addColumn<QByteArray>("served"); // what the site sends for "/updates/all.zip"
    QTest::addColumn<QByteArray>("signedArchive"); // what the description vouches for
    QTest::addColumn<HttpResponse>("answer"); // how it is sent
    QTest::addColumn<int>("transferTimeout");
    QTest::addColumn<QString>("logged");

    // The marker's name differs per row; the installer only has to be there.
    const QByteArray installer = installerScript(QStringLiteral("/nonexistent/marker"));
    const QByteArray good = updateArchive(installer);
    const HttpResponse plain;
    QByteArray changed = good;
    // Flipping the lowest bit of the middle byte keeps the length, so only the SHA-256 comparison
    // can catch it.
    changed[good.size() / 2] = static_cast<char>(changed.at(good.size() / 2) ^ 0x01);
    QTest::addRow("one byte changed") << changed << good << plain << 60000 << QStringLiteral("SHA-256 differs");
    // One byte beyond the vouched size; for a 1000-byte archive the log says "longer than 1000
    // bytes".
    QTest::addRow("one byte too many") << QByteArray(good + 'x') << good << plain << 60000
                                       << QStringLiteral("longer than %1 bytes").arg(good.size());
    QTest::addRow("body cut short") << good << good << HttpResponse().cutOffAfter(good.size() / 2) << 60000
                                    << QStringLiteral("update archive was not downloaded");
    // Without a length header, closing the connection ends the body; for a 1000-byte archive the
    // log says "the archive has 500 bytes, not 1000".
    QTest::addRow("connection closed mid-body")
        << good << good << HttpResponse().withoutLength().cutOffAfter(good.size() / 2) << 60000
        << QStringLiteral("the archive has %1 bytes, not %2").arg(good.size() / 2).arg(good.size());
    HttpResponse missing;
    missing.status = 404;
    QTest::addRow("status 404") << good << good << missing << 60000 << QStringLiteral("status 404");
    // The site pauses mid-transfer far longer than the 300 ms transfer timeout set for this row.
    QTest::addRow("site stops sending") << good << good << HttpResponse().throttled(good.size() / 2, 5000) << 300
                                        << QStringLiteral("update archive was not downloaded");

    ZipWriter escaping;
    // "../evil" would be written outside the target folder; the test also checks that no "evil"
    // file appears in the program folder.
    escaping.addFile("tray/patcher", installer, 0755).addFile("../evil", "outside");
    QTest::addRow("entry leaving the folder") << escaping.archive() << escaping.archive() << plain << 60000
                                              << QStringLiteral("the name leaves the target folder");
    const QByteArray noInstaller = updateArchive(installer, 0755, false);
    QTest::addRow("no installer") << noInstaller << noInstaller << plain << 60000
                                  << QStringLiteral("no executable file \"tray/patcher\"");
    const QByteArray plainInstaller = updateArchive(installer, 0644);
    QTest::addRow("installer not executable")
        << plainInstaller << plainInstaller << plain << 60000 << QStringLiteral("no executable file \"tray/patcher\"");
}

void TestUpdateInstall::failuresLeaveTheProgramAsItWas()
{
    QFETCH(QByteArray, served);
    QFETCH(QByteArray, signedArchive);
    QFETCH(HttpResponse, answer);
    QFETCH(int, transferTimeout);
    QFETCH(QString, logged);

    // A snapshot before and after shows that the unpacking wrote nothing outside the program
    // folder.
    QTemporaryDir sentinel; // beside the program folder
    QVERIFY(writeBytes(sentinel.filePath(QStringLiteral("keep.txt")), "keep"));
    const Tree sentinelBefore = snapshot(sentinel.path());
    // Drops every key starting with "updates", because that folder is checked separately at the
    // end.
    const auto outsideUpdates = [this] {
        Tree tree = snapshot(path(QString()));
        for (auto it = tree.begin(); it != tree.end();)
            it = it.key().startsWith(QStringLiteral("updates")) ? tree.erase(it) : std::next(it);
        return tree;
    };
    const Tree programBefore = outsideUpdates();

    kv::tray::updaterTimings().updateTransferTimeout = transferTimeout;
    answer.body = served;
    // The header is added here because these responses are built by hand rather than through
    // content().
    answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/zip")));
    m_setup->site.setRoute("/updates/all.zip", answer);
    AutoUpdater updater(nullptr);
    m_setup->offerAndAccept(updater, signedArchive);

    // Waits up to 10 s instead of the usual QTRY default, leaving room for the stalled row to time
    // out.
    QTRY_COMPARE_WITH_TIMEOUT(m_setup->boxes.boxes.size(), 1, 10000);
    QVERIFY2(m_setup->logSince().contains(QStringLiteral("updater: update failed: ")), qPrintable(m_setup->logSince()));
    QVERIFY2(m_setup->logSince().contains(logged), qPrintable(m_setup->logSince()));
    const auto box = m_setup->boxes.boxes.first();
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.title, QStringLiteral("Korvel updater"));
    QCOMPARE(box.text, failureText);
    // After a failure the updater is idle, its dialog is gone and no quit was requested.
    QVERIFY(!updater.isUpdating());
    QVERIFY(!updater.dialog());
    QCOMPARE(m_setup->quits, 0);

    QCOMPARE(readBytes(path(QStringLiteral("patcher"))), oldPatcher);
    QCOMPARE(m_setup->install.setting(QStringLiteral("about/version")).toInt(), 12);
    const Tree programAfter = outsideUpdates();
    QVERIFY2(programAfter == programBefore, qPrintable(kv::test::describe(programAfter)));
    QCOMPARE(snapshot(sentinel.path()), sentinelBefore);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("evil"))));
    // Only config.ini stays under "updates": nothing downloaded or unpacked remains.
    QCOMPARE(QDir(path(QStringLiteral("updates"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { QStringLiteral("config.ini") });

    // The next check offers the update again.
    updater.checkUpdate(false);
    // A later check shows the offer dialog again.
    QTRY_VERIFY(updater.dialog() && updater.dialog()->isVisible());
}

void TestUpdateInstall::checkDuringTheDownloadIsDropped()
{
    const QByteArray installer = installerScript(m_marker);
    const QByteArray archive = updateArchive(installer);
    // The archive goes out in about four pieces with pauses between them, so the download is still
    // running when the check is made.
    m_setup->site.setRoute(
        "/updates/all.zip", HttpResponse::content("application/zip", archive).throttled(archive.size() / 4 + 1, 150));
    AutoUpdater updater(nullptr);
    m_setup->offerAndAccept(updater, archive);

    // Once the request has arrived, the download is in progress.
    QTRY_COMPARE(m_setup->site.requestsFor("/updates/all.zip").size(), 1);
    // From here logSince shows only lines written by the check below.
    m_setup->markLog();
    updater.checkUpdate(true);
    QVERIFY2(m_setup->logSince().contains(
                 QStringLiteral("updater: check skipped: a download or an installation is running")),
        qPrintable(m_setup->logSince()));
    QTRY_COMPARE(m_setup->quits, 1);
    QTRY_VERIFY(QFileInfo::exists(m_marker));
    // The description was fetched once, by the offer; the skipped check did not fetch it again.
    QCOMPARE(m_setup->site.requestsFor("/updates/config.ini").size(), 1);
    // The interrupted check did not stop the download, and the installer was still put in place.
    QCOMPARE(readBytes(path(QStringLiteral("patcher"))), installer);
    QVERIFY(m_setup->boxes.boxes.isEmpty());
}

QTEST_MAIN(TestUpdateInstall)
#include "tst_updateinstall.moc"
