/*
 * Turns texts into things that can be compared: hashes of overlapping word runs, the share of one
 * hash list found in another, markup with chosen elements removed or emptied, and the significant
 * words of a text. cleanWord is the shared filter: wordStatistics and significantText split a text
 * at spaces and pass each word through it, and isInsignificant is significantText being empty. A
 * TextTools holds only the function-word list, read once when it is constructed.
 */
#include "common/texttools.h"

#include <QRegularExpression>
#include <QSet>

#include "common/stringhash.h"

namespace kv {

namespace {

// The 164 Russian function words, each between two vertical bars.
const char functionWordsText[] =
    u8"|с|и|в|во|не|что|он|на|я|со|как|а|то|все|она|так|его|но|да|далее|ты|к|у|же|вы|за|бы|по|только|ее|её|мне|"
    u8"было|вот|от|меня|еще|ещё|нет|о|из|ему|теперь|когда|даже|ну|вдруг|ли|если|уже|или|ни|быть|был|него|до|вас|"
    u8"нибудь|опять|уж|вам|сказал|ведь|там|потом|себя|ничего|ей|может|они|тут|где|есть|надо|ней|для|мы|тебя|их|"
    u8"чем|была|сам|чтоб|без|будто|человек|чего|раз|тоже|себе|под|жизнь|будет|ж|тогда|кто|этот|говорил|того|"
    u8"потому|этого|какой|совсем|ним|здесь|этом|один|почти|мой|тем|чтобы|нее|неё|кажется|сейчас|были|куда|зачем|"
    u8"сказать|всех|никогда|сегодня|можно|при|наконец|два|об|другой|хоть|после|над|больше|тот|через|эти|нас|про|"
    u8"всего|них|какая|много|разве|сказала|три|эту|моя|впрочем|хорошо|свою|р|этой|перед|иногда|лучше|чуть|том|"
    u8"нельзя|такой|им|более|всегда|конечно|всю|между|";

const QRegularExpression &entityPattern()
{
    // Built once and shared by every call. It matches an ampersand, two to five characters that
    // are lower-case letters or '#', and a semicolon, so "&amp;" becomes " ".
    static const QRegularExpression pattern(QStringLiteral("&[#a-z]{2,5};"));
    return pattern;
}

QString replaceEntities(QString text)
{
    return text.replace(entityPattern(), QStringLiteral(" "));
}

} // namespace

TextTools::TextTools()
    : m_functionWords(QString::fromUtf8(functionWordsText))
{ }

int TextTools::stringHash(const char *data, int length) const
{
    return kv::stringHash(data, length);
}

QList<int> TextTools::shingleHashes(const QString &text, int n) const
{
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QList<int> hashes;
    if (words.isEmpty())
        return hashes;
    // n is raised to at least 1, so a call with n of 0 or less makes one hash per word.
    n = qMax(1, n);
    if (words.size() < n) {
        hashes.append(kv::stringHash(words.join(QString()).toLocal8Bit()));
        return hashes;
    }
    // Runs overlap: the words "a b c" with n = 2 give the hashes of "ab" and "bc", n words giving
    // n - 2 + 1 runs.
    for (int i = 0; i + n <= words.size(); ++i)
        hashes.append(kv::stringHash(words.mid(i, n).join(QString()).toLocal8Bit()));
    return hashes;
}

double TextTools::shingleOverlap(const QList<int> &a, const QList<int> &b) const
{
    if (a.isEmpty())
        return 0.0;
    const QSet<int> inB(b.cbegin(), b.cend());
    int common = 0;
    // Each entry of a counts, repeats included, so the result is not symmetric: a of 4 entries
    // with 3 found in b gives 75.0, whatever b holds beyond them.
    for (int h : a) {
        if (inB.contains(h))
            ++common;
    }
    return 100.0 * common / a.size();
}

QString TextTools::stripTag(const QString &text, const QString &tag, bool whole) const
{
    QString result = text;
    const QString opening = QLatin1Char('<') + tag;
    const QString closing = QStringLiteral("</") + tag + QLatin1Char('>');
    int from = 0;
    while (true) {
        const int start = result.indexOf(opening, from, Qt::CaseInsensitive);
        if (start < 0)
            break;
        const int end = result.indexOf(closing, start + opening.size(), Qt::CaseInsensitive);
        if (end < 0) {
            from = start + opening.size();
            continue;
        }
        // Resuming at start lets an element that directly follows the removed one be found too.
        if (whole) {
            result.remove(start, end + closing.size() - start);
            from = start;
        } else {
            const int afterName = start + opening.size();
            // Replaces everything from after "<tag" up to the closing tag: "<b x>hi</b>" with tag
            // "b" has opening at 0 and closing at 7, so positions 2 to 6 become ">", giving
            // "<b></b>", and the search goes on from 2 + 1 + 4 = 7, past it.
            result.replace(afterName, end - afterName, QStringLiteral(">"));
            from = afterName + 1 + closing.size();
        }
    }
    return result;
}

QByteArray TextTools::stripTag(const QByteArray &bytes, const QByteArray &tag) const
{
    QByteArray result = bytes;
    const QByteArray opening = '<' + tag;
    const QByteArray closing = "</" + tag + '>';
    int from = 0;
    while (true) {
        const int start = result.indexOf(opening, from);
        if (start < 0)
            break;
        const int end = result.indexOf(closing, start + opening.size());
        if (end < 0) {
            from = start + opening.size();
            continue;
        }
        const int afterName = start + opening.size();
        result.replace(afterName, end - afterName, ">");
        from = afterName + 1 + closing.size();
    }
    return result;
}

QString TextTools::cleanWord(const QString &word) const
{
    const QString lowered = replaceEntities(word).toLower();
    QString cleaned;
    cleaned.reserve(lowered.size());
    for (const QChar c : lowered) {
        if (c.isLetterOrNumber())
            cleaned.append(c);
    }
    // Entity spaces and punctuation are already gone here, so only letters and digits count toward
    // the limit of more than three.
    if (cleaned.size() <= 3)
        return QString();
    // The bars on both sides make only a whole entry match, never part of a longer entry.
    if (m_functionWords.contains(QString(QLatin1Char('|') + cleaned + QLatin1Char('|'))))
        return QString();
    return cleaned;
}

TextTools::WordStatistics TextTools::wordStatistics(const QString &text) const
{
    WordStatistics statistics;
    const QStringList words = replaceEntities(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &word : words) {
        const QString kept = cleanWord(word);
        if (kept.isNull())
            continue;
        statistics.length += kept.size();
        ++statistics.count;
    }
    return statistics;
}

QString TextTools::significantText(const QString &text) const
{
    // simplified() folds tabs and line breaks into single spaces, so they split words as spaces
    // do.
    const QStringList words = replaceEntities(text).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList kept;
    for (const QString &word : words) {
        const QString cleaned = cleanWord(word);
        if (!cleaned.isNull())
            kept.append(cleaned);
    }
    return kept.join(QLatin1Char(' '));
}

bool TextTools::isInsignificant(const QString &text) const
{
    return significantText(text).isEmpty();
}

} // namespace kv
