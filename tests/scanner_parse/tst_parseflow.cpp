#include <QTest>

#include "tests/scanner_parse/parsefixture.h"

using kv::scanner::LinkRecord;
using kv::scanner::ScannerData;
using kv::test::ParseFixture;
using kv::test::TestParser;

namespace {

const QString leadPath = QStringLiteral("BODY>DIV:nth-child(2)>DIV:nth-child(1);DIV.content>DIV.lead");
const QString sportPath = QStringLiteral("DIV#sport>UL:nth-child(1);DIV#sport>UL(1)");
const QString promoPath = QStringLiteral("DIV#promo;DIV#promo");

// harbour.html, or the same page after the sport list and the advertising
// block lost their ids (the paths that name them no longer resolve).
QByteArray harbourPage(bool blocksPresent)
{
    QByteArray html = kv::test::htmlFixture(QStringLiteral("harbour.html"));
    if (!blocksPresent) {
        html.replace("id=\"sport\"", "id=\"sport-gone\"");
        html.replace("id=\"promo\"", "id=\"promo-gone\"");
    }
    return html;
}

int linksOfChannel(const QList<LinkRecord> &links, int channel)
{
    return int(std::count_if(links.cbegin(), links.cend(), [channel](const LinkRecord &link) {
        return link.channelId == channel;
    }));
}

} // namespace

class TestParseFlow : public QObject
{
    Q_OBJECT

private slots:
    // A block's history over scans in which it is found ("1") or missing
    // ("0"): the last three scans, oldest first, and broken after three
    // misses in a row (never for a ban block).
    void keepsBlockHistory_data()
    {
        QTest::addColumn<bool>("ban");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("presence");
        QTest::addColumn<QStringList>("samples");
        QTest::addColumn<QString>("broken");

        QTest::newRow("missing three times, then found") << false << QString() << QStringLiteral("10001")
                                                         << QStringList { QStringLiteral("1"),
                                                                QStringLiteral("10"),
                                                                QStringLiteral("100"),
                                                                QStringLiteral("000"),
                                                                QStringLiteral("001") }
                                                         << QStringLiteral("00010");
        QTest::newRow("long history") << false << QStringLiteral("11") << QStringLiteral("100001")
                                      << QStringList { QStringLiteral("111"),
                                             QStringLiteral("110"),
                                             QStringLiteral("100"),
                                             QStringLiteral("000"),
                                             QStringLiteral("000"),
                                             QStringLiteral("001") }
                                      << QStringLiteral("000110");
        QTest::newRow("ban block never broken") << true << QString() << QStringLiteral("10001")
                                                << QStringList { QStringLiteral("1"),
                                                       QStringLiteral("10"),
                                                       QStringLiteral("100"),
                                                       QStringLiteral("000"),
                                                       QStringLiteral("001") }
                                                << QStringLiteral("00000");
        // A history written longer than three scans by someone else is cut back
        // instead of growing for ever.
        QTest::newRow("over-long stored history") << false << QStringLiteral("0000") << QStringLiteral("1")
                                                  << QStringList { QStringLiteral("001") } << QStringLiteral("0");
    }

    void keepsBlockHistory()
    {
        QFETCH(bool, ban);
        QFETCH(QString, stored);
        QFETCH(QString, presence);
        QFETCH(QStringList, samples);
        QFETCH(QString, broken);

        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        const int blockId = 12;
        QVERIFY(fixture.addBlock(11, leadPath, false, 3, QStringLiteral("111")));
        QVERIFY(fixture.addBlock(blockId, ban ? promoPath : sportPath, ban, 4, stored));
        QVERIFY(fixture.exec(QStringLiteral("update block set broken = 1 where id = ?"), { blockId }));

        TestParser parser;
        for (int scan = 0; scan < presence.size(); ++scan) {
            const bool present = presence.at(scan) == QLatin1Char('1');
            ScannerData data = ParseFixture::page(harbourPage(present), false, kv::test::scanTime + 60 * scan);
            parser.parse(&data);

            const QVariantList row = fixture.row(QStringLiteral("select sample, broken from block where id = 12"));
            QCOMPARE(row.size(), 2);
            QCOMPARE(row.at(0).toString(), samples.at(scan));
            QCOMPARE(row.at(1).toInt(), broken.at(scan) == QLatin1Char('1') ? 1 : 0);
            // The sport list's links come only while it is found; the lead
            // block is always read.
            QCOMPARE(linksOfChannel(parser.links(), 4), present && !ban ? 2 : 0);
            QCOMPARE(linksOfChannel(parser.links(), 3), 5);
            QCOMPARE(fixture.row(QStringLiteral("select sample from block where id = 11")).value(0).toString(),
                QStringLiteral("111"));
        }
    }

