/*
 * Checks the scanner's DOM parser against htmlcxx's ParserDom node by node, then tests the
 * HtmlParser and FeedReader built on it. The inputs are fixtures, a folder of real pages,
 * generated tag soup, and hand-made and mutated edge documents. Trees are compared as one line per
 * node giving its depth, kind, offset, length and texts, so that the first difference can be
 * reported. The HtmlParser tests read a body with readBody and then look up blocks by stored
 * paths, texts, attributes and style keys. The hostile-input rows push deep nesting, long flat
 * lists and reference-laden feeds through the page parser and FeedReader and compare every anchor
 * or item read.
 */
#include <string>

#include <QTest>
#include <QTextCodec>

#include <htmlcxx/html/ParserDom.h>

#include "scanner/feedreader.h"
#include "scanner/htmlparser.h"
#include "tests/scanner/htmlfixtures.h"
#include "tests/support/testpaths.h"

using kv::scanner::AnchorRecord;
using kv::scanner::DomParser;
using kv::scanner::FeedReader;
using kv::scanner::HtmlNode;
using kv::scanner::HtmlParser;
using kv::scanner::HtmlTree;
using kv::scanner::isNone;
using kv::scanner::ScannerData;
using kv::test::fixture;
using kv::test::newsBase;
using kv::test::page;
using kv::test::pageId;
using kv::test::pageOf;
using kv::test::scanTime;

