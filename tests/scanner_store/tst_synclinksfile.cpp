/*
 * Checks SyncLinksFile, which encodes lists of text-valued maps as a Qt 4.8 QDataStream byte
 * layout, stores each list as a .dat file named by its second in a per-user SyncLogs folder, and
 * reads such files back. The tests follow data from folderName() and folder(), which choose and
 * check the folder, through write() and pendingFiles() to read() and decode(), which report
 * Complete, Incomplete or OpenFailed. initTestCase points TMPDIR at one temporary directory before
 * any other slot runs, so every folder under kv::tempPath() lies inside it and is shared by the
 * slots, which run in declaration order. Cut, padded and foreign-typed byte streams check that
 * reading keeps only the whole records that come before the fault.
 */
#include <QDataStream>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "common/processservices.h"
#include "common/synclinksfile.h"

using kv::SyncLinksFile;

namespace {

// Builds one record with eight text values, each varied by n so records differ and compare by
// content. For record(7), syncHash ends in "07", hash is "4000000007" and pageId is "8". The URL
// escapes and the Cyrillic title with an ampersand and quotes show that non-ASCII and special
// characters survive a round trip.
QVariantMap record(int n)
{
    return {
        { SyncLinksFile::syncHashKey,
            QStringLiteral("0123456789abcdef0123456789abcd%1").arg(n, 2, 10, QLatin1Char('0')) },
        { SyncLinksFile::hashKey, QString::number(4000000000u + n) },
        { SyncLinksFile::dateKey, QString::number(1700000000 + n) },
        { SyncLinksFile::urlKey, QStringLiteral("http://example.com/news/%1?a=1&b=%D0%B9").arg(n) },
        { SyncLinksFile::titleKey, QStringLiteral("Новости %1 & \"quotes\"").arg(n) },
        { SyncLinksFile::pageIdKey, QString::number(n + 1) },
        { SyncLinksFile::hrefKey, QStringLiteral("/news/%1").arg(n) },
        { SyncLinksFile::channelIdKey, QStringLiteral("0") },
    };
}

// A record whose "url" holds a value of the given type id, followed by `value`
// as the bytes of that value.
QByteArray recordWithValue(quint32 type, const QByteArray &value)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_8);
    // The order is list count, map key, type id and null flag, the same order the layout test
    // reads for each entry. The value bytes are appended raw after it, so they can claim any type
    // without a real value behind them.
    out << quint32(1) << SyncLinksFile::urlKey << type << qint8(0);
    return bytes + value;
}

// record(i) gives the same map for the same i, so records(3).mid(0, n) is exactly what a partial
// decode of an encoded records(3) should return.
QList<QVariantMap> records(int count)
{
    QList<QVariantMap> list;
    for (int i = 0; i < count; ++i)
        list.append(record(i));
    return list;
}

} // namespace

class TestSyncLinksFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writesIntoPrivateSyncLogsAndReadsBack();
    void eachUserDatabaseHasItsOwnFolder_data();
    void eachUserDatabaseHasItsOwnFolder();
    void folderTakesOnlyNamesOfUserDatabases();
    void layoutIsQtFourEightStreamOfTextMaps();
    void twoFilesInOneSecondGetDistinctNames();
    void failedWriteLeavesNothing();
    void cutOrForeignContentIsIncomplete_data();
    void cutOrForeignContentIsIncomplete();

private:
    // Holds the directory TMPDIR points to for the whole run. It is a member so that it outlives
    // every slot.
    QTemporaryDir m_temp;
};

void TestSyncLinksFile::initTestCase()
{
    // A fresh temporary-files location, so "KorvelTemp" starts empty.
    QVERIFY(m_temp.isValid());
    // Must be set before any kv::tempPath() call. Otherwise the SyncLogs folders would land in the
    // real temporary location.
    qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
}

