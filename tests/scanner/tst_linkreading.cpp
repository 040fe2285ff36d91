/*
 * Checks how HtmlParser turns the hrefs of page anchors and feed items into links. It covers the
 * address linkUrl gives, the records readAnchor and parseRss build, the font size read from an
 * anchor, and the links checkLink collects. The page helpers come from the fixtures header: page()
 * builds the ScannerData given to the parser with setData, and pageOf() builds readBody input from
 * a snippet. Two slots cross every base with every href and build the expected address themselves,
 * with QUrl::resolved and the acceptance rules. They then require the parser's address to equal it
 * as bytes, text, QUrl and hash.
 */
#include <QTest>

#include "scanner/htmlparser.h"
#include "tests/scanner/htmlfixtures.h"

using kv::scanner::AnchorRecord;
using kv::scanner::HtmlNode;
using kv::scanner::HtmlParser;
using kv::scanner::isNone;
using kv::scanner::ScannerData;
using kv::test::fixture;
using kv::test::newsBase;
using kv::test::page;
using kv::test::pageId;
using kv::test::pageOf;
using kv::test::scanTime;

namespace {

QString describe(const AnchorRecord &a)
{
    // The first arg fills %1 to %3, and each later arg fills the lowest marker left. Doubles print
    // in 'g' format, so 18.0 reads "18" and 14.5 reads "14.5".
    return QStringLiteral("%1 | %2 | %3 | %4 | %5 %6 %7")
        .arg(a.title, a.url.toString(), a.href)
        .arg(a.hash)
        .arg(double(a.fontSize))
        .arg(double(a.fontWeight))
        .arg(a.wordCount);
}

QString describeItem(const AnchorRecord &a)
{
    // Feed items print the description where anchors print size, weight and word count.
    return QStringLiteral("%1 | %2 | %3 | %4 | %5")
        .arg(a.title, a.url.toString(), a.href)
        .arg(a.hash)
        .arg(a.description);
}

const QString parishBase = QStringLiteral("http://parish.example.net/notices.html");

// Expected description of the council item; its trailing "..." is the mark that
// cutsLongFeedDescriptions shows for a cut text.
const QString councilDescription = QStringLiteral(
    "The council met on Tuesday evening to discuss the flood defences along the river, the state of the old bridge, "
    "the ferry timetable and the plans for a new footpath beside the water meadows; residents asked many questions "
    "about funding, about timing consequence...");

using Parser = HtmlParser;

// A row for every href against every base.
void addRowsOf(const QStringList &bases, const QStringList &hrefs)
{
    // Row names join base and href with a space. The caller must add the base and href columns
    // first, in that order. Seven bases by 17 hrefs give 119 rows in joinsPathsAsResolvingDoes,
    // and seven by 42 give 294 in readsHrefsAsTheirQUrlsDo.
    for (const QString &base : bases) {
        for (const QString &href : hrefs)
            QTest::addRow("%s %s", qPrintable(base), qPrintable(href)) << base << href;
    }
}

} // namespace

// The links read from a page's anchors and a feed's items: their addresses
// as resolving gives them, titles, hashes and font sizes.
class TestLinkReading : public QObject
{
    Q_OBJECT

private slots:
    // The parser logs and looks for its database and advertising lists in the
    // working folder: keep them out of the build tree.
    void initTestCase() { QVERIFY(QDir::setCurrent(QDir::tempPath())); }

    // Each row names a block by path and lists, in document order, the anchors under it that
    // readAnchor accepts. With wholeBody on, the sidebar yields only the gallery link, and the
    // whole-body row leaves out the offer and columnist links.
    void readsAnchorsOfBlocks_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("wholeBody");
        QTest::addColumn<QStringList>("expected"); // title | url | href | hash | size weight words

