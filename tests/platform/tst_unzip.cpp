/*
 * Tests kv::UnZip and kv::ZipReader on archives that ZipWriter builds in memory or on disk. Each
 * test compares snapshot() trees, which map relative paths to described nodes, against expected
 * Trees. UnZip is used in the order openArchive, extractAll and, in one test, closeArchive.
 * Several tests also snapshot a sentinel folder outside the target before and after extraction, to
 * prove nothing outside it changed. The last test bypasses UnZip: it feeds ZipReader cut and
 * altered bytes through MemorySource and collects the output in MemorySink, checking paths and
 * contents.
 */
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include "platform/unzip/unzip.h"
#include "platform/unzip/zipreader.h"
#include "platform/unzip/zipsource.h"
#include "tests/support/testpaths.h"
#include "tests/support/treesnapshot.h"
#include "tests/support/zipwriter.h"

using kv::UnZip;
using kv::UnZipResult;
using kv::test::describe;
using kv::test::fileNode;
using kv::test::folderNode;
using kv::test::snapshot;
using kv::test::Tree;
using kv::test::ZipWriter;

// Lets QTest data columns carry Tree and ZipWriter::Entry values.
Q_DECLARE_METATYPE(Tree)
Q_DECLARE_METATYPE(ZipWriter::Entry)

namespace {

// Text that deflates well but is not one repeated line.
QByteArray sampleText(int size, quint32 seed)
{
    // A fixed seed gives the same text on every run, so two calls with seed 3 produce identical
    // bytes for the archive and for the expected tree.
    QRandomGenerator random(seed);
    static const char *const words[] = { "page ", "link ", "new ", "watch ", "folder ", "archive ", "entry\n" };
    QByteArray text;
    // The longest word has 8 characters, so the loop overshoots size by at most 7 before it stops,
    // which fits in the 16 extra bytes.
    text.reserve(size + 16);
    while (text.size() < size)
        text.append(words[random.bounded(7)]);
    // Cuts the last word so the result is exactly size bytes long.
    text.truncate(size);
    return text;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // Succeeds only if the file opens and every byte is written; a short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Collects what the reader hands over, in memory, and notes every path that
// would not stay inside a target folder.
class MemorySink : public kv::EntrySink
{
public:
    // Accepts any entry list; only the per-entry calls below matter here.
    UnZipResult prepare(const QVector<kv::ZipEntry> &, QString *) override { return UnZipResult::Done; }
    UnZipResult makeFolder(const kv::ZipEntry &entry, QString *) override
    {
        checkPath(entry.path);
        return UnZipResult::Done;
    }
    UnZipResult beginFile(const kv::ZipEntry &entry, QString *) override
    {
        checkPath(entry.path);
        // Starts an empty buffer so each file's bytes are collected separately.
        m_current.clear();
        return UnZipResult::Done;
    }
    UnZipResult writeData(const char *data, qint64 size, QString *) override
    {
        // QByteArray::append takes an int length, so each chunk is assumed to fit in an int.
        m_current.append(data, static_cast<int>(size));
        return UnZipResult::Done;
    }
    UnZipResult finishFile(QString *) override
    {
        // Files are kept in the order they finish, which is the order compared against the
        // expected contents list.
        files.append(m_current);
        return UnZipResult::Done;
    }
    // Drops partial data so an abandoned file never reaches files.
    void abandonFile() override { m_current.clear(); }

    // Contents of each file the reader finished, in order.
    QList<QByteArray> files;
    // Paths from makeFolder or beginFile that checkPath flagged.
    QStringList escapingPaths;

private:
    // Flags a path that is empty, starts with '/', holds a backslash or a zero character, or has a
    // ".." or empty component. The empty-component rule means "a//b" and a trailing slash as in
    // "d/" both count.
    void checkPath(const QString &path)
    {
        const QStringList parts = path.split(QLatin1Char('/'));
        if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))
            || path.contains(QChar(0)) || parts.contains(QStringLiteral("..")) || parts.contains(QString()))
            escapingPaths.append(path);
    }

    QByteArray m_current;
};

} // namespace

