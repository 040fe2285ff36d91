#pragma once

#include <memory>

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "common/sqlquery.h"
#include "wordkit/stemmer.h"

namespace kv {

// One row of table `words`: a stem and how much the user cares for it
// (a negative frequency blocks the word).
struct WordEntry
{
    int id = 0;
    QString word;
    int frequency = 0;
};

// Ranks link titles against the user's word dictionary (table `words`).
//
// `rang` grades a title from 1 (holds a word of high frequency) to 4 (holds
// no dictionary word); `weight` is the dictionary frequency per word of the
// title, rounded up to two decimals.
//
// The entries of frequency above 2 are loaded once per process, by the first
// dictionary built (or the first one built while none could be loaded), and
// shared by every dictionary of the process. One dictionary serves one thread
// at a time; several dictionaries may work in different threads at once.
class WordDictionary
{
public:
    // One statement of a write: SQL text and its named values (":word" -> ...).
    struct Statement
    {
        QString sql;
        QVariantMap values;

        // The statement as a program's database classes take it.
        SqlQuery toSqlQuery() const;
    };

    // The database access a dictionary uses; kv_scanner and kv_server each
    // pass an adapter over their own database class.
    class Storage
    {
    public:
        virtual ~Storage() = default;
        // The rows of a select, each keyed by column name; empty on failure.
        virtual QList<QVariantMap> select(const QString &sql) = 0;
        // Runs the statements in one transaction.
        virtual bool write(const QList<Statement> &statements) = 0;
    };

    struct Score
    {
        int rang = 4;
        float weight = 0;
    };

    explicit WordDictionary(std::unique_ptr<Storage> storage);
    ~WordDictionary();
    WordDictionary(const WordDictionary &) = delete;
    WordDictionary &operator=(const WordDictionary &) = delete;

    Score scoreTitle(const QString &title);

    // The distinct stems of `text`: lower-case named entities become spaces,
    // words of up to two letters and Russian stop words are left out.
    QStringList splitWords(const QString &text);
    // Sum of the frequencies of the loaded entries found in titleStems().
    int frequencySum(const QString &title);
    // The `rang` of titleStems().
    int titleGrade();
    // Every row of `words`, highest frequency first.
    QList<WordEntry> loadEntries();

    // Counts the stems of `text` into `words`: known stems gain 1, new ones
    // are added with frequency 1; at the capacity of 1000 rows the rows of
    // lowest frequency make room.
    void addText(const QString &text);
    void updateEntries(const QList<WordEntry> &entries);
    void insertWords(const QStringList &words);

    const QStringList &titleStems() const { return m_titleStems; }

    // The entries all dictionaries of the process rank by.
    static QList<WordEntry> loadedEntries();
    // Forgets the loaded entries; the next dictionary built loads them again.
    static void resetLoadedEntries();

    static const int capacity = 1000;

private:
    std::unique_ptr<Storage> m_db;
    Stemmer m_stemmer;
    QStringList m_titleStems;
};

// A dictionary's storage over a program's own database class (kv_scanner's
// or kv_server's DataBase), which it owns and uses in the owner's thread.
template<class Db> class DataBaseWordStorage : public WordDictionary::Storage
{
public:
    explicit DataBaseWordStorage(std::unique_ptr<Db> db)
        : m_db(std::move(db))
    { }

    QList<QVariantMap> select(const QString &sql) override { return m_db->select(sql); }

    bool write(const QList<WordDictionary::Statement> &statements) override
    {
        QList<SqlQuery> queries;
        queries.reserve(statements.size());
        for (const WordDictionary::Statement &statement : statements)
            queries.append(statement.toSqlQuery());
        return m_db->write(queries);
    }

private:
    std::unique_ptr<Db> m_db;
};

} // namespace kv