void TestSyncLinksFile::writesIntoPrivateSyncLogsAndReadsBack()
{
    const QList<QVariantMap> written = records(3);
    // The expected path is rebuilt by hand, so the comparison with folder() also pins the
    // "SyncLogs" folder name and its place under the temporary path.
    const QString folder = kv::tempPath() + QStringLiteral("/SyncLogs/0000000007");
    QCOMPARE(SyncLinksFile::folder(QStringLiteral("0000000007")), folder);
    QString error;
    const QString path = SyncLinksFile::write(folder, written, &error);
    QVERIFY2(!path.isEmpty(), qPrintable(error));

    QCOMPARE(QFileInfo(path).absolutePath(), folder);
    QVERIFY(QFileInfo(path).fileName().endsWith(QLatin1String(".dat")));
    // The base name is Unix seconds: "1700000000.dat" gives 1700000000. A name that is not all
    // digits converts to 0 and fails the next check.
    const qint64 seconds = QFileInfo(path).completeBaseName().toLongLong();
    // A 5-second margin allows for the clock moving on between write() and this check.
    QVERIFY(qAbs(seconds - QDateTime::currentSecsSinceEpoch()) < 5);
    // Checks both SyncLogs and the user folder. Masking out every group and other bit must leave
    // no permissions, so only the owner may enter.
    for (const QString &made : { QFileInfo(folder).absolutePath(), folder })
        QCOMPARE(QFileInfo(made).permissions()
                & (QFile::ReadOther | QFile::WriteOther | QFile::ExeOther | QFile::ReadGroup | QFile::WriteGroup
                    | QFile::ExeGroup),
            QFileDevice::Permissions());

    // Only the finished file is in the folder: no temporary name is left.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { QFileInfo(path).fileName() });
    // pendingFiles() returns full paths, so the comparison is against path itself and not its file
    // name.
    QCOMPARE(SyncLinksFile::pendingFiles(folder), QStringList { path });

    QList<QVariantMap> read;
    // The read must report Complete, and the maps must then equal what was written, key by key.
    QCOMPARE(SyncLinksFile::read(path, &read, &error), SyncLinksFile::ReadStatus::Complete);
    QCOMPARE(read, written);
}

void TestSyncLinksFile::eachUserDatabaseHasItsOwnFolder_data()
{
    QTest::addColumn<QString>("databaseFile");
    QTest::addColumn<QString>("name");

    // In these rows a folder name is taken only when the folder holding the database is exactly
    // ten digits. Nine digits, a trailing letter or no users folder all fall back to "default".
    QTest::addRow("user folder") << QStringLiteral("users/0000000007/scan.db3") << QStringLiteral("0000000007");
    QTest::addRow("absolute") << QStringLiteral("/opt/korvel/users/0000000812/scan.db3")
                              << QStringLiteral("0000000812");
    QTest::addRow("program folder") << QStringLiteral("scan.db3") << QStringLiteral("default");
    QTest::addRow("no database named") << QString() << QStringLiteral("default");
    QTest::addRow("nine digits") << QStringLiteral("users/000000007/scan.db3") << QStringLiteral("default");
    QTest::addRow("digits and more") << QStringLiteral("users/0000000007x/scan.db3") << QStringLiteral("default");
}

void TestSyncLinksFile::eachUserDatabaseHasItsOwnFolder()
{
    QFETCH(QString, databaseFile);
    QFETCH(QString, name);
    QCOMPARE(SyncLinksFile::folderName(databaseFile), name);
}