class TestUnZip : public QObject
{
    Q_OBJECT

private slots:
    void extractsEntries_data();
    void extractsEntries();
    void extractsAnInfoZipArchive();
    void replacesWhatStandsAtAFilesPlace();
    void refusesUnsafeArchivesWritingNothing_data();
    void refusesUnsafeArchivesWritingNothing();
    void stopsAtADamagedEntry_data();
    void stopsAtADamagedEntry();
    void reportsWhatCannotBeOpenedOrWritten();
    void survivesEveryCutAndChangedByte();
};

void TestUnZip::extractsEntries_data()
{
    // archive is the raw ZIP bytes; expected is the tree the target folder must hold afterwards.
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<Tree>("expected");

    {
        ZipWriter zip;
        // No entry names "a/b/", yet the expected tree holds it at 0755: folders implied by a
        // file's path must be made too.
        zip.addFolder("a/").addFile("a/b/c.txt", "deep").addFolder("empty/").addFolder("a/b/d/");
        QTest::addRow("nested folders and empty folder entries")
            << zip.archive()
            << Tree { { QStringLiteral("a"), folderNode(0755) },
                   { QStringLiteral("a/b"), folderNode(0755) },
                   { QStringLiteral("a/b/c.txt"), fileNode("deep", 0644) },
                   { QStringLiteral("a/b/d"), folderNode(0755) },
                   { QStringLiteral("empty"), folderNode(0755) } };
    }
    {
        const QByteArray text = sampleText(20000, 1);
        // 5 MiB plus 123 bytes, large enough that data must pass through in many pieces, and not a
        // round size.
        const QByteArray big = sampleText(5 * 1024 * 1024 + 123, 2);
        ZipWriter zip;
        // The last argument is the compression method: 0 stored, 8 deflated. The same bytes are
        // packed both ways, including empty files.
        zip.addFile("stored.txt", text, 0644, 0)
            .addFile("deflated.txt", text, 0644, 8)
            .addFile("empty-stored", {}, 0644, 0)
            .addFile("empty-deflated", {}, 0644, 8)
            .addFile("big.bin", big, 0644, 8)
            .addFile("big-stored.bin", big, 0644, 0);
        QTest::addRow("stored, deflated, empty and large files")
            << zip.archive()
            << Tree { { QStringLiteral("stored.txt"), fileNode(text, 0644) },
                   { QStringLiteral("deflated.txt"), fileNode(text, 0644) },
                   { QStringLiteral("empty-stored"), fileNode({}, 0644) },
                   { QStringLiteral("empty-deflated"), fileNode({}, 0644) },
                   { QStringLiteral("big.bin"), fileNode(big, 0644) },
                   { QStringLiteral("big-stored.bin"), fileNode(big, 0644) } };
    }
    {
        ZipWriter zip;
        ZipWriter::Entry windows = ZipWriter::file("windows.txt", "w");
        // With host 0 the Unix mode is not used, so the file gets 0644 and the folder 0755, as in
        // the expected tree below.
        windows.host = 0;
        windows.unixMode = 0100777; // ignored on that host
        ZipWriter::Entry windowsFolder = ZipWriter::folder("winfolder/");
        windowsFolder.host = 0;
        // setuid carries 06755 but must come out as 0755, so the special bits above the permission
        // bits are dropped.
        zip.addFile("tool", "#!/bin/sh\n", 0755)
            .addFile("data.txt", "d", 0644)
            .addFile("private.txt", "p", 0600)
            .addFile("setuid", "s", 06755)
            .addFolder("shared/", 0750)
            .add(windows)
            .add(windowsFolder);
        QTest::addRow("mode bits") << zip.archive()
                                   << Tree { { QStringLiteral("tool"), fileNode("#!/bin/sh\n", 0755) },
                                          { QStringLiteral("data.txt"), fileNode("d", 0644) },
                                          { QStringLiteral("private.txt"), fileNode("p", 0600) },
                                          { QStringLiteral("setuid"), fileNode("s", 0755) },
                                          { QStringLiteral("shared"), folderNode(0750) },
                                          { QStringLiteral("windows.txt"), fileNode("w", 0644) },
                                          { QStringLiteral("winfolder"), folderNode(0755) } };
    }
    {
        // The C string reads tray\plugins\x.txt. With host 0, the backslashes must become folder
        // separators, giving tray and tray/plugins.
        ZipWriter::Entry entry = ZipWriter::file("tray\\plugins\\x.txt", "x");
        entry.host = 0;
        ZipWriter zip;
        zip.add(entry);
        QTest::addRow("backslash names") << zip.archive()
                                         << Tree { { QStringLiteral("tray"), folderNode(0755) },
                                                { QStringLiteral("tray/plugins"), folderNode(0755) },
                                                { QStringLiteral("tray/plugins/x.txt"), fileNode("x", 0644) } };
    }
    {
        ZipWriter zip;
        zip.addFile("manifest.json", "{\"name\":\"x\"}").addFile("js/main.js", sampleText(3000, 3), 0644, 0);
        const Tree expected { { QStringLiteral("manifest.json"), fileNode("{\"name\":\"x\"}", 0644) },
            { QStringLiteral("js"), folderNode(0755) },
            { QStringLiteral("js/main.js"), fileNode(sampleText(3000, 3), 0644) } };
        QTest::addRow("bare archive") << zip.archive() << expected;
        // Puts the extension package header before the ZIP data, and the extraction must still
        // give the same tree.
        zip.setPrefix(kv::test::extensionPackageHeader());
        QTest::addRow("the same archive after an extension package header") << zip.archive() << expected;
    }
}

