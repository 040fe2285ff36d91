// The Russian stemmer, the text split and the language test are written by hand
// for speed. Their results are defined by regular expressions; this test runs
// those expressions as they stand and requires the same result for every word
// of the Russian dictionary, for inflected forms made from it and for texts
// made of random pieces.
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QTextStream>

#include "wordkit/stemmer.h"

namespace {

// Hunspell dictionary: its first line holds the word count and every later line a word, optionally
// followed by a slash and affix flags.
const QString dictionaryPath = QStringLiteral("/usr/share/hunspell/ru_RU.dic");

// Builds an expression from a UTF-8 pattern; the assertion catches a bad pattern in debug builds,
// and optimize compiles it at once because each expression is run on hundreds of thousands of
// words.
QRegularExpression rx(const char *pattern)
{
    QRegularExpression re(QString::fromUtf8(pattern));
    Q_ASSERT(re.isValid());
    re.optimize();
    return re;
}

// Russian stemming by its thirteen expressions.
class ExpressionStemmer
{
public:
    // Lower-cases the word and folds ё into е, then cuts only inside the region after the first
    // vowel, keeping everything up to and including that vowel. The first group of cuts is
    // exclusive: a perfective gerund ending, or else an optional reflexive ending and then an
    // adjective ending (followed by a participle ending), a verb ending or a noun ending. For
    // книги the first vowel ends at index 3, so prefix is кни and r is ги; only the noun rule
    // matches, cutting и, giving книг.
    QString stem(QString word) const
    {
        word = word.toLower().replace(QChar(0x0451), QChar(0x0435));
        const QRegularExpressionMatch vowelMatch = vowel.match(word);
        // A word with no vowel has no region and comes back only lower-cased and folded.
        if (!vowelMatch.hasMatch())
            return word;
        const int regionStart = vowelMatch.capturedEnd();
        const QString prefix = word.left(regionStart);
        QString r = word.mid(regionStart);

        if (!cut(perfectiveGerund, r)) {
            cut(reflexive, r);
            if (cut(adjective, r)) {
                cut(participle, r);
            } else if (!cut(verb, r)) {
                cut(noun, r);
            }
        }
        // These later steps run whatever the first group did; a final ь, once cut, blocks the
        // superlative and double-н cuts.
        cut(finalI, r);
        // The derivational ending is cut only when the region, not the whole word, has a non-vowel
        // followed by a vowel somewhere before ость or ост.
        if (derivationalTest.match(r).hasMatch())
            cut(derivational, r);
        if (!cut(softSign, r)) {
            cut(superlative, r);
            cut(doubleN, r);
        }
        return prefix + r;
    }

private:
    // Removes everything from the match start to the end of r and reports whether r got shorter,
    // so a match that removes nothing counts as no cut and the else branches in stem still run.
    static bool cut(const QRegularExpression &re, QString &r)
    {
        const QRegularExpressionMatch m = re.match(r);
        if (!m.hasMatch())
            return false;
        const int before = r.size();
        r.truncate(m.capturedStart());
        return r.size() != before;
    }

