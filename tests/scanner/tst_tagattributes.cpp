/*
 * Checks that TagAttributes reads a tag's attributes exactly as htmlcxx's DOM parses the same tag
 * text. readAttributes lower-cases names and keeps the first value of each name, so its map can be
 * compared with the DOM's. compare then also asks TagAttributes::find for every name the DOM found
 * and for a fixed list of names it did not. The tests run hand-written tags with expected maps,
 * every tag of the HTML fixtures, and fifty thousand random tags.
 */
#include <cctype>
#include <map>
#include <random>
#include <string>

#include <QDir>
#include <QFile>
#include <QTest>

#include <htmlcxx/html/ParserDom.h>

#include "scanner/htmlparser.h"
#include "tests/support/testpaths.h"

using kv::scanner::TagAttributes;

using AttributeMap = std::map<std::string, std::string>;

namespace {

// The attributes as the DOM's own reading gives them.
AttributeMap domAttributes(const std::string &tag)
{
    // A bare node holding only the tag text and marked as a tag; parseAttributes fills its
    // attribute map from that text.
    htmlcxx::HTML::Node node;
    node.text(tag);
    node.isTag(true);
    node.parseAttributes();
    return node.attributes();
}

// The attributes as TagAttributes reads them, gathered the way the DOM keeps
// them: names lower-cased, the first of a name counts.
AttributeMap readAttributes(const std::string &tag)
{
    AttributeMap map;
    TagAttributes attributes(tag);
    while (attributes.next()) {
        std::string name(attributes.name());
        // Goes through unsigned char because std::tolower is undefined for negative char values,
        // which bytes above 127 give; in the default C locale those bytes are left as they are.
        for (char &c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // emplace never replaces a key already present, so with a repeated name the first value
        // wins, as the "first of a name counts" row expects.
        map.emplace(name, std::string(attributes.value()));
    }
    return map;
}

QString show(const AttributeMap &map)
{
    QStringList parts;
    for (const auto &[name, value] : map)
        parts << QString::fromLocal8Bit(name.c_str()) + QStringLiteral("=[") + QString::fromLocal8Bit(value.c_str())
                + QLatin1Char(']');
    return parts.join(QLatin1Char(' '));
}

// Empty when the tag reads the same both ways, else what differs. Every name
// the DOM found must also be found by TagAttributes::find with its value, and
// names it did not find must not be.
QString compare(const std::string &tag)
{
    const AttributeMap expected = domAttributes(tag);
    const AttributeMap read = readAttributes(tag);
    // A map mismatch is reported with both readings; find is checked only once the full readings
    // agree.
    if (read != expected)
        return QStringLiteral("read: ") + show(read) + QStringLiteral("; DOM: ") + show(expected);
    for (const auto &[name, value] : expected) {
        // The names here are lower-case, so in the "upper-case names" row find must match ID under
        // "id".
        const std::optional<std::string_view> found = TagAttributes::find(tag, name);
        if (!found || *found != value)
            return QStringLiteral("find missed ") + QString::fromLocal8Bit(name.c_str());
    }
    // The empty name is in the list too; in the "stray characters" row the DOM does find it, so
    // the first loop requires find to return z there instead.
    for (const char *name : { "id", "class", "href", "rel", "kv-fs", "kv-fw", "kv-ff", "kv-cl", "title", "" }) {
        if (!expected.count(name) && TagAttributes::find(tag, name))
            return QStringLiteral("find made up ") + QLatin1String(name);
    }
    return {};
}

} // namespace

class TestTagAttributes : public QObject
{
    Q_OBJECT

private slots:
    void readsTagsLikeTheDom_data();
    void readsTagsLikeTheDom();
    void readsEveryFixtureElementLikeTheDom();
    void readsRandomTagsLikeTheDom();
};

void TestTagAttributes::readsTagsLikeTheDom_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QStringList>("expected"); // name=[value], in order of name

