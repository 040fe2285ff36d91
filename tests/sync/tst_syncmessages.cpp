/*
 * Checks the text-level parts of the exchange without a database or server. These are
 * JsonExtractor's plain-search cutting of values and lists out of reply text, and the splitting of
 * those lists into texts or arrays of values. They also include request::text's assembly of a
 * request from the fragments in RequestItems, and isValidId's check of ids. The extractor is shown
 * not to parse JSON: a value runs to the next closing brace, and an inner key is looked for only
 * before the first brace after the outer key. Its results therefore depend on the order of
 * members. Every case is a data row, so a new edge case is one more row.
 */
#include <QJsonDocument>
#include <QTest>

#include "sync/jsonextractor.h"
#include "sync/syncrequest.h"
#include "sync/syncstart.h"

using kv::sync::JsonExtractor;
using kv::sync::RequestItems;

// Lets RequestItems be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(RequestItems)

// The texts of the exchange: the request built from what the steps collected,
// and the values cut out of a reply by key.
class TestSyncMessages : public QObject
{
    Q_OBJECT

private slots:
    void valueOfCutsUpToTheClosingBrace_data();
    void valueOfCutsUpToTheClosingBrace();
    void arrayOfFindsTheListOfAKey_data();
    void arrayOfFindsTheListOfAKey();
    void listsSplitIntoTheirValues_data();
    void listsSplitIntoTheirValues();
    void requestHoldsTheFragmentsWithItems_data();
    void requestHoldsTheFragmentsWithItems();
    void idsArePlainPositiveNumbers_data();
    void idsArePlainPositiveNumbers();
};

void TestSyncMessages::valueOfCutsUpToTheClosingBrace_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value"); // null: the key is missing

    const QString delay = QStringLiteral("stime_delay");
    // A missing key gives a null string, which the check tells apart from an empty one.
    QTest::newRow("missing key") << QStringLiteral(R"({"eml":["a@b.test"]})") << delay << QString();
    QTest::newRow("last member") << QStringLiteral(R"({"eml":[],"stime_delay":120})") << delay << QStringLiteral("120");
    // With no closing brace, the value runs to the end of the text.
    QTest::newRow("no closing brace") << QStringLiteral(R"({"stime_delay":45)") << delay << QStringLiteral("45");
    // Anything up to the brace: the value is not read as JSON.
    QTest::newRow("members after it") << QStringLiteral(R"({"stime_delay":5,"x":1})") << delay
                                      << QStringLiteral("5,\"x\":1");
    // Quotes are kept, because the text is cut, not parsed.
    QTest::newRow("quoted value") << QStringLiteral(R"({"stime_delay":"7"})") << delay << QStringLiteral("\"7\"");
    // A key with nothing after it yields an empty value that is not null.
    QTest::newRow("key at the very end") << QStringLiteral(R"("stime_delay")") << delay << QStringLiteral("");
    // The key search is case-sensitive.
    QTest::newRow("case-sensitive") << QStringLiteral(R"({"STIME_DELAY":3})") << delay << QString();
}

void TestSyncMessages::valueOfCutsUpToTheClosingBrace()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(QString, value);
    const QString found = JsonExtractor::valueOf(text, key);
    // Needed because QString compares a null string equal to an empty one.
    QCOMPARE(found.isNull(), value.isNull());
    QCOMPARE(found, value);
}