namespace {

// An element as the tables name it: its tag and the first words of its text.
QString describe(HtmlNode node)
{
    // A none node gives an empty string, which the tables use for no match; otherwise the result
    // is the tag, a colon and at most five words of the simplified text, such as "ul: Flood
    // defences hold as river", or just "li:" for an element without text.
    if (isNone(node))
        return {};
    const QStringList words = HtmlParser::nodeText(node).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString text = words.mid(0, 5).join(QLatin1Char(' '));
    return HtmlParser::tagName(node) + QLatin1Char(':') + (text.isEmpty() ? QString() : QLatin1Char(' ') + text);
}

using Parser = HtmlParser;

// A node of a tree on one line: depth, kind, place in the input and texts
// (the tag name of elements only), byte for byte.
QString nodeLine(const tree<htmlcxx::HTML::Node> &dom, tree<htmlcxx::HTML::Node>::iterator it)
{
    // fromLatin1 maps each byte to one character, so high bytes compare exactly and no decoding
    // can make two different inputs look the same.
    auto bytes = [](const std::string &text) {
        return QString::fromLatin1(text.data(), int(text.size()));
    };
    // The kind is T for tags, C for comments and X for anything else; only tags print a name, so
    // for other nodes the first bracket stays empty.
    return QStringLiteral("%1 %2 %3+%4 [%5] [%6] [%7]")
        .arg(dom.depth(it))
        .arg(it->isTag()          ? 'T'
                : it->isComment() ? 'C'
                                  : 'X')
        .arg(it->offset())
        .arg(it->length())
        .arg(bytes(it->isTag() ? it->tagName() : std::string()), bytes(it->text()), bytes(it->closingText()));
}

// Every node of a tree, one line each.
QStringList treeLines(const tree<htmlcxx::HTML::Node> &dom)
{
    QStringList lines;
    for (auto it = dom.begin(); it != dom.end(); ++it)
        lines << nodeLine(dom, it);
    return lines;
}

// The first node in document order in which two trees differ, as a line of
// each, or nothing.
QString treeDifference(const tree<htmlcxx::HTML::Node> &built, const tree<htmlcxx::HTML::Node> &expected)
{
    // The two walks advance in step in document order, so a node in the wrong place shows up as
    // the first differing line even when every node exists in both trees.
    auto a = built.begin();
    auto b = expected.begin();
    for (; a != built.end() && b != expected.end(); ++a, ++b) {
        const QString line = nodeLine(built, a);
        const QString expectedLine = nodeLine(expected, b);
        if (line != expectedLine)
            return QStringLiteral("built %1\nnot   %2").arg(line, expectedLine);
    }
    // Once one walk ends the other must end too; extra or missing nodes are reported by the first
    // of them.
    if (a != built.end())
        return QStringLiteral("built more nodes, from %1").arg(nodeLine(built, a));
    if (b != expected.end())
        return QStringLiteral("built fewer nodes, missing %1").arg(nodeLine(expected, b));
    return {};
}

// Small documents at the edges of the reading of the bytes: where a text, a
// tag or a comment ends, quotes in tags, elements whose content is text up
// to their end tag, and input that stops in the middle of each.
const std::pair<const char *, QByteArray> edgeDocuments[] = {
    { "empty", "" },
    { "text only", "just words" },
    { "lone <", "<" },
    { "< at the end", "a<" },
    { "<< and <>", "<<>x<>" },
    { "space after <", "< a>x</ a>" },
    { "digit after <", "<1>x</1>" },
    { "< in a name", "<a<b>x</a<b>" },
    { "comparison", "x < y > z" },
    { "quoted >", "<p class=\"a>b\" id='c>d'>t</p>" },
    { "quotes after spaced =", "<p a = \"x>\" b=\t'y>'>t</p>" },
    { "quote left open", "<p a=\"open>t</p><b>u</b>" },
    { "quote not after =", "<p a\"b>c\">t</p>" },
    { "= at the end", "<p a=" },
    { "= and spaces at the end", "<p a=  " },
    { "tag at the end", "x<div" },
    { "end tag at the end", "<div>x</div" },
    { "end tags oddly written", "<b>x</B ><i>y</i\t>z</>w</ b></1>" },
    { "stray end tags", "</p><b><i>x</b>y</i></b>" },
    { "upper-case end tag closes", "<DIV>a<Span>b</SPAN></div>" },
    { "comment", "a<!-- b -->c" },
    { "empty comments", "<!----><!-- --><!--->x-->" },
    { "comment ended after spaces", "<!-- a --  \n >b-- >c -->d" },
    { "comment with dashes", "<!-- a - b --- c ---->x" },
    { "comment left open", "a<!-- b" },
    { "comment opened at the end", "a<!--" },
    { "comment ends at dash", "<!--x-" },
    { "comment ends at dashes", "<!--x--" },
    { "comment ends at dashes and space", "<!--x-- " },
    { "declaration", "<!DOCTYPE html><html>x</html>" },
    { "short declarations", "<!x><!-x><!>y<!" },
    { "processing instruction", "<?xml version=\"1.0\"?><r>x</r>" },
    { "server code", "<%= a > b %>c<%" },
    { "script", "<script>if (a<b && c>d) x = '</div>';</script>after" },
    { "script upper case", "<SCRIPT>x</script><Script>y</sCrIpT>" },
    { "script end tag with spaces", "<script>x</script >y<script>z</script\t\n>w" },
    { "script end tag longer", "<script>x</scripts>y</script>z" },
    { "script end tag cut", "<script>x</scr" },
    { "script end tag without >", "<script>x</script" },
    { "script with < at the end", "<script>x<" },
    { "script with </ at the end", "<script>x</" },
    { "script left open", "<script>var a = 1;" },
    { "script at the end", "<script>" },
    { "script with attributes", "<script type=\"a>b\" src='c'>x</script>" },
    { "comment in a script", "<script>a<!-- </script> -->b</script>c" },
    { "comment in a script left open", "<script>a<!-- </script>" },
    { "comment start in a script", "<script>a<!- </script>b" },
    { "nested literal", "<script><script>x</script></script>" },
    { "name like script", "<scriptx>y</scriptx><scrip>z</scrip>" },
    { "style", "<style>p > a { x: '</p>' }</STYLE>q" },
    { "xmp", "<xmp><b>x</b></xmp>y" },
    { "plaintext", "<plaintext><b>x</plaintext></b>y" },
    { "textarea", "<textarea><i>t</i><!-- c --></textarea>u" },
    { "title holds tags", "<title><b>x</b></title>" },
    { "elements left open", "<ul><li>a<li>b<li><b>c</ul>d" },
    { "high bytes", "<p title=\"caf\xe9\">caf\xe9 \xff</p><\xe9>x</\xe9><a\xe9>y</a\xe9>" },
};

// Inputs cut and patched at random from the small documents, from a fixed
// seed: the same stream on every run.
QList<QByteArray> mutatedDocuments(int count)
{
    // Fragments that open, close or break tags, comments, quotes and scripts, inserted at random
    // places.
    static const char *const pieces[] = {
        "<", ">", "/", "!--", "--", "-->", "\"", "'", "=", " ", "</script", "<script>", "</", "<a ", "</a>", "<!", "?"
    };
    // A linear congruential step on a fixed seed; dropping the low 8 bits before the modulo avoids
    // the short cycles of the lowest bits.
    quint32 seed = 86;
    auto random = [&seed](quint32 below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    constexpr quint32 edges = sizeof edgeDocuments / sizeof *edgeDocuments;
    QList<QByteArray> documents;
    for (int i = 0; i < count; ++i) {
        // Two edge documents, which may be the same one, joined end to end; then come one to six
        // edits.
        QByteArray html = edgeDocuments[random(edges)].second + edgeDocuments[random(edges)].second;
        for (quint32 step = random(6) + 1; step > 0; --step) {
            // at runs from 0 to the size inclusive, so an edit may land at the very end; a cut
            // there, or one reaching past the end, removes only the bytes that exist.
            const int at = int(random(quint32(html.size()) + 1));
            switch (random(3)) {
            case 0: // a cut
                html.remove(at, int(random(8)) + 1);
                break;
            case 1:
                html.insert(at, pieces[random(sizeof pieces / sizeof *pieces)]);
                break;
            default: // any byte but zero
                html.insert(at, char(random(255) + 1));
            }
        }
        documents << html;
    }
    return documents;
}

// Tag soup from a seed: elements opened and closed at random, left open,
// closed twice or closed without being open, in any case, with text and
// comments between them.
QByteArray tagSoup(unsigned seed, int tags)
{
    // Upper- and lower-case spellings of one name check that end tags match whatever their case.
    static const char *const names[] = { "div", "DIV", "p", "b", "li", "ul", "a", "A", "span", "br", "td", "x1" };
    QByteArray html;
    for (int i = 0; i < tags; ++i) {
        // Another linear congruential step: r keeps fifteen bits, r modulo the name count picks
        // the name and r / 16 picks one of six cases, so opening and closing tags each come up
        // twice as often as text or a comment.
        seed = seed * 1103515245u + 12345u;
        const unsigned r = (seed >> 16) & 0x7fff;
        const char *name = names[r % (sizeof names / sizeof *names)];
        switch ((r / 16) % 6) {
        case 0:
        case 1:
            // Each opening tag carries a unique id, so the tree lines tell apart elements of the
            // same name.
            html += QByteArray("<") + name + " id=\"n" + QByteArray::number(i) + "\">";
            break;
        case 2:
        case 3:
            html += QByteArray("</") + name + ">";
            break;
        case 4:
            html += "text " + QByteArray::number(i) + " ";
            break;
        default:
            html += "<!-- c" + QByteArray::number(i) + " -->";
        }
    }
    return html;
}

QByteArray repeated(const QByteArray &unit, int times)
{
    return unit.repeated(times);
}

QByteArray feedOf(const QByteArray &items)
{
    // Wraps the items in an RSS 2.0 channel; the channel title is not among the items the
    // hostile-input rows expect.
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Harbour</title>" + items + "</channel></rss>";
}

QByteArray feedItem(const QByteArray &title, const QByteArray &link, const QByteArray &description)
{
    // The three texts go in unescaped, so CDATA sections and markup reach the reader as written.
    return "<item><title>" + title + "</title><link>" + link + "</link><description>" + description
        + "</description></item>";
}

// The deepest level of a tree, walked without recursion.
int depthOf(const kv::scanner::HtmlTree &dom)
{
    int deepest = 0;
    for (auto it = dom.begin(); it != dom.end(); ++it) {
        int depth = 0;
        // Counts ancestors through the parent pointers instead of recursing, so even the
        // 300,000-level inputs cannot exhaust the stack here.
        for (auto *up = it.node->parent; up; up = up->parent)
            ++depth;
        deepest = std::max(deepest, depth);
        // Stopping once a node lies deeper than the limit plus eight is enough to fail the
        // caller's check without walking the rest of a deep tree.
        if (depth > DomParser::depthLimit + 8)
            break;
    }
    return deepest;
}

} // namespace

// The DOM parser, checked against htmlcxx's, and the reading of the trees
// it builds: the body, blocks by their paths, texts and attributes, and
// input built to hurt.
class TestDomParser : public QObject
{
    Q_OBJECT

private slots:
    // The parser logs and looks for its database and advertising lists in the
    // working folder: keep them out of the build tree.
    void initTestCase() { QVERIFY(QDir::setCurrent(QDir::tempPath())); }