        const QString news = QStringLiteral("news.html");
        const QString flood = QStringLiteral(
            "Flood defences hold as river peaks | http://news.example.org/world/2024/flood-defences-hold.html | "
            "/world/2024/flood-defences-hold.html | 58876323 | 18 700 6");
        const QString bridge = QStringLiteral(
            "Old bridge closed for inspection until spring | http://news.example.org/world/related/bridge.html | "
            "related/bridge.html | 223342663 | 12 400 7");
        const QString ferry = QStringLiteral(
            "Ferry timetable changes | http://news.example.org/world/related/ferry.html | related/ferry.html | "
            "143204595 | 12 700 3");
        const QString market = QStringLiteral(
            "Market & fair return to the square | http://news.example.org/local/market.html?day=2&stall=7 | "
            "http://news.example.org/local/market.html?day=2&stall=7 | 197325301 | 14.5 400 7");
        const QString results = QStringLiteral("Rovers 2 Town 1 | http://news.example.org/sport/results/1.html | "
                                               "/sport/results/1.html | 192940561 | 13 400 4");
        const QString live = QStringLiteral(
            "Live scores now | http://news.example.org/sport/live.html | /sport/live.html | 78815239 | 0 700 3");
        const QString offer = QStringLiteral(
            "Special offer | http://news.example.org/ads/offer.html | /ads/offer.html | 69096386 | 12 400 2");
        const QString columnist = QStringLiteral(
            "our columnist | http://news.example.org/opinion/column.html | /opinion/column.html | 92813972 | 12 400 2");
        const QString gallery = QStringLiteral("Photo gallery of the week | http://news.example.org/photo/gallery.html "
                                               "| /photo/gallery.html | 259506587 | "
                                               "12 400 5");

        const QString world = QStringLiteral("World | http://news.example.org/world/ | /world/ | 8284452 | 13 400 1");
        const QString sport = QStringLiteral("Sport | http://news.example.org/sport/ | /sport/ | 8025748 | 13 400 1");
        const QString weather =
            QStringLiteral("Weather | http://news.example.org/weather/ | /weather/ | 230207154 | 13 400 1");