void TestSyncLinksFile::folderTakesOnlyNamesOfUserDatabases()
{
    const QString base = kv::tempPath() + QStringLiteral("/SyncLogs");
    QCOMPARE(SyncLinksFile::folder(QStringLiteral("default")), base + QStringLiteral("/default"));
    // Empty names, parent references in either position and names that are neither ten digits nor
    // "default" all give an empty path.
    for (const QString &name : { QString(),
             QStringLiteral(".."),
             QStringLiteral("../0000000007"),
             QStringLiteral("0000000007/.."),
             QStringLiteral("other") })
        QVERIFY2(SyncLinksFile::folder(name).isEmpty(), qPrintable(name));
    // A rejected name must not leave a folder behind either.
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/other")));

    // A plain file where the folder belongs: no folder, and nothing is written.
    QFile blocker(base + QStringLiteral("/0000000009"));
    // QFile does not create missing parent folders, so this open needs SyncLogs to exist already.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // folder() returns an empty path when a plain file sits at the folder's place.
    QCOMPARE(SyncLinksFile::folder(QStringLiteral("0000000009")), QString());
    QString error;
    // Writing into the empty path that folder() just returned must fail and must fill the error
    // text.
    QVERIFY(SyncLinksFile::write(QString(), records(1), &error).isEmpty());
    QVERIFY(!error.isEmpty());
}

void TestSyncLinksFile::layoutIsQtFourEightStreamOfTextMaps()
{
    // kv_sync and kv_scanner meet only through these bytes.
    const QByteArray data = SyncLinksFile::encode({ record(7) });
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_4_8);
    // The stream starts with the list's record count and then the first map's entry count, each a
    // quint32.
    quint32 count = 0;
    quint32 entries = 0;
    in >> count >> entries;
    QCOMPARE(count, 1u);
    QCOMPARE(entries, 8u);
    QStringList keys;
    for (quint32 i = 0; i < entries; ++i) {
        QString key;
        quint32 type = 0;
        // These start at values the read must overwrite. A short stream then fails the comparisons
        // instead of passing by chance.
        quint8 isNull = 1;
        QString value;
        in >> key >> type >> isNull >> value;
        // Every value is stored as a QVariant of type QString, even hash, date and pageId, which
        // hold numbers.
        QCOMPARE(type, quint32(QMetaType::QString));
        QCOMPARE(isNull, quint8(0));
        QCOMPARE(value, record(7).value(key).toString());
        keys.append(key);
    }
    // atEnd() proves that one record fills the whole stream, with no padding or trailer.
    QVERIFY(in.atEnd());
    // The expected order is the keys' alphabetical order reversed: url before title before
    // syncHash and so on down to channelId.
    QCOMPARE(keys,
        QStringList({ QStringLiteral("url"),
            QStringLiteral("title"),
            QStringLiteral("syncHash"),
            QStringLiteral("pageId"),
            QStringLiteral("href"),
            QStringLiteral("hash"),
            QStringLiteral("date"),
            QStringLiteral("channelId") }));
    // A QString is a byte count and big-endian UTF-16: "url" follows the two counts.
    QCOMPARE(data.mid(8, 10), QByteArray("\x00\x00\x00\x06\x00u\x00r\x00l", 10));
}

void TestSyncLinksFile::twoFilesInOneSecondGetDistinctNames()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const qint64 second = 1700000123;
    // The fourth argument fixes the second used for the name, so three writes within one second
    // are forced to collide. A null error pointer is accepted.
    const QString first = SyncLinksFile::write(dir.path(), records(1), nullptr, second);
    const QString again = SyncLinksFile::write(dir.path(), records(2), nullptr, second);
    const QString third = SyncLinksFile::write(dir.path(), records(3), nullptr, second);
    QCOMPARE(QFileInfo(first).fileName(), QStringLiteral("1700000123.dat"));
    // Each collision adds "_1", "_2" and so on before ".dat" instead of overwriting the earlier
    // file.
    QCOMPARE(QFileInfo(again).fileName(), QStringLiteral("1700000123_1.dat"));
    QCOMPARE(QFileInfo(third).fileName(), QStringLiteral("1700000123_2.dat"));

    // The first file was not replaced by the later ones.
    QList<QVariantMap> read;
    QCOMPARE(SyncLinksFile::read(first, &read), SyncLinksFile::ReadStatus::Complete);
    QCOMPARE(read, records(1));
    // All three files count as pending, suffixed names included.
    QCOMPARE(SyncLinksFile::pendingFiles(dir.path()).size(), 3);
}

