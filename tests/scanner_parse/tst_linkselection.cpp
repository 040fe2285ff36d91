/*
 * Runs HtmlParser over the harbour.html fixture and over small generated pages, with blocks, spam
 * entries, keywords and known links seeded through ParseFixture, and checks which LinkRecords come
 * out and in what order. describe turns each record into "address showed channel", so a whole
 * result compares as one string list. The selectsLinks table gives the expected output for each
 * combination of blocks and filters. The other tests cover dropping of parent addresses, spellings
 * of one address, nested anchors, a reused parser after keywords change, record contents and
 * logged reasons, feed merging, the sync hash and the advertising lists. Each test that parses
 * makes its fixture before its parser.
 */
#include <QTest>

#include "tests/scanner_parse/parsefixture.h"

using kv::scanner::LinkRecord;
using kv::scanner::ScannerData;
using kv::test::ParseFixture;
using kv::test::TestParser;

namespace {

// The scheme and host that shortUrl strips and that absolute prepends; https or other ports are
// not stripped.
const QString site = QStringLiteral("http://harbour.example.org");

// The addresses of harbour.html that can become links.
const QString headline = QStringLiteral("/news/2024/harbour-wall-repairs-begin.html");
const QString ferry = QStringLiteral("/news/2024/ferry-fares-rise-in-april.html");
const QString lifeboat = QStringLiteral("/news/2024/lifeboat-crew-honoured.html");
const QString advert = QStringLiteral("http://ads.example.com/click?to=cruises");
const QString port = QStringLiteral("/news/2024/port-repairs.html");
const QString parking = QStringLiteral("/news/2024/parking-plan.html");
const QString archive = QStringLiteral("/news/2024/");
const QString secondPage = QStringLiteral("/news/2024/?page=2");
const QString rowing = QStringLiteral("/sport/2024/rowing-club-wins-regatta.html");
const QString football = QStringLiteral("/sport/2024/quay-football.html");
const QString promo = QStringLiteral("/promo/harbour-tours-discount.html");
const QString letters = QStringLiteral("/opinion/letters.html");

// The page's marked blocks: the lead stories (channel 3), the sport list
// (channel 4) and an advertising block that is banned.
struct FixtureBlock
{
    int id;
    QString path;
    bool ban;
    // The channel stored with the block, which becomes the channelId of links read from it; the
    // banned promo block has 0.
    int channel;
};
// "lost" names a block whose selector matches nothing in harbour.html, which
// buildsLinkRecordsAndLogsReasons confirms through the "is not found" log line.
const QHash<QString, FixtureBlock> fixtureBlocks = {
    { QStringLiteral("lead"),
        { 11, QStringLiteral("BODY>DIV:nth-child(2)>DIV:nth-child(1);DIV.content>DIV.lead"), false, 3 } },
    { QStringLiteral("sport"), { 12, QStringLiteral("DIV#sport>UL:nth-child(1);DIV#sport>UL(1)"), false, 4 } },
    { QStringLiteral("promo"), { 13, QStringLiteral("DIV#promo;DIV#promo"), true, 0 } },
    { QStringLiteral("lost"),
        { 14, QStringLiteral("BODY>DIV:nth-child(7)>UL:nth-child(1);DIV.gone>UL(1)"), false, 5 } },
};

QString shortUrl(const QUrl &url)
{
    // Strips the prefix only when the address starts with it: the advert, which is on another
    // host, stays whole.
    QString text = url.toString();
    if (text.startsWith(site))
        text.remove(0, site.size());
    return text;
}

// A link as the tables name it: short address, showed, channel.
QString kept(const QString &address, int showed, int channel)
{
    // For example, kept(ferry, 1, 3) is "/news/2024/ferry-fares-rise-in-april.html 1 3".
    return QStringLiteral("%1 %2 %3").arg(address).arg(showed).arg(channel);
}

// Keeps the parser's order, so every comparison with it checks the order too.
QStringList describe(const QList<LinkRecord> &links)
{
    QStringList out;
    for (const LinkRecord &link : links)
        out << kept(shortUrl(link.url), link.showed, link.channelId);
    return out;
}

// A page with a list of one anchor for each href, titles long enough to be
// kept.
QByteArray listPage(const QStringList &hrefs)
{
    // Each title ends with its index so that no two titles are equal: index 0 gives "A story with
    // a title long enough, number 0".
    QByteArray page = "<html><head><title>Index</title></head><body><ul>";
    for (int i = 0; i < hrefs.size(); ++i) {
        page += "<li><a href=\"" + hrefs.at(i).toUtf8() + "\">A story with a title long enough, number "
            + QByteArray::number(i) + "</a></li>";
    }
    return page + "</ul></body></html>";
}

QUrl absolute(const QString &address)
{
    // Only addresses that begin with '/' get the site prepended; "news/a.html" and full addresses
    // pass to QUrl unchanged.
    return QUrl(address.startsWith(QLatin1Char('/')) ? site + address : address);
}

} // namespace