void TestUnZip::extractsEntries()
{
    QFETCH(QByteArray, archive);
    QFETCH(Tree, expected);

    QTemporaryDir dir;
    // The archive is written to a file because UnZip opens archives by path.
    const QString zipFile = dir.filePath(QStringLiteral("all.zip"));
    QVERIFY(writeFile(zipFile, archive));
    // updates does not exist yet, so extractAll must create the target folder itself.
    const QString target = dir.filePath(QStringLiteral("updates"));

    UnZip unzip;
    QCOMPARE(unzip.openArchive(zipFile), UnZipResult::Done);
    QCOMPARE(unzip.extractAll(target), UnZipResult::Done);
    QCOMPARE(unzip.closeArchive(), UnZipResult::Done);
    const Tree got = snapshot(target);
    // On a mismatch, both trees are printed so the difference can be read.
    QVERIFY2(got == expected, qPrintable(describe(got) + QStringLiteral("\n--- expected:\n") + describe(expected)));
}

// An archive made by Info-ZIP's zip (with its extra fields) on Linux, from the
// files beside it.
void TestUnZip::extractsAnInfoZipArchive()
{
    const QString data = kv::test::testDataPath(QStringLiteral("unzip"));
    QTemporaryDir dir;
    UnZip unzip;
    QCOMPARE(unzip.openArchive(data + QStringLiteral("/infozip.zip")), UnZipResult::Done);
    QCOMPARE(unzip.extractAll(dir.path()), UnZipResult::Done);

    const Tree source = snapshot(data + QStringLiteral("/infozip"));
    const Tree got = snapshot(dir.path());
    // The same set of paths must appear, whatever their modes.
    QCOMPARE(got.keys(), source.keys());
    // Node descriptions are space-separated with the mode as field 1, so section 2 onward compares
    // what follows the mode and skips it.
    for (const QString &file : { QStringLiteral("notes.txt"), QStringLiteral("tool/data/readme.txt") })
        QCOMPARE(got.value(file).section(QLatin1Char(' '), 2), source.value(file).section(QLatin1Char(' '), 2));
    // The archive was made under umask 022; a checkout may have other modes.
    QCOMPARE(got.value(QStringLiteral("tool/run.sh")).section(QLatin1Char(' '), 1, 1), QStringLiteral("0755"));
    QCOMPARE(got.value(QStringLiteral("notes.txt")).section(QLatin1Char(' '), 1, 1), QStringLiteral("0644"));
    // The folder description must match exactly, mode 0755 included.
    QCOMPARE(got.value(QStringLiteral("tool/data")), folderNode(0755));
}

