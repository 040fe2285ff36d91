/*
 * Tests how the auto-updater applies browser-extension packages carried in an update archive. init
 * builds a fresh UpdaterSetup and a temporary Browsers tree for each test. runUpdate serves a ZIP
 * holding a patcher and packages under "plugins/", has the updater offer and accept it with a
 * description naming the Chrome extension and the full-reinstall flag, and waits until the updater
 * quits once. The tests then check file contents, tree snapshots, log text and the recorded
 * message boxes. The second file's tests cover the companion programs kv_tray starts.
 */
#include <memory>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "common/log.h"
#include "tests/support/treesnapshot.h"
#include "tests/support/zipwriter.h"
#include "tests/tray/updatertesting.h"
#include "tray/dialogs/autoupdater.h"
#include "tray/dialogs/browserlocations.h"

using kv::test::HttpResponse;
using kv::test::readBytes;
using kv::test::snapshot;
using kv::test::Tree;
using kv::test::UpdaterSetup;
using kv::test::writeBytes;
using kv::test::ZipWriter;
using kv::tray::AutoUpdater;
using kv::tray::BrowserLocations;

namespace {

// Used as the extension's folder name under Chrome's Extensions folder and as the default
// chromePlugin/name in the update description, so by default the description names the installed
// extension.
const QByteArray chromeId = QByteArrayLiteral("abcdefghijklmnopabcdefghijklmnop");

// A Chrome package: a ZIP archive behind a "Cr24" header.
QByteArray chromePackage(const QByteArray &version)
{
    // Each file's content carries the version, so a test can tell which package was unpacked.
    // "js/main.js" overwrites an installed file, "new.txt" is new, and the installed "kept.txt" is
    // not in the package.
    ZipWriter zip;
    zip.addFile("manifest.json", "{\"version\":\"" + version + "\"}")
        .addFile("js/main.js", "main " + version)
        .addFile("new.txt", "new in " + version);
    // The header bytes go before the ZIP data, so the package is not a bare archive.
    zip.setPrefix(kv::test::extensionPackageHeader());
    return zip.archive();
}

// Firefox packages are plain ZIP archives with no prefix, unlike chromePackage.
QByteArray firefoxPackage(const QByteArray &version)
{
    ZipWriter zip;
    zip.addFile("manifest.json", "{\"firefox\":\"" + version + "\"}").addFile("content/page.js", "page " + version);
    return zip.archive();
}

// The user's browsers in a temporary tree: Chrome's extension with the version
// folders 1.0_0 and 2.0_0 (and a file "-x" that sorts before them), a Firefox
// profile named by "profiles.ini" beside a "Crash Reports" folder, and both
// programs on the search path as scripts that note their arguments.
class Browsers
{
public:
    // Every location lies inside the temporary folder, so updates and browser launches never reach
    // the user's real profiles. Both version folders get identical old files.
    Browsers()
    {
        locations.home = m_dir.filePath(QStringLiteral("home"));
        locations.configHome = m_dir.filePath(QStringLiteral("config"));
        locations.searchPath = QStringList { m_dir.filePath(QStringLiteral("bin")) };
        // The tests expect only 1.0_0 to receive the package. 2.0_0 must stay as it was.
        for (const QString &version : { QStringLiteral("1.0_0"), QStringLiteral("2.0_0") }) {
            writeBytes(chromeExtension(version) + QStringLiteral("/manifest.json"), "old " + version.toLatin1());
            writeBytes(chromeExtension(version) + QStringLiteral("/js/main.js"), "old main");
            writeBytes(chromeExtension(version) + QStringLiteral("/kept.txt"), "kept");
        }
        // '-' (0x2D) sorts before '1' (0x31), so this plain file is the first entry by name, yet
        // the tests still expect 1.0_0 to be updated.
        writeBytes(chromeExtension(QStringLiteral("-x")), "a file, no version folder");
        const QString firefox = locations.home + QStringLiteral("/.mozilla/firefox");
        // Firefox's profiles.ini format: IsRelative=1 makes Path relative to the firefox folder,
        // so the profile is ".mozilla/firefox/x1.default", the folder firefoxExtension() builds
        // on.
        writeBytes(firefox + QStringLiteral("/profiles.ini"),
            "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=x1.default\n");
        // This folder holds an extension folder with the right id, but profiles.ini does not name
        // it. Snapshots of home expect it untouched.
        writeBytes(firefox + QStringLiteral("/Crash Reports/extensions/")
                + BrowserLocations::firefoxExtensionId().toLatin1() + "/manifest.json",
            "not a profile");
        writeBytes(firefoxExtension() + QStringLiteral("/manifest.json"), "old firefox");
        writeBytes(firefoxExtension() + QStringLiteral("/kept.txt"), "kept");
        // The scripts stand in for the browsers on the search path. Their markers show whether,
        // and with what arguments, each was started.
        addProgram(QStringLiteral("google-chrome"), marker(QStringLiteral("chrome")));
        addProgram(QStringLiteral("firefox"), marker(QStringLiteral("firefox")));
    }