class TestLinkSelection : public QObject
{
    Q_OBJECT

private slots:
    // Which links of the page are kept (and whether as read) under each
    // filter and their combinations. Blocks are named as in fixtureBlocks, a
    // trailing "-" marks a deleted block; keywords starting with "!" are block
    // keywords; known links are "address age-in-seconds [pageId]".
    void selectsLinks_data()
    {
        QTest::addColumn<QStringList>("blocks");
        QTest::addColumn<QStringList>("spam");
        QTest::addColumn<QStringList>("keywords");
        QTest::addColumn<QStringList>("known");
        QTest::addColumn<bool>("firstScan");
        QTest::addColumn<QStringList>("expected");

        // The blocks seeded in most rows; "lost" is left out.
        const QStringList marked = { QStringLiteral("lead"), QStringLiteral("sport"), QStringLiteral("promo") };
        const QStringList none;
        // Per block, from the address met last to the one met first. The
        // parking link stands in running text, the archive is a parent of the
        // lead stories, the page numbers are digits only.
        const QStringList blockLinks = { kept(port, 0, 3),
            kept(advert, 0, 3),
            kept(lifeboat, 0, 3),
            kept(ferry, 0, 3),
            kept(headline, 0, 3),
            kept(football, 0, 4),
            kept(rowing, 0, 4) };

        // The baseline: the two usable blocks give their seven links, all unread, and the banned
        // promo block gives none.
        QTest::newRow("blocks, no filter") << marked << none << none << none << false << blockLinks;

        QStringList withoutAdvert = blockLinks;
        // Index 1 of blockLinks is the advert.
        withoutAdvert.removeAt(1);
        QTest::newRow("spam entry") << marked << QStringList { QStringLiteral("ads.example.com") } << none << none
                                    << false << withoutAdvert;
        // A host spelled in capitals does not match, so nothing is dropped.
        QTest::newRow("spam is case-sensitive")
            << marked << QStringList { QStringLiteral("ADS.example.com") } << none << none << false << blockLinks;
        // A null entry is stored as SQL NULL, and the blank entries hold only spaces or a tab.
        QTest::newRow("empty and blank spam entries match nothing")
            << marked << QStringList { QString(), QStringLiteral("   "), QStringLiteral("\t") } << none << none << false
            << blockLinks;

        // Stored 604800 s before the scan is known; a second earlier it is not,
        // and another page's links never are.
        QStringList withoutFerry = blockLinks;
        // Index 3 is the ferry link, known because it was stored 604800 s before the scan; the
        // lifeboat, at 604801 s, and the rowing link, stored for page 9, stay.
        withoutFerry.removeAt(3);
        QTest::newRow("links of the last seven days") << marked << none << none
                                                      << QStringList { ferry + QStringLiteral(" 604800"),
                                                             lifeboat + QStringLiteral(" 604801"),
                                                             rowing + QStringLiteral(" 60 9") }
                                                      << false << withoutFerry;

        // A positive keyword keeps every link but stores as read (showed 1) those whose titles do
        // not match; here only the headline and the advert stay unread.
        QTest::newRow("positive keyword")
            << marked << none << QStringList { QStringLiteral("Harbours") } << none << false
            << QStringList { kept(port, 1, 3),
                   kept(advert, 0, 3),
                   kept(lifeboat, 1, 3),
                   kept(ferry, 1, 3),
                   kept(headline, 0, 3),
                   kept(football, 1, 4),
                   kept(rowing, 1, 4) };
        // A block keyword marks only the matching lifeboat story as read; every other link stays
        // unread.
        QTest::newRow("block keyword") << marked << none << QStringList { QStringLiteral("!lifeboats") } << none
                                       << false
                                       << QStringList { kept(port, 0, 3),
                                              kept(advert, 0, 3),
                                              kept(lifeboat, 1, 3),
                                              kept(ferry, 0, 3),
                                              kept(headline, 0, 3),
                                              kept(football, 0, 4),
                                              kept(rowing, 0, 4) };
        // "новостей" stems to "новост", which begins "Новости" and "новости:".
        QTest::newRow("russian keyword by its stem")
            << marked << none << QStringList { QStringLiteral("новостей") } << none << false
            << QStringList { kept(port, 0, 3),
                   kept(advert, 1, 3),
                   kept(lifeboat, 1, 3),
                   kept(ferry, 1, 3),
                   kept(headline, 1, 3),
                   kept(football, 0, 4),
                   kept(rowing, 1, 4) };
        // Only the football link matches the Russian block keyword and is stored as read.
        QTest::newRow("russian block keyword")
            << marked << none << QStringList { QStringLiteral("!спорт") } << none << false
            << QStringList { kept(port, 0, 3),
                   kept(advert, 0, 3),
                   kept(lifeboat, 0, 3),
                   kept(ferry, 0, 3),
                   kept(headline, 0, 3),
                   kept(football, 1, 4),
                   kept(rowing, 0, 4) };
        // The last matching word decides: "Lifeboat ... rescue" passes,
        // "Harbour ... storms" fails.
        QTest::newRow("block keyword then keyword")
            << marked << none << QStringList { QStringLiteral("!lifeboats"), QStringLiteral("rescue") } << none << false
            << QStringList { kept(port, 1, 3),
                   kept(advert, 1, 3),
                   kept(lifeboat, 0, 3),
                   kept(ferry, 1, 3),
                   kept(headline, 1, 3),
                   kept(football, 1, 4),
                   kept(rowing, 1, 4) };
        // Only the advert is left unread.
        QTest::newRow("keyword then block keyword")
            << marked << none << QStringList { QStringLiteral("harbour"), QStringLiteral("!storms") } << none << false
            << QStringList { kept(port, 1, 3),
                   kept(advert, 0, 3),
                   kept(lifeboat, 1, 3),
                   kept(ferry, 1, 3),
                   kept(headline, 1, 3),
                   kept(football, 1, 4),
                   kept(rowing, 1, 4) };
        // Title words match by their own stem too: "Ferry" does not begin with
        // the stem "ferri" but stems to it; "ёлка" does not begin with "елк"
        // (the stem of "ёлки") but stems to it.
        QTest::newRow("keyword equal to the stem of a title word")
            << marked << none << QStringList { QStringLiteral("ferry") } << none << false
            << QStringList { kept(port, 1, 3),
                   kept(advert, 1, 3),
                   kept(lifeboat, 1, 3),
                   kept(ferry, 0, 3),
                   kept(headline, 1, 3),
                   kept(football, 1, 4),
                   kept(rowing, 1, 4) };
        QTest::newRow("russian keyword equal to the stem of a title word")
            << marked << none << QStringList { QStringLiteral("ёлки") } << none << false
            << QStringList { kept(port, 0, 3),
                   kept(advert, 1, 3),
                   kept(lifeboat, 1, 3),
                   kept(ferry, 1, 3),
                   kept(headline, 1, 3),
                   kept(football, 1, 4),
                   kept(rowing, 1, 4) };
        // The result equals the baseline, as if no keyword were stored.
        QTest::newRow("keyword shorter than three letters is ignored")
            << marked << none << QStringList { QStringLiteral("on") } << none << false << blockLinks;

        // The spam entry drops the advert, the lifeboat link stored 100 s ago is known and
        // dropped, and the block keyword marks the ferry link as read, leaving five links.
        QTest::newRow("filters together")
            << marked << QStringList { QStringLiteral("ads.example") } << QStringList { QStringLiteral("!ferry fares") }
            << QStringList { lifeboat + QStringLiteral(" 100") } << false
            << QStringList {
                   kept(port, 0, 3), kept(ferry, 1, 3), kept(headline, 0, 3), kept(football, 0, 4), kept(rowing, 0, 4)
               };

        // A first scan reads the whole body, ban blocks and nofollow anchors
        // included (the page has a usable block), and stores everything as read.
        QTest::newRow("first scan") << marked << none << QStringList { QStringLiteral("harbour") } << none << true
                                    << QStringList { kept(letters, 1, 0),
                                           kept(promo, 1, 0),
                                           kept(football, 1, 0),
                                           kept(rowing, 1, 0),
                                           kept(port, 1, 0),
                                           kept(advert, 1, 0),
                                           kept(lifeboat, 1, 0),
                                           kept(ferry, 1, 0),
                                           kept(headline, 1, 0) };
        // Without a usable block the whole body is read, leaving out the ban
        // block and the nofollow anchor.
        QTest::newRow("only a ban block") << QStringList { QStringLiteral("promo") } << none << none << none << false
                                          << QStringList { kept(football, 0, 0),
                                                 kept(rowing, 0, 0),
                                                 kept(port, 0, 0),
                                                 kept(advert, 0, 0),
                                                 kept(lifeboat, 0, 0),
                                                 kept(ferry, 0, 0),
                                                 kept(headline, 0, 0) };
        // Deleted blocks count as no blocks, so the whole body is read, the promo link included,
        // and every link gets channel 0.
        QTest::newRow("all blocks deleted")
            << QStringList { QStringLiteral("lead-"), QStringLiteral("promo-") } << none << none << none << false
            << QStringList { kept(promo, 0, 0),
                   kept(football, 0, 0),
                   kept(rowing, 0, 0),
                   kept(port, 0, 0),
                   kept(advert, 0, 0),
                   kept(lifeboat, 0, 0),
                   kept(ferry, 0, 0),
                   kept(headline, 0, 0) };
        // With no block at all the result is the same as with only deleted blocks.
        QTest::newRow("no block") << none << none << none << none << false
                                  << QStringList { kept(promo, 0, 0),
                                         kept(football, 0, 0),
                                         kept(rowing, 0, 0),
                                         kept(port, 0, 0),
                                         kept(advert, 0, 0),
                                         kept(lifeboat, 0, 0),
                                         kept(ferry, 0, 0),
                                         kept(headline, 0, 0) };
        // A block that is stored but matches nothing in the page yields no links at all, unlike
        // having no block.
        QTest::newRow("only block lost") << QStringList { QStringLiteral("lost") } << none << none << none << false
                                         << QStringList();
    }