    // Without void elements, on documents no deeper than its limit, the
    // parser builds exactly htmlcxx's tree: the same nodes with the same
    // texts, places and nesting.
    void buildsTheTreeHtmlcxxBuilds_data()
    {
        QTest::addColumn<QByteArray>("html");

        // The fixtures come first, then every folder of the article corpus.
        for (const char *file : { "news.html", "broken.html", "harbour.html", "rss-riverside.xml" })
            QTest::addRow("%s", file) << fixture(QLatin1String(file));
        // Real pages of every kind.
        const QDir pages(kv::test::buildPath(QStringLiteral("tests/data/articles")));
        const QStringList folders = pages.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        // Fails instead of running on too few pages when the corpus is not in the build tree.
        QVERIFY(folders.size() >= 100);
        for (const QString &folder : folders) {
            QFile source(pages.filePath(folder + QStringLiteral("/source.html")));
            QVERIFY(source.open(QIODevice::ReadOnly));
            QTest::addRow("page %s", qPrintable(folder)) << source.readAll();
        }
        // Forty tag soups of 400 tokens each.
        for (unsigned seed = 1; seed <= 40; ++seed)
            QTest::addRow("tag soup %u", seed) << tagSoup(seed, 400);
        QTest::addRow("stray end tags") << QByteArray("</p><div></span>a</div></div><b>x</B></i>");
        QTest::addRow("open to the end") << QByteArray("<html><body><ul><li>a<li>b<li><b>c");
        for (const auto &[name, html] : edgeDocuments)
            QTest::addRow("%s", name) << html;
        // 600 mutated documents, the same ones on every run.
        const QList<QByteArray> mutated = mutatedDocuments(600);
        for (int i = 0; i < mutated.size(); ++i)
            QTest::addRow("mutated %d", i) << mutated.at(i);
    }