// A file already there is replaced; a link standing at a file's own place is
// replaced too, never written through.
void TestUnZip::replacesWhatStandsAtAFilesPlace()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target"));
    const QString sentinel = dir.filePath(QStringLiteral("sentinel"));
    // sentinel lies outside target and holds the file that the link points at.
    QVERIFY(QDir().mkpath(target) && QDir().mkpath(sentinel));
    QVERIFY(writeFile(sentinel + QStringLiteral("/keep.txt"), "keep"));
    QVERIFY(writeFile(target + QStringLiteral("/old.txt"), "old content"));
    // linked.txt in the target is a symbolic link to sentinel/keep.txt.
    QVERIFY(QFile::link(sentinel + QStringLiteral("/keep.txt"), target + QStringLiteral("/linked.txt")));
    const Tree sentinelBefore = snapshot(sentinel);

    const QString zipFile = dir.filePath(QStringLiteral("a.zip"));
    // The archive writes both names that already exist in the target.
    QVERIFY(ZipWriter().addFile("old.txt", "new").addFile("linked.txt", "not through the link").save(zipFile));
    UnZip unzip;
    QCOMPARE(unzip.openArchive(zipFile), UnZipResult::Done);
    QCOMPARE(unzip.extractAll(target), UnZipResult::Done);

    const Tree expected { { QStringLiteral("old.txt"), fileNode("new", 0644) },
        { QStringLiteral("linked.txt"), fileNode("not through the link", 0644) } };
    // linked.txt is now a regular file with the archive's content, not a link.
    QCOMPARE(snapshot(target), expected);
    // An unchanged sentinel shows the write did not go through the link.
    QCOMPARE(snapshot(sentinel), sentinelBefore);
}

