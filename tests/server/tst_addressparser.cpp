/*
 * Tests AddressParser against a real SQLite file: before each test function a fresh temporary
 * folder becomes the working directory, holding "source/wordsdb.db3" with empty host, undef_link
 * and really_blocked tables. A second SqlConnection, separate from the parser's, seeds rows and
 * reads them back, so each check sees what the parser actually committed. Each parser is made
 * inside a test and finds the database through the working directory, so init() must switch
 * folders before any parser exists. Cleanup then closes the test's connection before the folder
 * goes. The cases cover classifying search and user pages, gathering learnt addresses into a
 * blocked prefix or site, scoring, quoted text and an absent database.
 */
#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "server/render/addressparser.h"
#include "tests/support/sqlconnection.h"

using kv::server::AddressParser;
using kv::server::AddressRow;

namespace {

// A table's rows as "id_host name frequency", in id order.
using Rows = QStringList;

} // namespace

// The address learner on "source/wordsdb.db3" in a temporary working
// directory, its three tables made as the learner expects them.
class TestAddressParser : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function; a failing QVERIFY here skips that function, so no test runs
    // without its folder and tables.
    void init();
    void cleanup();
    void classifiesSearchAndUserPages_data();
    void classifiesSearchAndUserPages();
    void learnMovesRunIntoCommonPrefix_data();
    void learnMovesRunIntoCommonPrefix();
    void learnBlocksSiteAfterTwentyRows();
    void scoresBlockedAndSeenAddresses_data();
    void scoresBlockedAndSeenAddresses();
    void blockCountsClassOrPrefix();
    void quotesInAddressesStayData();
    void missingDatabaseGivesFailureValues();

private:
    // Reads every row back as "id_host name frequency" in id order; the row's own id is left out,
    // so comparisons check order and content but not the ids given.
    Rows rows(const QString &table) const;
    void insert(const QString &table, int host, const QString &name, int frequency);
    // Calls learn() once per address in list order, so a repeated entry raises that address's
    // frequency rather than adding a row.
    void learnAll(AddressParser &parser, const QStringList &addresses);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<kv::test::SqlConnection> m_db;
    QString m_startDir;
};

void TestAddressParser::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_startDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));

    QVERIFY(QDir().mkpath(QStringLiteral("source")));
    m_db = std::make_unique<kv::test::SqlConnection>(QStringLiteral("source/wordsdb.db3"));
    // Each id is INTEGER PRIMARY KEY, so inserted rows get ascending ids and rows() lists them in
    // insertion order.
    for (const QString &table : { QStringLiteral("create table host (id INTEGER PRIMARY KEY, name TEXT)"),
             QStringLiteral("create table undef_link (id INTEGER PRIMARY KEY, id_host INTEGER, name TEXT, "
                            "frequency INTEGER)"),
             QStringLiteral("create table really_blocked (id INTEGER PRIMARY KEY, id_host INTEGER, name TEXT, "
                            "frequency INTEGER)") }) {
        const QString error = m_db->exec(table);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
}

void TestAddressParser::cleanup()
{
    // The test's connection is closed first and the old directory restored, so the temporary
    // folder is no longer current or open when its deletion runs.
    m_db.reset();
    QDir::setCurrent(m_startDir);
    m_dir.reset();
}

Rows TestAddressParser::rows(const QString &table) const
{
    Rows found;
    // The table name goes in by arg(); this is only called with the fixed names of this file.
    const QList<QVariantMap> all = m_db->rows(QStringLiteral("select * from %1 order by id").arg(table));
    for (const QVariantMap &row : all) {
        found.append(QStringLiteral("%1 %2 %3")
                         .arg(row.value(QStringLiteral("id_host")).toInt())
                         .arg(row.value(QStringLiteral("name")).toString())
                         .arg(row.value(QStringLiteral("frequency")).toInt()));
    }
    return found;
}