    void buildsTheTreeHtmlcxxBuilds()
    {
        QFETCH(QByteArray, html);
        // Both parsers read the same std::string, so the offsets in the lines refer to the same
        // bytes.
        const std::string bytes = html.toStdString();
        htmlcxx::HTML::ParserDom reference;
        const tree<htmlcxx::HTML::Node> &expected = reference.parseTree(bytes);
        DomParser parser(DomParser::VoidElements::None);
        const QString difference = treeDifference(parser.parseTree(bytes), expected);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        // None of these inputs is deep enough to reach the limit, so the tree was built whole.
        QVERIFY(!parser.reachedDepthLimit());
        // The same again through htmlcxx's own reading of the bytes, into the
        // nodes of the first tree.
        parser.parse(bytes);
        // The second tree is compared with the same htmlcxx tree, with no new reference parse.
        const QString again = treeDifference(parser.document(), expected);
        QVERIFY2(again.isEmpty(), qPrintable(again));
    }

    // A parser builds each tree from the nodes of the trees before it (the
    // document it left, and a part moved out as the body is): every tree is
    // still htmlcxx's, whatever the nodes held before. A part handed back or
    // kept across a parse is empty once the next parse begins, and one the
    // parser outlives is left to the parser.
    void buildsFromTheNodesOfEarlierTrees()
    {
        QList<QByteArray> documents;
        for (const char *file : { "news.html", "broken.html", "harbour.html", "rss-riverside.xml" })
            documents << fixture(QLatin1String(file));
        for (unsigned seed = 1; seed <= 20; ++seed)
            documents << tagSoup(seed, 400);
        documents << QByteArray("<p>x</p>") << fixture(QStringLiteral("news.html"));
        HtmlTree kept; // outlives the parser, holding the last document's part
        DomParser parser(DomParser::VoidElements::None);
        HtmlTree part;
        for (int i = 0; i < documents.size(); ++i) {
            const std::string bytes = documents.at(i).toStdString();
            htmlcxx::HTML::ParserDom reference;
            // Every document's tree must match htmlcxx's even though it is built from nodes left
            // by the document before and by the parts moved out of it.
            QCOMPARE(treeLines(parser.parseTree(bytes)), treeLines(reference.parseTree(bytes)));
            // A part kept across the parse is emptied once the next parse begins; for the first
            // document it starts out empty.
            QVERIFY(kept.empty());
            // recycle hands the part back to the parser and leaves it empty.
            parser.recycle(part);
            QVERIFY(part.empty());
            // The last node of the document, or the element around it, goes
            // into a tree of its own.
            HtmlNode last = parser.document().begin();
            // Walking to the end leaves last at the final node in document order.
            for (HtmlNode it = last; it != parser.document().end(); ++it)
                last = it;
            const QStringList lines = treeLines(parser.document());
            // Odd documents move into kept and even ones into part; every third document moves the
            // parent of the last node instead of the node itself, so whole subtrees get moved as
            // well.
            parser.moveOut(i % 2 ? kept : part, i % 3 ? last : kv::scanner::dom::parentOf(last));
            // No node is lost or duplicated: the lines of the moved part and of what is left add
            // up to those of the document.
            QCOMPARE(treeLines(i % 2 ? kept : part).size() + treeLines(parser.document()).size(), lines.size());
        }
        // There are 26 documents, so the last one, index 25, is odd and went into kept; the
        // parser, declared after kept, is destroyed first.
        QVERIFY(!kept.empty());
    }

    // Each row gives a fixture, a stored block path and the description of the element it should
    // find, or an empty string for no match.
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
        QTest::addRow("lower-case steps") << news << QStringLiteral("body>div:nth-child(2)>ul:nth-child(2)") << lead;
        QTest::addRow("body") << news << QStringLiteral("BODY") << body;
        QTest::addRow("body as stored") << news << QStringLiteral("BODY;") << body;
        QTest::addRow("heading") << news
                                 << QStringLiteral("BODY>DIV:nth-child(2)>H2:nth-child(1);DIV..Main...Column.>H2(1)")
                                 << QStringLiteral("h2: Top stories");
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
        QTest::addRow("paragraph under an id")
            << news << QStringLiteral("#sidebar>p:nth-child(2)") << QStringLiteral("p: Read our columnist today");

