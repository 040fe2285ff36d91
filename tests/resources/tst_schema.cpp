/*
 * Checks the database schema that a fresh installation gives each user. It covers every table's
 * and view's columns with their types, defaults and primary key, the unique rules on blocks and
 * channels, and the views that can be written through. It also covers the host the favorites view
 * derives from an address, the index behind the unread links query, and the template file's
 * journal mode and schema version. Before each test, init builds a new temporary installation and
 * opens user 1's database, so no test sees another's rows. Tests expect the connection helper's
 * exec to return an empty string and read single results through value.
 */
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

namespace {

using Connection = kv::test::SqlConnection;

// One row of SQLite's table_info output, reduced to what describe prints.
struct Column
{
    QString name;
    QString type;
    QString defaultValue; // as pragma table_info gives it, empty for none
    bool primaryKey = false;
};

// Reads the columns of a table or view in their declared order. pk is 1 only for the first column
// of a primary key, so just that column is flagged, and views report no key and no defaults.
QList<Column> columnsOf(const Connection &connection, const QString &table)
{
    QList<Column> columns;
    const auto rows = connection.rows(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table));
    for (const QVariantMap &row : rows) {
        // dflt_value is the default's SQL text, so a text default keeps its quotes, as in syncHash
        // TEXT='0'. A missing default comes back null and turns into an empty string.
        columns.append({ row.value(QStringLiteral("name")).toString(),
            row.value(QStringLiteral("type")).toString(),
            row.value(QStringLiteral("dflt_value")).toString(),
            row.value(QStringLiteral("pk")).toInt() == 1 });
    }
    return columns;
}

// "name TYPE [default]" per column, "id" first where the table has one.
QStringList describe(const QList<Column> &columns)
{
    // A column id, INTEGER, with no default and the key gives "id INTEGER pk". A column parentId,
    // INTEGER, with default 0 gives "parentId INTEGER=0", the same spelling the expected lists in
    // the data rows use.
    QStringList out;
    for (const Column &c : columns) {
        QString text = c.name + QLatin1Char(' ') + c.type;
        if (!c.defaultValue.isEmpty())
            text += QLatin1Char('=') + c.defaultValue;
        if (c.primaryKey)
            text += QStringLiteral(" pk");
        out << text;
    }
    return out;
}

QStringList split(const char *text)
{
    // Splits an expected list on commas and drops empty pieces, so no entry of an expected list
    // may itself hold a comma.
    return QString::fromLatin1(text).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

} // namespace

class TestSchema : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void tablesHaveTheirColumns_data();
    void tablesHaveTheirColumns();
    void integerPrimaryKeysReuseTheHighestFreeId();
    void configDefaultsMakeNewPagesScannable();
    void blockIsUniqueByPageAndPath();
    void channelIsUniqueByName();
    void linksViewUpdatesTheLinkTable();
    void favoritesViewUpdatesAndDeletes();
    void favoritesViewLeavesOutTakenAwayRows();
    void favoritesHostIsTheAddressHost_data();
    void favoritesHostIsTheAddressHost();
    void pagesViewCarriesTheWatchFlag();
    void newestUnreadLinksComeFromAnIndex();
    void templateIsNotInWalModeAndCopiesSwitch();
    void templateCarriesTheShippedSchemaVersion();

private:
    QScopedPointer<kv::test::TempInstall> m_install;
    QScopedPointer<Connection> m_db;
};

void TestSchema::init()
{
    // The connection is dropped before the installation is replaced, so the database file is
    // closed before its folder goes. Qt Test calls init before every test function, which gives
    // each one a fresh user 1 database.
    m_db.reset();
    m_install.reset(new kv::test::TempInstall);
    QVERIFY(m_install->isValid());
    m_db.reset(new Connection(m_install->addUser(1)));
    QVERIFY(m_db->db().isOpen());
}

