/*
 * Exercises HtmlParser on HTML and feed fixtures. It covers finding a block by a two-part selector
 * path, reading the anchors under a block into AnchorRecords, turning an href into an accepted
 * link address, reading texts, attributes and style keys, finding the body after the head, and
 * reading RSS items. Each data-driven slot pairs a _data table with a slot that builds a
 * ScannerData through page(), passes it to the parser with setData and loads markup with readBody.
 * The slot then compares compact text built by the describe helpers with the expected strings.
 * findBlock gives none until a body has been read.
 */
#include <QtTest>

#include "scanner/htmlparser.h"

using kv::scanner::AnchorRecord;
using kv::scanner::HtmlNode;
using kv::scanner::HtmlParser;
using kv::scanner::isNone;
using kv::scanner::ScannerData;

namespace {

// Every record the parser builds is expected to carry this page id and this scan time back
// unchanged, as readsAnchorsOfBlocks and readsFeedItems check field by field.
constexpr int pageId = 7;
constexpr quint32 scanTime = 1709622000;

QByteArray fixture(const QString &name)
{
    // Fixtures are read from the html folder under KV_TEST_DATA_DIR. A missing one stops the whole
    // run with qFatal instead of failing one row, so a misspelt name shows at once.
    QFile file(QStringLiteral(KV_TEST_DATA_DIR "/html/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// Builds the page the parser reads from. pageId and timeupdate are copied into every record, and
// baseUrl is what relative hrefs resolve against. The url field is left default.
ScannerData page(const QString &baseUrl)
{
    ScannerData data;
    data.pageId = pageId;
    data.timeupdate = scanTime;
    data.baseUrl = QUrl(baseUrl);
    return data;
}

// An element as the tables name it: its tag and the first words of its text.
QString describe(HtmlNode node)
{
    // A none node gives an empty string, which is how the tables write "not found".
    if (isNone(node))
        return {};
    // Text is simplified before splitting, so runs of spaces and line breaks collapse. For
    // example, a list whose text starts "Flood  defences hold as river peaks" gives the five words
    // "Flood defences hold as river".
    const QStringList words = HtmlParser::nodeText(node).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString text = words.mid(0, 5).join(QLatin1Char(' '));
    // The tag name comes back lower-case, as the expected "ul:" and "h2:" show. An element without
    // text gives just "li:", with no trailing space.
    return HtmlParser::tagName(node) + QLatin1Char(':') + (text.isEmpty() ? QString() : QLatin1Char(' ') + text);
}

QString describe(const AnchorRecord &a)
{
    // The first arg fills %1 to %3 at once, and each later arg fills the lowest marker left.
    // Doubles use the default 'g' format, so a size of 18.0 prints as 18 and 14.5 as 14.5,
    // matching the table strings.
    return QStringLiteral("%1 | %2 | %3 | %4 | %5 %6 %7")
        .arg(a.title, a.url.toString(), a.href)
        .arg(a.hash)
        .arg(double(a.fontSize))
        .arg(double(a.fontWeight))
        .arg(a.wordCount);
}

QString describeItem(const AnchorRecord &a)
{
    // Same layout as for anchors, with the feed description in place of size, weight and word
    // count.
    return QStringLiteral("%1 | %2 | %3 | %4 | %5")
        .arg(a.title, a.url.toString(), a.href)
        .arg(a.hash)
        .arg(a.description);
}

const QString newsBase = QStringLiteral("http://news.example.org/world/index.html");
const QString parishBase = QStringLiteral("http://parish.example.net/notices.html");

// Expected description of the council feed item. It ends in "...", the mark that
// cutsLongFeedDescriptions shows a cut description gets.
const QString councilDescription = QStringLiteral(
    "The council met on Tuesday evening to discuss the flood defences along the river, the state of the old bridge, "
    "the ferry timetable and the plans for a new footpath beside the water meadows; residents asked many questions "
    "about funding, about timing consequence...");

using Parser = HtmlParser;

} // namespace

// Each slot makes its own parser, so no parser state passes from one row to the next; initTestCase
// only moves the working folder.
class TestHtmlParser : public QObject
{
    Q_OBJECT

private slots:
    // The parser logs and looks for its database and advertising lists in the
    // working folder: keep them out of the build tree.
    void initTestCase() { QVERIFY(QDir::setCurrent(QDir::tempPath())); }

    // Rows give a fixture, a selector path and the describe() text of the expected element, or an
    // empty string when findBlock must give none. A path is a position selector of
    // TAG:nth-child(n) steps joined by ">", then ";", then a class selector of TAG.class or TAG#id
    // steps with (n) counts. The rows show that the class form is tried when the position form
    // misses.
    void findsBlockElements_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");

        const QString news = QStringLiteral("news.html");
        const QString lead = QStringLiteral("ul: Flood defences hold as river");
        const QString menu = QStringLiteral("ul: World Sport Weather");
        const QString body = QStringLiteral("body: Riverside Daily World Sport Weather");

        // Paths as the markup tool writes them: position selector, ";", class selector.
        QTest::addRow("list by position")
            << news << QStringLiteral("BODY>DIV:nth-child(2)>UL:nth-child(2);DIV..Main...Column.>UL(2)") << lead;
        // Tag steps match whatever their case.
        QTest::addRow("lower-case steps") << news << QStringLiteral("body>div:nth-child(2)>ul:nth-child(2)") << lead;
        // A bare BODY, with or without the trailing ";", gives the body itself.
        QTest::addRow("body") << news << QStringLiteral("BODY") << body;
        QTest::addRow("body as stored") << news << QStringLiteral("BODY;") << body;
        QTest::addRow("heading") << news
                                 << QStringLiteral("BODY>DIV:nth-child(2)>H2:nth-child(1);DIV..Main...Column.>H2(1)")
                                 << QStringLiteral("h2: Top stories");
        // A path may start at an id instead of at BODY; the step after it counts the children of
        // that element.
        QTest::addRow("under an id") << news << QStringLiteral("DIV#header>UL:nth-child(2);DIV#header.Header>UL.menu")
                                     << menu;
        QTest::addRow("block with an id") << news << QStringLiteral("DIV#sidebar;DIV#sidebar")
                                          << QStringLiteral("div: Special offer Read our columnist");
        QTest::addRow("deep id") << news << QStringLiteral("UL#related>LI:nth-child(2);UL#related>LI(2)")
                                 << QStringLiteral("li: Ferry timetable changes");
        QTest::addRow("nested lists by position")
            << news
            << QStringLiteral("BODY>DIV:nth-child(2)>UL:nth-child(2)>LI:nth-child(1)>UL:nth-child(2)>LI:nth-child(1)")
            << QStringLiteral("li: Old bridge closed for inspection");
        QTest::addRow("table row") << news
                                   << QStringLiteral(
                                          "BODY>DIV:nth-child(2)>TABLE:nth-child(3)>TBODY:nth-child(1)>TR:nth-child(2);"
                                          "DIV..Main...Column.>TABLE.scores>TBODY(1)>TR(2)")
                                   << QStringLiteral("tr: More Live scores now");
        // An id step without a tag, "#sidebar", finds the element by id alone, and lower-case tags
        // work after it.
        QTest::addRow("paragraph under an id")
            << news << QStringLiteral("#sidebar>p:nth-child(2)") << QStringLiteral("p: Read our columnist today");

        // The page changed: the class selector takes over.
        QTest::addRow("stale position, classes with extra spaces")
            << news << QStringLiteral("BODY>DIV:nth-child(5)>UL:nth-child(2);DIV..Main...Column.>UL(2)") << lead;
        // Class matching ignores case and extra dots: "..Main...Column." and ".main.column" both
        // match the class "Main Column" that readsTextsAttributesAndStyleKeys reads.
        QTest::addRow("stale position, plain classes")
            << news << QStringLiteral("BODY>DIV:nth-child(2)>UL:nth-child(9);DIV.main.column>UL(2)") << lead;
        QTest::addRow("stale position under an id with classes")
            << news << QStringLiteral("DIV#header>UL:nth-child(7);DIV#header.Header>UL.menu") << menu;

        // When the position path's id step finds nothing, the class selector is not tried, even
        // though it would match here.
        QTest::addRow("missing id: no fallback")
            << news << QStringLiteral("DIV#gone>UL:nth-child(1);DIV..Main...Column.>UL(2)") << QString();
        // A position that holds a different tag is a miss, not a search among siblings. With no
        // class selector after it, the result is none.
        QTest::addRow("other tag at the position")
            << news << QStringLiteral("BODY>DIV:nth-child(2)>OL:nth-child(2)") << QString();
        QTest::addRow("beyond the last child") << news << QStringLiteral("BODY>DIV:nth-child(4)") << QString();
        // A position that is not a number fails the step.
        QTest::addRow("position not a number") << news << QStringLiteral("BODY>DIV:nth-child(x)") << QString();
        // A class-form step needs a class, an id or an (n) count. A bare UL finds nothing, while
        // UL.menu in the rows above does.
        QTest::addRow("bare tag in class form")
            << news << QStringLiteral("BODY>DIV:nth-child(9);DIV..Main...Column.>UL") << QString();
        // Classes must appear in the stored order, and the tag of the step must match as well.
        QTest::addRow("classes in another order")
            << news << QStringLiteral("BODY>DIV:nth-child(9);DIV.Column.Main>UL(2)") << QString();
        QTest::addRow("class found on another tag")
            << news << QStringLiteral("BODY>DIV:nth-child(9);SECTION..Main...Column.>UL(2)") << QString();
        // Only the first two ";"-separated selectors are read. DIV#sidebar in third place would
        // match, but it is ignored.
        QTest::addRow("third selector never read")
            << news << QStringLiteral("BODY>DIV:nth-child(9);DIV.nothing>UL(1);DIV#sidebar") << QString();
        // A first selector without steps ends the search without the second being tried.
        QTest::addRow("first selector without steps") << news << QStringLiteral(">;DIV#sidebar") << QString();
        QTest::addRow("empty path") << news << QStringLiteral(";;") << QString();

        // Hand-written markup: the parser does not close what the page leaves open.
        const QString parish = QStringLiteral("broken.html");
        // Rows on broken.html, whose list items, table cells and paragraph are left unclosed.
        const QString notices = QStringLiteral("ul: Bell ringers wanted Village hall");
        QTest::addRow("list with unclosed items") << parish << QStringLiteral("BODY>UL:nth-child(2)") << notices;
        QTest::addRow("upper-case class") << parish << QStringLiteral("BODY>UL:nth-child(5);UL.Notices") << notices;
        // The unclosed LI gets no text of its own: what follows it is not taken into it.
        QTest::addRow("unclosed item stays empty")
            << parish << QStringLiteral("BODY>UL:nth-child(2)>LI:nth-child(1)") << QStringLiteral("li:");
        // Anchors in unclosed cells end up as children of the TABLE itself; the third child is the
        // fete notice.
        QTest::addRow("anchors of unclosed cells") << parish << QStringLiteral("BODY>TABLE:nth-child(1)>A:nth-child(3)")
                                                   << QStringLiteral("a: Summer fete on the green");
        QTest::addRow("id in an unclosed paragraph")
            << parish << QStringLiteral("P#footer;P#footer") << QStringLiteral("p: Parish office, write to us");
        // Markup inside an HTML comment is not built into elements, so DIV#old finds nothing.
        QTest::addRow("markup inside a comment") << parish << QStringLiteral("DIV#old") << QString();
    }

    void findsBlockElements()
    {
        QFETCH(QString, file);
        QFETCH(QString, path);
        QFETCH(QString, expected);

        Parser parser;
        // Before readBody the parser has no body, so any path gives none.
        QVERIFY(isNone(parser.findBlock(path)));
        QVERIFY(parser.readBody(fixture(file)));
        QCOMPARE(describe(parser.findBlock(path)), expected);
    }

    // Rows name a block by its path and list, in document order, each anchor under it that
    // readAnchor accepts, as describe(AnchorRecord) prints it. wholeBody turns on the parser's
    // whole-body mode. With it on, the sidebar yields only the gallery link, and the whole body
    // leaves out the offer and columnist links that the sidebar block yields on its own.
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
        // The href is absolute and keeps its query. Title and href hold a plain "&", the same form
        // attribute() gives in readsTextsAttributesAndStyleKeys.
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

        // Menu links are one word each, so their word count is 1.
        const QString world = QStringLiteral("World | http://news.example.org/world/ | /world/ | 8284452 | 13 400 1");
        const QString sport = QStringLiteral("Sport | http://news.example.org/sport/ | /sport/ | 8025748 | 13 400 1");
        const QString weather =
            QStringLiteral("Weather | http://news.example.org/weather/ | /weather/ | 230207154 | 13 400 1");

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

        // setData takes the address of data, so data stays alive for the whole slot. It must come
        // before readAnchor, whose records take pageId, timeupdate and baseUrl from it.
        ScannerData data = page(baseUrl);
        Parser parser;
        parser.setData(&data);
        QVERIFY(parser.readBody(fixture(file)));
        // The mode is set after readBody and before findBlock; the rows show it changes which
        // anchors give a non-empty url.
        parser.setWholeBody(wholeBody);
        const HtmlNode block = parser.findBlock(path);
        QVERIFY(!isNone(block));

        QStringList anchors;
        // stop becomes the first node after the block's subtree, because skip_children makes the
        // next ++ pass over all of the block's descendants. The loop's pre-increment starts at the
        // block's first descendant, so the block itself is never examined.
        HtmlNode stop = block;
        stop.skip_children();
        ++stop;
        for (HtmlNode it = block; ++it != stop;) {
            if (HtmlParser::tagName(it) != QLatin1String("a"))
                continue;
            it.skip_children(); // anchors inside anchors are never read
            const AnchorRecord anchor = parser.readAnchor(it);
            // A refused link comes back with an empty url, and such anchors are left out of the
            // compared list.
            if (anchor.url.isEmpty())
                continue;
            QCOMPARE(anchor.pageId, pageId);
            QCOMPARE(anchor.date, scanTime);
            // Each record points back at the node it was read from.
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
        // Scheme and host come back lower-case, while the path keeps its case.
        QTest::addRow("upper-case scheme")
            << QStringLiteral("HTTP://S.EXAMPLE/Up") << QStringLiteral("http://s.example/Up");
        // toEncoded percent-encodes the space as %20.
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
        // An empty href resolves to the page itself, which is accepted.
        QTest::addRow("empty href is the page") << QString() << QStringLiteral("http://s.example/x/page.html");
    }

    void acceptsLinkAddresses()
    {
        QFETCH(QString, href);
        QFETCH(QString, expected);

        ScannerData data = page(QStringLiteral("http://s.example/x/page.html"));
        Parser parser;
        parser.setData(&data);
        // toEncoded gives ASCII bytes, so fromLatin1 turns them back without loss.
        QCOMPARE(QString::fromLatin1(parser.linkUrl(href).toEncoded()), expected);
    }

    void readsTextsAttributesAndStyleKeys()
    {
        // No ScannerData is set here: finding blocks and reading texts, attributes and style keys
        // need only the parsed body.
        Parser parser;
        QVERIFY(parser.readBody(fixture(QStringLiteral("news.html"))));

        const HtmlNode column = parser.findBlock(QStringLiteral("BODY>DIV:nth-child(2)"));
        QCOMPARE(HtmlParser::attribute(column, QStringLiteral("class")), QStringLiteral("Main Column"));
        QCOMPARE(HtmlParser::attribute(column, QStringLiteral("id")), QString());
        // The div's first child is the text before its first element. A text node has no tag name,
        // so tagName gives an empty string.
        QCOMPARE(HtmlParser::tagName(HtmlNode(column.node->first_child)), QString()); // a text node

        const HtmlNode world =
            parser.findBlock(QStringLiteral("DIV#header>UL:nth-child(2)>LI:nth-child(1)>A:nth-child(1)"));
        // The key joins values from the anchor's style with "-": size, "normal", font family and
        // colour. It then adds the tags of the anchor's ancestors from the nearest, li, up to
        // body.
        QCOMPARE(HtmlParser::styleKey(world), QStringLiteral("13-normal-arial-rgb(51, 51, 51)-li-ul-div-body"));

        const HtmlNode ferry = parser.findBlock(QStringLiteral("UL#related>LI:nth-child(2)>A:nth-child(1)"));
        // nodeText does not simplify. "Ferry " plus the space added before the b element's text
        // "timetable" leaves two spaces before " changes".
        QCOMPARE(HtmlParser::nodeText(ferry), QStringLiteral("Ferry  timetable changes"));
        QCOMPARE(HtmlParser::descendantCount(ferry), 4); // "Ferry ", b, "timetable", " changes"

        const QString marketPath =
            QStringLiteral("BODY>DIV:nth-child(2)>UL:nth-child(2)>LI:nth-child(2)>A:nth-child(1)");
        const HtmlNode market = parser.findBlock(marketPath);
        // attribute() gives the href with a plain "&", the form the anchor tables expect.
        QCOMPARE(HtmlParser::attribute(market, QStringLiteral("href")),
            QStringLiteral("http://news.example.org/local/market.html?day=2&stall=7"));
        QCOMPARE(HtmlParser::nodeText(market), QStringLiteral("Market & fair return to the   square"));

        // Script text is dropped without a space; other elements add one.
        QVERIFY(parser.readBody("<html><head></head><body><a href='/n'>News<script>var x = 1;</script> today</a>"
                                "<p>x<b>y</b>z<!-- note -->!</p></body></html>"));
        QCOMPARE(HtmlParser::nodeText(parser.findBlock(QStringLiteral("BODY>A:nth-child(1)"))),
            QStringLiteral("News today"));
        // Traced: "x", then a space for the b element before "y", then "z" straight after it, and
        // the comment adds nothing, giving "x yz!".
        QCOMPARE(
            HtmlParser::nodeText(parser.findBlock(QStringLiteral("BODY>P:nth-child(2)"))), QStringLiteral("x yz!"));
    }

    // Rows give raw content and the number of body children expected, or -1 where readBody must
    // fail. The rows show the body is found only after a closed head.
    void findsTheBodyAfterTheHead_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("bodyChildren"); // -1: no body

        QTest::addRow("page") << QByteArray("<html><head><title>t</title></head><body><p>a</p><p>b</p></body></html>")
                              << 2;
        QTest::addRow("upper-case tags") << QByteArray("<HTML><HEAD></HEAD><BODY><P>a</P></BODY></HTML>") << 1;
        static const char zeroInside[] = "<html><head></head><body><p>kept</p>\0<p>dropped</p></body></html>";
        // sizeof counts the terminating zero, so subtracting 1 keeps the inner zero byte and the
        // text after it in the array. readBody stops at that zero byte, which leaves one p.
        QTest::addRow("cut at a zero byte") << QByteArray(zeroInside, int(sizeof(zeroInside)) - 1) << 1;
        QTest::addRow("no head") << QByteArray("<html><body><p>a</p></body></html>") << -1;
        QTest::addRow("body inside an unclosed head") << QByteArray("<html><head><body><p>a</p></body>") << -1;
        QTest::addRow("no body") << QByteArray("<html><head></head><div>a</div></html>") << -1;
        QTest::addRow("empty") << QByteArray() << -1;
    }

    void findsTheBodyAfterTheHead()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, bodyChildren);