    QString root() const { return m_dir.path(); }
    QString chromeExtensionsFolder() const
    {
        return locations.configHome + QStringLiteral("/google-chrome/Default/Extensions");
    }
    QString chromeExtension(const QString &version) const
    {
        return chromeExtensionsFolder() + QLatin1Char('/') + QString::fromLatin1(chromeId) + QLatin1Char('/') + version;
    }
    QString firefoxExtension() const
    {
        return locations.home + QStringLiteral("/.mozilla/firefox/x1.default/extensions/")
            + BrowserLocations::firefoxExtensionId();
    }
    // Markers lie at the top of the temporary folder, so tree() covers them but snapshots of home
    // or configHome do not.
    QString marker(const QString &browser) const { return m_dir.filePath(browser + QStringLiteral("-marker")); }
    // Everything of the browsers: homes, programs and markers.
    Tree tree() const { return snapshot(root()); }

    BrowserLocations locations;

private:
    // The script writes its arguments to "<marker>.part" and then renames it, so the marker
    // appears only when complete. A test that waits for the marker to exist can then read it
    // whole. Only the owner gets read, write and execute permissions, which is enough to run it
    // from the search path.
    void addProgram(const QString &name, const QString &marker)
    {
        const QString program = m_dir.filePath(QStringLiteral("bin/") + name);
        writeBytes(program,
            "#!/bin/sh\necho \"$*\" > '" + QFile::encodeName(marker) + ".part' && mv '" + QFile::encodeName(marker)
                + ".part' '" + QFile::encodeName(marker) + "'\n");
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Deleted with its contents when Browsers is destroyed, so each test's cleanup removes the
    // whole tree.
    QTemporaryDir m_dir;
};

} // namespace

// Each slot runs against a fresh UpdaterSetup and Browsers built by init and released by cleanup.
class TestBrowserExtensions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void unpackedFilesReplaceTheInstalledOnes();
    void firstPackageByNameIsUsed();
    void fileThatCannotBeReplacedStays();
    void damagedPackageIsNotApplied();
    void fullReinstallStartsTheBrowsers();
    void stepsThatFindNothing_data();
    void stepsThatFindNothing();

private:
    // Runs an update whose archive holds an installer and `plugins` (name ->
    // bytes below "plugins/"), until it is handed over to the installer.
    void runUpdate(
        const QMap<QByteArray, QByteArray> &plugins, bool fullReinstall, const QByteArray &chromeName = chromeId);
    QString path(const QString &relative) const { return m_setup->path(relative); }

    QTemporaryDir m_home; // the working directory between tests, and "sync.log"
    std::unique_ptr<UpdaterSetup> m_setup;
    std::unique_ptr<Browsers> m_browsers;
};

void TestBrowserExtensions::initTestCase()
{
    // The working directory must be m_home before the log instance is created.
    QVERIFY(QDir::setCurrent(m_home.path()));
    kv::Log::instance();
}