void TestUnZip::refusesUnsafeArchivesWritingNothing_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<qint64>("freeSpace"); // -1: the file system's own
    QTest::addColumn<bool>("linkToSentinel"); // "a" in the target leads to the sentinel folder
    QTest::addColumn<QString>("reason");

    // A good file and a good folder come before the bad entry. Because the test expects the target
    // unchanged, every entry must be checked before anything is written.
    const auto afterGoodEntry = [](const ZipWriter::Entry &bad) {
        ZipWriter zip;
        zip.addFile("good.txt", "good").addFolder("goodfolder/").add(bad);
        return zip.archive();
    };
    const auto named = [](const QByteArray &name) {
        return ZipWriter::file(name, "bad");
    };

    // Each row's reason is a substring that errorString must contain.
    QTest::addRow("parent folder") << afterGoodEntry(named("../x")) << qint64(-1) << false
                                   << QStringLiteral("\"../x\": the name leaves the target folder");
    QTest::addRow("parent folders inside the name")
        << afterGoodEntry(named("a/../../x")) << qint64(-1) << false << QStringLiteral("leaves the target folder");
    QTest::addRow("backslash parent folders")
        << afterGoodEntry(named("a\\..\\..\\x")) << qint64(-1) << false << QStringLiteral("leaves the target folder");
    QTest::addRow("absolute") << afterGoodEntry(named("/x")) << qint64(-1) << false << QStringLiteral("absolute path");
    // The C string reads \\host\share\x, a network-share name, which counts as absolute.
    QTest::addRow("share") << afterGoodEntry(named("\\\\host\\share\\x")) << qint64(-1) << false
                           << QStringLiteral("absolute path");
    QTest::addRow("drive") << afterGoodEntry(named("C:/x")) << qint64(-1) << false << QStringLiteral("names a drive");
    QTest::addRow("empty name") << afterGoodEntry(named("")) << qint64(-1) << false
                                << QStringLiteral("the name is empty");
    // The explicit length of 10 keeps the bytes after the zero, so a reader that stopped at the
    // zero would see only "x" and miss "../../y".
    QTest::addRow("zero byte") << afterGoodEntry(named(QByteArray("x\0/../../y", 10))) << qint64(-1) << false
                               << QStringLiteral("\"x\\0/../../y\": the name holds a zero byte");
    QTest::addRow("symbolic link") << afterGoodEntry(ZipWriter::symlink("lnk", "/etc")) << qint64(-1) << false
                                   << QStringLiteral("\"lnk\": the entry is a symbolic link");
    ZipWriter::Entry fifo = named("fifo");
    // Mode with the file-type bits of a named pipe rather than a regular file.
    fifo.unixMode = 0010644;
    QTest::addRow("named pipe") << afterGoodEntry(fifo) << qint64(-1) << false
                                << QStringLiteral("neither a regular file nor a folder");
    ZipWriter::Entry encrypted = named("secret.txt");
    // Flag bit 0x0001 marks the entry as encrypted, as the row name says.
    encrypted.flags = 0x0001;
    QTest::addRow("encrypted") << afterGoodEntry(encrypted) << qint64(-1) << false
                               << QStringLiteral("\"secret.txt\": the entry is encrypted");
    ZipWriter::Entry method12 = named("bzip2.txt");
    method12.method = 12;
    QTest::addRow("method 12") << afterGoodEntry(method12) << qint64(-1) << false
                               << QStringLiteral("compression method 12");
    // good.txt/x needs good.txt to be a folder, but the same archive already made it a file.
    QTest::addRow("a file and a folder of one name")
        << afterGoodEntry(named("good.txt/x")) << qint64(-1) << false << QStringLiteral("both a file and a folder");

    ZipWriter sized;
    // Data totals 100 + 50 = 150 bytes, so 149 free bytes is exactly one short.
    sized.addFile("a.bin", QByteArray(100, 'a')).addFolder("f/").addFile("f/b.bin", QByteArray(50, 'b'));
    QTest::addRow("one byte more than the free space")
        << sized.archive() << qint64(149) << false << QStringLiteral("150 bytes, more than the 149 bytes free");
    // The test links target/a to the sentinel, so writing a/x would land in the sentinel folder.
    QTest::addRow("link standing where a folder goes") << afterGoodEntry(
        named("a/x")) << qint64(-1) << true << QStringLiteral("\"a/x\": \"a\" stands in the target folder as a link");
}

void TestUnZip::refusesUnsafeArchivesWritingNothing()
{
    QFETCH(QByteArray, archive);
    QFETCH(qint64, freeSpace);
    QFETCH(bool, linkToSentinel);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target"));
    const QString sentinel = dir.filePath(QStringLiteral("sentinel"));
    // An existing old/kept.txt lets the test check that a refusal removes nothing either.
    QVERIFY(QDir().mkpath(target + QStringLiteral("/old")) && QDir().mkpath(sentinel));
    QVERIFY(writeFile(target + QStringLiteral("/old/kept.txt"), "kept"));
    QVERIFY(writeFile(sentinel + QStringLiteral("/x"), "sentinel"));
    if (linkToSentinel)
        QVERIFY(QFile::link(sentinel, target + QStringLiteral("/a")));
    const Tree targetBefore = snapshot(target);
    const Tree sentinelBefore = snapshot(sentinel);
    const QString zipFile = dir.filePath(QStringLiteral("all.zip"));
    QVERIFY(writeFile(zipFile, archive));

    UnZip unzip;
    // The free space is only faked for rows that give a value of 0 or more.
    if (freeSpace >= 0)
        unzip.setFreeSpaceFunction([freeSpace](const QString &) {
            return freeSpace;
        });
    QCOMPARE(unzip.openArchive(zipFile), UnZipResult::Done);
    // Opening succeeds; the refusal comes only from extractAll.
    QCOMPARE(unzip.extractAll(target), UnZipResult::Refused);
    QVERIFY2(unzip.errorString().contains(reason), qPrintable(unzip.errorString()));
    // Target and sentinel must both match their snapshots from before extraction.
    QCOMPARE(snapshot(target), targetBefore);
    QCOMPARE(snapshot(sentinel), sentinelBefore);
}