    const auto list = [](std::initializer_list<const char *> entries) {
        QStringList result;
        for (const char *entry : entries)
            result << QString::fromUtf8(entry);
        return result;
    };
    QTest::addRow("double quotes") << QByteArray("<a href=\"/news/1.html\" class=\"lead\">")
                                   << list({ "class=[lead]", "href=[/news/1.html]" });
    QTest::addRow("single quotes hold double ones")
        << QByteArray("<a title='say \"hi\"' rel='nofollow'>") << list({ "rel=[nofollow]", "title=[say \"hi\"]" });
    QTest::addRow("no quotes") << QByteArray("<a href=/x?a=1&b=2 id=top>") << list({ "href=[/x?a=1&b=2]", "id=[top]" });
    QTest::addRow("first of a name counts")
        << QByteArray("<a href=\"/first\" HREF=\"/second\" href=/third>") << list({ "href=[/first]" });
    QTest::addRow("upper-case names") << QByteArray("<DIV ID=\"Main\" Class=\"A  B\">")
                                      << list({ "class=[A  B]", "id=[Main]" });
    QTest::addRow("entities left as they are") << QByteArray("<a href=\"/s?q=a&amp;b\" title=\"&quot;x&quot; &#169;\">")
                                               << list({ "href=[/s?q=a&amp;b]", "title=[&quot;x&quot; &#169;]" });
    // Values lose surrounding white space even inside quotes, so "  /x \n" reads as /x, while the
    // tab inside 'a\tb' stays.
    QTest::addRow("white space around = and inside quotes")
        << QByteArray("<a href = \"  /x \n\" title=\t'a\tb'>") << list({ "href=[/x]", "title=[a\tb]" });
    QTest::addRow("name alone, empty values")
        << QByteArray("<input checked value=\"\" name=>") << list({ "checked=[]", "name=[]", "value=[]" });
    // The quoted "junk" becomes a bare name, /href and ,id lose their leading character, and =z
    // yields the empty name.
    QTest::addRow("stray characters") << QByteArray("<a \"junk\" /href=x ; ,id=y =z>")
                                      << list({ "=[z]", "href=[x]", "id=[y]", "junk=[]" });
    // Colon and underscore end a name, so xml:lang gives xml with no value and lang=en, and
    // data_x=1 gives data and x=1; the hyphen stays inside kv-fs.
    QTest::addRow("names end at other characters") << QByteArray("<html xml:lang=en data_x=1 kv-fs=\"12\">")
                                                   << list({ "data=[]", "kv-fs=[12]", "lang=[en]", "x=[1]", "xml=[]" });
    QTest::addRow("self-closing") << QByteArray("<img src=/a.png />") << list({ "src=[/a.png]" });
    QTest::addRow("quoted >") << QByteArray("<a title=\"a > b\" id=c>") << list({ "id=[c]", "title=[a > b]" });
    // With a > later in the tag, the open quote ends at white space: title takes a, and b and id=c
    // are read as attributes.
    QTest::addRow("quote left open, > follows")
        << QByteArray("<a title=\"a b id=c>") << list({ "b=[]", "id=[c]", "title=[a]" });
    // With no > anywhere after it, the open quote takes the rest of the tag and only id remains.
    QTest::addRow("quote left open, no > follows") << QByteArray("<a id=c title=\"a b") << list({ "id=[c]" });
    QTest::addRow("no tag name, no attributes") << QByteArray("<!DOCTYPE html id=x>") << QStringList();
    // Bytes above ASCII end a name, so hé=1 gives h with no value and 1 as a name; inside quotes
    // they stay part of the value.
    QTest::addRow("bytes beyond ASCII") << QByteArray("<a title=\"Новости\" h\xc3\xa9=1>")
                                        << list({ "1=[]", "h=[]", "title=[Новости]" });
}

void TestTagAttributes::readsTagsLikeTheDom()
{
    QFETCH(QByteArray, tag);
    QFETCH(QStringList, expected);

    const std::string text = tag.toStdString();
    QStringList read;
    for (const auto &[name, value] : readAttributes(text))
        read << QString::fromUtf8(name.c_str()) + QStringLiteral("=[") + QString::fromUtf8(value.c_str())
                + QLatin1Char(']');
    // Each row must match its written expectation and then also pass compare against the DOM.
    QCOMPARE(read, expected);
    const QString difference = compare(text);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestTagAttributes::readsEveryFixtureElementLikeTheDom()
{
    const QDir folder(kv::test::testDataPath(QStringLiteral("html")));
    const QStringList files = folder.entryList(QDir::Files, QDir::Name);
    QVERIFY(!files.isEmpty());
    int elements = 0;
    for (const QString &file : files) {
        QFile in(folder.filePath(file));
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray bytes = in.readAll();
        htmlcxx::HTML::ParserDom parser;
        const tree<htmlcxx::HTML::Node> dom = parser.parseTree(std::string(bytes.constData(), size_t(bytes.size())));
        for (auto it = dom.begin(); it != dom.end(); ++it) {
            // Only tag nodes with text carry attributes to compare.
            if (!it->isTag() || it->text().empty())
                continue;
            ++elements;
            const QString difference = compare(it->text());
            QVERIFY2(difference.isEmpty(),
                qPrintable(file + QStringLiteral(": ") + QString::fromLocal8Bit(it->text().c_str())
                    + QStringLiteral(": ") + difference));
        }
    }
    // Over a hundred elements must have been checked, so fixtures that parse to almost nothing
    // cannot pass.
    QVERIFY(elements > 100);
}

// Tags made of the characters the reading turns on, in every order.
void TestTagAttributes::readsRandomTagsLikeTheDom()
{
    // '=', '"' and ' ' appear twice so they are drawn twice as often; the last four entries are
    // bytes above ASCII.
    static const char pieces[] = { '<',
        '>',
        'a',
        'B',
        'I',
        '1',
        '-',
        '=',
        '=',
        '"',
        '"',
        '\'',
        ' ',
        ' ',
        '\t',
        '\n',
        '/',
        ':',
        '_',
        '&',
        ';',
        '!',
        '\xc3',
        '\xa9',
        '\xa0',
        '\xff' };
    // A fixed seed draws the same tags on every run, so a failure repeats.
    std::mt19937 random(20240305);
    for (int round = 0; round < 50000; ++round) {
        // Three rounds in four start with "<a " so attributes follow a tag name; every fourth
        // starts bare, possibly with no < at all.
        std::string tag = round % 4 ? "<a " : "";
        // Odd rounds take up to 47 pieces and even ones up to 15; round 3, for example, starts
        // with "<a " and adds random() % 48 pieces.
        const int length = int(random() % (round % 2 ? 48 : 16));
        for (int i = 0; i < length; ++i)
            tag += pieces[random() % sizeof pieces];
        const QString difference = compare(tag);
        QVERIFY2(
            difference.isEmpty(), qPrintable(QString::fromLatin1(tag.c_str()) + QStringLiteral(": ") + difference));
    }
}

QTEST_GUILESS_MAIN(TestTagAttributes)
#include "tst_tagattributes.moc"
