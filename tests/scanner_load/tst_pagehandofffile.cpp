/*
 * Checks the hand-off file that carries one loaded or failed page as a single QVariantMap, written
 * with QDataStream at version Qt_4_8. Tests cover the file name derived from the URL, the exact
 * encoded layout, and write and read round trips. They also cover failed pages, files without the
 * failure entry, and the refusal of missing, truncated or foreign data. samplePage supplies a
 * non-ASCII page that several tests reuse.
 */
#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "common/pagehandofffile.h"
#include "common/processservices.h"

using kv::PageHandoff;
namespace PageHandoffFile = kv::PageHandoffFile;

class TestPageHandoffFile : public QObject
{
    Q_OBJECT

private slots:
    void namesFileByWrittenOutUrl_data();
    void namesFileByWrittenOutUrl();
    void writesOneMapOfVersion12();
    void roundTripsAndReplaces();
    void failedPageCarriesItsReason();
    void refusesIncompleteFiles();
    void foreignValuesHoldNoPage_data();
    void foreignValuesHoldNoPage();
};

// Texts go through toLocal8Bit, so the stored bytes follow the local encoding; tests that compare
// against a fresh samplePage() get the same bytes again.
static PageHandoff samplePage()
{
    PageHandoff page;
    page.content = QStringLiteral("<html><a kv-fs=\"14\">Новости</a></html>").toLocal8Bit();
    page.baseUrl = "http://example.com/news/";
    page.cookie = "a=1;b=2;";
    page.title = QStringLiteral("Заголовок").toLocal8Bit();
    page.rss = { "<rss>1</rss>", "<rss>2</rss>" };
    return page;
}

void TestPageHandoffFile::namesFileByWrittenOutUrl_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("expected"); // the MD5 of the written-out address

    QTest::addRow("plain") << QStringLiteral("http://example.com/news/")
                           << QStringLiteral("9e79a39a22b4fdb3848125fec0afcad6.dat");
    // The scanner and the child both hash the form QUrl writes out
    // ("http://example.com/a", "http://example.com/ab"), whatever the
    // database holds.
    QTest::addRow("upper-case host") << QStringLiteral("HTTP://Example.COM/a")
                                     << QStringLiteral("3e27a17e84f5f8486fbc14488e12e6ff.dat");
    QTest::addRow("escaped letters") << QStringLiteral("http://example.com/%61%62")
                                     << QStringLiteral("15efce092aaa6d31f436fcefb17c5f9f.dat");
    // An empty stored address still gets a .dat name rather than an error.
    QTest::addRow("empty") << QString() << QStringLiteral("d41d8cd98f00b204e9800998ecf8427e.dat");
}

void TestPageHandoffFile::namesFileByWrittenOutUrl()
{
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    QCOMPARE(PageHandoffFile::fileName(stored), expected);
    // filePath places that same name directly in kv::tempPath().
    QCOMPARE(PageHandoffFile::filePath(stored), kv::tempPath() + '/' + expected);
}

// A page with no failure set writes five entries, and no failure key is among them.
void TestPageHandoffFile::writesOneMapOfVersion12()
{
    const QByteArray bytes = PageHandoffFile::encode(samplePage());

    // Entry count, then the entries in descending key order.
    QDataStream stream(bytes);
    // The reader has to use the stream version that the format is written with.
    stream.setVersion(QDataStream::Qt_4_8);
    quint32 count = 0;
    stream >> count;
    QCOMPARE(count, 5u);
    QStringList keys;
    // Each entry is read as a key followed by a QVariant, the way QDataStream reads a single map
    // entry.
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        QVariant value;
        stream >> key >> value;
        keys << key;
        if (key == QLatin1String("rss")) {
            // rss is a list in which every item is a byte array; all other values are plain byte
            // arrays.
            QCOMPARE(value.userType(), int(QMetaType::QVariantList));
            for (const QVariant &document : value.toList())
                QCOMPARE(document.userType(), int(QMetaType::QByteArray));
        } else {
            QCOMPARE(value.userType(), int(QMetaType::QByteArray));
        }
    }
    QCOMPARE(stream.status(), QDataStream::Ok);
    // No bytes follow the last entry.
    QVERIFY(stream.atEnd());
    QCOMPARE(keys, QStringList({ "title", "rss", "cookie", "content", "baseUrl" }));

    // A reader that extracts one QVariantMap gets the same.
    QDataStream reader(bytes);
    reader.setVersion(QDataStream::Qt_4_8);
    QVariantMap map;
    // Reading the whole map at once also works, since the layout is an ordinary serialized map.
    reader >> map;
    QCOMPARE(map.value("title").toByteArray(), samplePage().title);
    QCOMPARE(map.value("rss").toList().size(), 2);
}