void TestUnZip::stopsAtADamagedEntry_data()
{
    QTest::addColumn<ZipWriter::Entry>("bad");
    QTest::addColumn<QString>("reason");

    // 200000 bytes of text, so the data spans many pieces before the CRC-32 check is reached.
    const QByteArray text = sampleText(200000, 4);
    ZipWriter::Entry entry = ZipWriter::file("bad.txt", text, 0644, 8);
    // Any stored CRC-32 that differs from the data's own makes the entry damaged.
    entry.crc = 0x12345678;
    QTest::addRow("wrong CRC-32, deflated") << entry << QStringLiteral("\"bad.txt\": the CRC-32 differs");
    // The same entry, with its wrong CRC-32, is now stored instead of deflated.
    entry.method = 0;
    QTest::addRow("wrong CRC-32, stored") << entry << QStringLiteral("\"bad.txt\": the CRC-32 differs");

    // Starts again from a fresh entry with a correct CRC-32.
    entry = ZipWriter::file("bad.txt", text, 0644, 8);
    entry.flags = 0x0008; // sizes after the data, as streaming writers put them
    // The declared size is one byte more than the data really holds.
    entry.size = static_cast<quint32>(text.size() + 1);
    QTest::addRow("declared size above the data, deflated")
        << entry << QStringLiteral("\"bad.txt\": the data is shorter than its declared size");
    entry.method = 0;
    // Stored data is checked differently, so only the more general "sizes differ" is required
    // here.
    QTest::addRow("declared size above the data, stored") << entry << QStringLiteral("sizes differ");
    entry.method = 8;
    // The declared size is now one byte less than the data.
    entry.size = static_cast<quint32>(text.size() - 1);
    // The data is cut at the declared size, which then fails its CRC-32.
    QTest::addRow("declared size below the data, deflated")
        << entry << QStringLiteral("\"bad.txt\": the CRC-32 differs");
}

void TestUnZip::stopsAtADamagedEntry()
{
    QFETCH(ZipWriter::Entry, bad);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target"));
    const QString sentinel = dir.filePath(QStringLiteral("sentinel"));
    QVERIFY(QDir().mkpath(target) && QDir().mkpath(sentinel));
    QVERIFY(writeFile(sentinel + QStringLiteral("/x"), "sentinel"));
    const Tree sentinelBefore = snapshot(sentinel);
    const QString zipFile = dir.filePath(QStringLiteral("all.zip"));
    // A good entry comes before the bad one and another after it, so the test can see where
    // extraction stops.
    QVERIFY(ZipWriter().addFile("good.txt", "good").add(bad).addFile("after.txt", "after").save(zipFile));

    UnZip unzip;
    QCOMPARE(unzip.openArchive(zipFile), UnZipResult::Done);
    // Damaged data is reported as Damaged, not as Refused like the unsafe archives.
    QCOMPARE(unzip.extractAll(target), UnZipResult::Damaged);
    QVERIFY2(unzip.errorString().contains(reason), qPrintable(unzip.errorString()));
    // What was extracted before stays; nothing of the bad entry, no temporary file.
    const Tree got = snapshot(target);
    // Either nothing was written yet or only good.txt was. after.txt and any trace of bad.txt must
    // never appear.
    QVERIFY2(got.isEmpty() || got == Tree({ { QStringLiteral("good.txt"), fileNode("good", 0644) } }),
        qPrintable(describe(got)));
    QCOMPARE(snapshot(sentinel), sentinelBefore);
}