    void selectsLinks()
    {
        QFETCH(QStringList, blocks);
        QFETCH(QStringList, spam);
        QFETCH(QStringList, keywords);
        QFETCH(QStringList, known);
        QFETCH(bool, firstScan);
        QFETCH(QStringList, expected);

        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        // Each name is copied so that the trailing '-' can be removed before the lookup.
        for (QString name : blocks) {
            const bool deleted = name.endsWith(QLatin1Char('-'));
            name.remove(QLatin1Char('-'));
            const FixtureBlock block = fixtureBlocks.value(name);
            QVERIFY(fixture.addBlock(block.id, block.path, block.ban, block.channel, QString(), deleted));
        }
        for (const QString &entry : spam) {
            QVERIFY(fixture.exec(QStringLiteral("insert into spam(url) values(?)"),
                { entry.isNull() ? QVariant(QVariant::String) : QVariant(entry) }));
        }
        for (const QString &keyword : keywords) {
            const bool ban = keyword.startsWith(QLatin1Char('!'));
            // A leading '!' is removed from the keyword and sets ban to 1.
            QVERIFY(fixture.exec(QStringLiteral("insert into keyword(pageId, keyword, ban) values(?, ?, ?)"),
                { kv::test::watchedPage, ban ? keyword.mid(1) : keyword, ban ? 1 : 0 }));
        }
        for (const QString &link : known) {
            // A known entry is "address age [pageId]"; when the page id is absent, the watched
            // page is used.
            const QStringList parts = link.split(QLatin1Char(' '));
            const int pageId = parts.size() > 2 ? parts.at(2).toInt() : kv::test::watchedPage;
            QVERIFY(fixture.addLink(absolute(parts.at(0)).toString(), parts.at(1).toUInt(), 0, pageId));
        }

        TestParser parser;
        ScannerData data = ParseFixture::page(kv::test::htmlFixture(QStringLiteral("harbour.html")), firstScan);
        parser.parse(&data);

        const QList<LinkRecord> links = parser.links();
        QCOMPARE(describe(links), expected);
        // The parser reports one change for each link it returns.
        QCOMPARE(data.changes, links.size());
        // Every record is new: it belongs to the watched page, is dated scanTime, has a 32-digit
        // lowercase hex syncHash, and has id and parentId 0.
        for (const LinkRecord &link : links) {
            QCOMPARE(link.pageId, kv::test::watchedPage);
            QCOMPARE(link.date, kv::test::scanTime);
            QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(link.syncHash).hasMatch(),
                qPrintable(link.syncHash));
            QCOMPARE(link.id, 0);
            QCOMPARE(link.parentId, 0);
        }
    }

    // An address is dropped as a parent when QUrl::isParentOf holds for it and
    // an address of the page still in the list: one met later in the page
    // that is not known, or any met before it (the addresses are decided
    // from the last met to the first, and a known one leaves the list when
    // its turn comes). Every address here passes the other tests.
    void dropsParentsAsIsParentOfDoes_data()
    {
        QTest::addColumn<QStringList>("known");
        const QStringList none;
        QTest::newRow("none known") << none;
        QTest::newRow("children known") << QStringList { QStringLiteral("/news/a.html"),
            QStringLiteral("/news/?page=3"),
            QStringLiteral("/a/b/c/d.html"),
            QStringLiteral("/news") };
        // Known parents leave the list in their turn, so children that they would otherwise cover
        // are judged without them.
        QTest::newRow("parents known") << QStringList {
            QStringLiteral("/news/"), QStringLiteral("/a/b/"), QStringLiteral("/a/b/c/"), QStringLiteral("/news/a.html")
        };
        // The first and the last of the hrefs are known.
        QTest::newRow("the first and the last known")
            << QStringList { QStringLiteral("/news"), QStringLiteral("/a/b/c/d.html/") };
    }

    void dropsParentsAsIsParentOfDoes()
    {
        QFETCH(QStringList, known);
        // Paths with and without "/" at their end, the same path with other
        // queries, a path that only begins with another's text, another
        // scheme and another port (other authorities), children several
        // levels down, and "/" at the end of a file's path.
        const QStringList hrefs = { QStringLiteral("/news"),
            QStringLiteral("/news/"),
            QStringLiteral("/news/?page=2"),
            QStringLiteral("/news/?page=3"),
            QStringLiteral("/news/a.html"),
            QStringLiteral("/newsroom/x.html"),
            QStringLiteral("/news/a.html/"),
            QStringLiteral("https://harbour.example.org/news/b.html"),
            QStringLiteral("http://harbour.example.org:8080/news/c.html"),
            QStringLiteral("http://harbour.example.org:8080/news/"),
            QStringLiteral("/a/b/"),
            QStringLiteral("/a/b/c/d.html"),
            QStringLiteral("/a/b/c/"),
            QStringLiteral("/a/b/c"),
            QStringLiteral("/a/b/c/d.html/") };
        const QByteArray page = listPage(hrefs);

        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        for (const QString &href : known)
            QVERIFY(fixture.addLink(absolute(href).toString(), 60));
        TestParser parser;
        ScannerData data = ParseFixture::page(page);
        parser.parse(&data);

        QStringList expected;
        // Rebuilds the expected list by the rule above: walk from the last href to the first, skip
        // known ones, and drop an address that isParentOf any earlier href or any later href that
        // is not known. With none known, "/news/" is a parent of "/news/a.html" and is dropped.
        for (int i = hrefs.size() - 1; i >= 0; --i) {
            if (known.contains(hrefs.at(i)))
                continue;
            const QUrl url = absolute(hrefs.at(i));
            bool parent = false;
            for (int j = 0; j < hrefs.size() && !parent; ++j) {
                // Earlier hrefs are always still in the list; later ones count only when they are
                // not known, since known ones left the list in their turn.
                const bool inList = j < i || (j > i && !known.contains(hrefs.at(j)));
                parent = inList && url.isParentOf(absolute(hrefs.at(j)));
            }
            if (!parent)
                expected << kept(shortUrl(url), 0, 0);
        }
        QCOMPARE(describe(parser.links()), expected);
        // Some addresses are kept, some dropped as parents.
        QVERIFY(expected.size() >= 4);
        QVERIFY(expected.size() <= hrefs.size() - known.size() - 3);
    }

    // The spellings of one address, plain paths and others, in either order,
    // are one address with one link; a link stored in another spelling is
    // known. A parser that read the page before decides the same.
    void keepsOneLinkForTheSpellingsOfAnAddress()
    {
        const QStringList hrefs = { QStringLiteral("/news/a.html"),
            QStringLiteral("http://harbour.example.org/news/a.html"),
            QStringLiteral("news/a.html"),
            QStringLiteral("/news/%61.html"),
            QStringLiteral("HTTP://Harbour.Example.ORG:80/news/a.html"),
            QStringLiteral("http://harbour.example.org/news/b.html"),
            QStringLiteral("/news/./b.html"),
            QStringLiteral("news/b.html"),
            QStringLiteral("/news/c.html"),
            QStringLiteral("news/d.html"),
            QStringLiteral("/news/e.html"),
            QStringLiteral("http://harbour.example.org/news/f.html"),
            QStringLiteral("/news/g.html#"),
            QStringLiteral("/news/g.html"),
            QStringLiteral("/news/h.html") };
        const QByteArray page = listPage(hrefs);

        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        // Stored with a capitalised host and the default port 80, c counts as known and is
        // dropped.
        QVERIFY(fixture.addLink(QStringLiteral("http://HARBOUR.example.org:80/news/c.html"), 60));
        QVERIFY(fixture.addLink(QStringLiteral("http://harbour.example.org/news/d.html"), 60));
        // e.htm is a different address from e.html, so e.html stays.
        QVERIFY(fixture.addLink(QStringLiteral("http://harbour.example.org/news/e.htm"), 60));
        QVERIFY(fixture.addLink(QStringLiteral("HTTP://harbour.example.org/news/f.html"), 60));
        // Paths are not normalised when addresses are compared.
        QVERIFY(fixture.addLink(QStringLiteral("http://harbour.example.org/news/./h.html"), 60));
        TestParser parser;
        // One link per address, from the last met to the first; c, d and f are dropped as known.
        const QStringList expected = { kept(QStringLiteral("/news/h.html"), 0, 0),
            kept(QStringLiteral("/news/g.html"), 0, 0),
            kept(QStringLiteral("/news/e.html"), 0, 0),
            kept(QStringLiteral("/news/b.html"), 0, 0),
            kept(QStringLiteral("/news/a.html"), 0, 0) };
        // The second pass reuses the parser and must return the same links; each link's syncHash
        // must equal the static syncHash computed from the page address, the link address and the
        // title hash.
        for (int pass = 0; pass < 2; ++pass) {
            ScannerData data = ParseFixture::page(page);
            parser.parse(&data);
            QCOMPARE(describe(parser.links()), expected);
            for (const LinkRecord &link : parser.links())
                QCOMPARE(link.syncHash, TestParser::syncHash(data.url, link.url, link.hash));
        }
    }

    // Of anchors nested in anchors, only the outermost one inside the block is
    // read; an anchor around the block itself does not count.
    void readsNoAnchorInsideAnotherOfTheBlock_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<QStringList>("expected");

        // The outer anchor is left open here, and each row closes it.
        const QByteArray outer = "<a href=\"/outer.html\">The outer story has a title long enough ";
        const QByteArray inner = "<a href=\"/inner.html\">The inner story has a title long enough</a>";
        const QByteArray next = "<p><a href=\"/next.html\">The next story has a title long enough</a></p>";
        QTest::newRow("inside an anchor of the block")
            << QByteArray("<div id=\"blk\"><p>" + outer + inner + "</a></p>" + next + "</div>")
            << QStringList { kept(QStringLiteral("/next.html"), 0, 7), kept(QStringLiteral("/outer.html"), 0, 7) };
        // The replace puts a second inner anchor inside the first one, so the nesting is outer,
        // then b, then inner twice; only the outer anchor is read.
        QTest::newRow("two levels down")
            << QByteArray("<div id=\"blk\"><p>" + outer + "<b>" + QByteArray(inner).replace("</a>", inner + "</a>")
                   + "</b></a></p>" + next + "</div>")
            << QStringList { kept(QStringLiteral("/next.html"), 0, 7), kept(QStringLiteral("/outer.html"), 0, 7) };
        // The anchor around the block lies outside it, so the inner anchor is the outermost one
        // within the block and is kept, while around.html is not.
        QTest::newRow("the block inside an anchor")
            << QByteArray("<p><a href=\"/around.html\">Around<div id=\"blk\"><p>" + inner + "</p>" + next
                   + "</div></a></p>")
            << QStringList { kept(QStringLiteral("/next.html"), 0, 7), kept(QStringLiteral("/inner.html"), 0, 7) };
    }

    void readsNoAnchorInsideAnotherOfTheBlock()
    {
        QFETCH(QByteArray, block);
        QFETCH(QStringList, expected);

        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        QVERIFY(fixture.addBlock(21, QStringLiteral("DIV#blk;DIV#blk"), false, 7, QStringLiteral("1")));
        TestParser parser;
        ScannerData data =
            ParseFixture::page("<html><head><title>Index</title></head><body>" + block + "</body></html>");
        parser.parse(&data);
        QCOMPARE(describe(parser.links()), expected);
    }

    // A parser that read the page before decides as a fresh one after the
    // page's keywords changed in between.
    void followsChangedKeywords()
    {
        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        const FixtureBlock lead = fixtureBlocks.value(QStringLiteral("lead"));
        QVERIFY(fixture.addBlock(lead.id, lead.path, false, lead.channel, QStringLiteral("1")));
        // Five keyword sets, including an empty one and reversed roles for the same words.
        const QList<QStringList> keywordSets = { { QStringLiteral("Fares") },
            { QStringLiteral("!Fares") },
            { QStringLiteral("Harbours"), QStringLiteral("!Fares") },
            {},
            { QStringLiteral("!Harbours"), QStringLiteral("Fares") } };
        TestParser parser;
        QSet<QStringList> outcomes;
        // Each round replaces the keywords, then parses with the reused parser and with a fresh
        // one, and the two results must match.
        for (const QStringList &keywords : keywordSets) {
            QVERIFY(fixture.exec(QStringLiteral("delete from keyword")));
            for (const QString &keyword : keywords) {
                const bool ban = keyword.startsWith(QLatin1Char('!'));
                QVERIFY(fixture.exec(QStringLiteral("insert into keyword(pageId, keyword, ban) values(?, ?, ?)"),
                    { kv::test::watchedPage, ban ? keyword.mid(1) : keyword, ban ? 1 : 0 }));
            }
            ScannerData again = ParseFixture::page(kv::test::htmlFixture(QStringLiteral("harbour.html")));
            parser.parse(&again);
            TestParser fresh;
            ScannerData first = ParseFixture::page(kv::test::htmlFixture(QStringLiteral("harbour.html")));
            fresh.parse(&first);
            QCOMPARE(describe(parser.links()), describe(fresh.links()));
            outcomes.insert(describe(fresh.links()));
        }
        // At least three distinct outcomes show that the sets really change the result, so the
        // comparison above cannot pass merely because nothing changed.
        QVERIFY(outcomes.size() >= 3);
    }

    // What the chosen link of an address carries, and what the log says of
    // the addresses that were dropped.
    void buildsLinkRecordsAndLogsReasons()
    {
        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        const FixtureBlock lead = fixtureBlocks.value(QStringLiteral("lead"));
        QVERIFY(fixture.addBlock(lead.id, lead.path, false, lead.channel, QStringLiteral("1")));
        const FixtureBlock lost = fixtureBlocks.value(QStringLiteral("lost"));
        QVERIFY(fixture.addBlock(lost.id, lost.path, false, lost.channel, QStringLiteral("1")));
        // The spam entry drops the advert, the keyword marks titles that lack it as read, and the
        // lifeboat story stored 10 s ago is known.
        QVERIFY(fixture.exec(QStringLiteral("insert into spam(url) values('ads.example')")));
        QVERIFY(fixture.exec(QStringLiteral("insert into keyword(pageId, keyword, ban) values(?, 'Fares', 0)"),
            { kv::test::watchedPage }));
        QVERIFY(fixture.addLink(site + lifeboat, 10));

        TestParser parser;
        ScannerData data = ParseFixture::page(kv::test::htmlFixture(QStringLiteral("harbour.html")));
        parser.parse(&data);
        const QList<LinkRecord> links = parser.links();
        // Only the ferry link matches "Fares" and stays unread.
        QCOMPARE(describe(links), QStringList({ kept(port, 1, 3), kept(ferry, 0, 3), kept(headline, 1, 3) }));

        // The headline (largest type) names the link; the teaser to the same
        // address becomes its description.
        const LinkRecord &lead0 = links.at(2);
        QCOMPARE(lead0.title, QStringLiteral("Harbour wall repairs begin after winter storms"));
        QCOMPARE(lead0.href, headline);
        QCOMPARE(
            lead0.description, QStringLiteral("Engineers will spend six weeks rebuilding the eastern arm of the wall"));
        // Fixed values pin the title hash and the sync hash of the headline's record.
        QCOMPARE(lead0.hash, 206423011u);
        QCOMPARE(lead0.syncHash, QStringLiteral("1f2680955980faa6d52929a4217d886b"));
        // The first link, the port story, keeps its Cyrillic title whole.
        QCOMPARE(links.at(0).title, QStringLiteral("Новости порта: ёлка у причала, ремонт начнётся в марте"));

        const QString log = fixture.scannerLog();
        // One line for each reason an address was passed over: block not found, known, trash,
        // advertising, parent, running text and keyword; the keyword is logged as "fare", not as
        // the stored "Fares".
        const QStringList lines = {
            QStringLiteral("block with selector %1 and ban = 0 is not found").arg(lost.path),
            QStringLiteral("url %1%2 is in db").arg(site, lifeboat),
            QStringLiteral("url %1%2 is trash").arg(site, secondPage),
            QStringLiteral("link with url = %1 is adv link").arg(advert),
            QStringLiteral("link with url = %1%2 is parent link").arg(site, archive),
            QStringLiteral("link with url = %1%2 is in context = <p>").arg(site, parking),
            QStringLiteral("link with title Ferry fares to rise in April for island passengers contains keyword fare"),
        };
        for (const QString &line : lines)
            QVERIFY2(log.contains(line), qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(line, log)));
    }

    // An address the page's feed names takes the feed's description (and its
    // title when longer) and skips the parent, spam and context tests; a feed
    // address whose anchors are all passed over becomes the feed item itself.
    void mergesFeedItems()
    {
        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        const FixtureBlock lead = fixtureBlocks.value(QStringLiteral("lead"));
        QVERIFY(fixture.addBlock(lead.id, lead.path, false, lead.channel, QString()));
        // This entry matches the advert's address, yet the advert is kept because the feed names
        // it.
        QVERIFY(fixture.exec(QStringLiteral("insert into spam(url) values('cruises')")));

        const QByteArray feed = QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Harbour Gazette</title><link>http://harbour.example.org/</link>
<item><title>Council publishes the new parking plan for the quay and the harbour front</title>
<link>http://harbour.example.org/news/2024/parking-plan.html</link>
<description>Forty spaces move to the old timber yard.</description></item>
<item><title>Archive</title><link>http://harbour.example.org/news/2024/</link>
<description>Every story of the year.</description></item>
<item><title>Page two of this year's harbour news</title><link>http://harbour.example.org/news/2024/?page=2</link>
<description>Older stories.</description></item>
<item><title>Cruises</title><link>http://ads.example.com/click?to=cruises</link><description>Sale.</description></item>
<item><title>Not on the page at all, only in the feed</title><link>http://harbour.example.org/elsewhere.html</link></item>
</channel></rss>)")
                                    .toUtf8();

        TestParser parser;
        ScannerData data = ParseFixture::page(kv::test::htmlFixture(QStringLiteral("harbour.html")));
        // The feed is handed over as the page's rss list, and parsing consumes it.
        data.rss << feed;
        parser.parse(&data);
        QVERIFY(data.rss.isEmpty());

        QHash<QString, LinkRecord> byAddress;
        for (const LinkRecord &link : parser.links())
            byAddress.insert(shortUrl(link.url), link);
        QCOMPARE(byAddress.size(), 8); // the five lead stories, parking, archive, page two
        // A feed item with no anchor on the page adds no link.
        QVERIFY(!byAddress.contains(QStringLiteral("/elsewhere.html")));

        const LinkRecord parkingLink = byAddress.value(parking);
        QCOMPARE(parkingLink.title,
            QStringLiteral("Council publishes the new parking plan for the quay and the harbour front"));
        QCOMPARE(parkingLink.hash, 266451764u); // the feed's title, not the anchor's
        QCOMPARE(parkingLink.description, QStringLiteral("Forty spaces move to the old timber yard."));
        QCOMPARE(parkingLink.href, parking);

        // The anchor's title is longer than the feed's: it stays.
        const LinkRecord archiveLink = byAddress.value(archive);
        QCOMPARE(archiveLink.title, QStringLiteral("More harbour news from the whole of this year"));
        QCOMPARE(archiveLink.description, QStringLiteral("Every story of the year."));

        // The page numbers are digits only: the feed item is the link.
        const LinkRecord pageTwo = byAddress.value(secondPage);
        QCOMPARE(pageTwo.title, QStringLiteral("Page two of this year's harbour news"));
        // A link made from the feed item carries its full address as href, while the parking link
        // built from an anchor keeps the href as written.
        QCOMPARE(pageTwo.href, QString(site + secondPage));
        // The feed item takes the channel of the lead block.
        QCOMPARE(pageTwo.channelId, 3);
        QCOMPARE(pageTwo.hash, 243289683u);
        QCOMPARE(pageTwo.syncHash, QStringLiteral("7db3460e32cd77853d98ec4dffcbd7c7"));

        QCOMPARE(byAddress.value(advert).description, QStringLiteral("Sale."));
    }

    void computesSyncHash_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("link");
        QTest::addColumn<quint32>("hash");
        QTest::addColumn<QString>("expected");

        // The rows cover a plain address, a non-ASCII path with hash 0, and an address with a
        // query and a fragment.
        QTest::newRow("plain") << QStringLiteral("http://harbour.example.org/index.html")
                               << QStringLiteral("http://harbour.example.org/news/2024/ferry-fares-rise-in-april.html")
                               << quint32(123456789) << QStringLiteral("faa31749cc431499f901f32f2eadbbb0");
        QTest::newRow("cyrillic path, zero hash") << QStringLiteral("http://harbour.example.org/index.html")
                                                  << QStringLiteral("http://harbour.example.org/новости/порт.html")
                                                  << quint32(0) << QStringLiteral("cedaae0456c0e433f93b1e2c2dbd9b28");
        QTest::newRow("query, fragment, largest hash")
            << QStringLiteral("https://example.net/") << QStringLiteral("https://example.net/a?b=1&c=2#!x")
            << quint32(268435455) << QStringLiteral("e9da85f5f751d0841f79c6c43d1e89b1");
    }

    void computesSyncHash()
    {
        QFETCH(QString, page);
        QFETCH(QString, link);
        QFETCH(quint32, hash);
        QFETCH(QString, expected);
        // syncHash is static, so no fixture or parser state is involved.
        QCOMPARE(TestParser::syncHash(QUrl(page), QUrl(link), hash), expected);
    }

    // The advertising lists are read when the parser is made and filter nothing.
    void readsAdvertisingListsAndFiltersNothing()
    {
        ParseFixture fixture;
        QVERIFY2(fixture.isValid(), qPrintable(fixture.lastError()));
        auto writeFile = [&](const QString &name, const QByteArray &bytes) {
            QFile file(fixture.install().filePath(name));
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
        };
        // Each line is "host##rest". A line without the marker is ignored, a later line for the
        // same host replaces an earlier one, and the value keeps everything after the first "##"
        // plus the newline.
        QVERIFY(writeFile(QStringLiteral("sadvs.txt"),
            "harbour.example.org##DIV#promo\nads.example.com##A.banner##x\nharbour.example.org##DIV.footer\n"
            "no marker here\n"));
        // Each line becomes one pattern, trailing newline included.
        QVERIFY(writeFile(QStringLiteral("ladvs"), "ads\\.example\\.com\n/promo/\n"));

        TestParser parser;
        QCOMPARE(parser.siteAdverts().size(), 2);
        QCOMPARE(parser.siteAdverts().value(QStringLiteral("harbour.example.org")), QStringLiteral("DIV.footer\n"));
        QCOMPARE(parser.siteAdverts().value(QStringLiteral("ads.example.com")), QStringLiteral("A.banner##x\n"));
        QCOMPARE(parser.linkAdverts().size(), 2);
        QCOMPARE(parser.linkAdverts().at(1).pattern(), QStringLiteral("/promo/\n"));

        ScannerData data = ParseFixture::page(kv::test::htmlFixture(QStringLiteral("harbour.html")));
        parser.parse(&data);
        const QStringList links = describe(parser.links());
        // Neither list filters anything: with no blocks, the advert and the promo link are still
        // kept on channel 0.
        QVERIFY2(links.contains(kept(advert, 0, 0)), qPrintable(links.join(QLatin1Char('\n'))));
        QVERIFY2(links.contains(kept(promo, 0, 0)), qPrintable(links.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestLinkSelection)
#include "tst_linkselection.moc"
