/*
 * Keeps a word-frequency table in storage table "words" and grades titles against it. A
 * process-wide cache holds the rows of frequency above 2, highest first; the first constructor to
 * find it empty fills it under a mutex, and resetLoadedEntries() empties it so the next
 * constructor reads the table again. scoreTitle() stores the title's stems in m_titleStems before
 * frequencySum() and titleGrade() read them, so those two only make sense after it. addText()
 * raises the counts of stems already in the table and adds the rest, overwriting the least
 * frequent rows once the table nears capacity.
 */
#include "common/worddictionary.h"

#include <algorithm>

#include <QMutex>
#include <QRegularExpression>

namespace kv {

namespace {

// Russian words the splitter leaves out, each between two bars.
const QString &stopList()
{
    // Built once; splitWords() looks a word up with bars around it, so only a whole entry matches,
    // never part of a longer one.
    static const QString list = QStringLiteral(
        "|с|и|в|во|не|что|он|на|я|с|со|как|а|то|все|она|так|его|но|да|далее|ты|к|у|же|вы|за|бы|по|только|ее|её|мне|"
        "было|вот|от|меня|еще|ещё|нет|о|из|ему|теперь|когда|даже|ну|вдруг|ли|если|уже|или|ни|быть|был|него|до|вас|"
        "нибудь|опять|уж|вам|сказал|ведь|там|потом|себя|ничего|ей|может|они|тут|где|есть|надо|ней|для|мы|тебя|их|чем|"
        "была|сам|чтоб|без|будто|человек|чего|раз|тоже|себе|под|жизнь|будет|ж|тогда|кто|этот|говорил|того|потому|"
        "этого|какой|совсем|ним|здесь|этом|один|почти|мой|тем|чтобы|нее|неё|кажется|сейчас|были|куда|зачем|сказать|"
        "всех|никогда|сегодня|можно|при|наконец|два|об|другой|хоть|после|над|больше|тот|через|эти|нас|про|всего|них|"
        "какая|много|разве|сказала|три|эту|моя|впрочем|хорошо|свою|р|этой|перед|иногда|лучше|чуть|том|нельзя|такой|им|"
        "более|всегда|конечно|всю|между|");
    return list;
}

// Lower-case named entities ("&amp;", "&nbsp;") become a separator.
const QRegularExpression &entityExpression()
{
    // Matches a named entity such as "&amp;" or "&nbsp;", and a name from two to five characters
    // long.
    static const QRegularExpression expression(QStringLiteral("&[#a-z]{2,5};"));
    return expression;
}

const QRegularExpression &separatorExpression()
{
    // The hyphen is among the separators, so a hyphenated compound yields its parts as separate
    // words.
    static const QRegularExpression expression(QStringLiteral("[ ,.:;\\-!?_\"(){}\\[\\]<>]"));
    return expression;
}

// Non-word characters; Cyrillic letters are word characters.
const QRegularExpression &nonWordExpression()
{
    // With Unicode properties, \W treats letters of any script as word characters, so a Cyrillic
    // title is not cut apart letter by letter.
    static const QRegularExpression expression(QStringLiteral("\\W"), QRegularExpression::UseUnicodePropertiesOption);
    return expression;
}

// Shared by every WordDictionary in the process; each read and write of g_entries holds this
// mutex.
QBasicMutex g_entriesMutex;
QList<WordEntry> g_entries; // frequency > 2, highest first

} // namespace

SqlQuery WordDictionary::Statement::toSqlQuery() const
{
    // Binds each named value in the map to its placeholder.
    SqlQuery query(sql);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        query.bindValue(it.key(), it.value());
    return query;
}

WordDictionary::WordDictionary(std::unique_ptr<Storage> storage)
    : m_db(std::move(storage))
{
    QMutexLocker locker(&g_entriesMutex);
    // Only a construction that finds the cache empty reads the table, so later instances reuse the
    // first load. If no row has frequency above 2, the cache stays empty and each new instance
    // queries again.
    if (!g_entries.isEmpty())
        return;
    QList<WordEntry> entries = loadEntries();
    entries.erase(std::remove_if(entries.begin(),
                      entries.end(),
                      [](const WordEntry &entry) {
                          return entry.frequency <= 2;
                      }),
        entries.end());
    g_entries = entries;
}

WordDictionary::~WordDictionary() = default;

QList<WordEntry> WordDictionary::loadedEntries()
{
    // Returns a copy, so callers can iterate without holding the lock.
    QMutexLocker locker(&g_entriesMutex);
    return g_entries;
}

void WordDictionary::resetLoadedEntries()
{
    QMutexLocker locker(&g_entriesMutex);
    g_entries.clear();
}

WordDictionary::Score WordDictionary::scoreTitle(const QString &title)
{
    Score score;
    if (title.isEmpty()) {
        m_titleStems.clear();
        return score; // rang 4, weight 0
    }

    // Counts every word, while the stems exclude short words, stop words and repeats. The weight
    // is therefore averaged over all of the title's words.
    const int words = title.split(nonWordExpression(), Qt::SkipEmptyParts).size();
    m_titleStems = splitWords(title);
    const int sum = frequencySum(title);
    // A title without any word character has no weight; dividing by its zero
    // words would store no number at all.
    if (words > 0 && sum > 0) {
        // Rounded up to two decimals in whole numbers, so that 11/10 stays 1.1.
        const qint64 hundredths = (qint64(sum) * 100 + words - 1) / words;
        // For example, a sum of 10 over 3 words gives (1000 + 2) / 3 = 334 hundredths, a weight of
        // 3.34.
        score.weight = float(double(hundredths) / 100.0);
    }
    score.rang = titleGrade();
    return score;
}

QStringList WordDictionary::splitWords(const QString &text)
{
    QString cleaned = text;
    cleaned.replace(entityExpression(), QStringLiteral(" "));
    // Lower-casing happens after the entities are replaced, so only entities already in lower case
    // are removed.
    const QStringList parts = cleaned.toLower().split(separatorExpression(), Qt::SkipEmptyParts);

    QStringList stems;
    for (const QString &part : parts) {
        if (part.size() <= 2)
            continue;
        if (stopList().contains(QLatin1Char('|') + part + QLatin1Char('|')))
            continue;
        const QString stem = m_stemmer.stem(part);
        if (!stem.isEmpty())
            stems.append(stem);
    }
    // Keeps the first occurrence of each stem, in the order the words appeared.
    stems.removeDuplicates();
    return stems;
}

int WordDictionary::frequencySum(const QString &title)
{
    // The sum comes from m_titleStems, which scoreTitle() has just set, and not from this
    // argument.
    Q_UNUSED(title)
    int sum = 0;
    const QList<WordEntry> entries = loadedEntries();
    for (const WordEntry &entry : entries) {
        if (m_titleStems.contains(entry.word))
            sum += entry.frequency;
    }
    return sum;
}

int WordDictionary::titleGrade()
{
    const QList<WordEntry> entries = loadedEntries();
    if (entries.isEmpty())
        return 0;
    // Integer division. For example, with a highest frequency of 90 and a lowest of 3, third is
    // 31: a frequency of 20 grades 3, 50 grades 2 and 80 grades 1.
    const int third = (entries.first().frequency + entries.last().frequency) / 3;
    // The best (lowest) grade of any matching stem wins; 4 remains when no stem matches.
    int grade = 4;
    for (const WordEntry &entry : entries) {
        if (!m_titleStems.contains(entry.word))
            continue;
        int entryGrade = 1;
        if (entry.frequency <= third)
            entryGrade = 3;
        else if (entry.frequency <= 2 * third)
            entryGrade = 2;
        grade = std::min(grade, entryGrade);
    }
    return grade;
}

QList<WordEntry> WordDictionary::loadEntries()
{
    QList<WordEntry> entries;
    // Reads every row, including those of frequency 2 or less that the cache leaves out.
    const QList<QVariantMap> rows = m_db->select(QStringLiteral("select * from words order by frequency desc"));
    entries.reserve(rows.size());
    for (const QVariantMap &row : rows) {
        WordEntry entry;
        entry.id = row.value(QStringLiteral("id")).toInt();
        entry.word = row.value(QStringLiteral("word")).toString();
        entry.frequency = row.value(QStringLiteral("frequency")).toInt();
        entries.append(entry);
    }
    return entries;
}

void WordDictionary::addText(const QString &text)
{
    if (text.isEmpty())
        return;
    QStringList stems = splitWords(text);
    QList<WordEntry> all = loadEntries();

    QList<WordEntry> known;
    for (const WordEntry &entry : all) {
        if (stems.contains(entry.word)) {
            WordEntry raised = entry;
            ++raised.frequency;
            known.append(raised);
            // Whatever stays in stems is new to the table.
            stems.removeAll(entry.word);
        }
    }
    if (!known.isEmpty())
        updateEntries(known);

    const int rows = all.size();
    const int fresh = stems.size();
    if (fresh == 0)
        return;
    if (rows + fresh < capacity) {
        insertWords(stems);
        return;
    }

    // The rows of lowest frequency, blocked words first, make room.
    const int replace = rows < capacity ? rows + fresh - capacity : std::min(fresh, rows);
    QList<WordEntry> replaced;
    for (int i = 0; i < replace && i < rows && !stems.isEmpty(); ++i) {
        WordEntry entry = all.at(rows - 1 - i);
        entry.word = stems.takeFirst();
        entry.frequency = 1;
        replaced.append(entry);
    }
    if (!replaced.isEmpty())
        updateEntries(replaced);
    if (rows < capacity && !stems.isEmpty())
        insertWords(stems);
}

void WordDictionary::updateEntries(const QList<WordEntry> &entries)
{
    QList<Statement> statements;
    statements.reserve(entries.size());
    for (const WordEntry &entry : entries) {
        // Overwrites the word and the frequency but keeps the row's id, so a replaced row is
        // reused in place.
        statements.append({ QStringLiteral("update words set word = :word, frequency = :frequency where id = :id"),
            { { QStringLiteral(":word"), entry.word },
                { QStringLiteral(":frequency"), entry.frequency },
                { QStringLiteral(":id"), entry.id } } });
    }
    m_db->write(statements);
}

void WordDictionary::insertWords(const QStringList &words)
{
    QList<Statement> statements;
    statements.reserve(words.size());
    for (const QString &word : words) {
        // Each new word starts at frequency 1; its id comes from storage.
        statements.append({ QStringLiteral("insert into words (word, frequency) values(:word, :frequency)"),
            { { QStringLiteral(":word"), word }, { QStringLiteral(":frequency"), 1 } } });
    }
    m_db->write(statements);
}

} // namespace kv
