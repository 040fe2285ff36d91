/*
 * Checks WordDictionary, which loads word stems with frequencies from a words table once per
 * process, grades titles by them into a rang and a weight, splits text into stems and counts new
 * stems back into the table. A SqlStorage adapter gives it select() and write() over the test
 * database of a TempInstall. init() makes a fresh install and clears the process-wide loaded
 * entries before each test. Helpers insert rows straight into the table and read it back, so each
 * check sees exactly what a dictionary loaded or wrote.
 */
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include "common/worddictionary.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::WordDictionary;

namespace {

// A plain QtSql connection to the test database, as kv_server's adapter is.
class SqlStorage : public WordDictionary::Storage
{
public:
    explicit SqlStorage(const QString &file)
        : m_connection(file)
    { }

    // Each row is a map from column name to value, as wordTable() reads "word" and "frequency".
    QList<QVariantMap> select(const QString &sql) override { return m_connection.rows(sql); }

    // All statements share one transaction. Named placeholders such as ":word" are bound from
    // statement.values by key. A statement that fails only logs a warning and the loop goes on, so
    // the result is just whether the commit succeeded.
    bool write(const QList<WordDictionary::Statement> &statements) override
    {
        QSqlDatabase db = m_connection.db();
        db.transaction();
        for (const WordDictionary::Statement &statement : statements) {
            QSqlQuery query(db);
            query.prepare(statement.sql);
            for (auto it = statement.values.cbegin(); it != statement.values.cend(); ++it)
                query.bindValue(it.key(), it.value());
            if (!query.exec())
                qWarning() << query.lastError().text();
        }
        return db.commit();
    }

private:
    kv::test::SqlConnection m_connection;
};

} // namespace

class TestWordDictionary : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void ranksEnglishAndRussianTitles_data();
    void ranksEnglishAndRussianTitles();
    void emptyDictionaryGivesRangZero();
    void entriesAreLoadedOncePerProcess();
    void splitsWordsAtSeparatorsAndEntities_data();
    void splitsWordsAtSeparatorsAndEntities();
    void addTextCountsStems();
    void addTextReplacesLowestRowsAtCapacity();

private:
    std::unique_ptr<WordDictionary> dictionary();
    void addWords(const QList<QPair<QString, int>> &words);
    QMap<QString, int> wordTable();

    // Replaced in init() before every test, which destroys the previous install, so no test sees
    // another's words.
    std::unique_ptr<kv::test::TempInstall> m_install;
};

std::unique_ptr<WordDictionary> TestWordDictionary::dictionary()
{
    // The dictionary owns a new SqlStorage opened on the current install's database.
    return std::make_unique<WordDictionary>(std::make_unique<SqlStorage>(m_install->databasePath()));
}

void TestWordDictionary::addWords(const QList<QPair<QString, int>> &words)
{
    SqlStorage storage(m_install->databasePath());
    QList<WordDictionary::Statement> statements;
    for (const auto &word : words) {
        // Rows go in directly and not through WordDictionary, so tests control exact frequencies,
        // including zero and negative ones.
        statements.append({ QStringLiteral("insert into words (word, frequency) values(:word, :frequency)"),
            { { QStringLiteral(":word"), word.first }, { QStringLiteral(":frequency"), word.second } } });
    }
    QVERIFY(storage.write(statements));
}

QMap<QString, int> TestWordDictionary::wordTable()
{
    SqlStorage storage(m_install->databasePath());
    QMap<QString, int> table;
    // Reads the whole table. A dictionary's writes are therefore seen as stored, not as it holds
    // them in memory.
    const auto rows = storage.select(QStringLiteral("select word, frequency from words"));
    for (const QVariantMap &row : rows)
        table.insert(row.value(QStringLiteral("word")).toString(), row.value(QStringLiteral("frequency")).toInt());
    return table;
}

void TestWordDictionary::init()
{
    m_install = std::make_unique<kv::test::TempInstall>();
    QVERIFY(m_install->isValid());
    m_install->addUser(1);
    // Loaded entries live for the whole process. Without this reset the first test's words would
    // be graded in every later test.
    WordDictionary::resetLoadedEntries();
}