void TestSchema::tablesHaveTheirColumns_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("columns");

    QTest::newRow("link") << QStringLiteral("link")
                          << split("id INTEGER pk,pageId INTEGER,url TEXT,href TEXT,title TEXT,description TEXT,"
                                   "hash INTEGER,showed INTEGER,date INTEGER,channelId INTEGER,syncHash TEXT,"
                                   "rang INTEGER,weight REAL,parentId INTEGER=0,device INTEGER=0,"
                                   "sendedNew INTEGER=0,sendedReaded INTEGER=0,path TEXT");
    QTest::newRow("page") << QStringLiteral("page")
                          << split("id INTEGER pk,url TEXT,title TEXT,keywords TEXT,timeupdate INTEGER,"
                                   "local INTEGER,sended INTEGER=0,mask TEXT,image TEXT");
    QTest::newRow("host") << QStringLiteral("host") << split("id INTEGER pk,host TEXT,ban INTEGER=0,deleted INTEGER=0");
    QTest::newRow("config") << QStringLiteral("config")
                            << split("id INTEGER pk,pageId INTEGER,hostId INTEGER,timer INTEGER=1,top INTEGER,"
                                     "depth INTEGER,ban INTEGER=0,cookie TEXT,changesCount INTEGER,"
                                     "userAgent TEXT,browser TEXT,script TEXT,charset TEXT");
    QTest::newRow("block") << QStringLiteral("block")
                           << split("id INTEGER pk,pageId INTEGER,channelId INTEGER=0,path TEXT,ban INTEGER,"
                                    "deleted INTEGER=0,image TEXT,broken INTEGER=0,sample TEXT,sended INTEGER=0");
    QTest::newRow("channel") << QStringLiteral("channel")
                             << split("id INTEGER pk,name TEXT,syncId INTEGER=0,sended INTEGER=0");
    QTest::newRow("keyword") << QStringLiteral("keyword")
                             << split("id INTEGER pk,pageId INTEGER,keyword TEXT,ban INTEGER");
    QTest::newRow("spam") << QStringLiteral("spam") << split("id INTEGER pk,url TEXT");
    QTest::newRow("user_adv") << QStringLiteral("user_adv") << split("id INTEGER pk,url TEXT");
    QTest::newRow("words") << QStringLiteral("words") << split("id INTEGER pk,word TEXT,frequency INTEGER");
    QTest::newRow("history") << QStringLiteral("history")
                             << split("id INTEGER pk,page TEXT,host TEXT,link TEXT,time INTEGER,date INTEGER");
    QTest::newRow("arhive") << QStringLiteral("arhive") << split("title TEXT,url TEXT");
    QTest::newRow("favorite") << QStringLiteral("favorite")
                              << split("id INTEGER pk,pageId INTEGER,isFavorite INTEGER,url TEXT,href TEXT,"
                                       "title TEXT,date INTEGER,syncHash TEXT,device INTEGER,sended INTEGER=0");
    QTest::newRow("article") << QStringLiteral("article") << split("id INTEGER pk,isFavorite INTEGER");
    QTest::newRow("address") << QStringLiteral("address") << split("id INTEGER pk,mail TEXT,sended INTEGER=0");
    QTest::newRow("filter") << QStringLiteral("filter") << split("id INTEGER pk,name TEXT,search INTEGER");
    QTest::newRow("filter_group") << QStringLiteral("filter_group")
                                  << split("id INTEGER pk,name TEXT,sended INTEGER=0,syncHash TEXT='0'");
    QTest::newRow("filterToGroup") << QStringLiteral("filterToGroup")
                                   << split("id INTEGER pk,groupId INTEGER,filterId INTEGER");
    QTest::newRow("view") << QStringLiteral("view") << split("url TEXT,start INTEGER,duration INTEGER");
    // The views list their base table's columns under the same names.
    QTest::newRow("links view") << QStringLiteral("links")
                                << split("id INTEGER,pageId INTEGER,url TEXT,href TEXT,title TEXT,"
                                         "description TEXT,hash INTEGER,showed INTEGER,date INTEGER,"
                                         "channelId INTEGER,syncHash TEXT,rang INTEGER,weight REAL,"
                                         "parentId INTEGER,device INTEGER,sendedNew INTEGER,"
                                         "sendedReaded INTEGER,path TEXT");
    QTest::newRow("blocks view") << QStringLiteral("blocks")
                                 << split("id INTEGER,pageId INTEGER,channelId INTEGER,path TEXT,ban INTEGER,"
                                          "deleted INTEGER,image TEXT,broken INTEGER,sample TEXT,sended INTEGER");
}

void TestSchema::tablesHaveTheirColumns()
{
    QFETCH(QString, table);
    QFETCH(QStringList, columns);
    // Comparing whole lists also catches extra, missing or reordered columns and any change of
    // type, default or key.
    QCOMPARE(describe(columnsOf(*m_db, table)), columns);
}

