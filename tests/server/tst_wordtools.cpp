/*
 * Tests kv::server::WordTools and WordDictionary's shared list of loaded words on a user database
 * seeded with four words, in a fresh program folder made the current directory. The loaded list
 * lasts for the whole process: init clears it, and the tests check that forty threads building
 * tools at once all get one list, that it is not reloaded, and that a JsonWorker fills it too.
 * Other tests check that scoring and learning go through the dictionary, and that address scoring
 * and blocking take effect only once an AddressParser is set.
 */
#include <memory>
#include <vector>

#include <QDir>
#include <QMutex>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include "common/settings.h"
#include "server/render/addressparser.h"
#include "server/render/wordtools.h"
#include "server/web/jsonworker.h"
#include "tests/support/messagecapture.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::WordDictionary;
using kv::WordEntry;
using kv::server::AddressParser;
using kv::server::WordTools;

namespace {

using WordList = QList<QPair<QString, int>>;

// Reduces entries to word and frequency pairs so that two lists can be compared with QCOMPARE.
WordList wordList(const QList<WordEntry> &entries)
{
    WordList list;
    for (const WordEntry &entry : entries)
        list.append({ entry.word, entry.frequency });
    return list;
}

// The tables of a learner's database: hosts, and each host's undefined and blocked links with
// their frequencies.
const QString learnerTables[] = {
    QStringLiteral("create table host (id INTEGER PRIMARY KEY, name TEXT)"),
    QStringLiteral("create table undef_link (id INTEGER PRIMARY KEY, id_host INTEGER, name TEXT, frequency INTEGER)"),
    QStringLiteral(
        "create table really_blocked (id INTEGER PRIMARY KEY, id_host INTEGER, name TEXT, frequency INTEGER)"),
};

} // namespace

// The word tools on a user database of a program folder: words of
// frequencies 5 (sport), 3 (elect), 2 and -1, the 2 and -1 never loaded.
class TestWordTools : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void threadsShareOneLoadOfFrequentWords();
    void jsonWorkerLoadsTheWords();
    void forwardsToTheDictionary();
    void addressOperationsNeedALearner();

private:
    std::unique_ptr<kv::test::TempInstall> m_install;
    QString m_startDir;
};

void TestWordTools::init()
{
    m_install = std::make_unique<kv::test::TempInstall>();
    QVERIFY(m_install->isValid());
    QVERIFY(!m_install->addUser(1, kv::test::TempInstall::Journal::Wal).isEmpty());
    kv::setSettingsFile(m_install->filePath(QStringLiteral("configs.ini")));
    m_startDir = QDir::currentPath();
    // addressOperationsNeedALearner opens the relative path source/wordsdb.db3, which resolves
    // against this folder.
    QVERIFY(QDir::setCurrent(m_install->path()));
    // The loaded list outlives a test. Clearing it makes this test's tools load from its own
    // database, not from an earlier one.
    WordDictionary::resetLoadedEntries();

    kv::test::SqlConnection db(m_install->databasePath());
    const WordList words { { QStringLiteral("weather"), 2 },
        { QStringLiteral("sport"), 5 },
        { QStringLiteral("final"), -1 },
        { QStringLiteral("elect"), 3 } };
    for (const auto &word : words) {
        const QString error =
            db.exec(QStringLiteral("insert into words (word, frequency) values(?, ?)"), { word.first, word.second });
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
}

void TestWordTools::cleanup()
{
    QDir::setCurrent(m_startDir);
    m_install.reset();
}

void TestWordTools::threadsShareOneLoadOfFrequentWords()
{
    // Of the seeded words only those of frequency 5 and 3 load, highest first. weather (2) and
    // final (-1) stay out.
    const WordList expected { { QStringLiteral("sport"), 5 }, { QStringLiteral("elect"), 3 } };
    kv::test::MessageCapture messages;

    // Forty workers build their tools at the same moment, each in its thread
    // and with that thread's own connection.
    const int count = 40;
    // Each thread releases ready and then blocks on go. Once all forty have checked in, the main
    // thread releases go forty times so that their loads race.
    QSemaphore ready;
    QSemaphore go;
    QMutex seenMutex;
    QList<WordList> seen;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back(QThread::create([&] {
            ready.release();
            go.acquire();
            WordTools tools;
            const WordList list = wordList(WordDictionary::loadedEntries());
            QMutexLocker locker(&seenMutex);
            seen.append(list);
        }));
        threads.back()->start();
    }
    QVERIFY(ready.tryAcquire(count, 10000));
    go.release(count);
    for (auto &thread : threads)
        QVERIFY(thread->wait(30000));

    QCOMPARE(seen.size(), count);
    for (const WordList &list : qAsConst(seen))
        QCOMPARE(list, expected);
    // Either message would mean that a thread used another thread's connection or failed to read
    // the words.
    QVERIFY2(!messages.contains(QStringLiteral("does not belong to the calling thread")), qPrintable(messages.text()));
    QVERIFY2(!messages.contains(QStringLiteral("read error")), qPrintable(messages.text()));

    // The list loads once: a word stored later is not in a later worker's list.
    kv::test::SqlConnection db(m_install->databasePath());
    QCOMPARE(db.exec(QStringLiteral("insert into words (word, frequency) values('news', 9)")), QString());
    // The word news, at 9, would lead the list if the words were loaded again.
    WordTools later;
    QCOMPARE(wordList(WordDictionary::loadedEntries()), expected);
}