void TestWordDictionary::ranksEnglishAndRussianTitles_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("rang");
    QTest::addColumn<float>("weight");

    // Loaded entries, highest first: sport 90, elect 63, new 50, новост 40,
    // погод 31, чемпион 11, result 5, announc 5, москв 3; third = (90 + 3) / 3 = 31.
    QTest::addRow("grade 1 above two thirds") << QStringLiteral("Sports news today") << 1 << 46.67f;
    QTest::addRow("63 is above 2 x 31") << QStringLiteral("Election results announced") << 1 << 24.34f;
    QTest::addRow("two low hits, three words") << QStringLiteral("Results announced today") << 3 << 3.34f;
    // "new" is hit three times but adds 50 once. The divisor is still all four words, so 50 / 4 =
    // 12.5.
    QTest::addRow("one entry counts once") << QStringLiteral("News, news and NEWS") << 2 << 12.5f;
    QTest::addRow("no entry hit") << QStringLiteral("Football championship final") << 4 << 0.0f;
    QTest::addRow("empty title") << QString() << 4 << 0.0f;
    QTest::addRow("no word characters") << QStringLiteral("!!! ... ---") << 4 << 0.0f;
    QTest::addRow("named entity separates") << QStringLiteral("Sport&amp;news") << 1 << 46.67f;
    QTest::addRow("numeric entity stays in the word") << QStringLiteral("Sport&#39;s") << 4 << 0.0f;
    // Cyrillic letters are word characters: three words, not none.
    QTest::addRow("russian, stop word skipped") << QStringLiteral("Новости спорта сегодня") << 2 << 13.34f;
    // The top hit, 31, equals the third without exceeding it, so the grade is 3.
    QTest::addRow("russian, grade 3 at the third") << QStringLiteral("Погода в Москве") << 3 << 11.34f;
    QTest::addRow("russian, blocked word ignored") << QStringLiteral("Футбольный чемпионат мира") << 3 << 3.67f;
    // 11 / 5 * 100 is 220.00000000000003 in floating point; the weight stays 2.2.
    QTest::addRow("exact hundredths stay")
        << QStringLiteral("Чемпионат чемпионат чемпионат чемпионат чемпионат") << 3 << 2.2f;
}

void TestWordDictionary::ranksEnglishAndRussianTitles()
{
    QFETCH(QString, title);
    QFETCH(int, rang);
    QFETCH(float, weight);

    // The rows must be in the table before dictionary() is called, so that the load sees them.
    addWords({ { QStringLiteral("sport"), 90 },
        { QStringLiteral("elect"), 63 },
        { QStringLiteral("new"), 50 },
        { QStringLiteral("новост"), 40 },
        { QStringLiteral("погод"), 31 },
        { QStringLiteral("чемпион"), 11 },
        { QStringLiteral("result"), 5 },
        { QStringLiteral("announc"), 5 },
        { QStringLiteral("москв"), 3 },
        // Rare and blocked words never count.
        { QStringLiteral("todai"), 2 },
        { QStringLiteral("final"), 0 },
        { QStringLiteral("футбольн"), -5 } });

    auto words = dictionary();
    const WordDictionary::Score score = words->scoreTitle(title);
    QCOMPARE(score.rang, rang);
    QCOMPARE(score.weight, weight);
}

void TestWordDictionary::emptyDictionaryGivesRangZero()
{
    auto words = dictionary();
    // Constructing a dictionary over an empty table loads nothing.
    QCOMPARE(WordDictionary::loadedEntries().size(), 0);
    const WordDictionary::Score score = words->scoreTitle(QStringLiteral("Sports news today"));
    QCOMPARE(score.rang, 0);
    QCOMPARE(score.weight, 0.0f);
    // An empty title gives 4, not the 0 a real title gets from an empty dictionary.
    QCOMPARE(words->scoreTitle(QString()).rang, 4);

    // Nothing was loaded, so the next dictionary tries again; both see it.
    addWords({ { QStringLiteral("sport"), 9 }, { QStringLiteral("new"), 3 } });
    auto later = dictionary();
    QCOMPARE(later->scoreTitle(QStringLiteral("Sports today")).rang, 1);
    // words was made before the entries existed, yet it now grades with them. The loaded entries
    // are shared across instances, not held by each one.
    QCOMPARE(words->scoreTitle(QStringLiteral("Sports today")).rang, 1);
}