    // The page's title and scan time, the configuration's cookie and its count
    // of unread links stored by earlier scans are written back; the record
    // reports the links found and its feed list is consumed.
    void writesScanResults()
    {
        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        QVERIFY(fixture.addBlock(11, leadPath, false, 3, QStringLiteral("1")));
        QVERIFY(fixture.addLink(QStringLiteral("http://harbour.example.org/old/1.html"), 3600));
        QVERIFY(fixture.addLink(QStringLiteral("http://harbour.example.org/old/2.html"), 30 * 86400));
        QVERIFY(fixture.addLink(QStringLiteral("http://harbour.example.org/old/3.html"), 3600, 1));
        QVERIFY(fixture.addLink(QStringLiteral("http://other.example.org/1.html"), 3600, 0, 9));

        TestParser parser;
        ScannerData data = ParseFixture::page(harbourPage(true));
        data.rss << QByteArray("<rss><channel><item><title>x</title></item></channel></rss>");
        parser.parse(&data);

        QCOMPARE(data.changes, 5);
        QCOMPARE(parser.links().size(), 5);
        QVERIFY(data.rss.isEmpty());
        QCOMPARE(fixture.row(QStringLiteral("select title, timeupdate from page where id = 5")),
            QVariantList({ QStringLiteral("Harbour Gazette - Front page"), qlonglong(kv::test::scanTime) }));
        const QVariantList config =
            fixture.row(QStringLiteral("select changesCount, cookie from config where pageId = 5"));
        QCOMPARE(config.value(0).toInt(), 2);
        QCOMPARE(config.value(1).toByteArray(), QByteArray("session=abc; lang=en"));
        QCOMPARE(fixture.row(QStringLiteral("select sample, broken from block where id = 11")).value(0).toString(),
            QStringLiteral("11"));

        // The next parse starts afresh.
        ScannerData empty = ParseFixture::page(QByteArray("<html><head></head><body><p>Closed</p></body></html>"));
        empty.changes = 42;
        parser.parse(&empty);
        QCOMPARE(empty.changes, 0);
        QVERIFY(parser.links().isEmpty());
        QCOMPARE(fixture.row(QStringLiteral("select sample from block where id = 11")).value(0).toString(),
            QStringLiteral("110"));
    }

    // A first scan reads the whole body: every block's history is written back
    // unchanged and its broken flag cleared, and the links are stored as read.
    void firstScanKeepsHistoryAndStoresLinksAsRead()
    {
        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        QVERIFY(fixture.addBlock(11, leadPath, false, 3, QStringLiteral("10")));
        QVERIFY(fixture.addBlock(12, QStringLiteral("DIV#nowhere"), false, 4, QStringLiteral("000")));
        QVERIFY(fixture.addBlock(13, promoPath, true, 0, QString()));
        QVERIFY(fixture.exec(QStringLiteral("update block set broken = 1")));

        TestParser parser;
        ScannerData data = ParseFixture::page(harbourPage(true), true);
        parser.parse(&data);

        const QList<LinkRecord> links = parser.links();
        QCOMPARE(links.size(), 9);
        QCOMPARE(data.changes, 9);
        for (const LinkRecord &link : links) {
            QCOMPARE(link.showed, 1);
            QCOMPARE(link.channelId, 0);
        }
        QCOMPARE(fixture
                     .row(QStringLiteral("select group_concat(coalesce(sample, '') || ':' || broken, ' ') "
                                         "from (select * from block order by id)"))
                     .value(0)
                     .toString(),
            QStringLiteral("10:0 000:0 :0"));
    }