void TestUnZip::reportsWhatCannotBeOpenedOrWritten()
{
    QTemporaryDir dir;
    UnZip unzip;
    // extractAll before any openArchive must fail with CannotOpen.
    QCOMPARE(unzip.extractAll(dir.path()), UnZipResult::CannotOpen);
    QCOMPARE(unzip.openArchive(dir.filePath(QStringLiteral("missing.zip"))), UnZipResult::CannotOpen);
    QVERIFY2(unzip.errorString().contains(QStringLiteral("missing.zip")), qPrintable(unzip.errorString()));

    const QString notZip = dir.filePath(QStringLiteral("page.html"));
    QVERIFY(writeFile(notZip, "<html><body>Not found</body></html>"));
    // A file that exists but is not ZIP data, such as an error page, is Damaged, not CannotOpen.
    QCOMPARE(unzip.openArchive(notZip), UnZipResult::Damaged);
    QVERIFY2(unzip.errorString().contains(QStringLiteral("not a ZIP archive")), qPrintable(unzip.errorString()));

    const QString zipFile = dir.filePath(QStringLiteral("all.zip"));
    QVERIFY(ZipWriter().addFile("a.txt", "a").save(zipFile));
    const QString fileAsTarget = dir.filePath(QStringLiteral("plain-file"));
    QVERIFY(writeFile(fileAsTarget, "x"));
    QCOMPARE(unzip.openArchive(zipFile), UnZipResult::Done);
    // When the target path is a plain file, extraction gives CannotWrite.
    QCOMPARE(unzip.extractAll(fileAsTarget), UnZipResult::CannotWrite);
    QVERIFY2(unzip.errorString().contains(QStringLiteral("is not a folder")), qPrintable(unzip.errorString()));
}

// Every cut of a small archive and every byte of it set to 0x00, to 0xFF or
// with its top bit flipped, read in memory: nothing crashes, no path leaves the
// target, and whatever is reported whole has exactly the original contents.
void TestUnZip::survivesEveryCutAndChangedByte()
{
    // One stored text and two deflated texts, with three different modes, so both methods face
    // every change.
    const QList<QByteArray> contents { "stored content", sampleText(3000, 5), sampleText(500, 6) };
    ZipWriter zip;
    zip.addFile("a.txt", contents.at(0), 0644, 0)
        .addFile("d/b.txt", contents.at(1), 0755, 8)
        .addFile("c.bin", contents.at(2), 0600, 8);
    const QByteArray archive = zip.archive();

    QStringList failures;
    int successes = 0;
    // A run reads the bytes only in memory. An archive that does not open is skipped, because only
    // escaping paths or a wrong Done count as failures.
    const auto run = [&](const QByteArray &bytes, const QString &what) {
        kv::ZipReader reader(std::make_unique<kv::MemorySource>(bytes));
        if (reader.open() != UnZipResult::Done)
            return;
        MemorySink sink;
        const UnZipResult result = reader.extract(sink);
        if (!sink.escapingPaths.isEmpty())
            failures << what + QStringLiteral(": path ") + sink.escapingPaths.join(QLatin1Char(','));
        if (result == UnZipResult::Done) {
            ++successes;
            // A Done result must give exactly the original three contents in order, since any
            // other output is damage reported as success.
            if (sink.files != contents)
                failures << what + QStringLiteral(": reported whole with other contents");
        }
    };

    run(archive, QStringLiteral("unchanged"));
    // The unchanged archive must succeed, which makes it the baseline run.
    QCOMPARE(successes, 1);
    // Tries every length from 0 up to one byte short of the whole archive.
    for (int size = 0; size < archive.size(); ++size)
        run(archive.left(size), QStringLiteral("cut at %1").arg(size));
    for (int i = 0; i < archive.size(); ++i) {
        const char original = archive.at(i);
        // Three values per byte. A value equal to the original is skipped, since it would change
        // nothing.
        for (const char value : { char(0x00), char(0xff), char(original ^ 0x80) }) {
            if (value == original)
                continue;
            QByteArray changed = archive;
            changed[i] = value;
            // The label shows the new value as two hex digits.
            run(changed, QStringLiteral("byte %1 set to %2").arg(i).arg(quint8(value), 2, 16, QLatin1Char('0')));
        }
    }
    // Prints only the first 20 failures, so that the output stays readable.
    QVERIFY2(failures.isEmpty(), qPrintable(failures.mid(0, 20).join(QLatin1Char('\n'))));
    QVERIFY(successes > 1); // changes to fields the reader does not need still read
}

// Runs the test slots without creating a QCoreApplication.
QTEST_APPLESS_MAIN(TestUnZip)
#include "tst_unzip.moc"
