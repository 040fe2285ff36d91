/*
 * Tests the word stemmer: the suffix steps of its English stemmer and the measure they depend on,
 * its Russian stemmer, and how it chooses between them. stem() is checked on whole texts: where it
 * splits words, which stop words and short words it drops, what it returns and what it leaves in
 * stems. compareStrings, init and executeAnalysis are checked together as the way titles are
 * compared with a reference title, and the static hashTitles table for its bound of 4096 entries.
 * The last test runs eight objects in parallel threads and expects the results of single-threaded
 * runs.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <QRegularExpression>
#include <QTest>

#include "tests/support/testpaths.h"
#include "wordkit/stemmer.h"

// Field order that kv_server relies on: three texts first, then two text lists.
static_assert(offsetof(Stemmer, word) < offsetof(Stemmer, text));
static_assert(offsetof(Stemmer, text) < offsetof(Stemmer, language));
static_assert(offsetof(Stemmer, language) < offsetof(Stemmer, stems));
static_assert(offsetof(Stemmer, stems) < offsetof(Stemmer, refStems));
static_assert(offsetof(Stemmer, refStems) < offsetof(Stemmer, sameLang));

namespace {

// Only word is set; the result is read back from word, so stemEng leaves the whole stem there,
// unlike the single steps below, whose output runs only up to end.
QString stemEnglish(const QString &w)
{
    Stemmer s;
    s.word = w;
    s.stemEng();
    return s.word;
}

QString stemRussian(const QString &w)
{
    Stemmer s;
    s.word = w;
    s.stemRus();
    return s.word;
}

QList<QString> words(const char *spaceSeparated)
{
    // Read as UTF-8 so Cyrillic literals come through; empty parts are skipped so runs of spaces
    // give no empty words.
    return QString::fromUtf8(spaceSeparated).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

class TestStemmer : public QObject
{
    Q_OBJECT

private slots:
    void measuresStem_data();
    void measuresStem();
    void runsEachEnglishStep_data();
    void runsEachEnglishStep();
    void stemsEnglishWords_data();
    void stemsEnglishWords();
    void stemsRussianWords_data();
    void stemsRussianWords();
    void choosesLanguage_data();
    void choosesLanguage();
    void stemReturnsLastWordOfText_data();
    void stemReturnsLastWordOfText();
    void stemOfWordlessTextKeepsPreviousResult();
    void splitsAtEverySeparator();
    void oneCyrillicVowelSendsWholeTextToRussianStemmer();
    void stopWordTableIsTheSourceList();
    void findsStopWordsExactly_data();
    void findsStopWordsExactly();
    void comparesStemLists_data();
    void comparesStemLists();
    void groupsAlikeTitles();
    void titleOfOtherLanguageIsNotAlike();
    void freshObjectIsSafeToCompare();
    void initRemembersTitlesUpToBound();
    void concurrentObjectsGiveSingleThreadResults();
};

// The measure m of [C](VC)^m[V] and the helpers around it.
void TestStemmer::measuresStem_data()
{
    QTest::addColumn<QString>("stem");
    QTest::addColumn<int>("measure");

    for (const QString &w : words("tr ee tree y by"))
        QTest::addRow("%s", qPrintable(w)) << w << 0;
    for (const QString &w : words("trouble oats trees ivy"))
        QTest::addRow("%s", qPrintable(w)) << w << 1;
    for (const QString &w : words("troubles private oaten orrery"))
        QTest::addRow("%s", qPrintable(w)) << w << 2;
    QTest::addRow("empty stem") << QString() << 0;
    // In a run of y the first is a consonant and each later y is the opposite of the one before;
    // 5000 of them give 2499 vowel-consonant pairs and a final vowel, so m is 2499.
    QTest::addRow("long run of y") << QString(5000, QLatin1Char('y')) << 2499;
}

void TestStemmer::measuresStem()
{
    QFETCH(QString, stem);
    QFETCH(int, measure);
    Stemmer s;
    s.word = stem;
    // m() and vowelinstem() read the stem up to stemEnd; both bounds on the last index measure the
    // whole string.
    s.end = stem.size() - 1;
    s.stemEnd = stem.size() - 1;
    QCOMPARE(s.m(), measure);
    // A vowel is a, e, i, o, u, or y after some letter: "by" has one with m = 0, while "tr" and
    // "y" alone have none.
    QCOMPARE(s.vowelinstem(), measure > 0 || stem.contains(QRegularExpression(QStringLiteral("[aeiou]|.y"))));
}

void TestStemmer::runsEachEnglishStep_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    const auto add = [](int step, const char *pairs) {
        const QList<QString> list = words(pairs);
        // Reads input and expected output in turn; a trailing unpaired word is ignored.
        for (int i = 0; i + 1 < list.size(); i += 2)
            QTest::addRow("step%d %s", step, qPrintable(list.at(i))) << step << list.at(i) << list.at(i + 1);
    };
    // "feed" keeps its ending because "f" has measure 0, while "agreed" becomes "agree"; "hopping"
    // loses a doubled letter and "filing" gains an e.
    add(1,
        "caresses caress ponies poni ties ti caress caress cats cat feed feed agreed agree plastered plaster "
        "bled bled motoring motor sing sing conflated conflate troubled trouble sized size hopping hop "
        "tanned tan falling fall hissing hiss fizzed fizz failing fail filing file");
    add(2, "happy happi sky sky");
    add(3,
        "relational relate conditional condition rational rational valenci valence hesitanci hesitance "
        "digitizer digitize conformabli conformable possibli possible radicalli radical differentli different "
        "vileli vile analogousli analogous analogi analog vietnamization vietnamize predication predicate "
        "operator operate feudalism feudal decisiveness decisive hopefulness hopeful callousness callous "
        "formaliti formal sensitiviti sensitive sensibiliti sensible");
    add(4,
        "triplicate triplic formative form formalize formal electriciti electric electrical electric "
        "hopeful hope goodness good");
    add(5,
        "revival reviv allowance allow inference infer airliner airlin gyroscopic gyroscop adjustable adjust "
        "defensible defens irritant irrit replacement replac adjustment adjust dependent depend adoption adopt "
        "homologou homolog communism commun activate activ angulariti angular homologous homolog "
        "effective effect bowdlerize bowdler");
    // A final e goes when the measure is above 1 ("probate") but stays after
    // consonant-vowel-consonant with measure 1 ("rate"); a double l is cut only in "controll".
    add(6, "probate probat rate rate cease ceas controll control roll roll");
}

void TestStemmer::runsEachEnglishStep()
{
    QFETCH(int, step);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    Stemmer s;
    s.word = input;
    s.end = input.size() - 1;
    s.stemEnd = s.end;
    switch (step) {
    case 1:
        s.step1();
        break;
    case 2:
        s.step2();
        break;
    case 3:
        s.step3();
        break;
    case 4:
        s.step4();
        break;
    case 5:
        s.step5();
        break;
    default:
        s.step6();
        break;
    }
    // The steps move end rather than shortening word, so only word[0..end] is the result.
    QCOMPARE(s.word.left(s.end + 1), expected);
}

void TestStemmer::stemsEnglishWords_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    // The whole stemmer runs every step, so "agreed" ends as "agre" and "conflated" as "conflat",
    // unlike step 1's output; accented words stay whole and "2024s" loses its s.
    const QList<QString> list =
        words("ies i ing ing sses ss caresses caress ponies poni cats cat feed feed agreed agre plastered plaster "
              "motoring motor sing sing conflated conflat troubled troubl sized size hopping hop falling fall "
              "hissing hiss fizzed fizz failing fail filing file hoping hope happy happi sky sky relational relat "
              "conditional condit generalization gener sensibility sensibl probate probat rate rate cease ceas "
              "controll control roll roll apple appl hope hope a a is is "
              "generously gener possibly possibl archaeology archaeolog "
              "café café 2024s 2024 naïveté naïveté cdxs cdx");
    for (int i = 0; i + 1 < list.size(); i += 2)
        QTest::addRow("%s", qPrintable(list.at(i))) << list.at(i) << list.at(i + 1);
    // Letters of other scripts count as consonants; a word made of them is kept.
    QTest::addRow("cyrillic only") << QStringLiteral("сын") << QStringLiteral("сын");
    // The Latin a gives the stem a vowel, so "ing" is stripped even though the other letters are
    // Cyrillic.
    QTest::addRow("cyrillic after latin vowel") << QStringLiteral("aбвing") << QStringLiteral("aбв");
    // The y run has a large measure, so the final "al" is stripped and the run kept whole.
    QTest::addRow("y run") << QString(20000, QLatin1Char('y')) + QStringLiteral("al")
                           << QString(20000, QLatin1Char('y'));
}

void TestStemmer::stemsEnglishWords()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(stemEnglish(input), expected);
}

void TestStemmer::stemsRussianWords_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    // Words are lowered and ё read as е: "ёлка" gives "елк" and "ЁЖИК" gives "ежик"; a Latin word
    // is only lowered.
    const QList<QString> list =
        words("Apple apple ёлка елк Москва москв красивые красив бегущий бегу читаемый чит длинный дли "
              "прочитав прочит сделавшись сдел умывшись ум читали чита играла игра стол сто книгами книг "
              "столы стол мясо мяс новостей новост радостью радост активность активнос новейший нов "
              "лучше лучш бы бы ЁЖИК ежик гордость гордос честность честнос");
    for (int i = 0; i + 1 < list.size(); i += 2)
        QTest::addRow("%s", qPrintable(list.at(i))) << list.at(i) << list.at(i + 1);
}

void TestStemmer::stemsRussianWords()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(stemRussian(input), expected);
}

void TestStemmer::choosesLanguage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("language");

    // Capital Cyrillic vowels count; ы and ё alone leave the text English, as does empty text.
    QTest::addRow("capitals") << QStringLiteral("ПРИВЕТ") << QStringLiteral("rus");
    QTest::addRow("only ы") << QStringLiteral("сын") << QStringLiteral("eng");
    QTest::addRow("only ё") << QStringLiteral("ёж") << QStringLiteral("eng");
    QTest::addRow("empty") << QString() << QStringLiteral("eng");
    QTest::addRow("latin") << QStringLiteral("Hello world") << QStringLiteral("eng");
    QTest::addRow("one vowel among latin") << QStringLiteral("Hello world я") << QStringLiteral("rus");
    QTest::addRow("capital Э") << QStringLiteral("ЭХ") << QStringLiteral("rus");
}

void TestStemmer::choosesLanguage()
{
    QFETCH(QString, text);
    QFETCH(QString, language);
    Stemmer s;
    // lang() and the language stem() stores must agree.
    QCOMPARE(s.lang(text), language);
    s.stem(text);
    QCOMPARE(s.language, language);
}

void TestStemmer::stemReturnsLastWordOfText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QList<QString>>("stems");

    QTest::addRow("one word") << QStringLiteral("Running") << QStringLiteral("run") << QList<QString> { "run" };
    // The last word is returned lowered even when it is dropped from stems, as stop words and the
    // two-letter "is" are.
    QTest::addRow("stop word") << QStringLiteral("the") << QStringLiteral("the") << QList<QString> {};
    QTest::addRow("short word") << QStringLiteral("Is") << QStringLiteral("is") << QList<QString> {};
    QTest::addRow("two words") << QStringLiteral("Hello, world") << QStringLiteral("world")
                               << QList<QString> { "hello", "world" };
    QTest::addRow("last word dropped") << QStringLiteral("Running is") << QStringLiteral("is")
                                       << QList<QString> { "run" };
    QTest::addRow("apostrophe keeps word") << QStringLiteral("don't") << QStringLiteral("don't") << QList<QString> {};
    QTest::addRow("full stop cuts word") << QStringLiteral("Acme inc.") << QStringLiteral("inc")
                                         << QList<QString> { "acm" };
    QTest::addRow("duplicates kept") << QStringLiteral("cats cats") << QStringLiteral("cat")
                                     << QList<QString> { "cat", "cat" };
    QTest::addRow("russian") << QStringLiteral("Новые книги") << QStringLiteral("книг")
                             << QList<QString> { "нов", "книг" };
}

void TestStemmer::stemReturnsLastWordOfText()
{
    QFETCH(QString, text);
    QFETCH(QString, result);
    QFETCH(QList<QString>, stems);
    Stemmer s;
    QCOMPARE(s.stem(text), result);
    QCOMPARE(s.stems, stems);
    // stem() also keeps the raw text it was given.
    QCOMPARE(s.text, text);
}

void TestStemmer::stemOfWordlessTextKeepsPreviousResult()
{
    Stemmer s;
    // A text with no words returns the previous result, "eng" for the language and empty stems.
    QCOMPARE(s.stem(QString()), QString());
    QCOMPARE(s.language, QStringLiteral("eng"));
    QCOMPARE(s.stem(QStringLiteral("Running")), QStringLiteral("run"));
    QCOMPARE(s.stem(QString()), QStringLiteral("run"));
    QCOMPARE(s.stem(QStringLiteral(" -- ... ")), QStringLiteral("run"));
    QVERIFY(s.stems.isEmpty());
}

void TestStemmer::splitsAtEverySeparator()
{
    const QString separators = QStringLiteral("- !%()_=?:&;.,\n\t\r«»\"");
    // Twenty separators between 21 copies of "cats" must give 21 stems.
    QCOMPARE(separators.size(), 20);
    QString text = QStringLiteral("cats");
    for (const QChar c : separators)
        text += c + QStringLiteral("cats");
    Stemmer s;
    s.stem(text);
    QCOMPARE(s.stems, QVector<QString>(21, QStringLiteral("cat")).toList());

    // Anything else keeps a word together.
    s.stem(QStringLiteral("cats/dogs+mice'x[1]{2}<3>@#$*~|\\"));
    // None of these signs splits a word, so the text is one stem.
    QCOMPARE(s.stems.size(), 1);
}

void TestStemmer::oneCyrillicVowelSendsWholeTextToRussianStemmer()
{
    Stemmer s;
    // The Cyrillic vowel makes the whole text Russian, so "running" is only lowered; with "сын",
    // whose only vowel is ы, English is used and "running" becomes "run".
    QCOMPARE(s.stem(QStringLiteral("Running новые")), QStringLiteral("нов"));
    QCOMPARE(s.stems, (QList<QString> { "running", "нов" }));
    QCOMPARE(s.stem(QStringLiteral("Running сын")), QStringLiteral("сын"));
    QCOMPARE(s.stems, (QList<QString> { "run", "сын" }));
}

void TestStemmer::stopWordTableIsTheSourceList()
{
    // tests/data/stopwords.txt: the source list, one word a line, in order.
    QFile file(kv::test::testDataPath(QStringLiteral("stopwords.txt")));
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList source = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The source list has 630 words, and the table must hold the same words in the same order.
    QCOMPARE(source.size(), 630);

    QStringList table;
    for (const QString &w : Stemmer::stopWordsArr)
        table << w;
    QCOMPARE(table, source);

    // Inside a text, every listed word of three letters or more goes, but
    // those a full stop cuts apart.
    Stemmer s;
    for (const QString &w : source) {
        if (w.size() <= 2 || w.contains(QLatin1Char('.')))
            continue;
        s.stem(QStringLiteral("harbour ") + w);
        // Each remaining stop word is dropped, leaving only "harbour".
        QVERIFY2(s.stems == QList<QString> { QStringLiteral("harbour") }, qPrintable(w));
    }
}

void TestStemmer::findsStopWordsExactly_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("stop");

    // The lookup is exact: case matters, a prefix of a listed word does not match, and ё differs
    // from е.
    QTest::addRow("english") << QStringLiteral("the") << true;
    QTest::addRow("russian") << QStringLiteral("чтобы") << true;
    QTest::addRow("apostrophe") << QStringLiteral("they've") << true;
    QTest::addRow("full stop") << QStringLiteral("i.e.") << true;
    QTest::addRow("two letters") << QStringLiteral("hk") << true;
    QTest::addRow("case matters") << QStringLiteral("The") << false;
    QTest::addRow("no prefix") << QStringLiteral("abou") << false;
    QTest::addRow("ordinary word") << QStringLiteral("apple") << false;
    QTest::addRow("ё is not е") << QStringLiteral("её") << false;
}

void TestStemmer::findsStopWordsExactly()
{
    QFETCH(QString, word);
    QFETCH(bool, stop);
    Stemmer s;
    QCOMPARE(s.findStopWord(word), stop);
}

void TestStemmer::comparesStemLists_data()
{
    QTest::addColumn<QList<QString>>("a");
    QTest::addColumn<QList<QString>>("b");
    QTest::addColumn<bool>("alike");

    // Read together, these rows call lists alike when the shared stems make at least 56 % of the
    // shorter list: 3 of 5 is 60 %, 2 of 5 is 40 %.
    QTest::addRow("duplicates count in the size") << words("a a a b") << words("a c") << false;
    QTest::addRow("one stem found") << words("a") << words("a b c") << true;
    QTest::addRow("one stem missing") << words("d") << words("a b c") << false;
    QTest::addRow("3 of 5 and 9") << words("a b c d e") << words("a b c x1 x2 x3 x4 x5 x6") << true;
    QTest::addRow("2 of 5 and 9") << words("a b y d e") << words("a b c x1 x2 x3 x4 x5 x6") << false;
    // An empty list is never alike, not even with another empty one.
    QTest::addRow("empty") << QList<QString>() << words("a") << false;
    QTest::addRow("both empty") << QList<QString>() << QList<QString>() << false;

    // 14 of 25 is exactly 56 %: alike.
    QList<QString> a, b;
    for (int i = 0; i < 25; ++i) {
        a << QStringLiteral("s%1").arg(i);
        b << (i < 14 ? QStringLiteral("s%1").arg(i) : QStringLiteral("t%1").arg(i));
    }
    QTest::addRow("exactly 56 percent") << a << b << true;
    // Making the 14th shared stem differ leaves 13 of 25, 52 %.
    b[13] = QStringLiteral("t13");
    QTest::addRow("just below 56 percent") << a << b << false;
}

void TestStemmer::comparesStemLists()
{
    QFETCH(QList<QString>, a);
    QFETCH(QList<QString>, b);
    QFETCH(bool, alike);
    Stemmer s;
    QCOMPARE(s.compareStrings(a, b), alike);
    // Checked both ways, so the order of the lists must not change the answer.
    QCOMPARE(s.compareStrings(b, a), alike);
}

void TestStemmer::groupsAlikeTitles()
{
    Stemmer s;
    s.init(QStringLiteral("Apple releases new iPhone"));
    // "new" is not among the stems.
    QCOMPARE(s.stems, (QList<QString> { "appl", "releas", "iphon" }));
    QVERIFY(s.executeAnalysis(QStringLiteral("Apple iPhone released")));
    // Comparing leaves the reference stems as the first title's.
    QCOMPARE(s.refStems, (QList<QString> { "appl", "releas", "iphon" }));
    QVERIFY(!s.executeAnalysis(QStringLiteral("Google buys a bakery")));
    // The reference stays the first title until the next init or stem.
    QVERIFY(s.executeAnalysis(QStringLiteral("iPhone from Apple")));
    QVERIFY(!s.executeAnalysis(QString()));

    s.stem(QStringLiteral("Bakery sold"));
    QVERIFY(s.executeAnalysis(QStringLiteral("Bakery sold to Google")));
}

void TestStemmer::titleOfOtherLanguageIsNotAlike()
{
    Stemmer s;
    s.init(QStringLiteral("Apple releases new iPhone"));
    // A title in another language is not alike, and afterwards sameLang is set and the language
    // still the reference's, so the next English title matches.
    QVERIFY(!s.executeAnalysis(QStringLiteral("Apple выпустила новый iPhone")));
    QVERIFY(s.sameLang);
    QCOMPARE(s.language, QStringLiteral("eng"));
    QVERIFY(s.executeAnalysis(QStringLiteral("Apple iPhone released")));

    // A title passed to the constructor is the reference, as after init.
    Stemmer t(QStringLiteral("Новые книги вышли"));
    QCOMPARE(t.language, QStringLiteral("rus"));
    QVERIFY(!t.executeAnalysis(QStringLiteral("New books")));
    QVERIFY(t.executeAnalysis(QStringLiteral("Книги новые")));
}

void TestStemmer::freshObjectIsSafeToCompare()
{
    Stemmer s;
    QVERIFY(s.word.isEmpty() && s.text.isEmpty() && s.language.isEmpty());
    QVERIFY(s.stems.isEmpty() && s.refStems.isEmpty());
    QVERIFY(!s.executeAnalysis(QStringLiteral("Apple iPhone released")));
    // The first failed comparison leaves nothing that makes the second succeed.
    QVERIFY(!s.executeAnalysis(QStringLiteral("Apple iPhone released")));
}

void TestStemmer::initRemembersTitlesUpToBound()
{
    // The table is static and shared by every object, so it is cleared before and after this test.
    Stemmer::hashTitles.clear();
    Stemmer s;
    s.init(QStringLiteral("Apple releases new iPhone"));
    QCOMPARE(Stemmer::hashTitles.value(QStringLiteral("Apple releases new iPhone")),
        (QList<QString> { "appl", "releas", "iphon" }));
    s.init(QStringLiteral("Apple releases new iPhone"));
    // init with a title already in the table adds no entry.
    QCOMPARE(Stemmer::hashTitles.size(), 1);

    // The table keeps the 4096 titles added last; the oldest go first.
    for (int i = 0; i < 5000; ++i)
        s.init(QStringLiteral("title %1").arg(i));
    // The earlier title and 5000 new ones are 5001 entries; keeping 4096 drops the oldest 905: the
    // earlier title and "title 0" to "title 903".
    QCOMPARE(Stemmer::hashTitles.size(), 4096);
    QVERIFY(!Stemmer::hashTitles.contains(QStringLiteral("Apple releases new iPhone")));
    QVERIFY(!Stemmer::hashTitles.contains(QStringLiteral("title 903")));
    QVERIFY(Stemmer::hashTitles.contains(QStringLiteral("title 904")));
    QCOMPARE(Stemmer::hashTitles.value(QStringLiteral("title 4999")), (QList<QString> { "titl", "4999" }));
    Stemmer::hashTitles.clear();
}

void TestStemmer::concurrentObjectsGiveSingleThreadResults()
{
    const QList<QString> texts = {
        QStringLiteral("Apple releases new iPhone"),
        QStringLiteral("generalization sensibility conditional"),
        QStringLiteral("Новые книги вышли в Москве"),
        QStringLiteral("сделавшись активность новейший"),
        QStringLiteral("прочитав читаемый длинный"),
        QStringLiteral("hopping hissing filing"),
        QStringLiteral("Радостью и гордостью"),
        QStringLiteral("don't stop the music"),
    };
    QList<QString> expected;
    QList<QList<QString>> expectedStems;
    // Each text's result and stems from a fresh object on one thread are the reference for the
    // threads.
    for (const QString &t : texts) {
        Stemmer s;
        expected << s.stem(t);
        expectedStems << s.stems;
    }

    constexpr int threadCount = 8;
    constexpr int rounds = 3000;
    std::atomic<int> mismatches { 0 };
    std::atomic<int> ready { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            Stemmer s;
            ++ready;
            // Every thread spins until all eight exist, so their rounds overlap.
            while (ready.load() < threadCount) { }
            for (int round = 0; round < rounds; ++round) {
                // With the thread number in the index, threads work on different texts at the same
                // time.
                const int i = (round + t) % texts.size();
                // Every tenth round calls init, which writes the shared title table, and checks
                // its stems; the other rounds check stem() and its stems.
                if (round % 10 == 0) {
                    s.init(texts.at(i));
                    if (s.stems != expectedStems.at(i))
                        ++mismatches;
                } else if (s.stem(texts.at(i)) != expected.at(i) || s.stems != expectedStems.at(i)) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(mismatches.load(), 0);
    // The threads' init calls filled the static table, so it is emptied for later tests.
    Stemmer::hashTitles.clear();
}

QTEST_APPLESS_MAIN(TestStemmer)
#include "tst_stemmer.moc"