void TestBrowserExtensions::init()
{
    // The setup lives in m_home. It is checked for validity before the browsers are built.
    m_setup = std::make_unique<UpdaterSetup>(m_home.path());
    QVERIFY(m_setup->isValid());
    m_browsers = std::make_unique<Browsers>();
}

void TestBrowserExtensions::cleanup()
{
    // The setup is released before the browsers' temporary tree is removed.
    m_setup.reset();
    m_browsers.reset();
}

void TestBrowserExtensions::runUpdate(
    const QMap<QByteArray, QByteArray> &plugins, bool fullReinstall, const QByteArray &chromeName)
{
    // The archive's patcher is a shell script that exits 0, marked executable (0755). Packages get
    // mode 0644.
    ZipWriter zip;
    zip.addFile("tray/patcher", "#!/bin/sh\nexit 0\n", 0755);
    // QMap iterates in byte order of its keys, so "A.crx" (0x41) is added before "b.crx" (0x62).
    for (auto it = plugins.constBegin(); it != plugins.constEnd(); ++it)
        zip.addFile("plugins/" + it.key(), it.value(), 0644, 0);
    const QByteArray archive = zip.archive();
    m_setup->site.setRoute("/updates/all.zip", HttpResponse::content("application/zip", archive));
    AutoUpdater updater(nullptr);
    // Points the updater at the temporary browsers rather than the user's own.
    updater.setBrowserLocations(m_browsers->locations);
    // For example, with chromeId and fullReinstall false the description reads
    // "[chromePlugin]\nname=abcdefghijklmnopabcdefghijklmnop\nver=2.0\n[plugins]\npluginsFullReinstall=false\n".
    m_setup->offerAndAccept(updater,
        archive,
        "[chromePlugin]\nname=" + chromeName
            + "\nver=2.0\n[plugins]\npluginsFullReinstall=" + (fullReinstall ? "true" : "false") + '\n');
    // One quit means the update was handed over to the installer, so every step before it has run.
    QTRY_COMPARE(m_setup->quits, 1);
}

void TestBrowserExtensions::unpackedFilesReplaceTheInstalledOnes()
{
    // Taken before the run, to show that the second version folder is left alone.
    const Tree secondVersion = snapshot(m_browsers->chromeExtension(QStringLiteral("2.0_0")));
    runUpdate({ { "x.crx", chromePackage("2.0") }, { "y.xpi", firefoxPackage("2.0") } }, false);

    const QString chrome = m_browsers->chromeExtension(QStringLiteral("1.0_0"));
    // Files in the package replace the installed ones. "kept.txt", absent from the package,
    // survives: the package is merged into the folder rather than replacing it.
    QCOMPARE(readBytes(chrome + QStringLiteral("/manifest.json")), QByteArray("{\"version\":\"2.0\"}"));
    QCOMPARE(readBytes(chrome + QStringLiteral("/js/main.js")), QByteArray("main 2.0"));
    QCOMPARE(readBytes(chrome + QStringLiteral("/new.txt")), QByteArray("new in 2.0"));
    QCOMPARE(readBytes(chrome + QStringLiteral("/kept.txt")), QByteArray("kept"));
    QCOMPARE(snapshot(m_browsers->chromeExtension(QStringLiteral("2.0_0"))), secondVersion);
    const QString firefox = m_browsers->firefoxExtension();
    QCOMPARE(readBytes(firefox + QStringLiteral("/manifest.json")), QByteArray("{\"firefox\":\"2.0\"}"));
    QCOMPARE(readBytes(firefox + QStringLiteral("/content/page.js")), QByteArray("page 2.0"));
    QCOMPARE(readBytes(firefox + QStringLiteral("/kept.txt")), QByteArray("kept"));

    // The packages were unpacked and removed; the unpacked folders are empty.
    const QDir plugins(path(QStringLiteral("updates/plugins")));
    // Only the two unpacked folders remain, so the ".crx" and ".xpi" packages themselves are gone.
    QCOMPARE(plugins.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        (QStringList { QStringLiteral("chrome"), QStringLiteral("mozilla") }));
    QVERIFY(QDir(plugins.filePath(QStringLiteral("chrome")))
                .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    QVERIFY(QDir(plugins.filePath(QStringLiteral("mozilla")))
                .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    // Without pluginsFullReinstall neither browser is started.
    QVERIFY(!QFileInfo::exists(m_browsers->marker(QStringLiteral("chrome"))));
    QVERIFY(!QFileInfo::exists(m_browsers->marker(QStringLiteral("firefox"))));
    // An update that succeeds shows no message box.
    QVERIFY(m_setup->boxes.boxes.isEmpty());
}

void TestBrowserExtensions::firstPackageByNameIsUsed()
{
    // By byte order "A.crx" comes before "b.crx". The A package is applied and removed, while
    // "b.crx" stays in place byte for byte.
    runUpdate({ { "b.crx", chromePackage("b") }, { "A.crx", chromePackage("A") } }, false);
    const QString chrome = m_browsers->chromeExtension(QStringLiteral("1.0_0"));
    QCOMPARE(readBytes(chrome + QStringLiteral("/manifest.json")), QByteArray("{\"version\":\"A\"}"));
    QCOMPARE(readBytes(path(QStringLiteral("updates/plugins/b.crx"))), chromePackage("b"));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("updates/plugins/A.crx"))));
    // Neither the used package nor a ".zip" of the same name is left behind.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("updates/plugins/A.zip"))));
}