        // The page changed: the class selector takes over.
        QTest::addRow("stale position, classes with extra spaces")
            << news << QStringLiteral("BODY>DIV:nth-child(5)>UL:nth-child(2);DIV..Main...Column.>UL(2)") << lead;
        // The class form matches with its doubled dots and capitals or in plain lower case, but
        // not with the classes in another order, as a row below shows.
        QTest::addRow("stale position, plain classes")
            << news << QStringLiteral("BODY>DIV:nth-child(2)>UL:nth-child(9);DIV.main.column>UL(2)") << lead;
        QTest::addRow("stale position under an id with classes")
            << news << QStringLiteral("DIV#header>UL:nth-child(7);DIV#header.Header>UL.menu") << menu;

        // When the first step names an id the page lacks, the class selector is not tried, even
        // though it would match.
        QTest::addRow("missing id: no fallback")
            << news << QStringLiteral("DIV#gone>UL:nth-child(1);DIV..Main...Column.>UL(2)") << QString();
        QTest::addRow("other tag at the position")
            << news << QStringLiteral("BODY>DIV:nth-child(2)>OL:nth-child(2)") << QString();
        QTest::addRow("beyond the last child") << news << QStringLiteral("BODY>DIV:nth-child(4)") << QString();
        QTest::addRow("position not a number") << news << QStringLiteral("BODY>DIV:nth-child(x)") << QString();
        // Without an index such as (2), a class-form step finds nothing.
        QTest::addRow("bare tag in class form")
            << news << QStringLiteral("BODY>DIV:nth-child(9);DIV..Main...Column.>UL") << QString();
        QTest::addRow("classes in another order")
            << news << QStringLiteral("BODY>DIV:nth-child(9);DIV.Column.Main>UL(2)") << QString();
        QTest::addRow("class found on another tag")
            << news << QStringLiteral("BODY>DIV:nth-child(9);SECTION..Main...Column.>UL(2)") << QString();
        // Only the first two selectors are read: the third would match DIV#sidebar but is ignored.
        QTest::addRow("third selector never read")
            << news << QStringLiteral("BODY>DIV:nth-child(9);DIV.nothing>UL(1);DIV#sidebar") << QString();
        // A first selector with no steps makes the whole path fail, though its second selector
        // would match.
        QTest::addRow("first selector without steps") << news << QStringLiteral(">;DIV#sidebar") << QString();
        QTest::addRow("empty path") << news << QStringLiteral(";;") << QString();

        // Hand-written markup: the parser does not close what the page leaves open.
        const QString parish = QStringLiteral("broken.html");
        const QString notices = QStringLiteral("ul: Bell ringers wanted Village hall");
        QTest::addRow("list with unclosed items") << parish << QStringLiteral("BODY>UL:nth-child(2)") << notices;
        QTest::addRow("upper-case class") << parish << QStringLiteral("BODY>UL:nth-child(5);UL.Notices") << notices;
        // An item left open holds no text of its own, so its description is the bare tag.
        QTest::addRow("unclosed item stays empty")
            << parish << QStringLiteral("BODY>UL:nth-child(2)>LI:nth-child(1)") << QStringLiteral("li:");
        QTest::addRow("anchors of unclosed cells") << parish << QStringLiteral("BODY>TABLE:nth-child(1)>A:nth-child(3)")
                                                   << QStringLiteral("a: Summer fete on the green");
        QTest::addRow("id in an unclosed paragraph")
            << parish << QStringLiteral("P#footer;P#footer") << QStringLiteral("p: Parish office, write to us");
        // Markup inside a comment is not built into elements, so the id there is not found.
        QTest::addRow("markup inside a comment") << parish << QStringLiteral("DIV#old") << QString();
    }

    void findsBlockElements()
    {
        QFETCH(QString, file);
        QFETCH(QString, path);
        QFETCH(QString, expected);

        Parser parser;
        // Before any body is read, every lookup finds nothing.
        QVERIFY(isNone(parser.findBlock(path)));
        QVERIFY(parser.readBody(fixture(file)));
        QCOMPARE(describe(parser.findBlock(path)), expected);
    }