void TestSchema::integerPrimaryKeysReuseTheHighestFreeId()
{
    // On an empty table max(id) is null, not zero, so ifnull is needed to read it as 0.
    QVERIFY(m_db->value(QStringLiteral("select max(id) from link")).isNull());
    QCOMPARE(m_db->value(QStringLiteral("select ifnull(max(id), 0) from link")).toInt(), 0);
    QCOMPARE(m_db->exec(QStringLiteral("insert into link (url) values ('a'), ('b'), ('c')")), QString());
    QCOMPARE(m_db->value(QStringLiteral("select max(id) from link")).toInt(), 3);
    QCOMPARE(m_db->exec(QStringLiteral("delete from link where id = 3")), QString());
    QCOMPARE(m_db->exec(QStringLiteral("insert into link (url) values ('d')")), QString());
    // The new id is one above the highest id left: with 1 and 2 remaining, 'd' gets 3 again, not
    // 4.
    QCOMPARE(m_db->value(QStringLiteral("select id from link where url = 'd'")).toInt(), 3);
    // Concatenating the three columns reads as 000 only if each got its default 0 from the schema.
    QCOMPARE(m_db->value(QStringLiteral("select parentId || device || sendedNew from link where id = 3")).toString(),
        QStringLiteral("000"));
}

void TestSchema::configDefaultsMakeNewPagesScannable()
{
    QCOMPARE(m_db->exec(QStringLiteral("insert into page (url) values ('http://example.com/')")), QString());
    // Only pageId and top are given, so timer must default to 1 and ban to 0. A null ban would
    // make ban != 1 null and leave the row out of the count.
    QCOMPARE(m_db->exec(QStringLiteral("insert into config (pageId, top) values (1, 1)")), QString());
    QCOMPARE(m_db->value(QStringLiteral("select timer from config where pageId = 1")).toInt(), 1);
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from config where top = 1 and ban != 1")).toInt(), 1);
    // The page row, inserted with url alone, must also count as not yet sent.
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from page where sended = 0")).toInt(), 1);
}

void TestSchema::blockIsUniqueByPageAndPath()
{
    QCOMPARE(m_db->exec(QStringLiteral("insert into block (pageId, path, image) values (1, 'BODY>UL;UL', 'a.png')")),
        QString());
    // The same page and path replace the first row instead of adding one, which shows a unique
    // rule on the pair: one row remains, with the newer image.
    QCOMPARE(m_db->exec(QStringLiteral(
                 "insert or replace into block (pageId, path, image) values (1, 'BODY>UL;UL', 'b.png')")),
        QString());
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from block")).toInt(), 1);
    QCOMPARE(m_db->value(QStringLiteral("select image from block")).toString(), QStringLiteral("b.png"));
    QCOMPARE(m_db->exec(QStringLiteral("insert or replace into block (pageId, path) values (1, 'BODY>DIV;DIV')")),
        QString());
    // A new path on page 1 and the old path on page 2 each add a row, giving three. The replaced
    // row and both new ones carry channelId and broken at 0.
    QCOMPARE(
        m_db->exec(QStringLiteral("insert or replace into block (pageId, path) values (2, 'BODY>UL;UL')")), QString());
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from block")).toInt(), 3);
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from block where channelId = 0 and broken = 0")).toInt(), 3);
}

void TestSchema::channelIsUniqueByName()
{
    QCOMPARE(m_db->exec(QStringLiteral("insert or ignore into channel (name, syncId) values ('news', 5)")), QString());
    // Ignore keeps the first row, so syncId stays 5 and not 9.
    QCOMPARE(m_db->exec(QStringLiteral("insert or ignore into channel (name, syncId) values ('news', 9)")), QString());
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from channel")).toInt(), 1);
    QCOMPARE(m_db->value(QStringLiteral("select syncId from channel")).toInt(), 5);
    QSqlQuery plain(m_db->db());
    // Without a conflict clause the duplicate name is refused as an error.
    QVERIFY(!plain.exec(QStringLiteral("insert into channel (name) values ('news')")));
}