    // A document without a head, or without a body after it, gives no links
    // and leaves the page, its blocks and its configuration as they were.
    void documentWithoutBodyChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("no head") << QByteArray(
            "<html><body><a href=\"/news/1.html\">A story long enough</a></body></html>");
        QTest::newRow("body before head")
            << QByteArray("<body><a href=\"/news/1.html\">A story long enough</a></body><head></head>");
        QByteArray cut("<html><head></head>");
        cut.append('\0');
        cut.append("<body><a href=\"/news/1.html\">A story long enough</a></body></html>");
        QTest::newRow("zero byte before the body") << cut;
    }

    void documentWithoutBodyChangesNothing()
    {
        QFETCH(QByteArray, content);
        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        QVERIFY(fixture.addBlock(11, leadPath, false, 3, QStringLiteral("11")));

        TestParser parser;
        ScannerData data = ParseFixture::page(content);
        data.rss << QByteArray("<rss></rss>");
        parser.parse(&data);

        QCOMPARE(data.changes, 0);
        QVERIFY(parser.links().isEmpty());
        QVERIFY(data.rss.isEmpty());
        QCOMPARE(fixture.row(QStringLiteral("select title, timeupdate from page where id = 5")),
            QVariantList({ QStringLiteral("old title"), qlonglong(0) }));
        QCOMPARE(fixture.row(QStringLiteral("select sample from block where id = 11")).value(0).toString(),
            QStringLiteral("11"));
        QCOMPARE(fixture.row(QStringLiteral("select cookie from config where pageId = 5")).value(0).toString(),
            QStringLiteral("old"));
        QVERIFY(fixture.scannerLog().contains(QStringLiteral("page 5 has no body")));
    }

    // One parser reads page after page and keeps what it worked out of the
    // addresses and the stored links for the next: a page under another base
    // address names other addresses with the same hrefs, a link stored
    // meanwhile is known at the next parse and one no longer stored is new
    // again.
    void followsBaseAddressAndStoredLinksFromPageToPage()
    {
        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        QVERIFY(fixture.addBlock(11, leadPath, false, 3, QStringLiteral("1")));
        TestParser parser;
        auto parseWith = [&](const QString &baseUrl) {
            ScannerData data = ParseFixture::page(harbourPage(true));
            data.baseUrl = QUrl(baseUrl);
            parser.parse(&data);
            QStringList urls;
            for (const LinkRecord &link : parser.links())
                urls << link.url.toString();
            urls.sort();
            return urls;
        };

        const QString home = QStringLiteral("http://harbour.example.org/");
        const QStringList links = parseWith(kv::test::pageAddress);
        QCOMPARE(links.size(), 5);
        // The page's relative hrefs, not its absolute one, move with the base.
        QStringList mirrored;
        for (const QString &url : links) {
            mirrored << (url.startsWith(home)
                    ? QStringLiteral("https://mirror.example.net:8443/") + url.mid(home.size())
                    : url);
        }
        mirrored.sort();
        QCOMPARE(mirrored.filter(QStringLiteral("mirror.example.net")).size(), 4);
        QCOMPARE(parseWith(QStringLiteral("https://mirror.example.net:8443/harbour/index.html")), mirrored);
        QCOMPARE(parseWith(kv::test::pageAddress), links);

        QVERIFY(fixture.addLink(links.first(), 60));
        QCOMPARE(parseWith(kv::test::pageAddress), links.mid(1));
        QCOMPARE(parseWith(kv::test::pageAddress), links.mid(1));
        QVERIFY(fixture.exec(QStringLiteral("delete from link where url = ?"), { links.first() }));
        QCOMPARE(parseWith(kv::test::pageAddress), links);
    }

    // A page and a feed nested far deeper than the parser's limit are read
    // (the anchor deep inside is a link, the feed's item merged into it) and
    // the limit is logged with the page; one address written four ways is
    // one link.
    void readsHostilePageAsOneOrdinaryScan()
    {
        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));

        const QByteArray deep = QByteArray("<span>").repeated(20000);
        const QByteArray content = "<html><head></head><body>" + deep
            + "<a href=\"/news/deep.html\">A story at the bottom of a deep page</a>"
            + QByteArray("</span>").repeated(20000)
            + "<p><a href=\"/story\">One story in four spellings</a></p>"
              "<p><a href=\"/story#\">One story in four spellings</a></p>"
              "<p><a href=\"/story?\">One story in four spellings</a></p>"
              "<p><a href=\"http://harbour.example.org:80/story\">One story in four spellings</a></p></body></html>";
        const QByteArray feed = "<rss><channel><item><title>A story at the bottom of a deep page, told longer</title>"
                                "<link>http://harbour.example.org/news/deep.html</link><description>"
            + QByteArray("<b>").repeated(20000) + "Deep words" + "</description></item></channel></rss>";

        TestParser parser;
        ScannerData data = ParseFixture::page(content);
        data.rss << feed;
        parser.parse(&data);

        QStringList links;
        for (const LinkRecord &link : parser.links())
            links << link.url.toString() + QStringLiteral(" | ") + link.title + QStringLiteral(" | ")
                    + link.description;
        QCOMPARE(links,
            QStringList(
                { QStringLiteral("http://harbour.example.org/story | One story in four spellings | One story in "
                                 "four spellings"),
                    QStringLiteral("http://harbour.example.org/news/deep.html | A story at the bottom of a deep page, "
                                   "told longer | Deep words") }));
        const QString log = fixture.scannerLog();
        QVERIFY2(log.contains(QStringLiteral("page 5 nests elements deeper than 4096")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("a feed of page 5 nests elements deeper than 4096")), qPrintable(log));
    }
};

QTEST_GUILESS_MAIN(TestParseFlow)
#include "tst_parseflow.moc"