void TestSyncLinksFile::failedWriteLeavesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString error;
    // The target folder does not exist. write() must fail and not create it.
    QVERIFY(SyncLinksFile::write(dir.filePath(QStringLiteral("missing")), records(1), &error).isEmpty());
    QVERIFY(!error.isEmpty());
    // AllEntries with Hidden also counts folders and dot-files, so neither a created "missing"
    // folder nor a leftover temporary file would pass.
    QVERIFY(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());

    QList<QVariantMap> read;
    // A file that cannot be opened gives OpenFailed, which is kept apart from Incomplete.
    QCOMPARE(SyncLinksFile::read(dir.filePath(QStringLiteral("none.dat")), &read, &error),
        SyncLinksFile::ReadStatus::OpenFailed);
}

void TestSyncLinksFile::cutOrForeignContentIsIncomplete_data()
{
    QTest::addColumn<QByteArray>("data");
    // The status is stored as int because ReadStatus is compared by its underlying value in the
    // test.
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("recordsRead");

    const QByteArray three = SyncLinksFile::encode(records(3));
    const QByteArray two = SyncLinksFile::encode(records(2));
    const int complete = int(SyncLinksFile::ReadStatus::Complete);
    const int incomplete = int(SyncLinksFile::ReadStatus::Incomplete);

    QTest::addRow("whole") << three << complete << 3;
    // A stored count of 0 with nothing after it is a complete, empty file, unlike the empty byte
    // array below, which lacks even the count.
    QTest::addRow("count of 0") << SyncLinksFile::encode({}) << complete << 0;
    QTest::addRow("empty file") << QByteArray() << incomplete << 0;
    QTest::addRow("half a count") << three.left(2) << incomplete << 0;
    // Dropping the last 5 bytes breaks only the third record, so the first two are still returned.
    QTest::addRow("cut inside the third record") << three.left(three.size() - 5) << incomplete << 2;
    // A file still being written by hand: the count says 3, two are there.
    QTest::addRow("cut after the second record") << three.left(4) + two.mid(4) << incomplete << 2;
    // Trailing bytes make the file Incomplete even though all three records were read in full.
    QTest::addRow("bytes after the last record") << three + QByteArray("xyz") << incomplete << 3;
    QTest::addRow("huge count, no records") << QByteArray("\x7f\xff\xff\xff", 4) << incomplete << 0;
    // Values of types these files never hold end the reading, whatever the
    // type would load: a list that announces 2^31 entries (reading it as
    // QDataStream does would first reserve room for all of them), a URL.
    const QByteArray twoAndThen = three.left(4) + two.mid(4);
    QTest::addRow("list of 2^31 entries")
        << twoAndThen + recordWithValue(QMetaType::QVariantList, "\x7f\xff\xff\xff") << incomplete << 2;
    QTest::addRow("text list of 2^31 entries")
        << twoAndThen + recordWithValue(QMetaType::QStringList, "\x7f\xff\xff\xff") << incomplete << 2;
    QTest::addRow("list in a list") << twoAndThen
            + recordWithValue(QMetaType::QVariantList, QByteArray("\0\0\0\1\0\0\0\x09\0\0\0\0\0", 13))
                                    << incomplete << 2;
    QTest::addRow("url") << twoAndThen + recordWithValue(QMetaType::QUrl, QByteArray("\0\0\0\0", 4)) << incomplete << 2;
}

// Each row checks both the status and that the records kept are the leading records, in order and
// unchanged.
void TestSyncLinksFile::cutOrForeignContentIsIncomplete()
{
    QFETCH(QByteArray, data);
    QFETCH(int, status);
    QFETCH(int, recordsRead);

    QList<QVariantMap> read;
    QCOMPARE(int(SyncLinksFile::decode(data, &read)), status);
    QCOMPARE(read.size(), recordsRead);
    QCOMPARE(read, records(3).mid(0, recordsRead));
}

QTEST_GUILESS_MAIN(TestSyncLinksFile)
#include "tst_synclinksfile.moc"