void TestSchema::linksViewUpdatesTheLinkTable()
{
    QCOMPARE(m_db->exec(QStringLiteral("insert into link (id, url, title, showed, parentId) values "
                                       "(1, 'u1', 't1', 0, 0), (2, 'u2', 't2', 0, 1), (3, 'u3', 't3', 0, 1), "
                                       "(4, 'u4', 't4', 0, 0)")),
        QString());
    QSqlQuery byId(m_db->db());
    // SQLite views take writes only through INSTEAD OF triggers. These updates check that links
    // has them and that they find rows both by id and by parentId.
    byId.prepare(QStringLiteral("update links set showed = 1 where id = :id"));
    byId.bindValue(QStringLiteral(":id"), 4);
    QVERIFY2(byId.exec(), qPrintable(byId.lastError().text()));
    QSqlQuery byParent(m_db->db());
    byParent.prepare(QStringLiteral("update links set showed = 1 where parentId = :id"));
    byParent.bindValue(QStringLiteral(":id"), 1);
    QVERIFY2(byParent.exec(), qPrintable(byParent.lastError().text()));
    // Row 4 is marked by id and rows 2 and 3 by parentId 1, while row 1 is left untouched.
    QCOMPARE(m_db->value(QStringLiteral("select group_concat(id) from link where showed = 1")).toString(),
        QStringLiteral("2,3,4"));

    // Any column is writable through the view, and only the addressed row changes.
    QCOMPARE(
        m_db->exec(QStringLiteral("update links set rang = 2, weight = 0.5, title = 'new' where id = 1")), QString());
    QCOMPARE(
        m_db->value(QStringLiteral("select rang || ' ' || weight || ' ' || title from link where id = 1")).toString(),
        QStringLiteral("2 0.5 new"));
    // Exactly one row holds the new title, so the update through the view is limited to the
    // addressed id.
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from link where title = 'new'")).toInt(), 1);
    QCOMPARE(m_db->value(QStringLiteral("select showed from link where id = 1")).toInt(), 0);
}

void TestSchema::favoritesViewUpdatesAndDeletes()
{
    QCOMPARE(m_db->exec(QStringLiteral("insert into favorite (id, url, title) values "
                                       "(1, 'http://a.example/x', 'a'), (2, 'http://b.example/y', 'b')")),
        QString());
    // Both the title and sended are written through the favorites view to the favorite table.
    QCOMPARE(m_db->exec(QStringLiteral("update favorites set title = 'changed', sended = 1 where id = 2")), QString());
    QCOMPARE(m_db->value(QStringLiteral("select title || sended from favorite where id = 2")).toString(),
        QStringLiteral("changed1"));
    QSqlQuery remove(m_db->db());
    remove.prepare(QStringLiteral("delete from favorites where id = :id"));
    remove.bindValue(QStringLiteral(":id"), 1);
    QVERIFY2(remove.exec(), qPrintable(remove.lastError().text()));
    // The delete through the view removes row 1 from the base table, leaving row 2.
    QCOMPARE(m_db->value(QStringLiteral("select group_concat(id) from favorite")).toString(), QStringLiteral("2"));
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from favorites")).toInt(), 1);
}

void TestSchema::favoritesViewLeavesOutTakenAwayRows()
{
    // isFavorite takes the values 1, 0, NULL and the text '0', and the view keeps rows 1 and 3. So
    // a NULL counts as kept, while the text '0', stored as the integer 0 by the column's affinity,
    // is left out like 0.
    QCOMPARE(
        m_db->exec(QStringLiteral("insert into favorite (id, isFavorite) values (1, 1), (2, 0), (3, NULL), (4, '0')")),
        QString());
    QCOMPARE(
        m_db->value(QStringLiteral("select group_concat(id) from (select id from favorites order by id)")).toString(),
        QStringLiteral("1,3"));
}

void TestSchema::favoritesHostIsTheAddressHost_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");

    // The host is expected in lower case and without scheme, user, password, port, path, query or
    // fragment. A null address gives a null host, which toString turns into an empty string.
    QTest::newRow("plain") << QStringLiteral("http://example.com/a/b") << QStringLiteral("example.com");
    QTest::newRow("subdomain and query") << QStringLiteral("https://news.example.com/?id=3")
                                         << QStringLiteral("news.example.com");
    QTest::newRow("upper case, port and user")
        << QStringLiteral("http://u:p@WWW.Example.NET:8080/x#top") << QStringLiteral("www.example.net");
    QTest::newRow("no path") << QStringLiteral("https://example.org") << QStringLiteral("example.org");
    QTest::newRow("at sign in the path") << QStringLiteral("https://social.example/@someone")
                                         << QStringLiteral("social.example");
    QTest::newRow("query without path") << QStringLiteral("http://example.com?q=a/b") << QStringLiteral("example.com");
    QTest::newRow("no scheme") << QStringLiteral("example.com/page") << QStringLiteral("example.com");
    QTest::newRow("cyrillic host") << QStringLiteral("http://пример.рф/новости") << QStringLiteral("пример.рф");
    QTest::newRow("empty") << QString() << QString();
}