void TestAddressParser::insert(const QString &table, int host, const QString &name, int frequency)
{
    // The values are bound as parameters, so names with quotes are stored as they stand.
    const QString error =
        m_db->exec(QStringLiteral("insert into %1 (id_host, name, frequency) values(?, ?, ?)").arg(table),
            { host, name, frequency });
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestAddressParser::learnAll(AddressParser &parser, const QStringList &addresses)
{
    for (const QString &address : addresses)
        parser.learn(address);
}

void TestAddressParser::classifiesSearchAndUserPages_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");

    // The expected class keeps the address's scheme and host and replaces the path, as the https
    // row shows.
    const QString search = QStringLiteral("http://example.com/search");
    const QString user = QStringLiteral("http://example.com/user");
    QTest::addRow("query item q") << QStringLiteral("http://example.com/find?q=cats") << search;
    QTest::addRow("path with search") << QStringLiteral("http://example.com/search/x") << search;
    QTest::addRow("fragment with query") << QStringLiteral("http://example.com/app#query/cats") << search;
    QTest::addRow("host with search, any path")
        << QStringLiteral("https://search.example.org/news/1") << QStringLiteral("https://search.example.org/search");
    QTest::addRow("path with user") << QStringLiteral("http://example.com/users/alice") << user;
    QTest::addRow("query item uid") << QStringLiteral("http://example.com/profile?uid=7") << user;
    // A path holding both words is classed as search, so the search rule is checked first.
    QTest::addRow("search wins over user") << QStringLiteral("http://example.com/user/search") << search;
    QTest::addRow("plain article") << QStringLiteral("http://example.com/news/2024/story.html") << QString();
    // Only a query item named exactly "q" counts; "faq" holds the letter but is another name.
    QTest::addRow("item named faq is no q") << QStringLiteral("http://example.com/help?faq=1") << QString();
    QTest::addRow("case counts") << QStringLiteral("http://example.com/Search/x") << QString();
    // Without a host there is nothing to build the class address from, so it is unclassified.
    QTest::addRow("no host") << QStringLiteral("/search?q=1") << QString();
}

void TestAddressParser::classifiesSearchAndUserPages()
{
    QFETCH(QString, address);
    QFETCH(QString, expected);
    AddressParser parser;
    QCOMPARE(parser.classify(address), expected);
}

void TestAddressParser::learnMovesRunIntoCommonPrefix_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("prefix"); // empty: nothing moves

    QTest::addRow("one shared segment") << QStringList { QStringLiteral("/news/1"),
        QStringLiteral("/news/2"),
        QStringLiteral("/news/3"),
        QStringLiteral("/news/4"),
        QStringLiteral("/news/5") } << QStringLiteral("http://example.com/news");
    QTest::addRow("two shared segments") << QStringList { QStringLiteral("/news/2024/a"),
        QStringLiteral("/news/2024/b"),
        QStringLiteral("/news/2024/c"),
        QStringLiteral("/news/2024/d"),
        QStringLiteral("/news/2024/e") } << QStringLiteral("http://example.com/news/2024");
    QTest::addRow("second segment differs") << QStringList { QStringLiteral("/news/2024/a"),
        QStringLiteral("/news/2023/b"),
        QStringLiteral("/news/2024/c"),
        QStringLiteral("/news/2022/d"),
        QStringLiteral("/news/2024/e") } << QStringLiteral("http://example.com/news");
    // Addresses that share no path have no prefix to stand for them, and are
    // kept rather than dropped.
    QTest::addRow("no path") << QStringList { QStringLiteral("/?p=1"),
        QStringLiteral("/?p=2"),
        QStringLiteral("/?p=3"),
        QStringLiteral("/?p=4"),
        QStringLiteral("/?p=5") }
                             << QString();
}

void TestAddressParser::learnMovesRunIntoCommonPrefix()
{
    QFETCH(QStringList, paths);
    QFETCH(QString, prefix);

    // other.org is learnt first, so it becomes host 1 and example.com host 2.
    AddressParser parser;
    // Another site, and a page of this site under another segment, stay.
    parser.learn(QStringLiteral("http://other.org/news/1"));
    parser.learn(QStringLiteral("http://example.com/about"));
    QStringList addresses;
    for (const QString &path : qAsConst(paths))
        addresses.append(QStringLiteral("http://example.com") + path);
    // The first address seen twice: the run's frequencies add up to 6.
    learnAll(parser, addresses.mid(0, 1) + addresses.mid(0, 4));
    // Four distinct run addresses are not yet enough: nothing is blocked, and the six rows are
    // other.org, about, and the four with the first at frequency 2.
    QCOMPARE(rows(QStringLiteral("really_blocked")), Rows());
    QCOMPARE(rows(QStringLiteral("undef_link")).size(), 6);
    QCOMPARE(m_db->value(QStringLiteral("select id from host where name = 'example.com'")).toInt(), 2);

    // The fifth distinct address: its frequency 1 plus the run's 2+1+1+1 gives 6 on one
    // really_blocked row for host 2, and the run's undef_link rows are deleted while the two
    // others stay.
    parser.learn(addresses.last());
    const Rows kept { QStringLiteral("1 http://other.org/news/1 1"), QStringLiteral("2 http://example.com/about 1") };
    if (prefix.isEmpty()) {
        QCOMPARE(rows(QStringLiteral("really_blocked")), Rows());
        // With no shared path the fifth address is only added, making seven rows.
        QCOMPARE(rows(QStringLiteral("undef_link")).size(), 7);
    } else {
        QCOMPARE(rows(QStringLiteral("really_blocked")), Rows { QStringLiteral("2 %1 6").arg(prefix) });
        QCOMPARE(rows(QStringLiteral("undef_link")), kept);
    }
}

