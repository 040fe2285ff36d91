/*
 * Tests the sync step for new links in both directions, on a temporary install with user 12's
 * database. The helpers build reply items the way the server sends them, as JSON arrays whose
 * texts are base64. A test drives the step in one of three ways: it calls collectLinks,
 * commitQueue and applyLinks on a SyncNewLinks directly; it runs a Sync pass against a
 * FakeFramedServer; or it starts the scanner, which imports the files that applyLinks wrote.
 * initTestCase runs once, and init runs before every test to empty the link, page, host, config
 * and channel tables and the pending-file folder, so each test counts only its own rows and files.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>

#include "common/log.h"
#include "common/passlimits.h"
#include "common/processservices.h"
#include "common/synclinksfile.h"
#include "sync/sync.h"
#include "sync/syncnewlinks.h"
#include "tests/scanner/schedulerfolder.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/sync/synctesting.h"

using kv::SyncLinksFile;
using kv::sync::Sync;
using kv::sync::SyncNewLinks;
using kv::sync::SyncTimings;
using kv::test::FakeFramedServer;
using kv::test::SqlConnection;
using kv::test::SyncLogTail;
using Reply = FakeFramedServer::Reply;

namespace {

// Encodes with the step's own toBase64, so each expected text matches byte for byte what the step
// sends or decodes.
QString b64(const QString &text)
{
    return SyncNewLinks::toBase64(text);
}

// Writes n in hexadecimal, padded with zeros to a 32-character key; hashOf(0xab) gives thirty
// zeros followed by "ab".
QString hashOf(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

// Item n of "lnk"/"new" as the server sends it: syncHash hashOf(n), hash 100 + n.
QString item(int n,
    const QString &url,
    const QString &page,
    const QString &channel = QStringLiteral("0"),
    const QString &title = QStringLiteral("A title"))
{
    // The fields in order: syncHash, hash, date, url, title, page, href, channel. The href wraps
    // the title in <a></a>. The channel is written raw and unquoted, so a caller can pass values
    // such as "00".
    return QStringLiteral(R"(["%1",%2,1700000000,"%3","%4","%5","%6",%7])")
        .arg(hashOf(n),
            QString::number(100 + n),
            b64(url),
            b64(title),
            b64(page),
            b64(QStringLiteral("<a>") + title + QStringLiteral("</a>")),
            channel);
}

// The list "lnk"/"new" of a reply, brackets included.
QString list(const QStringList &items)
{
    // An empty list gives "[]".
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}

} // namespace

// New links between the devices: those this device found go out in the
// request; those of the reply get their pages registered here and reach
// kv_scanner in a synchronised-links file, which the real kv_scanner imports.
class TestSyncNewLinks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    // Outgoing direction: which of this device's links go into a request, how many per pass, and
    // when they count as sent.
    void sendsTheLinksThisDeviceFound();
    void collectsOnlyLinksReadyToGo();
    void collectsAtMostOneBatchAPass();

    // Incoming direction: what applyLinks does with a reply's list, checked in the database, in
    // the written file and in the log.
    void registersThePageAndWritesTheLink();
    void registersEachNewPageAndSiteOnce();
    void mapsServerChannelsToLocalOnes();
    void skipsItemsThatMakeNoLink_data();
    void skipsItemsThatMakeNoLink();
    void twoRepliesInOneSecondGiveTwoFiles();
    void anUnusableFolderLeavesTheReplyUnacknowledged();

    // The scanner process importing files that applyLinks wrote, including files that belong to a
    // different user.
    void kvScannerStoresTheReceivedLinks();
    void anotherUsersLinksWaitForTheirUser();

private:
    // Inserts a link on `page`, creating the page first if needed, and returns the id of the
    // newest link row.
    qint64 addLink(const QString &page, const QVariantMap &values = {});
    // The folder is derived from the database path, so it belongs to whichever user m_file names.
    QString folder() const { return SyncLinksFile::folder(SyncLinksFile::folderName(m_file)); }
    // The files waiting for kv_scanner, with their paths.
    QStringList files() const { return SyncLinksFile::pendingFiles(folder()); }
    // A file that reads back incomplete only triggers a warning; the records read so far are still
    // returned.
    QList<QVariantMap> records(const QString &file) const;
    // Opens a fresh connection for each query, so every read sees what Sync or the scanner has
    // committed in the meantime.
    QVariant value(const QString &text, const QVariantList &values = {}) const
    {
        return SqlConnection(m_file).value(text, values);
    }
    // A pass of Sync in this process against `server`, every 200 ms.
    std::unique_ptr<Sync> startSync(const FakeFramedServer &server);

    // A single install shared by every test; init resets its tables between tests.
    kv::test::TempInstall m_install;
    // The path of user 12's database, as returned by addUser.
    QString m_file;
};

void TestSyncNewLinks::initTestCase()
{
    QVERIFY(m_install.isValid());
    // The install becomes the working directory, and the relative paths used by the code under
    // test resolve inside it.
    QVERIFY(QDir::setCurrent(m_install.path()));
    // The files go where the kv_scanner started in the folder looks for them.
    QVERIFY(QDir().mkpath(m_install.tempPath()));
    qputenv("TMPDIR", QFile::encodeName(m_install.tempPath()));
    // The variant is set before instance() builds the log; the tests read that log's lines through
    // SyncLogTail.
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Sync));
    kv::Log::instance();
    // User 12 matches the "12" that startSync hands to Sync and the user whose device key is set
    // on the next line.
    m_file = m_install.addUser(12);
    QVERIFY(m_install.setDeviceKey(12));
    // Sync passes run only with this setting on.
    m_install.setSetting(QStringLiteral("network/useSync"), true);
}

void TestSyncNewLinks::init()
{
    // Reset before every test, because anotherUsersLinksWaitForTheirUser logs in user 13 and then
    // points the setting back itself.
    m_install.setSetting(QStringLiteral("about/dbPath"), m_file);
    const SqlConnection db(m_file);
    // exec returns an empty string on success, so each DELETE is checked by comparing against
    // QString().
    for (const char *table : { "link", "page", "host", "config", "channel" })
        QCOMPARE(db.exec(QStringLiteral("DELETE FROM ") + QLatin1String(table)), QString());
    // Leftover files from earlier tests would throw off the files() counts below.
    for (const QString &file : files())
        QVERIFY(QFile::remove(file));
}

qint64 TestSyncNewLinks::addLink(const QString &page, const QVariantMap &values)
{
    const SqlConnection db(m_file);
    QVariant pageId = db.value(QStringLiteral("SELECT id FROM page WHERE url = ?"), { page });
    // The page is created with local = 1, which marks it as a page of this device.
    if (pageId.isNull()) {
        db.exec(QStringLiteral("INSERT INTO page(url, local) VALUES (?, 1)"), { page });
        pageId = db.value(QStringLiteral("SELECT id FROM page WHERE url = ?"), { page });
    }
    // The defaults make a link this device found (device 0) that has not gone out yet (sendedNew
    // 0). The hash 4000000000 is above 2147483647, so it checks that a value past the signed
    // 32-bit range still goes out unchanged.
    QVariantMap row { { "pageId", pageId },
        { "url", QString(page + QStringLiteral("/item")) },
        { "href", QStringLiteral("<a href=item>Item</a>") },
        { "title", QStringLiteral("Item") },
        { "hash", QVariant(4000000000LL) },
        { "date", QVariant(1700000000) },
        { "channelId", QVariant(0) },
        { "syncHash", hashOf(0xab) },
        { "device", QVariant(0) },
        { "sendedNew", QVariant(0) } };
    // An override replaces the default; an empty QVariant() override stores NULL.
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        row.insert(it.key(), it.value());
    // QVariantMap keeps its keys sorted, and keys() and values() come back in that same order, so
    // each placeholder lines up with its column.
    QStringList marks;
    for (int i = 0; i < row.size(); ++i)
        marks << QStringLiteral("?");
    const QString error = db.exec(QStringLiteral("INSERT INTO link(%1) VALUES (%2)")
                                      .arg(row.keys().join(QLatin1Char(',')), marks.join(QLatin1Char(','))),
        row.values());
    // A failed insert only produces a warning; the returned max(id) is then the previous newest
    // link.
    if (!error.isEmpty())
        qWarning() << error;
    return db.value(QStringLiteral("SELECT max(id) FROM link")).toLongLong();
}

QList<QVariantMap> TestSyncNewLinks::records(const QString &file) const
{
    QList<QVariantMap> read;
    if (SyncLinksFile::read(file, &read) != SyncLinksFile::ReadStatus::Complete)
        qWarning() << "incomplete file" << file;
    return read;
}

std::unique_ptr<Sync> TestSyncNewLinks::startSync(const FakeFramedServer &server)
{
    // The fake server listens on the local host; its port changes with every server instance, so
    // it is set anew for each test.
    m_install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.1"));
    m_install.setSetting(QStringLiteral("network/serverPort"), server.serverPort());
    SyncTimings timings;
    // Short intervals let the QTRY waits, which default to five seconds, see several passes.
    timings.checkInterval = 200;
    timings.followUpInterval = 100;
    return std::make_unique<Sync>(QStringLiteral("12"), QStringLiteral("34"), timings);
}

void TestSyncNewLinks::sendsTheLinksThisDeviceFound()
{
    // The url carries a literal %1, and the title holds a % sign, quotes and a non-ASCII letter;
    // the request must carry each of them exactly as written.
    const qint64 id = addLink(QStringLiteral("http://example.com/news"),
        { { "url", QStringLiteral("http://example.com/a?x=%1") },
            { "title", QStringLiteral("Über 100% \"neu\"") },
            { "href", QStringLiteral("<a href=\"/a\">a</a>") } });

    FakeFramedServer server;
    QStringList invalid;
    int answered = 0;
    // The first request goes unanswered; the later ones get an empty reply.
    server.setHandler([&](const QByteArray &request) {
        QJsonParseError error;
        QJsonDocument::fromJson(request, &error);
        if (error.error != QJsonParseError::NoError)
            invalid << QString::fromUtf8(request);
        // Only the very first call closes without a reply, because the counter is 0 only then.
        return answered++ == 0 ? Reply::close() : Reply::text("{}");
    });
    const auto sync = startSync(server);

    QTRY_VERIFY(server.requests().size() >= 1);
    // The expected item in order: syncHash, the unquoted hash 4000000000, the date, then url,
    // title, page and href in base64, and channel 0.
    const QString sent = QStringLiteral(R"(,"lnk":{"new":[["%1",4000000000,1700000000,"%2","%3",)"
                                        R"("aHR0cDovL2V4YW1wbGUuY29tL25ld3M=","%4",0]]})")
                             .arg(hashOf(0xab),
                                 b64(QStringLiteral("http://example.com/a?x=%1")),
                                 b64(QStringLiteral("Über 100% \"neu\"")),
                                 b64(QStringLiteral("<a href=\"/a\">a</a>")));
    // contains rather than equality, because the request holds more than this list.
    QVERIFY2(server.requests().first().contains(sent.toUtf8()), server.requests().first().constData());
    // No reply: the link stays unsent and goes out again.
    QTRY_VERIFY(server.requests().size() >= 2);
    QVERIFY(server.requests().at(1).contains(sent.toUtf8()));
    // The answered request is acknowledged, the one closed unanswered is
    // not. kv_sync goes on polling meanwhile, each poll with an
    // acknowledgement of its own, so the place of the first one tells.
    QTRY_VERIFY(server.requests().size() >= 3);
    // Request 0 went unanswered and request 1 was answered, so the first acknowledgement sits at
    // index 2 only if the closed request got none.
    QCOMPARE(server.requests().indexOf(FakeFramedServer::acknowledgement()), 2);
    // The link is marked sent only after an answered request.
    QTRY_COMPARE(value(QStringLiteral("SELECT sendedNew FROM link WHERE id = ?"), { id }).toInt(), 1);

    // NULL columns still make a request a JSON parser takes.
    const int before = server.requests().size();
    // A NULL syncHash goes out as "", and a NULL hash and date go out as 0, followed directly by
    // the url string.
    const QByteArray nullItem = QByteArrayLiteral(",\"lnk\":{\"new\":[[\"\",0,0,\"");
    addLink(QStringLiteral("http://example.com/news"),
        { { "hash", QVariant() }, { "date", QVariant() }, { "title", QVariant() }, { "syncHash", QVariant() } });
    QTRY_VERIFY(server.requests().mid(before).join().contains(nullItem));
    // Every link ends up sent, the NULL one included.
    QTRY_COMPARE(value(QStringLiteral("SELECT count(*) FROM link WHERE sendedNew = 0")).toInt(), 0);
    QCOMPARE(invalid, QStringList());
}

void TestSyncNewLinks::collectsOnlyLinksReadyToGo()
{
    const SqlConnection db(m_file);
    // syncId 0 means the server has not numbered this channel yet.
    QCOMPARE(db.exec(QStringLiteral("INSERT INTO channel(id, name, syncId) VALUES (3, 'Unnumbered', 0)")), QString());
    const QString page = QStringLiteral("http://example.com/news");
    // Each of the three links is held back for a different reason: an unnumbered channel, another
    // device's link, or one already sent.
    addLink(page, { { "channelId", 3 }, { "syncHash", hashOf(1) } });
    addLink(page, { { "device", 1 }, { "syncHash", hashOf(2) } });
    addLink(page, { { "sendedNew", 1 }, { "syncHash", hashOf(3) } });

    SyncNewLinks step;
    // With nothing ready, collectLinks returns an empty string rather than an empty list.
    QCOMPARE(step.collectLinks(), QString());

    // Once the server has numbered the channel, its link goes, with that number.
    QCOMPARE(db.exec(QStringLiteral("UPDATE channel SET syncId = 77 WHERE id = 3")), QString());
    const QString items = step.collectLinks();
    // The item starts with its syncHash and ends with the server's number 77, not the local
    // channel id 3.
    QVERIFY2(items.startsWith(QStringLiteral("[\"") + hashOf(1)) && items.endsWith(QStringLiteral(",77]")),
        qPrintable(items));
    // commitQueue marks the queued link as sent, so the next collectLinks finds nothing.
    QVERIFY(step.commitQueue());
    QCOMPARE(step.collectLinks(), QString());
    // Device 1's link is never collected, so it stays unsent.
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM link WHERE sendedNew = 0")).toInt(), 1); // device 1's
}

void TestSyncNewLinks::collectsAtMostOneBatchAPass()
{
    const SqlConnection db(m_file);
    const qint64 first = addLink(QStringLiteral("http://example.com/news"));
    // Copies the first link PassLimits::links times, each url getting its i appended, which leaves
    // cap + 1 unsent links in total.
    QCOMPARE(db.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                    "INSERT INTO link(pageId, url, title, hash, date, channelId, syncHash, device, "
                                    "sendedNew) SELECT pageId, url || i, title, hash, date, 0, syncHash, 0, 0 "
                                    "FROM n, link WHERE link.id = ?")
                         .arg(kv::PassLimits::links),
                 { first }),
        QString());

    SyncNewLinks step;
    const SyncLogTail log;
    // The number of "],[" separators plus one gives the item count: the first batch holds exactly
    // the cap, leaving one link.
    QCOMPARE(step.collectLinks().count(QStringLiteral("],[")) + 1, kv::PassLimits::links);
    QCOMPARE(log.lines(),
        QStringList { QStringLiteral("SyncNewLinks: new links from this device: %1").arg(kv::PassLimits::links) });
    // One link is left, so the step reports that more items are waiting.
    QVERIFY(step.leftItemsWaiting());
    QVERIFY(step.commitQueue());
    // The queue is emptied after committing, before the next collect.
    step.clearQueue();
    // The second batch carries the single remaining link, and after it nothing waits.
    QCOMPARE(step.collectLinks().count(QStringLiteral("],[")) + 1, 1);
    QVERIFY(!step.leftItemsWaiting());
    QVERIFY(step.commitQueue());
    QCOMPARE(step.collectLinks(), QString());
}

void TestSyncNewLinks::registersThePageAndWritesTheLink()
{
    const SyncLogTail log;
    SyncNewLinks step;
    // The title mixes a non-ASCII letter with +, / and =, the characters that matter in base64.
    QVERIFY(step.applyLinks(list({ item(1,
        QStringLiteral("http://new.example.com/p/1"),
        QStringLiteral("http://new.example.com/p"),
        QStringLiteral("0"),
        QStringLiteral("Ä+/= title")) })));

    const QVariantMap page = SqlConnection(m_file).rows(QStringLiteral("SELECT id, local, sended FROM page")).value(0);
    // The page arrived from another device, so local is 0; sended is 1 so that this device does
    // not send it back.
    QCOMPARE(page.value("local").toInt(), 0);
    QCOMPARE(page.value("sended").toInt(), 1);
    // The page's host new.example.com is stored as example.com.
    QCOMPARE(value(QStringLiteral("SELECT group_concat(host) FROM host")).toString(), QStringLiteral("example.com"));
    const QVariantMap config =
        SqlConnection(m_file).rows(QStringLiteral("SELECT pageId, hostId, timer, top, browser FROM config")).value(0);
    QCOMPARE(config.value("pageId"), page.value("id"));
    QCOMPARE(config.value("hostId"), value(QStringLiteral("SELECT id FROM host")));
    // A page registered from a received link gets a config row with these defaults: timer 1, top
    // 0, browser Chrome.
    QCOMPARE(config.value("timer").toInt(), 1);
    QCOMPARE(config.value("top").toInt(), 0);
    QCOMPARE(config.value("browser").toString(), QStringLiteral("Chrome"));

    // One reply yields one file.
    QCOMPARE(files().size(), 1);
    const QList<QVariantMap> written = records(files().first());
    QCOMPARE(written.size(), 1);
    const QVariantMap expected { { SyncLinksFile::channelIdKey, QStringLiteral("0") },
        { SyncLinksFile::dateKey, QStringLiteral("1700000000") },
        { SyncLinksFile::hashKey, QStringLiteral("101") },
        { SyncLinksFile::hrefKey, QStringLiteral("<a>Ä+/= title</a>") },
        { SyncLinksFile::pageIdKey, page.value("id").toString() },
        { SyncLinksFile::syncHashKey, hashOf(1) },
        { SyncLinksFile::titleKey, QStringLiteral("Ä+/= title") },
        { SyncLinksFile::urlKey, QStringLiteral("http://new.example.com/p/1") } };
    QCOMPARE(written.first(), expected);
    // Every value is written as a string, numbers included.
    for (const QVariant &v : written.first())
        QCOMPARE(v.userType(), int(QMetaType::QString));
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncNewLinksFile: 1 links written to file"),
                 QStringLiteral("SyncNewLinksFile: \tnew pages from new links: 1") }),
        qPrintable(log.text()));
}

void TestSyncNewLinks::registersEachNewPageAndSiteOnce()
{
    const QString first = QStringLiteral("http://a.site.test/one");
    const QString second = QStringLiteral("http://b.site.test/two");
    const QString known = QStringLiteral("http://known.test/");
    const SqlConnection db(m_file);
    // An existing page: links on it reuse its id, and it is not counted as new.
    QCOMPARE(db.exec(QStringLiteral("INSERT INTO page(url, local) VALUES (?, 1)"), { known }), QString());
    const SyncLogTail log;
    SyncNewLinks step;
    // `first` appears three times and `known` once, yet only the two unknown pages are registered.
    QVERIFY(step.applyLinks(list({ item(1, first + QStringLiteral("/1"), first),
        item(2, second + QStringLiteral("/2"), second),
        item(3, first + QStringLiteral("/3"), first),
        item(4, known + QStringLiteral("4"), known),
        item(5, first + QStringLiteral("/5"), first) })));

    // known, first and second: three pages, and one config row for each of the two new pages.
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM page")).toInt(), 3);
    // a.site.test and b.site.test share the single host site.test.
    QCOMPARE(db.value(QStringLiteral("SELECT group_concat(host) FROM host")).toString(), QStringLiteral("site.test"));
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM config")).toInt(), 2);
    const QList<QVariantMap> written = records(files().value(0));
    QCOMPARE(written.size(), 5);
    const QStringList pageIds { db.value(QStringLiteral("SELECT id FROM page WHERE url = ?"), { first }).toString(),
        db.value(QStringLiteral("SELECT id FROM page WHERE url = ?"), { second }).toString(),
        db.value(QStringLiteral("SELECT id FROM page WHERE url = ?"), { known }).toString() };
    QStringList got;
    for (const QVariantMap &record : written)
        got << record.value(SyncLinksFile::pageIdKey).toString();
    // Records follow the order of the reply, each holding its page's id.
    QCOMPARE(got, (QStringList { pageIds[0], pageIds[1], pageIds[0], pageIds[2], pageIds[0] }));
    QVERIFY(log.holdsInOrder({ QStringLiteral("SyncNewLinksFile: 5 links written to file"),
        QStringLiteral("SyncNewLinksFile: \tnew pages from new links: 2") }));
}

void TestSyncNewLinks::mapsServerChannelsToLocalOnes()
{
    const SqlConnection db(m_file);
    // Channel 4 has server number 55; channel 5 is not numbered yet.
    QCOMPARE(db.exec(QStringLiteral("INSERT INTO channel(id, name, syncId) VALUES (4, 'Numbered', 55), "
                                    "(5, 'Not numbered yet', 0)")),
        QString());
    const QString page = QStringLiteral("http://example.com/news");
    const SyncLogTail log;
    SyncNewLinks step;
    // Server channel 99 is unknown and maps to 0, 55 maps to local 4, and both "0" and "00" map to
    // 0.
    QVERIFY(step.applyLinks(list({ item(1, page + QStringLiteral("/1"), page, QStringLiteral("99")),
        item(2, page + QStringLiteral("/2"), page, QStringLiteral("55")),
        item(3, page + QStringLiteral("/3"), page, QStringLiteral("99")),
        item(4, page + QStringLiteral("/4"), page, QStringLiteral("0")),
        item(5, page + QStringLiteral("/5"), page, QStringLiteral("00")) })));

    QStringList channels;
    for (const QVariantMap &record : records(files().value(0)))
        channels << record.value(SyncLinksFile::channelIdKey).toString();
    QCOMPARE(channels, (QStringList { "0", "4", "0", "0", "0" }));
    // The search error is logged once, even though two items name channel 99.
    QCOMPARE(log.count(QStringLiteral("SyncLinksFile: channel search error")), 1);
}

void TestSyncNewLinks::skipsItemsThatMakeNoLink_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("kept");
    const QString page = b64(QStringLiteral("http://example.com/news"));
    const QString url = b64(QStringLiteral("http://example.com/x"));
    // A well-formed url, title, page and href, which the rows below reuse around a faulty field.
    const QString rest = QStringLiteral(R"("%1","dGl0bGU=","%2","aHJlZg==")").arg(url, page);
    QTest::newRow("empty title") << QStringLiteral(R"(["%1",1,2,"%2","","%3","aHJlZg==",0])").arg(hashOf(9), url, page)
                                 << true;
    // The rows differ from a good item in one field each. 4294967296 is 2^32, one past the largest
    // unsigned 32-bit value.
    QTest::newRow("channel no number") << QStringLiteral(R"(["%1",1,2,%2,x7])").arg(hashOf(9), rest) << false;
    QTest::newRow("negative channel") << QStringLiteral(R"(["%1",1,2,%2,-7])").arg(hashOf(9), rest) << false;
    QTest::newRow("seven values") << QStringLiteral(R"(["%1",1,2,%2])").arg(hashOf(9), rest) << false;
    QTest::newRow("nine values") << QStringLiteral(R"(["%1",1,2,%2,0,0])").arg(hashOf(9), rest) << false;
    QTest::newRow("hash no number") << QStringLiteral(R"(["%1",1.5,2,%2,0])").arg(hashOf(9), rest) << false;
    QTest::newRow("hash past 32 bits") << QStringLiteral(R"(["%1",4294967296,2,%2,0])").arg(hashOf(9), rest) << false;
    QTest::newRow("empty date") << QStringLiteral(R"(["%1",1,,%2,0])").arg(hashOf(9), rest) << false;
    QTest::newRow("no page address")
        << QStringLiteral(R"(["%1",1,2,"%2","dGl0bGU=","","aHJlZg==",0])").arg(hashOf(9), url) << false;
}

void TestSyncNewLinks::skipsItemsThatMakeNoLink()
{
    QFETCH(QString, item);
    QFETCH(bool, kept);
    // The :: is needed because the QFETCH variable `item` hides the helper of the same name.
    const QString good = ::item(1, QStringLiteral("http://example.com/ok"), QStringLiteral("http://example.com/news"));
    const SyncLogTail log;
    SyncNewLinks step;
    // The tested item sits between two good ones, so the test also checks that skipping it does
    // not stop the rest.
    QVERIFY(step.applyLinks(list({ good, item, good })));

    const QList<QVariantMap> written = records(files().value(0));
    QCOMPARE(written.size(), kept ? 3 : 2);
    if (kept) {
        const QVariantMap record = written.at(1);
        QCOMPARE(record.value(SyncLinksFile::titleKey).toString(), QString());
        QCOMPARE(record.value(SyncLinksFile::urlKey).toString(), QStringLiteral("http://example.com/x"));
        QCOMPARE(record.value(SyncLinksFile::hrefKey).toString(), QStringLiteral("href"));
        QCOMPARE(record.value(SyncLinksFile::dateKey).toString(), QStringLiteral("2"));
    } else {
        // When the middle item is skipped, index 1 holds the second good item.
        QCOMPARE(written.at(1).value(SyncLinksFile::urlKey).toString(), QStringLiteral("http://example.com/ok"));
        QCOMPARE(log.indexOf(QStringLiteral("SyncNewLinks: item skipped")) >= 0, true);
    }
}

void TestSyncNewLinks::twoRepliesInOneSecondGiveTwoFiles()
{
    const QString page = QStringLiteral("http://example.com/news");
    SyncNewLinks step;
    // Two replies in a row, most likely within the same second, must still get separate file
    // names.
    QVERIFY(step.applyLinks(list({ item(1, page + QStringLiteral("/1"), page) })));
    QVERIFY(step.applyLinks(
        list({ item(2, page + QStringLiteral("/2"), page), item(3, page + QStringLiteral("/3"), page) })));

    const QStringList written = files();
    QCOMPARE(written.size(), 2);
    // The three records are split across the two files.
    QCOMPARE(records(written.at(0)).size() + records(written.at(1)).size(), 3);
}

void TestSyncNewLinks::anUnusableFolderLeavesTheReplyUnacknowledged()
{
    // CI runs as root, so a plain file in the folder's place stands for an
    // unusable folder.
    const QString place = folder();
    // A plain file where the folder should be makes opening a file there fail.
    QVERIFY(QDir(place).removeRecursively());
    QFile blocker(place);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const QString page = QStringLiteral("http://example.com/news");
    const QByteArray reply =
        QStringLiteral(R"({"lnk":{"new":%1}})")
            .arg(list({ item(1, page + QStringLiteral("/1"), page), item(2, page + QStringLiteral("/2"), page) }))
            .toUtf8();
    FakeFramedServer server;
    bool acknowledged = false;
    // The hook sees the acknowledgement, after which the handler answers {} instead of the links.
    server.setAcknowledgementHook([&](int) {
        acknowledged = true;
    });
    server.setHandler([&](const QByteArray &) {
        // Until acknowledged, every pass gets the same reply again.
        return Reply::text(acknowledged ? QByteArray("{}") : reply);
    });
    const SyncLogTail log;
    auto sync = startSync(server);

    QTRY_VERIFY(log.count(QStringLiteral("SyncAll: not acknowledged")) >= 1);
    QVERIFY(log.indexOf(QStringLiteral("SyncNewLinksFile: error of opening file")) >= 0);
    QVERIFY(!acknowledged);
    // With the blocker gone, the next pass stores the resent reply and acknowledges it.
    QVERIFY(QFile::remove(place));

    QTRY_VERIFY(acknowledged);
    // Sync is stopped before counting, so no further pass adds files or acknowledgements.
    sync.reset();
    const QStringList written = files();
    QCOMPARE(written.size(), 1);
    QCOMPARE(records(written.first()).size(), 2);
    // The failed pass sent no acknowledgement, so exactly one appears.
    QCOMPARE(server.requests().count(FakeFramedServer::acknowledgement()), 1);
}

void TestSyncNewLinks::kvScannerStoresTheReceivedLinks()
{
    const SqlConnection db(m_file);
    // Server channel 61 belongs to local channel 6.
    QCOMPARE(db.exec(QStringLiteral("INSERT INTO channel(id, name, syncId) VALUES (6, 'Numbered', 61)")), QString());
    const QString page = QStringLiteral("http://example.com/news");
    const QString reply = list({ item(1, page + QStringLiteral("/1"), page, QStringLiteral("61")),
        item(2, page + QStringLiteral("/2"), page) });
    SyncNewLinks step;
    QVERIFY(step.applyLinks(reply));
    const QString file = files().value(0);

    kv::test::Scheduler scanner(m_install);
    scanner.setTimings(QStringLiteral("linkImport=200"));
    QVERIFY(scanner.start());
    // The scanner removes a file once it has imported it.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(file), 15000);
    const QString pageId = db.value(QStringLiteral("SELECT id FROM page WHERE url = ?"), { page }).toString();
    const QList<QVariantMap> stored =
        db.rows(QStringLiteral("SELECT url, pageId, channelId, device, sendedNew, hash, date FROM link ORDER BY url"));
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0).value("url").toString(), page + QStringLiteral("/1"));
    QCOMPARE(stored.at(0).value("hash").toLongLong(), 101);
    // Channel 61 was stored as local 6; the second item had channel 0.
    QCOMPARE(stored.at(0).value("channelId").toInt(), 6);
    QCOMPARE(stored.at(1).value("channelId").toInt(), 0);
    for (const QVariantMap &link : stored) {
        QCOMPARE(link.value("pageId").toString(), pageId);
        // device 1 marks links from another device, and sendedNew 1 keeps them from going back
        // out.
        QCOMPARE(link.value("device").toInt(), 1);
        QCOMPARE(link.value("sendedNew").toInt(), 1);
        QCOMPARE(link.value("date").toLongLong(), 1700000000);
    }

    // The same reply once more: the file goes, the links stay once.
    QVERIFY(step.applyLinks(reply));
    QTRY_VERIFY_WITH_TIMEOUT(files().isEmpty(), 15000);
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM link")).toInt(), 2);
}

void TestSyncNewLinks::anotherUsersLinksWaitForTheirUser()
{
    const QString page = QStringLiteral("http://example.com/news");
    SyncNewLinks step; // on user 12's database
    QVERIFY(step.applyLinks(list({ item(1, page + QStringLiteral("/1"), page) })));
    const QString waiting = files().value(0);

    // User 13 logs in; an empty file of theirs shows when their import ran.
    const QString other = m_install.addUser(13);
    // An empty file in user 13's folder acts as a marker: its removal shows the import ran for
    // user 13.
    const QString otherFile = SyncLinksFile::write(SyncLinksFile::folder(SyncLinksFile::folderName(other)), {});
    QVERIFY(!otherFile.isEmpty());
    {
        kv::test::Scheduler scanner(m_install);
        scanner.setTimings(QStringLiteral("linkImport=200"));
        QVERIFY(scanner.start());
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(otherFile), 15000);
        // The scanner is closed before switching back, so only the next scanner runs for user 12.
        QVERIFY(scanner.close());
    }
    // User 12's file waits untouched while user 13 is the active user.
    QVERIFY(QFile::exists(waiting));
    QCOMPARE(SqlConnection(other).value(QStringLiteral("SELECT count(*) FROM link")).toInt(), 0);

    // User 12 again: their links arrive.
    m_install.setSetting(QStringLiteral("about/dbPath"), m_file);
    kv::test::Scheduler scanner(m_install);
    scanner.setTimings(QStringLiteral("linkImport=200"));
    QVERIFY(scanner.start());
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(waiting), 15000);
    // The imported link is stored as another device's link (device 1).
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM link WHERE device = 1")).toInt(), 1);
}

QTEST_GUILESS_MAIN(TestSyncNewLinks)
#include "tst_syncnewlinks.moc"