        Parser parser;
        // A good page is read first, so the failing rows also show that a failed readBody clears
        // the body it had before.
        QVERIFY(parser.readBody(fixture(QStringLiteral("news.html"))));
        // readBody must return true exactly for the rows that have a body.
        QCOMPARE(parser.readBody(content), bodyChildren >= 0);
        if (bodyChildren < 0) {
            QVERIFY(isNone(parser.body()));
            QVERIFY(isNone(parser.findBlock(QStringLiteral("BODY"))));
            return;
        }
        QCOMPARE(HtmlParser::tagName(parser.body()), QStringLiteral("body"));
        QCOMPARE(int(parser.body().number_of_children()), bodyChildren);
    }

    // Each feed file is appended to data.rss. In the expected items, the council item keeps its
    // relative link unresolved, the item without a link is still kept with empty url and href, and
    // the storm item's empty description stays empty. Atom entries give no items.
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

        // parseRss consumes data.rss and leaves it empty.
        QVERIFY(data.rss.isEmpty());
        QStringList got;
        for (const AnchorRecord &item : items) {
            QCOMPARE(item.pageId, pageId);
            QCOMPARE(item.date, scanTime);
            // Feed items have no node in any page, so their node is none.
            QVERIFY(isNone(item.node));
            got << describeItem(item);
        }
        QCOMPARE(got, expected);
    }

    // Descriptions of up to 250 characters are kept. A longer one is cut at a space at index 250
    // and gets "..."; with no space there, the whole text is kept and still gets "...".
    void cutsLongFeedDescriptions_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("expected");

        // 250 characters: "word word ... words", spaces at 4, 9, ..., 244.
        const QString base = QStringLiteral("word ").repeated(50).left(249) + QLatin1Char('s');
        // unbroken keeps the first 245 characters, ending with the space at 244, then adds 30
        // letters: 275 characters with no space after index 244.
        const QString unbroken = base.left(245) + QString(30, QLatin1Char('y'));
        QTest::addRow("250 characters kept") << base << base;
        // base + " tail" puts a space at index 250. The cut there drops " tail" and appends "...".
        QTest::addRow("cut at the space at 250") << base + QStringLiteral(" tail") << base + QStringLiteral("...");
        QTest::addRow("no space after 250") << unbroken << unbroken + QStringLiteral("...");
    }

    void cutsLongFeedDescriptions()
    {
        QFETCH(QString, description);
        QFETCH(QString, expected);

        ScannerData data = page(newsBase);
        // The description is inserted into the feed unescaped, which the rows allow because they
        // hold only letters and spaces.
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

// QTEST_APPLESS_MAIN runs the slots without creating an application object.
QTEST_APPLESS_MAIN(TestHtmlParser)
#include "tst_htmlparser.moc"