    const QRegularExpression vowel = rx("[аеиоуыэюя]");
    const QRegularExpression perfectiveGerund = rx("((ив|ивши|ившись|ыв|ывши|ывшись)|(([ая])(в|вши|вшись)))$");
    const QRegularExpression reflexive = rx("(с[яь])$");
    const QRegularExpression adjective =
        rx("(ее|ие|ые|ое|ими|ыми|ей|ий|ый|ой|ем|им|ым|ом|его|ого|ему|ому|их|ых|ую|юю|ая|яя|ою|ею)$");
    const QRegularExpression participle = rx("((ивш|ывш|ующ)|(([ая])?(ем|нн|вш|ющ|щ)))$");
    const QRegularExpression verb =
        rx("((ила|ыла|ена|ейте|уйте|ите|или|ыли|ат|ей|уй|ил|ыл|им|ым|ен|ило|ыло|ено|ят|ует|уют|ит|ыт|ены|ить|"
           "ыть|ишь|ую|ю|ют|ла|на|ете|йте|ли|й|л|ем|н|ло|но|ет|ют|ны|ть|ешь|нно))$");
    const QRegularExpression noun = rx("(а|ев|ов|ие|ье|е|иями|ями|ами|еи|ии|и|ией|ей|ой|ий|й|иям|ям|ием|ем|ам|ом|о|"
                                       "у|ах|иях|ях|ы|ь|ию|ью|ю|ия|ья|я)$");
    const QRegularExpression finalI = rx("и$");
    const QRegularExpression derivationalTest = rx(".*[^аеиоуыэюя]+[аеиоуыэюя].*ость?$");
    const QRegularExpression derivational = rx("ость?$");
    const QRegularExpression softSign = rx("ь$");
    const QRegularExpression superlative = rx("(ейше|ейш)$");
    const QRegularExpression doubleN = rx("нн$");
};

// Returns the dictionary words without their flags, skipping blank lines; an unreadable file gives
// an empty list, which the caller's size check reports as a failure.
QStringList dictionaryWords()
{
    QFile file(dictionaryPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    in.setCodec("UTF-8");
    QStringList words;
    in.readLine(); // the word count
    while (!in.atEnd()) {
        const QString line = in.readLine();
        const int slash = line.indexOf(QLatin1Char('/'));
        const QString w = (slash < 0 ? line : line.left(slash)).trimmed();
        if (!w.isEmpty())
            words << w;
    }
    return words;
}

// Every ending the expressions know, for making inflected and unusual forms.
QStringList allEndings()
{
    // Split on single spaces into one entry per ending, including the а- and я-prefixed forms the
    // expressions build from their groups, and a lone ё to exercise the folding.
    const QString lists = QStringLiteral(
        "ив ивши ившись ыв ывши ывшись ав авши авшись яв явши явшись ся сь ее ие ые ое ими ыми ей ий ый ой ем им ым "
        "ом его ого ему ому их ых ую юю ая яя ою ею ивш ывш ующ нн вш ющ щ аем анн авш ающ ащ яем янн явш яющ ящ ила "
        "ыла ена ейте уйте ите или ыли ат уй ил ыл ен ило ыло ено ят ует уют ит ыт ены ить ыть ишь ю ют ла на ете йте "
        "ли й л н ло но ет ны ть ешь нно а ев ов ье е иями ями ами еи ии и ией иям ям ием ам о у ах иях ях ы ь ию ью "
        "ия ья я ость ост ейше ейш ё");
    return lists.split(QLatin1Char(' '));
}

} // namespace

class TestStemmerReference : public QObject
{
    Q_OBJECT

private slots:
    void russianStemMatchesExpressionsOnDictionary();
    void russianStemMatchesExpressionsOnMadeUpWords();
    void textPassMatchesExpressionSplit();
    void languageTestMatchesLowerCaseSearch();
};

void TestStemmerReference::russianStemMatchesExpressionsOnDictionary()
{
    const QStringList words = dictionaryWords();
    // The size floor fails the test on a missing or truncated dictionary instead of passing on too
    // few words.
    QVERIFY2(words.size() > 100000,
        qPrintable(dictionaryPath + QStringLiteral(" is missing or short: run scripts/install-deps.sh --tests")));

    const ExpressionStemmer reference;
    const QStringList endings = allEndings();
    // A fixed seed makes the generated forms the same on every run, so a reported difference can
    // be reproduced.
    QRandomGenerator random(20240229);
    Stemmer s;
    int checked = 0;
    QStringList differences;
    // Runs both stemmers on one word and counts it; only the first 20 differences are kept so the
    // failure message stays readable.
    const auto check = [&](const QString &w) {
        s.word = w;
        s.stemRus();
        const QString expected = reference.stem(w);
        ++checked;
        if (s.word != expected && differences.size() < 20)
            differences << QStringLiteral("%1: %2, expected %3").arg(w, s.word, expected);
    };
    for (const QString &w : words) {
        check(w);
        // Inflected forms: the word, or its stem, with one or two endings put on.
        const QString base = random.bounded(2) ? w : w.left(qMax(1, w.size() - 2));
        const QString one = endings.at(random.bounded(endings.size()));
        const QString two = endings.at(random.bounded(endings.size()));
        check(base + one);
        check(base + one + two);
    }
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    qInfo("%d words checked", checked);
}

void TestStemmerReference::russianStemMatchesExpressionsOnMadeUpWords()
{
    // Short made-up words over the letters that matter to the endings, with
    // capitals, ё, Latin letters and digits mixed in.
    const QString letters = QStringLiteral("аеиоуыэюяёвшщнсьтлмйчкдрАЕОЯЁНСТЬaz9");
    const QStringList endings = allEndings();
    const ExpressionStemmer reference;
    QRandomGenerator random(7);
    Stemmer s;
    QStringList differences;
    // Words of 1 to 8 letters, since the upper bound is exclusive, half of them with one known
    // ending put on.
    for (int n = 0; n < 300000; ++n) {
        QString w;
        const int len = random.bounded(1, 9);
        for (int i = 0; i < len; ++i)
            w += letters.at(random.bounded(letters.size()));
        if (random.bounded(2))
            w += endings.at(random.bounded(endings.size()));
        s.word = w;
        s.stemRus();
        const QString expected = reference.stem(w);
        if (s.word != expected && differences.size() < 20)
            differences << QStringLiteral("%1: %2, expected %3").arg(w, s.word, expected);
    }
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
}

// The text pass against a split by the separator class, lower-casing, the stop
// words and the stemmer of the text's language.
void TestStemmerReference::textPassMatchesExpressionSplit()
{
    // Reference separator class; separatorChars below also has the apostrophe, slash and plus,
    // which this class does not split on, so those stay inside pieces.
    const QRegularExpression separators(QStringLiteral("[- !%()_=?:&;.,\\n\\t\\r«»\"]"));
    // A text counts as Russian when its lower-cased form contains one of these vowels.
    const QRegularExpression cyrillicVowel(QStringLiteral("[аеиоуэюя]"));
    const QStringList pieces = {
        QStringLiteral("Apple"),
        QStringLiteral("releases"),
        QStringLiteral("the"),
        QStringLiteral("Is"),
        QStringLiteral("don't"),
        QStringLiteral("inc"),
        QStringLiteral("i"),
        QStringLiteral("e"),
        QStringLiteral("Новые"),
        QStringLiteral("книги"),
        QStringLiteral("ЧТОБЫ"),
        QStringLiteral("сын"),
        QStringLiteral("ёж"),
        QStringLiteral("Ёлка"),
        QStringLiteral("naïve"),
        QStringLiteral("İstanbul"),
        QStringLiteral("STRASSE"),
        QStringLiteral("x"),
        QStringLiteral("hopping"),
        QStringLiteral("2024"),
    };
    const QString separatorChars = QStringLiteral("- !%()_=?:&;.,\n\t\r«»\"'/+");
    QRandomGenerator random(11);
    Stemmer s;
    Stemmer reference;
    // Each text has 0 to 6 pieces, each after 0 to 2 separators, plus a trailing separator half
    // the time, so empty texts and texts of separators only are covered.
    for (int n = 0; n < 20000; ++n) {
        QString text;
        const int count = random.bounded(0, 7);
        for (int i = 0; i < count; ++i) {
            const int gap = random.bounded(0, 3);
            for (int g = 0; g < gap; ++g)
                text += separatorChars.at(random.bounded(separatorChars.size()));
            text += pieces.at(random.bounded(pieces.size()));
        }
        if (random.bounded(2))
            text += separatorChars.at(random.bounded(separatorChars.size()));

        // s is reused across texts: when a text has no piece, its result is the word left from the
        // previous call, so that word is taken before stemming.
        const QString previous = s.word;
        const QString result = s.stem(text);

        const QString language = text.toLower().contains(cyrillicVowel) ? QStringLiteral("rus") : QStringLiteral("eng");
        QList<QString> stems;
        // last follows the expected result: the lower-cased piece when it is skipped, its stem
        // when stemmed, or the previous word when there is no piece.
        QString last = previous;
        for (const QString &piece : text.split(separators, Qt::SkipEmptyParts)) {
            reference.word = piece.toLower();
            last = reference.word;
            // Pieces of one or two letters, such as is or x, and stop words are skipped and left
            // out of stems.
            if (reference.word.size() <= 2 || reference.findStopWord(reference.word))
                continue;
            if (language == QLatin1String("rus"))
                reference.stemRus();
            else
                reference.stemEng();
            last = reference.word;
            stems << reference.word;
        }
        QCOMPARE(s.language, language);
        QCOMPARE(s.stems, stems);
        QCOMPARE(result, last);
    }
}

void TestStemmerReference::languageTestMatchesLowerCaseSearch()
{
    const QRegularExpression cyrillicVowel(QStringLiteral("[аеиоуэюя]"));
    Stemmer s;
    // Every code point except surrogates, which cannot stand alone, is tested by itself; a failure
    // names it as U+ followed by at least four hex digits.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const QString text = QString::fromUcs4(&c, 1);
        const bool russian = text.toLower().contains(cyrillicVowel);
        if ((s.lang(text) == QLatin1String("rus")) != russian)
            QFAIL(qPrintable(QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0'))));
    }
}

QTEST_APPLESS_MAIN(TestStemmerReference)
#include "tst_stemmerreference.moc"