void TestSyncMessages::arrayOfFindsTheListOfAKey_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("outer");
    QTest::addColumn<QString>("inner");
    QTest::addColumn<QString>("list");

    // arrayOf returns "[]" when it finds nothing, so a missing list and an empty one look the
    // same.
    const QString none = QStringLiteral("[]");
    // With no inner key, the list straight after the outer key is returned, even when other
    // members follow it.
    QTest::newRow("outer key alone") << QStringLiteral(R"({"eml":["a@b.test","c@d.test"],"x":1})")
                                     << QStringLiteral("eml") << QString()
                                     << QStringLiteral(R"(["a@b.test","c@d.test"])");
    QTest::newRow("outer key inside another object")
        << QStringLiteral(R"({"lnk":{"rdd":["h1","h2"]}})") << QStringLiteral("rdd") << QString()
        << QStringLiteral(R"(["h1","h2"])");
    // "rm" is found because it stands before the first closing brace after "blk".
    QTest::newRow("inner key before the first brace")
        << QStringLiteral(R"({"blk":{"new":[[0,"dQ==","cA==",1]],"rm":[11,12]}})") << QStringLiteral("blk")
        << QStringLiteral("rm") << QStringLiteral("[11,12]");
    // The "rm" list lies after the brace that closes "fav", so it is not found even though "x"
    // holds one.
    QTest::newRow("inner key after the first brace") << QStringLiteral(R"({"fav":{"new":[]},"x":{"rm":["s"]}})")
                                                     << QStringLiteral("fav") << QStringLiteral("rm") << none;
    // The outer and inner "chn" are told apart: the list returned is the one after the inner key.
    QTest::newRow("lists two levels deep")
        << QStringLiteral(R"({"chn":{"chn":[[5,"YQ=="],[6,"Yg=="]],"idnew":[[7,"Yw=="]]}})") << QStringLiteral("chn")
        << QStringLiteral("chn") << QStringLiteral(R"([[5,"YQ=="],[6,"Yg=="]])");
    QTest::newRow("inner key of the same name as the outer")
        << QStringLiteral(R"({"chn":{"idnew":[[7,"Yw=="]],"chn":[[5,"YQ=="]]}})") << QStringLiteral("chn")
        << QStringLiteral("idnew") << QStringLiteral(R"([[7,"Yw=="]])");
    QTest::newRow("missing outer key") << QStringLiteral(R"({"eml":["a@b.test"]})") << QStringLiteral("lnk")
                                       << QStringLiteral("new") << none;
    QTest::newRow("missing inner key") << QStringLiteral(R"({"blk":{"new":[[0,"dQ==","cA==",1]]}})")
                                       << QStringLiteral("blk") << QStringLiteral("rm") << none;
    // The brace that closes the nested object ends the search before "new" is reached.
    QTest::newRow("new after a nested object")
        << QStringLiteral(R"({"lnk":{"x":{"y":1},"new":[["s",1,2,"dQ==","dA==","cA==","aA==",0]]}})")
        << QStringLiteral("lnk") << QStringLiteral("new") << none;
    QTest::newRow("an empty list") << QStringLiteral(R"({"eml":[]})") << QStringLiteral("eml") << QString() << none;
    // A list with no closing bracket yields "[]".
    QTest::newRow("a list that never closes")
        << QStringLiteral(R"({"eml":["a@b.test")") << QStringLiteral("eml") << QString() << none;
    QTest::newRow("the key at the very end")
        << QStringLiteral(R"({"eml")") << QStringLiteral("eml") << QString() << none;
}

void TestSyncMessages::arrayOfFindsTheListOfAKey()
{
    QFETCH(QString, text);
    QFETCH(QString, outer);
    QFETCH(QString, inner);
    QFETCH(QString, list);
    QCOMPARE(JsonExtractor::arrayOf(text, outer, inner), list);
}

void TestSyncMessages::listsSplitIntoTheirValues_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<QStringList>>("items");

    QTest::newRow("texts") << QStringLiteral(R"(["h1","h2"])")
                           << QStringList { QStringLiteral("h1"), QStringLiteral("h2") } << QList<QStringList>();
    // Blanks stay, empty texts go.
    QTest::newRow("blanks and empty texts")
        << QStringLiteral(R"([ "h1","", "h2"])") << QStringList { QStringLiteral(" h1"), QStringLiteral(" h2") }
        << QList<QStringList>();
    // Bare numbers split just like quoted texts.
    QTest::newRow("bare numbers") << QStringLiteral("[11,12]")
                                  << QStringList { QStringLiteral("11"), QStringLiteral("12") } << QList<QStringList>();
    QTest::newRow("empty list") << QStringLiteral("[]") << QStringList() << QList<QStringList>();
    QTest::newRow("arrays") << QStringLiteral(R"([[5,"YQ=="],[6,"Yg=="]])") << QStringList()
                            << QList<QStringList> { { QStringLiteral("5"), QStringLiteral("YQ==") },
                                   { QStringLiteral("6"), QStringLiteral("Yg==") } };
    // An empty value keeps its place, so the values after it do not move.
    QTest::newRow("arrays with empty values") << QStringLiteral(R"([[17,""],["k",,"dQ=="]])") << QStringList()
                                              << QList<QStringList> { { QStringLiteral("17"), QString() },
                                                     { QStringLiteral("k"), QString(), QStringLiteral("dQ==") } };
    QTest::newRow("one array") << QStringLiteral("[[1]]") << QStringList()
                               << QList<QStringList> { { QStringLiteral("1") } };
    // "[1]" holds no inner array, so it reads as texts and gives no items.
    QTest::newRow("too short for arrays")
        << QStringLiteral("[1]") << QStringList { QStringLiteral("1") } << QList<QStringList>();
}