// Twenty-one addresses, each under its own first segment, share no path prefix, so it is the count
// of the site's rows that triggers blocking.
void TestAddressParser::learnBlocksSiteAfterTwentyRows()
{
    AddressParser parser;
    parser.learn(QStringLiteral("http://other.org/a"));
    QStringList addresses;
    for (int i = 1; i <= 21; ++i)
        addresses.append(QStringLiteral("http://example.com/s%1/page").arg(i, 2, 10, QLatin1Char('0')));
    // Twenty distinct site addresses plus other.org make 21 rows; the first address counts twice.
    learnAll(parser, addresses.mid(0, 1) + addresses.mid(0, 20));
    QCOMPARE(rows(QStringLiteral("undef_link")).size(), 21);
    QCOMPARE(rows(QStringLiteral("really_blocked")), Rows());

    // The 21st distinct address blocks the whole site: 2 + 19 + 1 from the earlier rows plus 1
    // gives 22, and only other.org is left in undef_link.
    parser.learn(addresses.last());
    QCOMPARE(rows(QStringLiteral("really_blocked")), Rows { QStringLiteral("2 http://example.com 22") });
    QCOMPARE(rows(QStringLiteral("undef_link")), Rows { QStringLiteral("1 http://other.org/a 1") });

    // Later addresses of the site count against the blocked site.
    parser.block(QStringLiteral("http://example.com/new/page"));
    QCOMPARE(rows(QStringLiteral("really_blocked")), Rows { QStringLiteral("2 http://example.com 23") });
    // A blocked row counts ten per unit of frequency: 23 × 10 = 230 for any address of the site.
    QCOMPARE(parser.score(QStringLiteral("http://example.com/other")), 230);
}

void TestAddressParser::scoresBlockedAndSeenAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("score");

    QTest::addRow("class blocked") << QStringLiteral("http://example.com/find?q=cats") << 30;
    // A seen row counts one per unit of frequency: the user class seen 4 times scores 4.
    QTest::addRow("class only seen") << QStringLiteral("http://example.com/profile?uid=1") << 4;
    QTest::addRow("seen only") << QStringLiteral("http://other.org/page") << 3;
    QTest::addRow("under blocked prefix") << QStringLiteral("http://blocked.net/news/7") << 20;
    // Seen rows match only by their whole name; prefixes are matched only among blocked rows.
    QTest::addRow("prefix not seen as such") << QStringLiteral("http://other.org/page/2") << 0;
    QTest::addRow("unknown") << QStringLiteral("http://example.com/news/1") << 0;
    QTest::addRow("empty") << QString() << 0;
}

void TestAddressParser::scoresBlockedAndSeenAddresses()
{
    QFETCH(QString, address);
    QFETCH(int, score);

    insert(QStringLiteral("really_blocked"), 1, QStringLiteral("http://example.com/search"), 3);
    insert(QStringLiteral("really_blocked"), 3, QStringLiteral("http://blocked.net/news"), 2);
    insert(QStringLiteral("undef_link"), 1, QStringLiteral("http://example.com/user"), 4);
    insert(QStringLiteral("undef_link"), 2, QStringLiteral("http://other.org/page"), 3);
    AddressParser parser;
    QCOMPARE(parser.score(address), score);
}