    void readsTextsAttributesAndStyleKeys()
    {
        Parser parser;
        QVERIFY(parser.readBody(fixture(QStringLiteral("news.html"))));

        // The class comes back as written, space included, and a missing attribute reads as an
        // empty string.
        const HtmlNode column = parser.findBlock(QStringLiteral("BODY>DIV:nth-child(2)"));
        QCOMPARE(HtmlParser::attribute(column, QStringLiteral("class")), QStringLiteral("Main Column"));
        QCOMPARE(HtmlParser::attribute(column, QStringLiteral("id")), QString());
        QCOMPARE(HtmlParser::tagName(HtmlNode(column.node->first_child)), QString()); // a text node

        const HtmlNode world =
            parser.findBlock(QStringLiteral("DIV#header>UL:nth-child(2)>LI:nth-child(1)>A:nth-child(1)"));
        // The style key joins the font values and colour with the tag names of the ancestors, from
        // the parent up to body.
        QCOMPARE(HtmlParser::styleKey(world), QStringLiteral("13-normal-arial-rgb(51, 51, 51)-li-ul-div-body"));

        const HtmlNode ferry = parser.findBlock(QStringLiteral("UL#related>LI:nth-child(2)>A:nth-child(1)"));
        // The double space comes from "Ferry " ending in a space and the b element adding one
        // before "timetable".
        QCOMPARE(HtmlParser::nodeText(ferry), QStringLiteral("Ferry  timetable changes"));
        QCOMPARE(HtmlParser::descendantCount(ferry), 4); // "Ferry ", b, "timetable", " changes"

        const QString marketPath =
            QStringLiteral("BODY>DIV:nth-child(2)>UL:nth-child(2)>LI:nth-child(2)>A:nth-child(1)");
        const HtmlNode market = parser.findBlock(marketPath);
        QCOMPARE(HtmlParser::attribute(market, QStringLiteral("href")),
            QStringLiteral("http://news.example.org/local/market.html?day=2&stall=7"));
        QCOMPARE(HtmlParser::nodeText(market), QStringLiteral("Market & fair return to the   square"));

        // Script text is dropped without a space; other elements add one.
        QVERIFY(parser.readBody("<html><head></head><body><a href='/n'>News<script>var x = 1;</script> today</a>"
                                "<p>x<b>y</b>z<!-- note -->!</p></body></html>"));
        QCOMPARE(HtmlParser::nodeText(parser.findBlock(QStringLiteral("BODY>A:nth-child(1)"))),
            QStringLiteral("News today"));
        // In the second block, b adds a space before its text, while the text after it follows
        // directly and the comment adds nothing, giving "x yz!".
        QCOMPARE(
            HtmlParser::nodeText(parser.findBlock(QStringLiteral("BODY>P:nth-child(2)"))), QStringLiteral("x yz!"));
    }

    void findsTheBodyAfterTheHead_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("bodyChildren"); // -1: no body

        QTest::addRow("page") << QByteArray("<html><head><title>t</title></head><body><p>a</p><p>b</p></body></html>")
                              << 2;
        QTest::addRow("upper-case tags") << QByteArray("<HTML><HEAD></HEAD><BODY><P>a</P></BODY></HTML>") << 1;
        // sizeof - 1 keeps the inner zero byte and drops only the terminating one; the expected
        // count of one paragraph shows that reading stops at the zero.
        static const char zeroInside[] = "<html><head></head><body><p>kept</p>\0<p>dropped</p></body></html>";
        QTest::addRow("cut at a zero byte") << QByteArray(zeroInside, int(sizeof(zeroInside)) - 1) << 1;
        QTest::addRow("no head") << QByteArray("<html><body><p>a</p></body></html>") << -1;
        // A body that follows an unclosed head is not found.
        QTest::addRow("body inside an unclosed head") << QByteArray("<html><head><body><p>a</p></body>") << -1;
        QTest::addRow("no body") << QByteArray("<html><head></head><div>a</div></html>") << -1;
        QTest::addRow("empty") << QByteArray() << -1;
    }

    void findsTheBodyAfterTheHead()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, bodyChildren);

        Parser parser;
        // A good page is read first, so each failing row also shows that no body from before is
        // left behind.
        QVERIFY(parser.readBody(fixture(QStringLiteral("news.html"))));
        QCOMPARE(parser.readBody(content), bodyChildren >= 0);
        if (bodyChildren < 0) {
            QVERIFY(isNone(parser.body()));
            QVERIFY(isNone(parser.findBlock(QStringLiteral("BODY"))));
            return;
        }
        QCOMPARE(HtmlParser::tagName(parser.body()), QStringLiteral("body"));
        // number_of_children counts direct children only.
        QCOMPARE(int(parser.body().number_of_children()), bodyChildren);
    }

    void readsHostileInput_data();
    void readsHostileInput();
};