// The second write replaces the file entirely: second has no rss, and none of first's feeds
// remain.
void TestPageHandoffFile::roundTripsAndReplaces()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("page.dat");
    PageHandoff first = samplePage();
    QVERIFY(PageHandoffFile::write(path, first));
    PageHandoff read;
    QVERIFY(PageHandoffFile::read(path, &read));
    QVERIFY(read == first);

    PageHandoff second;
    second.content = "<html></html>";
    QVERIFY(PageHandoffFile::write(path, second));
    QVERIFY(PageHandoffFile::read(path, &read));
    QVERIFY(read == second);
    QVERIFY(read.rss.isEmpty());
}

// A page whose document failed: the reason and no document; a file written
// as before the field existed (a map of the five entries) is a loaded page.
void TestPageHandoffFile::failedPageCarriesItsReason()
{
    PageHandoff failed;
    failed.failure = QStringLiteral("Host no-such-host.invalid not found — retried").toLocal8Bit();
    QTemporaryDir dir;
    const QString path = dir.filePath("failed.dat");
    QVERIFY(PageHandoffFile::write(path, failed));
    PageHandoff read;
    QVERIFY(PageHandoffFile::read(path, &read));
    QVERIFY(read == failed);
    // failed() is true because failure is non-empty, while content, title and rss stay empty.
    QVERIFY(read.failed());
    QVERIFY(read.content.isEmpty() && read.title.isEmpty() && read.rss.isEmpty());

    // A hand-built map with only the five older entries; decode accepts it and reports a loaded
    // page.
    QVariantMap old;
    old.insert("content", QByteArray("<html><body>old</body></html>"));
    old.insert("baseUrl", QByteArray("http://example.com/"));
    old.insert("cookie", QByteArray());
    old.insert("title", QByteArray("Old"));
    old.insert("rss", QVariantList());
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_8);
    stream << old;
    QVERIFY(PageHandoffFile::decode(bytes, &read));
    QVERIFY(!read.failed());
    QCOMPARE(read.title, QByteArray("Old"));
}

void TestPageHandoffFile::refusesIncompleteFiles()
{
    QTemporaryDir dir;
    QString error;
    PageHandoff read;
    // A missing file fails and fills in the error text.
    QVERIFY(!PageHandoffFile::read(dir.filePath("missing.dat"), &read, &error));
    QVERIFY(!error.isEmpty());

    // A file cut short (a writer ended midway) holds no page.
    const QByteArray bytes = PageHandoffFile::encode(samplePage());
    QFile cut(dir.filePath("cut.dat"));
    QVERIFY(cut.open(QIODevice::WriteOnly));
    // Dropping the last three bytes cuts into the final entry, baseUrl, which comes last in
    // descending key order; read must reject the file.
    cut.write(bytes.left(bytes.size() - 3));
    cut.close();
    QVERIFY(!PageHandoffFile::read(cut.fileName(), &read, &error));

    // A folder that cannot be written: nothing is written, an error is given.
    QVERIFY(!PageHandoffFile::write(dir.filePath("no/such/folder/x.dat"), samplePage(), &error));
    QVERIFY(!error.isEmpty());
}

void TestPageHandoffFile::foreignValuesHoldNoPage_data()
{
    // type is the variant type id written for the rss entry, and value holds the raw bytes placed
    // after it; each row's name says what those bytes announce.
    QTest::addColumn<quint32>("type");
    QTest::addColumn<QByteArray>("value");
    // Reading a list as QDataStream does would first reserve room for every
    // entry it announces.
    QTest::addRow("list of 2^31 entries") << quint32(QMetaType::QVariantList) << QByteArray("\x7f\xff\xff\xff");
    QTest::addRow("list of 2^31 texts") << quint32(QMetaType::QStringList) << QByteArray("\x7f\xff\xff\xff");
    QTest::addRow("map in a list") << quint32(QMetaType::QVariantList)
                                   << QByteArray("\0\0\0\1\0\0\0\x08\0\0\0\0\0", 13);
    QTest::addRow("picture") << quint32(QMetaType::QImage) << QByteArray("\0\0\0\0", 4);
    QTest::addRow("type named in the file") << quint32(127) << QByteArray("\0\0\0\x07QPixmap", 11);
}

void TestPageHandoffFile::foreignValuesHoldNoPage()
{
    QFETCH(quint32, type);
    QFETCH(QByteArray, value);
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_8);
    // Writes a map by hand that announces two entries and gives a valid title. For rss it writes
    // the value's header itself: the row's type id, then a zero byte. The row's bytes are
    // therefore what decode meets next.
    stream << quint32(2) << QStringLiteral("title") << QVariant(QByteArray("Title")) << QStringLiteral("rss") << type
           << qint8(0);
    bytes += value;

    PageHandoff read;
    // Every row must be refused, even though the map's first entry is valid.
    QVERIFY(!PageHandoffFile::decode(bytes, &read));
}

QTEST_GUILESS_MAIN(TestPageHandoffFile)
#include "tst_pagehandofffile.moc"