void TestWordDictionary::entriesAreLoadedOncePerProcess()
{
    addWords({ { QStringLiteral("sport"), 9 }, { QStringLiteral("new"), 3 } });
    auto first = dictionary();
    addWords({ { QStringLiteral("weather"), 50 } });
    auto second = dictionary();
    // Only sport and new are loaded. The weather row added after the first load is never read.
    QCOMPARE(WordDictionary::loadedEntries().size(), 2);
    // Weather is in the table but not loaded, so no entry is hit and the grade is 4.
    QCOMPARE(second->scoreTitle(QStringLiteral("Weather")).rang, 4);
    QCOMPARE(first->scoreTitle(QStringLiteral("Sport")).rang, 1);
}

void TestWordDictionary::splitsWordsAtSeparatorsAndEntities_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("stems");

    // "An" and "ox" give no stem, and "news" and "NEWS" give one "new", since case is folded and
    // duplicates are dropped.
    QTest::addRow("short and duplicate words") << QStringLiteral("An ox, news; NEWS") << QStringList { "new" };
    QTest::addRow("english stop word kept unstemmed")
        << QStringLiteral("News and views") << QStringList { "new", "and", "view" };
    QTest::addRow("brackets and quotes") << QStringLiteral("[sports]{\"results\"}<final>")
                                         << QStringList { "sport", "result", "final" };
    // "Когда" and "тогда" are dropped, whereas the English "and" in the row above is kept.
    QTest::addRow("russian stop list") << QStringLiteral("Когда новости, тогда погода")
                                       << QStringList { "новост", "погод" };
}

void TestWordDictionary::splitsWordsAtSeparatorsAndEntities()
{
    QFETCH(QString, text);
    QFETCH(QStringList, stems);
    auto words = dictionary();
    QCOMPARE(words->splitWords(text), stems);
}

void TestWordDictionary::addTextCountsStems()
{
    auto words = dictionary();
    // "Sports" and "Sport" both give "sport", so it counts 2. The empty text adds no row.
    words->addText(QStringLiteral("Sports results"));
    words->addText(QStringLiteral("Sport news"));
    words->addText(QString());
    const QMap<QString, int> expected {
        { QStringLiteral("sport"), 2 }, { QStringLiteral("result"), 1 }, { QStringLiteral("new"), 1 }
    };
    // The table started empty because init() made a fresh install, so these three rows are all
    // there is.
    QCOMPARE(wordTable(), expected);
}

void TestWordDictionary::addTextReplacesLowestRowsAtCapacity()
{
    // 998 rows, the last two of the lowest frequencies (a blocked word last).
    QList<QPair<QString, int>> rows;
    for (int i = 0; i < 996; ++i)
        rows.append({ QStringLiteral("word%1").arg(i), 10 });
    rows.append({ QStringLiteral("rare"), 1 });
    rows.append({ QStringLiteral("blocked"), -5 });
    addWords(rows);

    auto words = dictionary();
    words->addText(QStringLiteral("alpha bravo charlie delta"));
    const QMap<QString, int> table = wordTable();
    // The size equal to capacity, with both lowest rows gone and all four new stems present, shows
    // that the rows with frequencies 1 and -5 made room, while the rows at 10 outrank them.
    QCOMPARE(table.size(), WordDictionary::capacity);
    QVERIFY(!table.contains(QStringLiteral("rare")));
    QVERIFY(!table.contains(QStringLiteral("blocked")));
    const QStringList stems {
        QStringLiteral("alpha"), QStringLiteral("bravo"), QStringLiteral("charli"), QStringLiteral("delta")
    };
    for (const QString &stem : stems)
        QCOMPARE(table.value(stem), 1);
}

QTEST_GUILESS_MAIN(TestWordDictionary)
#include "tst_worddictionary.moc"