        // The position path is tried first, and the class selector after ";" is used only when
        // that misses.
        QTest::addRow("lead stories") << news << newsBase
                                      << QStringLiteral(
                                             "BODY>DIV:nth-child(2)>UL:nth-child(2);DIV..Main...Column.>UL(2)")
                                      << false << QStringList { flood, bridge, ferry, market };
        QTest::addRow("table cells") << news << newsBase
                                     << QStringLiteral("BODY>DIV:nth-child(2)>TABLE:nth-child(3);DIV..Main...Column.>"
                                                       "TABLE.scores")
                                     << false << QStringList { results, live };
        QTest::addRow("menu") << news << newsBase << QStringLiteral("DIV#header;DIV#header.Header") << false
                              << QStringList { world, sport, weather };
        QTest::addRow("sidebar as a block") << news << newsBase << QStringLiteral("DIV#sidebar;DIV#sidebar") << false
                                            << QStringList { offer, columnist, gallery };
        QTest::addRow("sidebar in the whole body")
            << news << newsBase << QStringLiteral("DIV#sidebar;DIV#sidebar") << true << QStringList { gallery };
        QTest::addRow("whole body") << news << newsBase << QStringLiteral("BODY;") << true
                                    << QStringList {
                                           world, sport, weather, flood, bridge, ferry, market, results, live, gallery
                                       };
        QTest::addRow("hand-written page")
            << QStringLiteral("broken.html") << parishBase << QStringLiteral("BODY") << true
            << QStringList {
                   QStringLiteral("Summer fete on the green | http://parish.example.net/notices/fete.html | "
                                  "notices/fete.html | 30308590 | 0 400 5"),
                   QStringLiteral("Choir practice moves to Thursday | http://parish.example.net/notices/choir.html | "
                                  "notices/choir.html | 171446169 | 0 400 5"),
                   QStringLiteral("Bell ringers wanted | http://parish.example.net/notices/bells.html | "
                                  "notices/bells.html | 257520644 | 0 400 3"),
                   QStringLiteral("Village hall repairs & appeal | http://parish.example.net/notices/hall.html | "
                                  "notices/hall.html | 96721148 | 0 400 5"),
                   QStringLiteral("the archive | http://parish.example.net/archive/ | /archive/ | 150149029 | 0 400 2"),
               };
    }

    void readsAnchorsOfBlocks()
    {
        QFETCH(QString, file);
        QFETCH(QString, baseUrl);
        QFETCH(QString, path);
        QFETCH(bool, wholeBody);
        QFETCH(QStringList, expected);

        // setData receives the address of data, which must live while the parser reads. readAnchor
        // copies pageId, timeupdate and baseUrl from it into each record.
        ScannerData data = page(baseUrl);
        Parser parser;
        parser.setData(&data);
        QVERIFY(parser.readBody(fixture(file)));
        parser.setWholeBody(wholeBody);
        const HtmlNode block = parser.findBlock(path);
        QVERIFY(!isNone(block));

        QStringList anchors;
        // stop ends up on the first node past the block's subtree, because skip_children makes the
        // following ++ skip every descendant. The pre-increment in the loop means the block node
        // itself is never read as an anchor.
        HtmlNode stop = block;
        stop.skip_children();
        ++stop;
        for (HtmlNode it = block; ++it != stop;) {
            if (HtmlParser::tagName(it) != QLatin1String("a"))
                continue;
            it.skip_children(); // anchors inside anchors are never read
            const AnchorRecord anchor = parser.readAnchor(it);
            // An empty url marks a refused link; only accepted anchors are compared.
            if (anchor.url.isEmpty())
                continue;
            QCOMPARE(anchor.pageId, pageId);
            QCOMPARE(anchor.date, scanTime);
            QVERIFY(anchor.node == it);
            anchors << describe(anchor);
        }
        QCOMPARE(anchors, expected);
    }

    void acceptsLinkAddresses_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("expected"); // empty: rejected

        QTest::addRow("absolute path") << QStringLiteral("/a") << QStringLiteral("http://s.example/a");
        QTest::addRow("relative path") << QStringLiteral("b.html") << QStringLiteral("http://s.example/x/b.html");
        QTest::addRow("other host") << QStringLiteral("//cdn.example/p") << QStringLiteral("http://cdn.example/p");
        QTest::addRow("https") << QStringLiteral("https://t.example/n") << QStringLiteral("https://t.example/n");
        QTest::addRow("upper-case scheme")
            << QStringLiteral("HTTP://S.EXAMPLE/Up") << QStringLiteral("http://s.example/Up");
        QTest::addRow("space in the path") << QStringLiteral("/a b") << QStringLiteral("http://s.example/a%20b");
        QTest::addRow("start page") << QStringLiteral("http://s.example/") << QString();
        QTest::addRow("start page without slash") << QStringLiteral("https://s.example") << QString();
        QTest::addRow("relative start page") << QStringLiteral("/") << QString();
        QTest::addRow("start page with a query")
            << QStringLiteral("http://s.example/?q=1") << QStringLiteral("http://s.example/?q=1");
        QTest::addRow("mailto") << QStringLiteral("mailto:desk@s.example") << QString();
        QTest::addRow("javascript") << QStringLiteral("javascript:void(0)") << QString();
        QTest::addRow("ftp") << QStringLiteral("ftp://s.example/file.zip") << QString();
        QTest::addRow("fragment") << QStringLiteral("#top") << QString();
        QTest::addRow("page with a fragment") << QStringLiteral("/story.html#comments") << QString();
        QTest::addRow("fragment x!") << QStringLiteral("/story#x!") << QStringLiteral("http://s.example/story#x!");
        QTest::addRow("fragment !x") << QStringLiteral("/story#!x") << QString();
        QTest::addRow("empty href is the page") << QString() << QStringLiteral("http://s.example/x/page.html");
    }

    void acceptsLinkAddresses()
    {
        QFETCH(QString, href);
        QFETCH(QString, expected);

        ScannerData data = page(QStringLiteral("http://s.example/x/page.html"));
        Parser parser;
        parser.setData(&data);
        // The encoded form is ASCII, so fromLatin1 reads it back exactly.
        QCOMPARE(QString::fromLatin1(parser.linkUrl(href).toEncoded()), expected);
    }

    // A path of plain characters is joined to the base without resolving;
    // the address must be the one resolving gives, equal to it and hashed
    // alike (stored links are compared with it), for every kind of base.
    void joinsPathsAsResolvingDoes_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("href");

        // Bases cover a path, no path, a default port with query and fragment, credentials with a
        // mixed-case host and another port, an empty query, an ftp scheme and a relative base. The
        // last two always give an expected empty address, because the resolved scheme is neither
        // http nor https.
        const QStringList bases = { QStringLiteral("http://s.example/x/page.html"),
            QStringLiteral("http://s.example"),
            QStringLiteral("http://s.example:80/x/?q=1#top"),
            QStringLiteral("https://u:p@S.Example:8443/x/y"),
            QStringLiteral("https://s.example:443/?"),
            QStringLiteral("ftp://s.example/x/"),
            QStringLiteral("/relative/base") };
        const QStringList hrefs = { QStringLiteral("/a/b-c_d~e.html"),
            QStringLiteral("/a/"),
            QStringLiteral("/a/./b"),
            QStringLiteral("/a/../b"),
            QStringLiteral("/.well-known/x"),
            QStringLiteral("/a..b/c."),
            QStringLiteral("/a//b"),
            QStringLiteral("/a%41b"),
            QStringLiteral("/A:B"),
            QStringLiteral("/a?"),
            QStringLiteral("/a#"),
            QStringLiteral("/a#b"),
            QStringLiteral("/a#x!"),
            QStringLiteral("/a#!x"),
            QStringLiteral("/a#%41"),
            QStringLiteral("/a#b c"),
            QStringLiteral("/x") };
        addRowsOf(bases, hrefs);
    }

    void joinsPathsAsResolvingDoes()
    {
        QFETCH(QString, base);
        QFETCH(QString, href);

        ScannerData data = page(base);
        Parser parser;
        parser.setData(&data);
        // TolerantMode lets QUrl take raw text such as the space in "/a#b c".
        QUrl resolved = data.baseUrl.resolved(QUrl(href, QUrl::TolerantMode));
        const QString scheme = resolved.scheme();
        // Expected acceptance rules, which must stay in step with linkUrl. A fragment is refused
        // unless its second character is "!". For example, "/a#b" has the one-character fragment
        // "b" and gives an empty QUrl, "/a#x!" has "!" at index 1 and is kept, and "/a#" has an
        // empty fragment and passes on to linkAddress.
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            resolved = QUrl();
        else if (!resolved.fragment().isEmpty()
            && !(resolved.fragment().size() >= 2 && resolved.fragment().at(1) == QLatin1Char('!')))
            resolved = QUrl(); // a place inside a page
        else
            resolved = kv::scanner::linkAddress(resolved);
        const QUrl joined = parser.linkUrl(href);
        // Bytes and display text are compared separately because toString decodes percent escapes
        // that toEncoded keeps. Equality and qHash must agree as well.
        QCOMPARE(joined.toEncoded(), resolved.toEncoded());
        QCOMPARE(joined.toString(), resolved.toString());
        QVERIFY(joined == resolved);
        QCOMPARE(qHash(joined), qHash(resolved));
        // And once more for the same page: the joined base is kept.
        QVERIFY(parser.linkUrl(href) == resolved);
    }

    // An href read from a page gives the link its QUrl gives (linkUrl):
    // plain paths are joined to the base without one, and their address and
    // its text, in which the link's identity is hashed, must be the same.
    void readsHrefsAsTheirQUrlsDo_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("href");

        // Besides the joining bases, these include one with dot segments and one with
        // percent-encoded path parts, which the resolved expectation must cope with.
        const QStringList bases = { QStringLiteral("http://s.example/x/page.html"),
            QStringLiteral("http://s.example"),
            QStringLiteral("https://u:p@S.Example:8443/x/y"),
            QStringLiteral("http://s.example:80/x/?q=1#top"),
            QStringLiteral("http://s.example/a/./b/../c/page"),
            QStringLiteral("http://s.example/%7Euser/a%20b/"),
            QStringLiteral("ftp://s.example/x/") };
        const QStringList hrefs = { QStringLiteral("/a/b-c_d~e.html"),
            QStringLiteral("b.html"),
            QStringLiteral("b/c/"),
            QStringLiteral("~b"),
            QStringLiteral("./b"),
            QStringLiteral("../b"),
            QStringLiteral("a/../b"),
            QStringLiteral(".hidden"),
            QStringLiteral("a..b/c."),
            QStringLiteral("/a/./b"),
            QStringLiteral("/a/../b"),
            QStringLiteral("/a//b"),
            QStringLiteral("a//b"),
            QStringLiteral("?q=1"),
            QStringLiteral("/a?q=1"),
            QStringLiteral("b?"),
            QStringLiteral("#top"),
            QStringLiteral("/a#top"),
            QStringLiteral("b#top"),
            QStringLiteral("b#"),
            QStringLiteral("/a#x!"),
            QStringLiteral("b#!x"),
            QStringLiteral("//other.example/p"),
            QStringLiteral("http://S.Example/UP"),
            QStringLiteral("HTTP://s.example/a"),
            QStringLiteral("https://s.example:443/a"),
            QStringLiteral("http://s.example:8080/a"),
            QStringLiteral("/a%41b"),
            QStringLiteral("b%2Fc"),
            QStringLiteral("/a b"),
            QStringLiteral("b%20c"),
            QStringLiteral("/\u00e4"),
            QStringLiteral("\u00e4.html"),
            QStringLiteral("a:b"),
            QStringLiteral("mailto:desk@s.example"),
            QStringLiteral("/"),
            QStringLiteral("."),
            // Values that read otherwise than they are written: white space
            // simplified, "&amp;" decoded.
            QStringLiteral(" /a/b.html "),
            QStringLiteral("\tb/c/\n"),
            QStringLiteral("/a/b&amp;c"),
            QStringLiteral("b&amp;c#top"),
            QStringLiteral("/a#top&amp;x") };
        addRowsOf(bases, hrefs);
    }

    void readsHrefsAsTheirQUrlsDo()
    {
        QFETCH(QString, base);
        QFETCH(QString, href);

        ScannerData data = page(base);
        // The syncHash check at the end takes data.url, so the page URL is set to the base.
        data.url = data.baseUrl;
        Parser parser;
        parser.setData(&data);
        // The href is pasted into the markup as bytes, so entities such as "&amp;" and surrounding
        // white space reach the parser as written.
        QVERIFY(
            parser.readBody(pageOf("<p><a href=\"" + href.toUtf8() + "\">A story with a long enough title</a></p>")));
        parser.setWholeBody(true);
        // With whole-body mode on, checkLink over the body puts an accepted anchor into links().
        parser.checkLink(parser.body(), 0);

        // The href as the parser hands it out.
        const QString text = HtmlParser::attribute(
            parser.findBlock(QStringLiteral("BODY>P:nth-child(1)>A:nth-child(1)")), QStringLiteral("href"));
        // A fresh parser with the same data gives the reference. It works from the href text as
        // attribute() hands it out, so the link must match linkUrl of that decoded text, not of
        // the raw markup.
        Parser reference;
        reference.setData(&data);
        const QUrl expected = reference.linkUrl(text);
        const kv::scanner::LinkList links = parser.links();
        // A refused href gives no link at all, and an accepted one gives exactly one.
        QCOMPARE(links.size(), expected.isEmpty() ? 0 : 1);
        if (links.isEmpty())
            return;
        QCOMPARE(links.first().href, text);
        const QUrl url = links.first().url;
        QCOMPARE(url.toEncoded(), expected.toEncoded());
        QCOMPARE(url.toString(), expected.toString());
        QVERIFY(url == expected);
        QCOMPARE(qHash(url), qHash(expected));
        // The link's syncHash must equal what the static syncHash gives for the page URL, the
        // expected address and the link's own hash.
        QCOMPARE(links.first().syncHash, HtmlParser::syncHash(data.url, expected, links.first().hash));
    }

    // A font size is a number; anything else, or one no int holds, reads
    // as 0.
    void readsFontSizes_data()
    {
        // Each size is pasted into the anchor's kv-fs attribute; the expected value is the
        // fontSize that readAnchor records.
        QTest::addColumn<QByteArray>("size");
        QTest::addColumn<double>("expected");

        QTest::addRow("whole") << QByteArray("14") << 14.0;
        // Leading zeros still read as decimal: "007" gives 7.
        QTest::addRow("leading zeros") << QByteArray("007") << 7.0;
        QTest::addRow("many digits") << QByteArray("1234567") << 1234567.0;
        // Eleven digits are beyond an int, so the size is 0 although the text is a whole number.
        QTest::addRow("digits beyond an int") << QByteArray("99999999999") << 0.0;
        // Fractions survive, so only the range of an int is enforced, not whole values.
        QTest::addRow("fraction") << QByteArray("13.5") << 13.5;
        QTest::addRow("spaces around") << QByteArray(" 12 ") << 12.0;
        QTest::addRow("no number") << QByteArray("large") << 0.0;
        QTest::addRow("beyond an int") << QByteArray("1e20") << 0.0;
        QTest::addRow("below an int") << QByteArray("-3e9") << 0.0;
        QTest::addRow("infinite") << QByteArray("inf") << 0.0;
        QTest::addRow("not a number") << QByteArray("nan") << 0.0;
    }

    void readsFontSizes()
    {
        QFETCH(QByteArray, size);
        QFETCH(double, expected);

        ScannerData data = page(QStringLiteral("http://s.example/x/page.html"));
        Parser parser;
        parser.setData(&data);
        QVERIFY(parser.readBody(pageOf("<a href=\"/story\" kv-fs=\"" + size + "\">A story</a>")));
        const AnchorRecord anchor = parser.readAnchor(parser.findBlock(QStringLiteral("BODY>A:nth-child(1)")));
        // The address is checked first, so the anchor is known to be accepted when its size is
        // compared.
        QCOMPARE(anchor.url.toString(), QStringLiteral("http://s.example/story"));
        QCOMPARE(double(anchor.fontSize), expected);
    }

    // Feeds are appended to data.rss in row order. The council link stays relative and unresolved,
    // the linkless item keeps empty url and href, and Atom entries give no items.
    void readsFeedItems_data()
    {
        QTest::addColumn<QStringList>("feeds");
        QTest::addColumn<QStringList>("expected"); // title | url | href | hash | description

        const QStringList riverside {
            QStringLiteral("Flood defences hold as river peaks | "
                           "http://news.example.org/world/2024/flood-defences-hold.html | "
                           "http://news.example.org/world/2024/flood-defences-hold.html | 58876323 | "
                           "The new walls kept the water out of the town centre overnight."),
            QStringLiteral("Market & fair return to the square | "
                           "http://news.example.org/local/market.html?day=2&stall=7 | "
                           "http://news.example.org/local/market.html?day=2&stall=7 | 197325301 | "
                           "Stalls open at nine & close at four."),
            QStringLiteral("Council meeting runs late | /local/council.html | /local/council.html | 151102517 | ")
                + councilDescription,
            QStringLiteral("Новости района |  |  | 100081968 | Без ссылки"),
            QStringLiteral("Storm warning for Thursday | http://news.example.org/weather/storm.html | "
                           "http://news.example.org/weather/storm.html | 176409033 | "),
        };
        const QString rovers = QStringLiteral(
            "Rovers 2 Town 1 | http://news.example.org/sport/results/1.html | "
            "http://news.example.org/sport/results/1.html | 192940561 | Late winner at the riverside ground.");

        QTest::addRow("rss with cdata, entities and escaped markup")
            << QStringList { QStringLiteral("rss-riverside.xml") } << riverside;
        // Items of the last feed in data.rss come first, then those of the feed before it.
        QTest::addRow("two feeds, the last read first") << QStringList { QStringLiteral("rss-riverside.xml"),
            QStringLiteral("rss-sport.xml") } << (QStringList { rovers } + riverside);
        QTest::addRow("atom entries are no items")
            << QStringList { QStringLiteral("atom-riverside.xml") } << QStringList();
        QTest::addRow("no feeds") << QStringList() << QStringList();
    }

    void readsFeedItems()
    {
        QFETCH(QStringList, feeds);
        QFETCH(QStringList, expected);

        ScannerData data = page(newsBase);
        // qAsConst keeps the range-for from detaching the shared list.
        for (const QString &feed : qAsConst(feeds))
            data.rss << fixture(feed);
        Parser parser;
        parser.setData(&data);
        const QList<AnchorRecord> items = parser.parseRss();

        // parseRss consumes data.rss, leaving it empty.
        QVERIFY(data.rss.isEmpty());
        QStringList got;
        for (const AnchorRecord &item : items) {
            QCOMPARE(item.pageId, pageId);
            QCOMPARE(item.date, scanTime);
            // Feed items belong to no page node, so their node is none.
            QVERIFY(isNone(item.node));
            got << describeItem(item);
        }
        QCOMPARE(got, expected);
    }

    // Up to 250 characters a description is kept as it is. A longer one is cut at a space at index
    // 250 and gets "...", and with no space there the whole text is kept and still gets "...".
    void cutsLongFeedDescriptions_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("expected");

        // 250 characters: "word word ... words", spaces at 4, 9, ..., 244.
        const QString base = QStringLiteral("word ").repeated(50).left(249) + QLatin1Char('s');
        // 245 characters ending in the space at index 244, then 30 letters: 275 characters with no
        // space from index 245 on.
        const QString unbroken = base.left(245) + QString(30, QLatin1Char('y'));
        QTest::addRow("250 characters kept") << base << base;
        // The added space falls at index 250, so " tail" is dropped and "..." appended.
        QTest::addRow("cut at the space at 250") << base + QStringLiteral(" tail") << base + QStringLiteral("...");
        QTest::addRow("no space after 250") << unbroken << unbroken + QStringLiteral("...");
    }

    void cutsLongFeedDescriptions()
    {
        QFETCH(QString, description);
        QFETCH(QString, expected);

        ScannerData data = page(newsBase);
        // The description goes into the feed unescaped; the rows hold only letters and spaces.
        data.rss << QStringLiteral("<rss><channel><item><title>t</title><link>http://s.example/a</link>"
                                   "<description>%1</description></item></channel></rss>")
                        .arg(description)
                        .toUtf8();
        Parser parser;
        parser.setData(&data);
        const QList<AnchorRecord> items = parser.parseRss();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first().description, expected);
    }
};

// The slots run without an application object being created.
QTEST_APPLESS_MAIN(TestLinkReading)
#include "tst_linkreading.moc"
