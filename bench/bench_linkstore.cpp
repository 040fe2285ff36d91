// Stores page batches of 300 new links (a fifth of them duplicates of stored
// or repeated links) against about 10,000 links stored in the last seven days,
// and prints the time of each batch. Target: under 250 ms a batch.
//
//   cmake --preset release && cmake --build --preset release -j4 --target bench_linkstore
//   build/release/bench/bench_linkstore

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include "common/settings.h"
#include "common/stringhash.h"
#include "scanner/analysismodule.h"
#include "tests/support/tempinstall.h"

using kv::scanner::AnalysisModule;
using kv::scanner::LinkList;
using kv::scanner::LinkRecord;

namespace {

// Stored links whose dates fall in the last seven days when the batches start; later batches move
// as many old links out of the week as they add.
const int kKnown = 10000;
const int kBatch = 300;
// 300 / 5 = 60 duplicates a batch, so each batch also holds 240 new links.
const int kDuplicates = kBatch / 5;
const int kBatches = 10;
const int kVocabulary = 20000;

// Titles of 5 to 10 words: a third of them stop words, the others drawn from
// 20,000 words with a skewed use, as in news. One new title in twenty tells a
// stored story again in other words.
class Titles
{
public:
    explicit Titles(QRandomGenerator &random)
        : m_random(random)
    {
        static const char *syllables[] = { "ka",
            "lo",
            "mer",
            "sta",
            "ven",
            "tor",
            "pri",
            "dan",
            "sel",
            "mon",
            "ru",
            "bel",
            "gra",
            "fin",
            "tes",
            "nor",
            "vil",
            "pas",
            "cor",
            "lin" };
        for (int i = 0; i < kVocabulary; ++i) {
            QString word;
            // bounded(3) gives 0 to 2, so each word has 2 to 4 of the 20 syllables.
            const int parts = 2 + int(m_random.bounded(3));
            for (int p = 0; p < parts; ++p)
                word += QLatin1String(syllables[m_random.bounded(20)]);
            m_words.append(word);
        }
    }

    QString next()
    {
        QStringList title;
        // bounded(6) gives 0 to 5, so a title has 5 to 10 words and is never empty, which the
        // capitalisation below relies on.
        const int length = 5 + int(m_random.bounded(6));
        static const char *stopWords[] = { "the", "of", "in", "to", "and", "for", "on", "with", "at", "from" };
        for (int i = 0; i < length; ++i) {
            // Each word has a one-in-three chance of being a stop word.
            if (m_random.bounded(3) == 0) {
                title.append(QLatin1String(stopWords[m_random.bounded(10)]));
                continue;
            }
            // Roughly Zipf below the hundred most used words (those are
            // stop words mostly): index = N^u - 1.
            const double low = std::log(100.0) / std::log(double(kVocabulary));
            const double u = low + (1.0 - low) * m_random.generateDouble();
            const int index = std::min(int(std::pow(double(kVocabulary), u)) - 1, kVocabulary - 1);
            title.append(m_words.at(std::max(index, 0)));
        }
        // Upper-cases the first letter of the first word only.
        title.first()[0] = title.first().at(0).toUpper();
        return title.join(QLatin1Char(' '));
    }

    // A stored title again: its words shuffled and one of them changed.
    QString retell(const QString &title)
    {
        // The lowercased copy is shuffled with the same generator, so retold titles stay
        // repeatable for a given seed.
        QStringList words = title.toLower().split(QLatin1Char(' '));
        std::shuffle(words.begin(), words.end(), m_random);
        // The replacement is drawn uniformly from the whole vocabulary, not from the skewed use of
        // next().
        words[int(m_random.bounded(words.size()))] = m_words.at(int(m_random.bounded(kVocabulary)));
        return words.join(QLatin1Char(' '));
    }