// block() raises a class row if the address has a class, then an existing blocked prefix, and only
// otherwise learns the address as seen.
void TestAddressParser::blockCountsClassOrPrefix()
{
    AddressParser parser;
    parser.block(QStringLiteral("http://example.com/find?q=cats"));
    parser.block(QStringLiteral("http://example.com/find?q=dogs"));
    // The first block makes the class row at frequency 1 and the host; the second adds 1 to it.
    QCOMPARE(rows(QStringLiteral("really_blocked")), Rows { QStringLiteral("1 http://example.com/search 2") });
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from host")).toInt(), 1);

    insert(QStringLiteral("really_blocked"), 1, QStringLiteral("http://example.com/news"), 5);
    // The address lies under the blocked prefix /news, so that row goes from 5 to 6 and nothing is
    // learnt as seen.
    parser.block(QStringLiteral("http://example.com/news/7"));
    QCOMPARE(rows(QStringLiteral("really_blocked")),
        Rows({ QStringLiteral("1 http://example.com/search 2"), QStringLiteral("1 http://example.com/news 6") }));
    QCOMPARE(rows(QStringLiteral("undef_link")), Rows());

    // Anything else is learnt as a seen address.
    parser.block(QStringLiteral("http://example.com/about"));
    QCOMPARE(rows(QStringLiteral("undef_link")), Rows { QStringLiteral("1 http://example.com/about 1") });
}

// Rows of host 7 are taken first; they must come through unchanged while quote-laden names are
// stored.
void TestAddressParser::quotesInAddressesStayData()
{
    insert(QStringLiteral("undef_link"), 7, QStringLiteral("http://keep.org/a"), 9);
    insert(QStringLiteral("really_blocked"), 7, QStringLiteral("http://keep.org/b"), 9);
    const Rows keptSeen = rows(QStringLiteral("undef_link"));
    const Rows keptBlocked = rows(QStringLiteral("really_blocked"));

    const QString address = QStringLiteral("http://example.com/a\"b'c\") or 1=1 --");
    const QString name = QStringLiteral("http://example.com/x\"); delete from really_blocked; --");
    AddressParser parser;
    parser.learn(address);
    parser.learn(address);
    parser.blockName(name);
    // Lookups by exact name find the rows with the strings stored as they stand: learnt twice
    // gives frequency 2 and a seen score of 2.
    QCOMPARE(parser.undefLinkByName(address)->frequency, 2);
    QCOMPARE(parser.score(address), 2);
    QCOMPARE(parser.reallyBlockedByName(name)->frequency, 1);
    QCOMPARE(rows(QStringLiteral("undef_link")), keptSeen + Rows { QStringLiteral("1 %1 2").arg(address) });
    QCOMPARE(rows(QStringLiteral("really_blocked")), keptBlocked + Rows { QStringLiteral("1 %1 1").arg(name) });
}

// The test's connection is closed and the folder removed before the parser is made, so it has no
// database to open.
void TestAddressParser::missingDatabaseGivesFailureValues()
{
    m_db.reset();
    QVERIFY(QDir(QStringLiteral("source")).removeRecursively());

    const QString address = QStringLiteral("http://example.com/find?q=cats");
    AddressParser parser;
    // Each reader gives its failure value: -1 for a host id, the string "-1" for a host name,
    // false or empty for queries and lookups, an empty prefix and a score of 0.
    QCOMPARE(parser.hostId(QStringLiteral("example.com")), -1);
    QCOMPARE(parser.hostName(1), QStringLiteral("-1"));
    QVERIFY(!parser.execute(kv::SqlQuery(QStringLiteral("select 1"))));
    QVERIFY(!parser.undefLinkByName(address));
    QVERIFY(!parser.reallyBlockedByName(address));
    QVERIFY(!parser.allUndefLinks());
    QVERIFY(!parser.undefLinksOfHost(1));
    QVERIFY(!parser.allReallyBlocked());
    QCOMPARE(parser.blockedPrefixOf(address), QString());
    QCOMPARE(parser.score(address), 0);
    // Each writer does nothing here; the check below shows none of them made the folder again.
    parser.addHost(QStringLiteral("example.com"));
    parser.block(address);
    parser.block(QStringLiteral("http://example.com/news/1"));
    parser.blockName(QStringLiteral("http://example.com/search"));
    QVERIFY(!QFileInfo::exists(QStringLiteral("source")));

    // A folder without the database is no different: no file is made.
    QVERIFY(QDir().mkpath(QStringLiteral("source")));
    parser.learn(QStringLiteral("http://example.com/news/1"));
    // learn() added no host either, and no database file was created in the empty folder.
    QCOMPARE(parser.hostId(QStringLiteral("example.com")), -1);
    QVERIFY(!QFileInfo::exists(AddressParser::dbFile));
}

QTEST_GUILESS_MAIN(TestAddressParser)

#include "tst_addressparser.moc"