void TestWordTools::jsonWorkerLoadsTheWords()
{
    // Constructing a JsonWorker alone fills the shared list.
    kv::server::JsonWorker worker;
    QCOMPARE(wordList(WordDictionary::loadedEntries()),
        WordList({ { QStringLiteral("sport"), 5 }, { QStringLiteral("elect"), 3 } }));
}

void TestWordTools::forwardsToTheDictionary()
{
    WordTools tools;
    QCOMPARE(tools.titleScore(QStringLiteral("Sports results today")).rang, 1);
    // The weight of the words of the title last scored, whatever the text.
    QCOMPARE(tools.textWeight(QStringLiteral("anything at all")), 5);
    QCOMPARE(tools.textWeight(QString()), 0);
    // With no address parser the address score is 0, so relevance equals the text weight, 5.
    QCOMPARE(tools.relevance(QStringLiteral("anything"), QStringLiteral("http://example.com/")), 5);

    // Learning adds one to each word of the text, in lower case: weather goes from 2 to 3, and the
    // new word forecast is stored with 1.
    tools.learnText(QStringLiteral("Weather forecast"));
    kv::test::SqlConnection db(m_install->databasePath());
    QCOMPARE(db.value(QStringLiteral("select frequency from words where word = 'weather'")).toInt(), 3);
    QCOMPARE(db.value(QStringLiteral("select frequency from words where word = 'forecast'")).toInt(), 1);
}

void TestWordTools::addressOperationsNeedALearner()
{
    // A learner's database with one blocked search page, in place for a
    // learner that is not there.
    QVERIFY(QDir().mkpath(QStringLiteral("source")));
    kv::test::SqlConnection learnerDb(QStringLiteral("source/wordsdb.db3"));
    for (const QString &table : learnerTables)
        QCOMPARE(learnerDb.exec(table), QString());
    QCOMPARE(learnerDb.exec(QStringLiteral("insert into host (name) values('example.com')")), QString());
    QCOMPARE(learnerDb.exec(QStringLiteral("insert into really_blocked (id_host, name, frequency) "
                                           "values(1, 'http://example.com/search', 3)")),
        QString());
    const QString search = QStringLiteral("http://example.com/find?q=cats");
    const auto blockedCount = [&] {
        return learnerDb.value(QStringLiteral("select frequency from really_blocked")).toInt();
    };

    // Before a parser is set, address scores are 0 and blocking leaves the learner's frequency at
    // 3.
    WordTools tools;
    tools.titleScore(QStringLiteral("Sports today"));
    QCOMPARE(tools.addressScore(QString()), 0);
    QCOMPARE(tools.addressScore(search), 0);
    QCOMPARE(tools.relevance(QStringLiteral("sport"), search), 5);
    tools.blockAddress(search);
    QCOMPARE(blockedCount(), 3);

    tools.setAddressParser(std::make_unique<AddressParser>());
    QCOMPARE(tools.addressScore(QString()), 0);
    QCOMPARE(tools.addressScore(search), 30);
    // The parser scores the search page 30, and relevance takes that off the text weight: 5 - 30 =
    // -25. Blocking now raises the blocked page's frequency from 3 to 4.
    QCOMPARE(tools.relevance(QStringLiteral("sport"), search), 5 - 30);
    tools.blockAddress(search);
    QCOMPARE(blockedCount(), 4);
}

QTEST_GUILESS_MAIN(TestWordTools)

#include "tst_wordtools.moc"