// Pages and feeds built to hurt: nesting far deeper than the stack allows,
// thousands of elements left open, CDATA sections by the thousand, character
// references, a feed without a declared charset, one address in several
// spellings. Each row must be read whole and right; none may crash or take
// the time of a quadratic step (the table as a whole must finish).
void TestDomParser::readsHostileInput_data()
{
    QTest::addColumn<QString>("kind"); // "page", "feed", or "feed, no charset header"
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("expected"); // page: title | url; feed: title | url | description
    QTest::addColumn<bool>("deep"); // the depth limit applies

    const QString page = QStringLiteral("page");
    const QString feed = QStringLiteral("feed");
    // The deep page rows share the story and the paragraph after it; the expected lines give each
    // one's title and resolved address.
    const QByteArray story = "<a href=\"/deep/story.html\">A story kept at the bottom of a deep page</a>";
    const QString storyRead = QStringLiteral("A story kept at the bottom of a deep page | "
                                             "http://news.example.org/deep/story.html");
    const QByteArray after = "<p><a href=\"/after.html\">The page goes on after the deep part</a></p>";
    const QString afterRead =
        QStringLiteral("The page goes on after the deep part | http://news.example.org/after.html");

    // Nesting far past DomParser::depthLimit; the story must still be read, and so must the
    // paragraph after the closing tags.
    QTest::addRow("300,000 nested div") << page
                                        << pageOf(
                                               repeated("<div>", 300000) + story + repeated("</div>", 300000) + after)
                                        << QStringList { storyRead, afterRead } << true;
    // The same nesting is never closed, so the later paragraph is still inside the open div
    // elements, yet both anchors are found.
    QTest::addRow("300,000 unclosed div")
        << page << pageOf(repeated("<div>", 300000) + story + after) << QStringList { storyRead, afterRead } << true;
    QTest::addRow("300,000 nested b in a feed description")
        << feed
        << feedOf(feedItem("Deep",
               "http://news.example.org/deep.html",
               repeated("<b>", 300000) + "bold words" + repeated("</b>", 300000)))
        << QStringList { QStringLiteral("Deep | http://news.example.org/deep.html | bold words") } << true;
    // The escaped tags are decoded into markup deep enough to reach the limit, yet only the words
    // remain in the description.
    QTest::addRow("300,000 escaped nested b in a feed description")
        << feed
        << feedOf(
               feedItem("Escaped", "http://news.example.org/e.html", repeated("&lt;b&gt;", 300000) + "escaped words"))
        << QStringList { QStringLiteral("Escaped | http://news.example.org/e.html | escaped words") } << true;

    QByteArray cdataItems;
    QStringList cdataRead;
    for (int i = 0; i < 20000; ++i) {
        const QByteArray n = QByteArray::number(i);
        // Titles and descriptions come in CDATA with markup inside; the reader keeps the text and
        // drops the tags.
        cdataItems += feedItem("<![CDATA[Item " + n + " <i>now</i>]]>",
            "http://news.example.org/" + n + ".html",
            "<![CDATA[<p>Text " + n + " & more</p>]]>");
        cdataRead << QStringLiteral("Item %1 now | http://news.example.org/%1.html | Text %1 & more").arg(i);
    }
    QTest::addRow("20,000 CDATA items") << feed << feedOf(cdataItems) << cdataRead << false;
    // A CDATA section cannot hold ]]>, so it is split: ]] ends the first section, > starts the
    // second, and the title joins them back into ]]>.
    QTest::addRow("CDATA end split across two sections")
        << feed
        << feedOf(feedItem("<![CDATA[Fish & chips ]]]]><![CDATA[> done]]>", "http://news.example.org/f.html", ""))
        << QStringList { QStringLiteral("Fish & chips ]]> done | http://news.example.org/f.html | ") } << false;

    // Numeric and named references are decoded in titles, links and descriptions; &amp;amp; in the
    // description comes out as a single &, an unknown name stays as written, and &#0; and &#55296;
    // each become U+FFFD.
    QTest::addRow("references in feed texts")
        << feed
        << feedOf(feedItem("Don&#8217;t miss the harbour&#x2019;s fair",
                      "http://news.example.org/1.html",
                      "Fish &#038; chips &amp;amp; peas &hellip; &eacute;t&eacute; &bogus; &#0; &#55296;")
               + feedItem("Why 5 &lt; 6 matters", "http://news.example.org/2.html?a=1&amp;b=2", ""))
        << QStringList { QStringLiteral("Don\u2019t miss the harbour\u2019s fair | http://news.example.org/1.html | "
                                        "Fish & chips & peas \u2026 \u00e9t\u00e9 &bogus; \ufffd \ufffd"),
               QStringLiteral("Why 5 < 6 matters | http://news.example.org/2.html?a=1&b=2 | ") }
        << false;
    // &nbsp; reads as a plain space and &#x21; as "!".
    QTest::addRow("references in anchor texts")
        << page
        << pageOf("<p><a href=\"/lt.html\">Why 5 &lt; 6 &amp; more</a></p>"
                  "<p><a href=\"/q.html\">Don&#8217;t &quot;quote&quot;&nbsp;me&#x21;</a></p>")
        << QStringList { QStringLiteral("Why 5 < 6 & more | http://news.example.org/lt.html"),
               QStringLiteral("Don\u2019t \"quote\" me! | http://news.example.org/q.html") }
        << false;

    const QString cyrillic = QStringLiteral("Новости дня");
    QTextCodec *windows1251 = QTextCodec::codecForName("windows-1251");
    // These bytes carry no charset except in their XML declaration; the test passes them through
    // FeedReader::toLocal8Bit, which has to take the encoding from there for the Cyrillic to come
    // back.
    QTest::addRow("windows-1251 feed named in its XML declaration")
        << QStringLiteral("feed, no charset header")
        << windows1251->fromUnicode(QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\"?><rss><channel>"
                                                   "<item><title>%1</title><link>http://news.example.org/r.html</link>"
                                                   "<description>%1!</description></item></channel></rss>")
                                        .arg(cyrillic))
        << QStringList { QStringLiteral("%1 | http://news.example.org/r.html | %1!").arg(cyrillic) } << false;

    QByteArray breaks;
    QStringList breaksRead;
    // One story every thousand lines, sixteen in all, among 16,000 line breaks inside one div.
    for (int i = 0; i < 16000; ++i) {
        breaks += "Line " + QByteArray::number(i) + "<br>";
        if (i % 1000 == 0) {
            breaks += "<a href=\"/b" + QByteArray::number(i) + ".html\">Story number " + QByteArray::number(i) + "</a>";
            breaksRead << QStringLiteral("Story number %1 | http://news.example.org/b%1.html").arg(i);
        }
    }
    QTest::addRow("16,000 br") << page << pageOf("<div>" + breaks + "</div>") << breaksRead << false;

    QByteArray items;
    QStringList itemsRead;
    for (int i = 0; i < 8000; ++i) {
        items += "<li><a href=\"/l" + QByteArray::number(i) + ".html\">List story " + QByteArray::number(i) + "</a>\n";
        itemsRead << QStringLiteral("List story %1 | http://news.example.org/l%1.html").arg(i);
    }
    // 8,000 items never closed inside a closed list; the next row also drops the list's end tag
    // and the page's closing tags.
    QTest::addRow("8,000 unclosed li") << page << pageOf("<ul>" + items + "</ul>") << itemsRead << false;
    QTest::addRow("8,000 unclosed li to the end")
        << page << QByteArray("<html><head></head><body><ul>" + items) << itemsRead << true;

    const QString spelling = QStringLiteral("One story, many spellings | http://news.example.org/story");
    // A fragment, an empty query and the default port are all dropped, so the first four resolve
    // to one address; https with :443 loses its port too, while port 8080 and a real query stay.
    QTest::addRow("one address, four spellings")
        << page
        << pageOf("<a href=\"/story\">One story, many spellings</a><a href=\"/story#\">One story, many spellings</a>"
                  "<a href=\"/story?\">One story, many spellings</a>"
                  "<a href=\"http://news.example.org:80/story\">One story, many spellings</a>"
                  "<a href=\"https://news.example.org:443/story?#\">Secure</a>"
                  "<a href=\"http://news.example.org:8080/story?a\">Other port</a>")
        << QStringList { spelling,
               spelling,
               spelling,
               spelling,
               QStringLiteral("Secure | https://news.example.org/story"),
               QStringLiteral("Other port | http://news.example.org:8080/story?a") }
        << false;
}