// A folder where a file of the package goes keeps its content, and the new
// file stays where it was unpacked; the other files are replaced.
void TestBrowserExtensions::fileThatCannotBeReplacedStays()
{
    const QString chrome = m_browsers->chromeExtension(QStringLiteral("1.0_0"));
    // Turning manifest.json into a folder makes the package's file impossible to put in its place.
    QVERIFY(QFile::remove(chrome + QStringLiteral("/manifest.json")));
    QVERIFY(writeBytes(chrome + QStringLiteral("/manifest.json/inside.txt"), "inside"));
    runUpdate({ { "x.crx", chromePackage("2.0") } }, false);

    QCOMPARE(readBytes(chrome + QStringLiteral("/manifest.json/inside.txt")), QByteArray("inside"));
    // The new file that could not be placed stays in the unpacked folder.
    QCOMPARE(
        readBytes(path(QStringLiteral("updates/plugins/chrome/manifest.json"))), QByteArray("{\"version\":\"2.0\"}"));
    QCOMPARE(readBytes(chrome + QStringLiteral("/js/main.js")), QByteArray("main 2.0"));
    QVERIFY2(m_setup->logSince().contains(QStringLiteral("manifest.json\" was not replaced")),
        qPrintable(m_setup->logSince()));
    // Exactly these four entries, so no temporary file from the replacement is left next to them.
    QCOMPARE(QDir(chrome).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        (QStringList { QStringLiteral("js"),
            QStringLiteral("kept.txt"),
            QStringLiteral("manifest.json"),
            QStringLiteral("new.txt") })); // no temporary file left
}

void TestBrowserExtensions::damagedPackageIsNotApplied()
{
    ZipWriter zip;
    // The stored CRC does not match the content, so the entry fails its check on extraction.
    ZipWriter::Entry damaged = ZipWriter::file("js/main.js", "main 2.0");
    damaged.crc = 0x12345678;
    zip.addFile("manifest.json", "{\"version\":\"2.0\"}").add(damaged).addFile("new.txt", "new");
    zip.setPrefix(kv::test::extensionPackageHeader());
    // Covers homes, programs and markers, so any partial write or browser launch would show in the
    // comparison.
    const Tree before = m_browsers->tree();
    runUpdate({ { "x.crx", zip.archive() } }, false);

    QCOMPARE(m_browsers->tree(), before);
    QVERIFY2(m_setup->logSince().contains(QStringLiteral("the browser-extension package is not applied")),
        qPrintable(m_setup->logSince()));
    // A package that fails its check leaves no unpacked folder.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("updates/plugins/chrome"))));
    QVERIFY(m_setup->boxes.boxes.isEmpty());
}