    const QStringList &words() const { return m_words; }

private:
    QRandomGenerator &m_random;
    QStringList m_words;
};

quint32 titleHash(const QString &title)
{
    // The title is lowercased before hashing, so titles that differ only in case get the same
    // 32-bit hash.
    return quint32(kv::stringHash(title.toLower().toLocal8Bit()));
}

LinkRecord makeLink(int pageId, const QString &url, const QString &title, quint32 date)
{
    LinkRecord link;
    link.pageId = pageId;
    link.url = QUrl(url);
    link.href = link.url.path();
    link.title = title;
    link.hash = titleHash(title);
    link.date = date;
    link.syncHash = QString::number(qHash(url), 16);
    return link;
}

// Drops every Qt message, whatever its type.
void quiet(QtMsgType, const QMessageLogContext &, const QString &)
{ }

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet); // "link is already in db" for every duplicate

    kv::test::TempInstall install;
    if (!install.isValid())
        return 1;
    const QString file = install.addUser(1);
    QDir::setCurrent(install.path());
    kv::setSettingsFile(install.filePath(QStringLiteral("configs.ini")));

    // A fixed seed makes the vocabulary, titles and addresses the same in every run; only the
    // dates follow the clock.
    QRandomGenerator random(42);
    Titles titles(random);
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());

    // The stored links of the last week, and a word dictionary.
    struct Stored
    {
        int pageId;
        QString url;
        QString title;
    };
    QVector<Stored> stored;
    {
        // A unique connection name, and an inner scope that ends the QSqlDatabase handle before
        // removeDatabase, so the connection can be removed without it still being in use.
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(file);
            db.open();
            // One transaction around the 10,000 inserts keeps the setup from committing each row
            // on its own.
            db.transaction();
            QSqlQuery insert(db);
            insert.prepare(QStringLiteral("insert into link(pageId, url, href, title, hash, showed, date, parentId) "
                                          "values(?, ?, ?, ?, ?, 0, ?, 0)"));
            for (int i = 0; i < kKnown; ++i) {
                // Page ids 1 to 50 and paths ending in the loop index, so every stored address is
                // distinct.
                const Stored link { 1 + int(random.bounded(50)),
                    QStringLiteral("http://site%1.test/news/%2").arg(random.bounded(50)).arg(i),
                    titles.next() };
                insert.addBindValue(link.pageId);
                insert.addBindValue(link.url);
                insert.addBindValue(QUrl(link.url).path());
                insert.addBindValue(link.title);
                insert.addBindValue(titleHash(link.title));
                // Dates up to six days back, so every stored link is inside the seven-day window.
                insert.addBindValue(now - quint32(random.bounded(6 * 86400)));
                insert.exec();
                stored.append(link);
            }
            QSqlQuery words(db);
            words.prepare(QStringLiteral("insert into words(word, frequency) values(?, ?)"));
            for (int i = 0; i < 200; ++i) {
                // Words at indices 0, 7, …, 1393, each with a frequency from -10 to 89.
                words.addBindValue(titles.words().at(i * 7));
                words.addBindValue(int(random.bounded(100)) - 10);
                words.exec();
            }
            db.commit();
        }
        QSqlDatabase::removeDatabase(name);
    }

    AnalysisModule links;
    QVector<double> times;
    int serial = 0;
    for (int b = 0; b < kBatches; ++b) {
        // Page ids from 100 upward never collide with the stored pages 1 to 50.
        const int pageId = 100 + b;
        LinkList batch;
        for (int i = 0; i < kBatch - kDuplicates; ++i) {
            // i = 0, 20, …, 220 gives 12 retold stories among the 240 new titles.
            const QString title =
                i % 20 == 0 ? titles.retell(stored.at(int(random.bounded(stored.size()))).title) : titles.next();
            batch.append(makeLink(pageId,
                QStringLiteral("http://page%1.test/item/%2").arg(pageId).arg(serial++),
                title,
                now + quint32(i)));
        }
        // A fifth are duplicates: stored on this page, stored elsewhere this
        // week (same address or same title), or repeated in the batch.
        for (int i = 0; i < kDuplicates; ++i) {
            const Stored &old = stored.at(int(random.bounded(stored.size())));
            // The 60 duplicates cycle through four kinds, 15 of each.
            switch (i % 4) {
            case 0:
                batch.append(makeLink(old.pageId, old.url, old.title, now));
                break;
            case 1:
                batch.append(makeLink(pageId, old.url, titles.next(), now));
                break;
            case 2:
                batch.append(makeLink(pageId, QStringLiteral("http://page.test/dup/%1").arg(serial++), old.title, now));
                break;
            default:
                // Only indices below 240 are drawn, and the batch is not yet shuffled, so this
                // always repeats one of this batch's new links.
                batch.append(batch.at(int(random.bounded(kBatch - kDuplicates))));
                break;
            }
        }
        // Mixes the duplicates in among the new links so they do not all come at the end.
        std::shuffle(batch.begin(), batch.end(), random);

        QElapsedTimer timer;
        timer.start();
        // Only the store call is timed; building the batch and the ageing update stay outside the
        // clock.
        links.insertLinks(batch);
        times.append(double(timer.nsecsElapsed()) / 1e6);
        int added = 0;
        // Links the module stored in this batch become candidates for the duplicates of later
        // batches.
        for (const LinkRecord &link : links.lastBatch()) {
            stored.append({ link.pageId, link.url.toString(), link.title });
            ++added;
        }
        // As many of the oldest links leave the week as came in.
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(file);
            db.open();
            QSqlQuery age(db);
            // Moves the `added` oldest links still in the week to eight days ago, keeping about
            // 10,000 links in the window as batches add theirs.
            age.prepare(QStringLiteral("update link set date = ? where id in (select id from link where date >= ? "
                                       "order by date limit ?)"));
            age.addBindValue(now - 8 * 86400);
            age.addBindValue(now - 7 * 86400);
            age.addBindValue(added);
            age.exec();
        }
        QSqlDatabase::removeDatabase(name);
    }

    std::printf("link store: batches of %d links (%d duplicates) against %d links of the last seven days\n",
        kBatch,
        kDuplicates,
        kKnown);
    for (int b = 0; b < times.size(); ++b)
        std::printf("  batch %d: %.1f ms%s\n", b + 1, times.at(b), b == 0 ? " (first, titles stemmed cold)" : "");
    // Sorted copy: with 10 batches, index 5 is the upper of the two middle times.
    QVector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf(
        "  median %.1f ms, worst %.1f ms (target: under 250 ms)\n", sorted.at(sorted.size() / 2), sorted.last());
    // Exit code 2 when the worst batch reaches 250 ms; 1 is used only when the install cannot be
    // made.
    return sorted.last() < 250.0 ? 0 : 2;
}