void TestSchema::favoritesHostIsTheAddressHost()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QSqlQuery insert(m_db->db());
    insert.prepare(QStringLiteral("insert into favorite (url) values (?)"));
    // A null QString is bound as a null string variant, so the column gets SQL NULL rather than
    // empty text.
    insert.addBindValue(url.isNull() ? QVariant(QVariant::String) : QVariant(url));
    QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
    // init gives each row a fresh database, so favorites holds only the row just inserted.
    QCOMPARE(m_db->value(QStringLiteral("select host from favorites")).toString(), host);
}

void TestSchema::pagesViewCarriesTheWatchFlag()
{
    QCOMPARE(m_db->exec(QStringLiteral(
                 "insert into page (id, url) values (1, 'http://a/'), (2, 'http://b/'), (3, 'http://c/')")),
        QString());
    // Page 3 has no config row yet stays in the view, giving three rows, while only page 1 has top
    // = 1.
    QCOMPARE(m_db->exec(QStringLiteral("insert into config (pageId, top) values (1, 1), (2, 0)")), QString());
    const auto watched = m_db->rows(QStringLiteral("SELECT id, url FROM pages WHERE top = 1"));
    QCOMPARE(watched.size(), 1);
    QCOMPARE(watched.first().value(QStringLiteral("id")).toInt(), 1);
    QCOMPARE(watched.first().value(QStringLiteral("url")).toString(), QStringLiteral("http://a/"));
    QCOMPARE(m_db->value(QStringLiteral("select count(*) from pages")).toInt(), 3);
}

// The tray's start view reads the newest unread links of a million without
// sorting them.
void TestSchema::newestUnreadLinksComeFromAnIndex()
{
    QStringList plan;
    for (const QVariantMap &row :
        m_db->rows(QStringLiteral("explain query plan select id, url, href, title, showed, date, device from link "
                                  "where showed = 0  order by date desc limit 0,500")))
        plan << row.value(QStringLiteral("detail")).toString();
    // A single SEARCH step on link_showed_date means the index supplies both the showed filter and
    // the date order. A separate sort step would add a second line to the plan.
    QCOMPARE(plan, QStringList { QStringLiteral("SEARCH link USING INDEX link_showed_date (showed=?)") });
}

void TestSchema::templateIsNotInWalModeAndCopiesSwitch()
{
    const QString templateFile = m_install->filePath(QStringLiteral("scan.db3"));
    QFile file(templateFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray header = file.read(20);
    QVERIFY(header.startsWith("SQLite format 3"));
    // Bytes 18 and 19 are 1 for a rollback journal and 2 for write-ahead logging.
    QCOMPARE(int(header.at(18)), 1);
    QCOMPARE(int(header.at(19)), 1);

    // The user's copy starts in the rollback journal mode, delete, and can be switched to
    // write-ahead logging.
    QCOMPARE(m_db->value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("delete"));
    QCOMPARE(m_db->value(QStringLiteral("PRAGMA journal_mode = wal")).toString(), QStringLiteral("wal"));
    // A second connection opened on the user's database sees wal, because SQLite keeps that mode
    // in the file itself.
    Connection later(m_install->databasePath());
    QCOMPARE(later.value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
}

void TestSchema::templateCarriesTheShippedSchemaVersion()
{
    // Every copy of the template, a new user's database among them, knows
    // which upgrade scripts it has had.
    const int shipped = m_install->setting(QStringLiteral("about/dbVersion")).toInt();
    // A version above 0 keeps the test from passing on a database whose user_version was never
    // set, which SQLite reports as 0.
    QVERIFY(shipped > 0);
    Connection templateDb(m_install->filePath(QStringLiteral("scan.db3")));
    QCOMPARE(templateDb.value(QStringLiteral("PRAGMA user_version")).toInt(), shipped);
    // The user's database, copied from the template, must carry the same number.
    QCOMPARE(m_db->value(QStringLiteral("PRAGMA user_version")).toInt(), shipped);
}

QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"