void TestBrowserExtensions::fullReinstallStartsTheBrowsers()
{
    // With a full reinstall, the tests expect Chrome's extension folders to stay unchanged: the
    // browsers receive the packages instead.
    const Tree before = snapshot(m_browsers->locations.configHome);
    runUpdate({ { "x.crx", chromePackage("2.0") }, { "y.xpi", firefoxPackage("2.0") } }, true);

    const QString chrome = m_browsers->marker(QStringLiteral("chrome"));
    const QString firefox = m_browsers->marker(QStringLiteral("firefox"));
    // The browsers run as separate processes, so their markers appear only some time after the
    // update has quit.
    QTRY_VERIFY(QFileInfo::exists(chrome) && QFileInfo::exists(firefox));
    QCOMPARE(readBytes(chrome), QFile::encodeName(path(QStringLiteral("updates/plugins/x.crx"))) + '\n');
    QCOMPARE(readBytes(firefox), "file://" + QFile::encodeName(path(QStringLiteral("updates/plugins/y.xpi"))) + '\n');
    QSettings description(path(QStringLiteral("updates/config.ini")), QSettings::IniFormat);
    // The description in updates/config.ini records that the Chrome package was handed to the
    // browser.
    QCOMPARE(description.value(QStringLiteral("plugins/chromeInstalled")).toString(), QStringLiteral("true"));
    QCOMPARE(snapshot(m_browsers->locations.configHome), before);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("updates/plugins/chrome"))));
    QVERIFY(m_setup->boxes.boxes.isEmpty());
}

void TestBrowserExtensions::stepsThatFindNothing_data()
{
    QTest::addColumn<bool>("fullReinstall");
    QTest::addColumn<bool>("withPlugins");
    QTest::addColumn<QByteArray>("chromeName");
    QTest::addColumn<QString>("change"); // what the test takes away from the browsers
    QTest::addColumn<QString>("box"); // the warning's text, empty for none
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("unchanged"); // "all" of the browsers, their "homes", Firefox's "home"

    // With the Extensions folder removed, the Chrome step finds nothing: the user sees one error
    // box and nothing else changes.
    QTest::addRow("Chrome extension missing")
        << false << true << chromeId << QStringLiteral("chrome extension")
        << QStringLiteral("Chrome plugin incorrect locate!") << QString() << QStringLiteral("all");
    // Only home is watched, because the Chrome step still updates the extension under configHome.
    QTest::addRow("no Firefox profile") << false << true << chromeId << QStringLiteral("profiles.ini") << QString()
                                        << QString() << QStringLiteral("home");
    QTest::addRow("empty profiles.ini") << false << true << chromeId << QStringLiteral("empty profiles.ini")
                                        << QString() << QString() << QStringLiteral("home");
    // No "plugins/" entries in the archive, so neither step has anything to apply.
    QTest::addRow("no plugins folder") << false << false << chromeId << QString() << QString() << QString()
                                       << QStringLiteral("all");
    QTest::addRow("no plugins folder, full reinstall")
        << true << false << chromeId << QString() << QString() << QString() << QStringLiteral("all");
    // When Firefox cannot be started, the box shows error 0. Chrome is still started, which the
    // check before the final snapshot waits for.
    QTest::addRow("Firefox missing, full reinstall")
        << true << true << chromeId << QStringLiteral("firefox program") << QStringLiteral("Browser launching error: 0")
        << QString() << QStringLiteral("homes");
    QTest::addRow("Chrome missing, full reinstall") << true << true << chromeId << QStringLiteral("chrome program")
                                                    << QString() << QString() << QStringLiteral("homes");
    // "../x" would lead out of the Extensions folder. The test creates a matching "x/1.0_0" there,
    // and the tests expect it untouched and the name logged as no extension.
    QTest::addRow("name with a path") << false << true << QByteArray("../x") << QStringLiteral("chrome x") << QString()
                                      << QStringLiteral("chromePlugin/name \"../x\" is no extension")
                                      << QStringLiteral("all");
}