void TestSyncMessages::listsSplitIntoTheirValues()
{
    QFETCH(QString, list);
    QFETCH(QStringList, texts);
    QFETCH(QList<QStringList>, items);
    // The splitter is chosen by the "[[" opening: arrays go through itemsOf, flat lists through
    // textsOf.
    if (list.startsWith(QLatin1String("[[")))
        QCOMPARE(JsonExtractor::itemsOf(list), items);
    else
        QCOMPARE(JsonExtractor::textsOf(list), texts);
    // Lists shorter than four characters, "[]" and "[1]" here, must give no items at all.
    if (list.size() < 4)
        QCOMPARE(JsonExtractor::itemsOf(list), QList<QStringList>());
}

void TestSyncMessages::requestHoldsTheFragmentsWithItems_data()
{
    QTest::addColumn<RequestItems>("items");
    QTest::addColumn<QString>("request");

    // Fills a fresh RequestItems through the given lambda, so each row sets only the fields it
    // needs.
    const auto with = [](std::function<void(RequestItems &)> fill) {
        RequestItems items;
        fill(items);
        return items;
    };
    // The head request::text builds from "12", "34" and the key: the ids as bare numbers, the key
    // quoted.
    const QString head = QStringLiteral(
        R"({"uid":12,"pid":34,"key":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")");
    // With every field empty, the request is the head closed by a brace, with no empty groups.
    QTest::newRow("nothing new") << RequestItems() << head + QStringLiteral("}");

    // Each field is text placed inside a list as given; the builder adds the brackets and the
    // "chn", "new" and "chg" members.
    QTest::newRow("new and renamed channels") << with([](RequestItems &i) {
        i.newChannels = QStringLiteral(R"("YQ==","Yg==")");
        i.renamedChannels = QStringLiteral(R"([5,"Yw=="])");
    }) << head + QStringLiteral(R"(,"chn":{"new":["YQ==","Yg=="],"chg":[[5,"Yw=="]]}})");
    QTest::newRow("new channels alone") << with([](RequestItems &i) {
        i.newChannels = QStringLiteral(R"("YQ==")");
    }) << head + QStringLiteral(R"(,"chn":{"new":["YQ=="]}})");
    QTest::newRow("renamed channels alone") << with([](RequestItems &i) {
        i.renamedChannels = QStringLiteral(R"([5,"Yw=="])");
    }) << head + QStringLiteral(R"(,"chn":{"chg":[[5,"Yw=="]]}})");

    const QString block = QStringLiteral(R"([101,0,"dQ==","cA==",0])");
    const QString page = QStringLiteral(R"([202,0,"dg==","null",0])");
    // Blocks and pages share one "new" list, blocks first, joined by a comma.
    QTest::newRow("blocks, pages and removals") << with([&](RequestItems &i) {
        i.blocks = block;
        i.pages = page;
        i.removedBlocks = QStringLiteral("303,304");
    })
                                                << head + QStringLiteral(R"(,"blk":{"new":[)") + block
            + QLatin1Char(',') + page + QStringLiteral(R"(],"rm":[303,304]}})");
    QTest::newRow("blocks alone") << with([&](RequestItems &i) {
        i.blocks = block;
    }) << head + QStringLiteral(R"(,"blk":{"new":[)") + block + QStringLiteral("]}}");
    QTest::newRow("pages alone") << with([&](RequestItems &i) {
        i.pages = page;
    }) << head + QStringLiteral(R"(,"blk":{"new":[)") + page + QStringLiteral("]}}");
    QTest::newRow("removed blocks alone") << with([](RequestItems &i) {
        i.removedBlocks = QStringLiteral("303");
    }) << head + QStringLiteral(R"(,"blk":{"rm":[303]}})");

    QTest::newRow("filter groups") << with([](RequestItems &i) {
        i.filterGroups = QStringLiteral(R"([9,"Zw==","YXxi"])");
    }) << head + QStringLiteral(R"(,"flt":{"new":[[9,"Zw==","YXxi"]]}})");

    const QString favorite = QStringLiteral(R"(["0f",1,"dQ==","dA==","bnVsbA==","aA=="])");
    QTest::newRow("favourites and removals") << with([&](RequestItems &i) {
        i.favorites = favorite;
        // The empty text is kept as a removal of its own.
        i.removedFavorites = QStringLiteral(R"("s1","")");
    }) << head + QStringLiteral(R"(,"fav":{"new":[)") + favorite + QStringLiteral(R"(],"rm":["s1",""]}})");
    QTest::newRow("favourites alone") << with([&](RequestItems &i) {
        i.favorites = favorite;
    }) << head + QStringLiteral(R"(,"fav":{"new":[)") + favorite + QStringLiteral("]}}");
    QTest::newRow("removed favourites alone") << with([](RequestItems &i) {
        i.removedFavorites = QStringLiteral(R"("s1")");
    }) << head + QStringLiteral(R"(,"fav":{"rm":["s1"]}})");

    // E-mail addresses go straight into an "eml" list, not inside an object.
    QTest::newRow("e-mail addresses") << with([](RequestItems &i) {
        i.emails = QStringLiteral(R"("a@b.test","c@d.test")");
    }) << head + QStringLiteral(R"(,"eml":["a@b.test","c@d.test"]})");

    const QString link = QStringLiteral(R"(["h1",7,1600000000,"dQ==","dA==","cA==","aA==",0])");
    QTest::newRow("links and read marks") << with([&](RequestItems &i) {
        i.links = link;
        i.readMarks = QStringLiteral(R"("h2","h3")");
    }) << head + QStringLiteral(R"(,"lnk":{"new":[)") + link + QStringLiteral(R"(],"rdd":["h2","h3"]}})");
    QTest::newRow("links alone") << with([&](RequestItems &i) {
        i.links = link;
    }) << head + QStringLiteral(R"(,"lnk":{"new":[)") + link + QStringLiteral("]}}");
    // Read marks without links are wrapped with a blank on each side; next to links they are not.
    QTest::newRow("read marks alone, with their blanks") << with([](RequestItems &i) {
        i.readMarks = QStringLiteral(R"("h2","h3")");
    }) << head + QStringLiteral(R"(,"lnk":{"rdd":[ "h2","h3" ]}})");

    // Groups appear in a fixed order, chn, blk, flt, fav, eml, lnk, and only those that hold items
    // appear.
    QTest::newRow("every kind, in order") << with([&](RequestItems &i) {
        i.newChannels = QStringLiteral(R"("YQ==")");
        i.pages = page;
        i.filterGroups = QStringLiteral(R"([9,"Zw==","YXxi"])");
        i.removedFavorites = QStringLiteral(R"("s1")");
        i.emails = QStringLiteral(R"("a@b.test")");
        i.readMarks = QStringLiteral(R"("h2")");
    })
                                          << head + QStringLiteral(R"(,"chn":{"new":["YQ=="]},"blk":{"new":[)") + page
            + QStringLiteral(R"(]},"flt":{"new":[[9,"Zw==","YXxi"]]},"fav":{"rm":["s1"]},"eml":["a@b.test"])")
            + QStringLiteral(R"(,"lnk":{"rdd":[ "h2" ]}})");
}