void TestDomParser::readsHostileInput()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, expected);
    // deep is compared only for feeds; for pages, the depth check below applies to every row.
    QFETCH(bool, deep);

    QStringList got;
    if (kind == QLatin1String("page")) {
        ScannerData data = page(newsBase);
        Parser parser;
        parser.setData(&data);
        QVERIFY(parser.readBody(content));
        // Whatever the input, the body tree is at most one level deeper than the limit.
        QVERIFY(depthOf(parser.bodyTree()) <= DomParser::depthLimit + 1);
        // stop is the node after the body's subtree, reached by skipping its children before
        // stepping.
        HtmlNode stop = parser.body();
        stop.skip_children();
        ++stop;
        // Incrementing before the comparison skips the body node itself.
        for (HtmlNode it = parser.body(); ++it != stop;) {
            if (HtmlParser::tagName(it) != QLatin1String("a"))
                continue;
            // Skipping the anchor's children keeps the walk out of it; readAnchor then reads its
            // title and resolved address.
            it.skip_children();
            const AnchorRecord anchor = parser.readAnchor(it);
            got << anchor.title + QStringLiteral(" | ") + QString::fromLatin1(anchor.url.toEncoded());
        }
        parser.clearBody(); // the tree goes here: no deeper than the limit
    } else {
        // The no-charset row is converted using the feed's declared encoding first; the other feed
        // rows go in as they are.
        if (kind != QLatin1String("feed"))
            content = FeedReader::toLocal8Bit(content, "application/rss+xml");
        FeedReader reader;
        const QList<AnchorRecord> items = reader.read(content, pageId, scanTime);
        // Only the deep feed rows may report reaching the depth limit.
        QCOMPARE(reader.reachedDepthLimit(), deep);
        for (const AnchorRecord &item : items) {
            // Every item carries the page id passed to read.
            QCOMPARE(item.pageId, pageId);
            got << QStringLiteral("%1 | %2 | %3")
                       .arg(item.title, QString::fromUtf8(item.url.toEncoded()), item.description);
        }
    }
    QCOMPARE(got, expected);
}

// Runs the slots without creating an application object.
QTEST_APPLESS_MAIN(TestDomParser)
#include "tst_domparser.moc"