void TestBrowserExtensions::stepsThatFindNothing()
{
    QFETCH(bool, fullReinstall);
    QFETCH(bool, withPlugins);
    QFETCH(QByteArray, chromeName);
    QFETCH(QString, change);
    QFETCH(QString, box);
    QFETCH(QString, logged);
    QFETCH(QString, unchanged);

    const QString firefox = m_browsers->locations.home + QStringLiteral("/.mozilla/firefox/profiles.ini");
    if (change == QLatin1String("chrome extension"))
        QVERIFY(QDir(m_browsers->chromeExtensionsFolder()).removeRecursively());
    else if (change == QLatin1String("profiles.ini"))
        QVERIFY(QFile::remove(firefox));
    else if (change == QLatin1String("empty profiles.ini"))
        QVERIFY(writeBytes(firefox, QByteArray()));
    else if (change == QLatin1String("firefox program"))
        QVERIFY(QFile::remove(m_browsers->locations.searchPath.first() + QStringLiteral("/firefox")));
    else if (change == QLatin1String("chrome program"))
        QVERIFY(QFile::remove(m_browsers->locations.searchPath.first() + QStringLiteral("/google-chrome")));
    else if (change == QLatin1String("chrome x")) // where "Extensions/../x" leads
        QVERIFY(writeBytes(
            QDir::cleanPath(m_browsers->chromeExtensionsFolder() + QStringLiteral("/../x/1.0_0/manifest.json")), "x"));
    // The Firefox step has nothing to do when only the Chrome step is looked at.
    QMap<QByteArray, QByteArray> plugins;
    if (withPlugins) {
        plugins.insert("x.crx", chromePackage("2.0"));
        if (change != QLatin1String("chrome x") && change != QLatin1String("chrome extension"))
            plugins.insert("y.xpi", firefoxPackage("2.0"));
    }
    // "all" watches the whole Browsers tree. Otherwise home, plus configHome for "homes".
    // unchanged is captured by value.
    const auto watched = [this, unchanged] {
        if (unchanged == QLatin1String("all"))
            return m_browsers->tree();
        Tree tree = snapshot(m_browsers->locations.home);
        if (unchanged == QLatin1String("homes"))
            tree.insert(snapshot(m_browsers->locations.configHome));
        return tree;
    };
    const Tree before = watched();
    runUpdate(plugins, fullReinstall, chromeName);

    QStringList shown;
    // Each box is formatted as "title: text", for example "Error: Chrome plugin incorrect
    // locate!".
    for (const auto &b : qAsConst(m_setup->boxes.boxes))
        shown << b.title + QStringLiteral(": ") + b.text;
    QCOMPARE(shown, box.isEmpty() ? QStringList() : QStringList { QStringLiteral("Error: ") + box });
    if (!logged.isEmpty())
        QVERIFY2(m_setup->logSince().contains(logged), qPrintable(m_setup->logSince()));
    // With one browser's program missing, the other must still be started. The wait checks that
    // before the final snapshot.
    if (fullReinstall && withPlugins && change == QLatin1String("chrome program"))
        QTRY_VERIFY(QFileInfo::exists(m_browsers->marker(QStringLiteral("firefox"))));
    if (fullReinstall && withPlugins && change == QLatin1String("firefox program"))
        QTRY_VERIFY(QFileInfo::exists(m_browsers->marker(QStringLiteral("chrome"))));
    const Tree after = watched();
    // On failure the message lists what the watched tree holds after the run.
    QVERIFY2(after == before, qPrintable(kv::test::describe(after)));
}

// Creates the application object and runs the slots in declaration order, with init and cleanup
// around each.
QTEST_MAIN(TestBrowserExtensions)
#include "tst_browserextensions.moc"