void TestSyncMessages::requestHoldsTheFragmentsWithItems()
{
    QFETCH(RequestItems, items);
    QFETCH(QString, request);
    const QString text = kv::sync::request::text(QStringLiteral("12"),
        QStringLiteral("34"),
        QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
        items);
    QCOMPARE(text, request);
    // Whatever it holds, the request is JSON.
    QJsonParseError error;
    // Every built request must also parse as JSON, which catches fragments joined wrongly.
    QJsonDocument::fromJson(text.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
}

void TestSyncMessages::idsArePlainPositiveNumbers_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("valid");

    QTest::newRow("12") << QStringLiteral("12") << true;
    // The largest value a 32-bit signed int holds is the largest valid id.
    QTest::newRow("the largest") << QStringLiteral("2147483647") << true;
    QTest::newRow("one beyond") << QStringLiteral("2147483648") << false;
    QTest::newRow("eleven digits") << QStringLiteral("10000000000") << false;
    // Zero is not positive, so it is refused.
    QTest::newRow("0") << QStringLiteral("0") << false;
    QTest::newRow("negative") << QStringLiteral("-3") << false;
    QTest::newRow("plus sign") << QStringLiteral("+3") << false;
    // A leading zero is refused, so each id has only one spelling.
    QTest::newRow("leading zero") << QStringLiteral("012") << false;
    QTest::newRow("text") << QStringLiteral("x") << false;
    // Text after a number is refused; ids go into the request head unquoted.
    QTest::newRow("JSON after a number") << QStringLiteral(R"(1,"uid":2)") << false;
    QTest::newRow("blank") << QStringLiteral(" 1") << false;
    // A null string is not an id.
    QTest::newRow("empty") << QString() << false;
}

void TestSyncMessages::idsArePlainPositiveNumbers()
{
    QFETCH(QString, id);
    QFETCH(bool, valid);
    QCOMPARE(kv::sync::isValidId(id), valid);
}

// Creates no application object; none of these checks waits on events.
QTEST_APPLESS_MAIN(TestSyncMessages)
#include "tst_syncmessages.moc"
