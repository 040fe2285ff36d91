/*
 * Turns texts into lists of stems and compares them. A text is split at separator characters, each
 * piece is lower-cased into the word register, pieces of up to two characters and stop words are
 * dropped, and the rest go through an English suffix stripper or a Russian ending cutter, picked
 * by whether the text holds Russian vowels. prepare, reached through the constructor, init or
 * stem, sets the reference text; each later executeAnalysis stems a text of the same language and
 * measures its overlap with that reference. init also files the stems by title in a table that a
 * mutex guards and a queue bounds.
 */
#include "wordkit/stemmer.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include <QMutex>
#include <QMutexLocker>
#include <QQueue>
#include <QSet>
#include <QVarLengthArray>

// The stop-word table: Russian words first, then English ones.
// clang-format off
QString Stemmer::stopWordsArr[630] = {
    QStringLiteral("без"), QStringLiteral("более"), QStringLiteral("бы"), QStringLiteral("был"),
    QStringLiteral("была"), QStringLiteral("были"), QStringLiteral("было"), QStringLiteral("быть"),
    QStringLiteral("вам"), QStringLiteral("вас"), QStringLiteral("весь"), QStringLiteral("во"), QStringLiteral("вот"),
    QStringLiteral("все"), QStringLiteral("всего"), QStringLiteral("всех"), QStringLiteral("вы"),
    QStringLiteral("где"), QStringLiteral("да"), QStringLiteral("даже"), QStringLiteral("для"), QStringLiteral("до"),
    QStringLiteral("его"), QStringLiteral("ее"), QStringLiteral("если"), QStringLiteral("есть"),
    QStringLiteral("еще"), QStringLiteral("же"), QStringLiteral("за"), QStringLiteral("здесь"), QStringLiteral("из"),
    QStringLiteral("или"), QStringLiteral("им"), QStringLiteral("их"), QStringLiteral("как"), QStringLiteral("ко"),
    QStringLiteral("когда"), QStringLiteral("кто"), QStringLiteral("ли"), QStringLiteral("либо"),
    QStringLiteral("мне"), QStringLiteral("может"), QStringLiteral("мы"), QStringLiteral("на"),
    QStringLiteral("надо"), QStringLiteral("наш"), QStringLiteral("не"), QStringLiteral("него"),
    QStringLiteral("нее"), QStringLiteral("нет"), QStringLiteral("ни"), QStringLiteral("них"), QStringLiteral("но"),
    QStringLiteral("ну"), QStringLiteral("об"), QStringLiteral("однако"), QStringLiteral("он"), QStringLiteral("она"),
    QStringLiteral("они"), QStringLiteral("оно"), QStringLiteral("от"), QStringLiteral("очень"), QStringLiteral("по"),
    QStringLiteral("под"), QStringLiteral("при"), QStringLiteral("со"), QStringLiteral("так"),
    QStringLiteral("также"), QStringLiteral("такой"), QStringLiteral("там"), QStringLiteral("те"),
    QStringLiteral("тем"), QStringLiteral("то"), QStringLiteral("того"), QStringLiteral("тоже"),
    QStringLiteral("той"), QStringLiteral("только"), QStringLiteral("том"), QStringLiteral("ты"),
    QStringLiteral("уже"), QStringLiteral("хотя"), QStringLiteral("чего"), QStringLiteral("чей"),
    QStringLiteral("чем"), QStringLiteral("что"), QStringLiteral("чтобы"), QStringLiteral("чье"),
    QStringLiteral("чья"), QStringLiteral("эта"), QStringLiteral("эти"), QStringLiteral("это"),
    QStringLiteral("about"), QStringLiteral("above"), QStringLiteral("according"), QStringLiteral("across"),
    QStringLiteral("actually"), QStringLiteral("after"), QStringLiteral("afterwards"), QStringLiteral("again"),
    QStringLiteral("against"), QStringLiteral("all"), QStringLiteral("almost"), QStringLiteral("alone"),
    QStringLiteral("along"), QStringLiteral("already"), QStringLiteral("also"), QStringLiteral("although"),
    QStringLiteral("always"), QStringLiteral("am"), QStringLiteral("among"), QStringLiteral("amongst"),
    QStringLiteral("an"), QStringLiteral("and"), QStringLiteral("another"), QStringLiteral("any"),
    QStringLiteral("anyhow"), QStringLiteral("anyone"), QStringLiteral("anything"), QStringLiteral("anywhere"),
    QStringLiteral("are"), QStringLiteral("aren"), QStringLiteral("aren't"), QStringLiteral("around"),
    QStringLiteral("arpa"), QStringLiteral("as"), QStringLiteral("at"), QStringLiteral("be"),
    QStringLiteral("became"), QStringLiteral("because"), QStringLiteral("become"), QStringLiteral("becomes"),
    QStringLiteral("becoming"), QStringLiteral("been"), QStringLiteral("before"), QStringLiteral("beforehand"),
    QStringLiteral("begin"), QStringLiteral("beginning"), QStringLiteral("behind"), QStringLiteral("being"),
    QStringLiteral("below"), QStringLiteral("beside"), QStringLiteral("besides"), QStringLiteral("between"),
    QStringLiteral("beyond"), QStringLiteral("billion"), QStringLiteral("both"), QStringLiteral("but"),
    QStringLiteral("buy"), QStringLiteral("by"), QStringLiteral("can"), QStringLiteral("can't"),
    QStringLiteral("cannot"), QStringLiteral("caption"), QStringLiteral("click"), QStringLiteral("com"),
    QStringLiteral("copy"), QStringLiteral("could"), QStringLiteral("couldn"), QStringLiteral("couldn't"),
    QStringLiteral("did"), QStringLiteral("didn"), QStringLiteral("didn't"), QStringLiteral("dj"),
    QStringLiteral("do"), QStringLiteral("does"), QStringLiteral("doesn"), QStringLiteral("doesn't"),
    QStringLiteral("don"), QStringLiteral("don't"), QStringLiteral("down"), QStringLiteral("during"),
    QStringLiteral("each"), QStringLiteral("edu"), QStringLiteral("eight"), QStringLiteral("eighty"),
    QStringLiteral("either"), QStringLiteral("else"), QStringLiteral("elsewhere"), QStringLiteral("end"),
    QStringLiteral("ending"), QStringLiteral("enough"), QStringLiteral("etc"), QStringLiteral("even"),
    QStringLiteral("ever"), QStringLiteral("every"), QStringLiteral("everyone"), QStringLiteral("everything"),
    QStringLiteral("everywhere"), QStringLiteral("except"), QStringLiteral("few"), QStringLiteral("fifty"),
    QStringLiteral("find"), QStringLiteral("first"), QStringLiteral("five"), QStringLiteral("for"),
    QStringLiteral("former"), QStringLiteral("formerly"), QStringLiteral("forty"), QStringLiteral("found"),
    QStringLiteral("four"), QStringLiteral("free"), QStringLiteral("from"), QStringLiteral("further"),
    QStringLiteral("get"), QStringLiteral("go"), QStringLiteral("gov"), QStringLiteral("had"), QStringLiteral("has"),
    QStringLiteral("hasn"), QStringLiteral("hasn't"), QStringLiteral("have"), QStringLiteral("haven"),
    QStringLiteral("haven't"), QStringLiteral("he"), QStringLiteral("he'd"), QStringLiteral("he'll"),
    QStringLiteral("he's"), QStringLiteral("help"), QStringLiteral("hence"), QStringLiteral("her"),
    QStringLiteral("here"), QStringLiteral("here's"), QStringLiteral("hereafter"), QStringLiteral("hereby"),
    QStringLiteral("herein"), QStringLiteral("hereupon"), QStringLiteral("hers"), QStringLiteral("herself"),
    QStringLiteral("him"), QStringLiteral("himself"), QStringLiteral("his"), QStringLiteral("hk"),
    QStringLiteral("hm"), QStringLiteral("hn"), QStringLiteral("home"), QStringLiteral("homepage"),
    QStringLiteral("how"), QStringLiteral("however"), QStringLiteral("hr"), QStringLiteral("ht"),
    QStringLiteral("hu"), QStringLiteral("hundred"), QStringLiteral("i'd"), QStringLiteral("i'll"),
    QStringLiteral("i'm"), QStringLiteral("i've"), QStringLiteral("i.e."), QStringLiteral("id"), QStringLiteral("ie"),
    QStringLiteral("if"), QStringLiteral("ii"), QStringLiteral("il"), QStringLiteral("im"), QStringLiteral("in"),
    QStringLiteral("inc"), QStringLiteral("inc."), QStringLiteral("indeed"), QStringLiteral("instead"),
    QStringLiteral("int"), QStringLiteral("into"), QStringLiteral("io"), QStringLiteral("iq"), QStringLiteral("ir"),
    QStringLiteral("is"), QStringLiteral("isn"), QStringLiteral("isn't"), QStringLiteral("it"),
    QStringLiteral("it's"), QStringLiteral("its"), QStringLiteral("itself"), QStringLiteral("je"),
    QStringLiteral("jm"), QStringLiteral("jo"), QStringLiteral("join"), QStringLiteral("jp"), QStringLiteral("ke"),
    QStringLiteral("kg"), QStringLiteral("kh"), QStringLiteral("ki"), QStringLiteral("km"), QStringLiteral("kn"),
    QStringLiteral("koo"), QStringLiteral("kp"), QStringLiteral("kr"), QStringLiteral("kw"), QStringLiteral("ky"),
    QStringLiteral("kz"), QStringLiteral("la"), QStringLiteral("last"), QStringLiteral("later"),
    QStringLiteral("latter"), QStringLiteral("lb"), QStringLiteral("lc"), QStringLiteral("least"),
    QStringLiteral("less"), QStringLiteral("let"), QStringLiteral("let's"), QStringLiteral("li"),
    QStringLiteral("like"), QStringLiteral("likely"), QStringLiteral("lk"), QStringLiteral("ll"),
    QStringLiteral("lr"), QStringLiteral("ls"), QStringLiteral("lt"), QStringLiteral("ltd"), QStringLiteral("lu"),
    QStringLiteral("lv"), QStringLiteral("ly"), QStringLiteral("ma"), QStringLiteral("made"), QStringLiteral("make"),
    QStringLiteral("makes"), QStringLiteral("many"), QStringLiteral("maybe"), QStringLiteral("mc"),
    QStringLiteral("md"), QStringLiteral("me"), QStringLiteral("meantime"), QStringLiteral("meanwhile"),
    QStringLiteral("mg"), QStringLiteral("mh"), QStringLiteral("might"), QStringLiteral("mil"),
    QStringLiteral("million"), QStringLiteral("miss"), QStringLiteral("mk"), QStringLiteral("ml"),
    QStringLiteral("mm"), QStringLiteral("mn"), QStringLiteral("mo"), QStringLiteral("more"),
    QStringLiteral("moreover"), QStringLiteral("most"), QStringLiteral("mostly"), QStringLiteral("mp"),
    QStringLiteral("mq"), QStringLiteral("mr"), QStringLiteral("mrs"), QStringLiteral("ms"), QStringLiteral("msie"),
    QStringLiteral("mt"), QStringLiteral("mu"), QStringLiteral("much"), QStringLiteral("must"), QStringLiteral("mv"),
    QStringLiteral("mw"), QStringLiteral("mx"), QStringLiteral("my"), QStringLiteral("myself"), QStringLiteral("mz"),
    QStringLiteral("na"), QStringLiteral("nbsp"), QStringLiteral("namely"), QStringLiteral("nc"),
    QStringLiteral("ne"), QStringLiteral("neither"), QStringLiteral("net"), QStringLiteral("never"),
    QStringLiteral("nevertheless"), QStringLiteral("new"), QStringLiteral("next"), QStringLiteral("nf"),
    QStringLiteral("ng"), QStringLiteral("ni"), QStringLiteral("nine"), QStringLiteral("ninety"),
    QStringLiteral("nl"), QStringLiteral("no"), QStringLiteral("nobody"), QStringLiteral("none"),
    QStringLiteral("nonetheless"), QStringLiteral("noone"), QStringLiteral("nor"), QStringLiteral("not"),
    QStringLiteral("nothing"), QStringLiteral("now"), QStringLiteral("nowhere"), QStringLiteral("np"),
    QStringLiteral("nr"), QStringLiteral("nu"), QStringLiteral("null"), QStringLiteral("nz"), QStringLiteral("of"),
    QStringLiteral("off"), QStringLiteral("often"), QStringLiteral("om"), QStringLiteral("on"),
    QStringLiteral("once"), QStringLiteral("one"), QStringLiteral("one's"), QStringLiteral("only"),
    QStringLiteral("onto"), QStringLiteral("or"), QStringLiteral("org"), QStringLiteral("other"),
    QStringLiteral("others"), QStringLiteral("otherwise"), QStringLiteral("our"), QStringLiteral("ours"),
    QStringLiteral("ourselves"), QStringLiteral("out"), QStringLiteral("over"), QStringLiteral("overall"),
    QStringLiteral("own"), QStringLiteral("pa"), QStringLiteral("page"), QStringLiteral("pe"), QStringLiteral("per"),
    QStringLiteral("perhaps"), QStringLiteral("pf"), QStringLiteral("pg"), QStringLiteral("ph"), QStringLiteral("pk"),
    QStringLiteral("pl"), QStringLiteral("pm"), QStringLiteral("pn"), QStringLiteral("pr"), QStringLiteral("pt"),
    QStringLiteral("pw"), QStringLiteral("py"), QStringLiteral("qa"), QStringLiteral("rather"), QStringLiteral("re"),
    QStringLiteral("recent"), QStringLiteral("recently"), QStringLiteral("reserved"), QStringLiteral("ring"),
    QStringLiteral("ro"), QStringLiteral("ru"), QStringLiteral("rw"), QStringLiteral("sa"), QStringLiteral("same"),
    QStringLiteral("sb"), QStringLiteral("sc"), QStringLiteral("sd"), QStringLiteral("se"), QStringLiteral("seem"),
    QStringLiteral("seemed"), QStringLiteral("seeming"), QStringLiteral("seems"), QStringLiteral("seven"),
    QStringLiteral("seventy"), QStringLiteral("several"), QStringLiteral("sg"), QStringLiteral("sh"),
    QStringLiteral("she"), QStringLiteral("she'd"), QStringLiteral("she'll"), QStringLiteral("she's"),
    QStringLiteral("should"), QStringLiteral("shouldn"), QStringLiteral("shouldn't"), QStringLiteral("si"),
    QStringLiteral("since"), QStringLiteral("site"), QStringLiteral("six"), QStringLiteral("sixty"),
    QStringLiteral("sj"), QStringLiteral("sk"), QStringLiteral("sl"), QStringLiteral("sm"), QStringLiteral("sn"),
    QStringLiteral("so"), QStringLiteral("some"), QStringLiteral("somehow"), QStringLiteral("someone"),
    QStringLiteral("something"), QStringLiteral("sometime"), QStringLiteral("sometimes"), QStringLiteral("somewhere"),
    QStringLiteral("sr"), QStringLiteral("st"), QStringLiteral("still"), QStringLiteral("stop"), QStringLiteral("su"),
    QStringLiteral("such"), QStringLiteral("sv"), QStringLiteral("sy"), QStringLiteral("sz"),
    QStringLiteral("taking"), QStringLiteral("tc"), QStringLiteral("td"), QStringLiteral("ten"), QStringLiteral("tf"),
    QStringLiteral("tg"), QStringLiteral("th"), QStringLiteral("than"), QStringLiteral("that"),
    QStringLiteral("that'll"), QStringLiteral("that's"), QStringLiteral("the"), QStringLiteral("their"),
    QStringLiteral("them"), QStringLiteral("themselves"), QStringLiteral("then"), QStringLiteral("thence"),
    QStringLiteral("there"), QStringLiteral("there'll"), QStringLiteral("there's"), QStringLiteral("thereafter"),
    QStringLiteral("thereby"), QStringLiteral("therefore"), QStringLiteral("therein"), QStringLiteral("thereupon"),
    QStringLiteral("these"), QStringLiteral("they"), QStringLiteral("they'd"), QStringLiteral("they'll"),
    QStringLiteral("they're"), QStringLiteral("they've"), QStringLiteral("thirty"), QStringLiteral("this"),
    QStringLiteral("those"), QStringLiteral("though"), QStringLiteral("thousand"), QStringLiteral("three"),
    QStringLiteral("through"), QStringLiteral("throughout"), QStringLiteral("thru"), QStringLiteral("thus"),
    QStringLiteral("tj"), QStringLiteral("tk"), QStringLiteral("tm"), QStringLiteral("tn"), QStringLiteral("to"),
    QStringLiteral("together"), QStringLiteral("too"), QStringLiteral("toward"), QStringLiteral("towards"),
    QStringLiteral("tp"), QStringLiteral("tr"), QStringLiteral("trillion"), QStringLiteral("tt"),
    QStringLiteral("tv"), QStringLiteral("tw"), QStringLiteral("twenty"), QStringLiteral("two"), QStringLiteral("tz"),
    QStringLiteral("ua"), QStringLiteral("ug"), QStringLiteral("uk"), QStringLiteral("um"), QStringLiteral("under"),
    QStringLiteral("unless"), QStringLiteral("unlike"), QStringLiteral("unlikely"), QStringLiteral("until"),
    QStringLiteral("up"), QStringLiteral("upon"), QStringLiteral("us"), QStringLiteral("use"), QStringLiteral("used"),
    QStringLiteral("using"), QStringLiteral("uy"), QStringLiteral("uz"), QStringLiteral("va"), QStringLiteral("vc"),
    QStringLiteral("ve"), QStringLiteral("very"), QStringLiteral("vg"), QStringLiteral("vi"), QStringLiteral("via"),
    QStringLiteral("vn"), QStringLiteral("was"), QStringLiteral("wasn"), QStringLiteral("wasn't"),
    QStringLiteral("we"), QStringLiteral("we'd"), QStringLiteral("we'll"), QStringLiteral("we're"),
    QStringLiteral("we've"), QStringLiteral("web"), QStringLiteral("webpage"), QStringLiteral("website"),
    QStringLiteral("welcome"), QStringLiteral("well"), QStringLiteral("were"), QStringLiteral("weren"),
    QStringLiteral("weren't"), QStringLiteral("what"), QStringLiteral("what'll"), QStringLiteral("what's"),
    QStringLiteral("whatever"), QStringLiteral("when"), QStringLiteral("whence"), QStringLiteral("whenever"),
    QStringLiteral("where"), QStringLiteral("whereafter"), QStringLiteral("whereas"), QStringLiteral("whereby"),
    QStringLiteral("wherein"), QStringLiteral("whereupon"), QStringLiteral("wherever"), QStringLiteral("whether"),
    QStringLiteral("which"), QStringLiteral("while"), QStringLiteral("whither"), QStringLiteral("who"),
    QStringLiteral("who'd"), QStringLiteral("who'll"), QStringLiteral("who's"), QStringLiteral("whoever"),
    QStringLiteral("whole"), QStringLiteral("whom"), QStringLiteral("whomever"), QStringLiteral("whose"),
    QStringLiteral("why"), QStringLiteral("will"), QStringLiteral("with"), QStringLiteral("within"),
    QStringLiteral("without"), QStringLiteral("won"), QStringLiteral("won't"), QStringLiteral("would"),
    QStringLiteral("wouldn"), QStringLiteral("wouldn't"), QStringLiteral("ws"), QStringLiteral("www"),
    QStringLiteral("yes"), QStringLiteral("yet"), QStringLiteral("you"), QStringLiteral("you'd"),
    QStringLiteral("you'll"), QStringLiteral("you're"), QStringLiteral("you've"), QStringLiteral("your"),
    QStringLiteral("yours"), QStringLiteral("yourself"), QStringLiteral("yourselves"),
};
// clang-format on

QHash<QString, QList<QString>> Stemmer::hashTitles;

namespace {

// hashTitles keeps the titles given to init last: a scanner runs for months and
// sees a new title every few minutes, so the oldest titles are forgotten.
constexpr int titleLimit = 4096;

// Guards hashTitles and titleOrder together in init, so the map and the queue change as one; the
// function-local static is built on first use.
QMutex &titlesMutex()
{
    static QMutex mutex;
    return mutex;
}

// Titles of hashTitles in the order they were first added.
QQueue<QString> &titleOrder()
{
    // A title is enqueued only the first time it is added, so the queue holds it once; a title
    // added again keeps its old place and is still dropped in first-added order.
    static QQueue<QString> order;
    return order;
}

// Stop words by their length, first and last character: a word whose
// combination no stop word has skips the lookup in the set.
class StopWords
{
public:
    // Fills the set and sets one filter bit per table word; table words that share a key share a
    // bit.
    StopWords()
    {
        words.reserve(int(std::size(Stemmer::stopWordsArr)));
        for (const QString &w : Stemmer::stopWordsArr) {
            words.insert(w);
            const uint key = filterKey(w);
            // Worked example: "the" has the key (3·131 + 116·31 + 101) % 8192 = 4090, so bit 58 of
            // filter[63] is set (4090 = 63·64 + 58).
            filter[key / 64] |= quint64(1) << (key % 64);
        }
    }

    bool contains(const QString &w) const
    {
        // An empty word goes straight to the set, without the filter.
        if (w.isEmpty())
            return words.contains(w);
        const uint key = filterKey(w);
        // A clear bit proves that no table word has this key, so false is exact here; a set bit
        // may belong to another word with the same key, and the set decides.
        if (!(filter[key / 64] & (quint64(1) << (key % 64))))
            return false;
        return words.contains(w);
    }

private:
    // Key from the length and the first and last UTF-16 units. The sum stays far below the uint
    // range before it is reduced to the 8192 filter bits.
    static uint filterKey(const QString &w)
    {
        const uint first = w.isEmpty() ? 0 : w.front().unicode();
        const uint last = w.isEmpty() ? 0 : w.back().unicode();
        return (uint(w.size()) * 131u + first * 31u + last) % filterBits;
    }

    static constexpr uint filterBits = 8192;
    QSet<QString> words;
    quint64 filter[filterBits / 64] = {};
};

const StopWords &stopWords()
{
    // Built once on first use; later calls share it read-only.
    static const StopWords set;
    return set;
}

// The characters a text is split at.
inline bool isSeparator(QChar c)
{
    // The apostrophe, the slash and digits are not separators, so "don't" stays one piece and can
    // meet the table's "don't".
    switch (c.unicode()) {
    case u'-':
    case u' ':
    case u'!':
    case u'%':
    case u'(':
    case u')':
    case u'_':
    case u'=':
    case u'?':
    case u':':
    case u'&':
    case u';':
    case u'.':
    case u',':
    case u'\n':
    case u'\t':
    case u'\r':
    case u'\u00AB': // «
    case u'\u00BB': // »
    case u'"':
        return true;
    default:
        return false;
    }
}

// The English stemmer looks at a character by its 8-bit Latin-1 code: anything
// past U+00FF, and any position outside the word, reads as 0.
inline ushort latin1At(const QString &w, int i)
{
    // A position outside the word reads as 0, which consonantAt counts as a consonant.
    if (i < 0 || i >= w.size())
        return 0;
    const ushort u = w.at(i).unicode();
    // Anything past U+00FF also reads as 0, so a letter outside Latin-1 is a consonant to the
    // English stemmer.
    return u <= 0xFF ? u : 0;
}

// Whether the character with the given code at position i is a consonant, given
// whether the character in front of it is one (used only for y).
inline bool consonantAt(ushort code, int i, bool previousIsConsonant)
{
    switch (code) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
        return false;
    case 'y':
        // A y at the start is a consonant; elsewhere it is the opposite of the character in front
        // of it. In "toy" it follows the vowel o and is a consonant; in "happy" it follows p and
        // is a vowel.
        return i == 0 ? true : !previousIsConsonant;
    default:
        return true;
    }
}

// Russian vowels: а е и о у ы э ю я.
inline bool isRussianVowel(QChar c)
{
    // This list includes ы, which choosesRussian leaves out.
    switch (c.unicode()) {
    case u'\u0430':
    case u'\u0435':
    case u'\u0438':
    case u'\u043E':
    case u'\u0443':
    case u'\u044B':
    case u'\u044D':
    case u'\u044E':
    case u'\u044F':
        return true;
    default:
        return false;
    }
}

using Endings = std::vector<std::u16string_view>;

// Length of the longest ending of endings (sorted longest first) that s[0..len) ends with; 0 for none.
int longestEnding(const Endings &endings, const QChar *s, int len)
{
    // The list is sorted longest first, so the first ending that fits is the longest. For the noun
    // endings on the region "гами", the three-letter "ами" is found before "и" is reached.
    for (const std::u16string_view e : endings) {
        const int n = int(e.size());
        if (n > len)
            continue;
        const QChar *tail = s + len - n;
        int k = n - 1;
        // Compares from the last character backwards; k < 0 means all n characters matched.
        while (k >= 0 && tail[k].unicode() == e[std::size_t(k)])
            --k;
        if (k < 0)
            return n;
    }
    return 0;
}

// The endings of a space-separated list, longest first.
Endings endingsOf(std::u16string_view list)
{
    // The views point into a string literal, which lives for the whole program, so the returned
    // list stays valid.
    Endings endings;
    std::size_t from = 0;
    while (from < list.size()) {
        std::size_t to = list.find(u' ', from);
        if (to == std::u16string_view::npos)
            to = list.size();
        // Two spaces in a row give an empty piece, which is skipped.
        if (to > from)
            endings.push_back(list.substr(from, to - from));
        from = to + 1;
    }
    // The stable sort keeps the listed order among endings of the same length.
    std::stable_sort(endings.begin(), endings.end(), [](std::u16string_view x, std::u16string_view y) {
        return x.size() > y.size();
    });
    return endings;
}

// The Russian endings. A cut removes the longest ending of a group that the
// region ends with; where an ending needs а or я in front of it, the letter
// belongs to the ending and goes with it.
struct RussianEndings
{
    const Endings perfectiveGerund = endingsOf(u"ив ивши ившись ыв ывши ывшись ав авши авшись яв явши явшись");
    const Endings reflexive = endingsOf(u"ся сь");
    const Endings adjective =
        endingsOf(u"ее ие ые ое ими ыми ей ий ый ой ем им ым ом его ого ему ому их ых ую юю ая яя ою ею");
    const Endings participle = endingsOf(u"ивш ывш ующ ем нн вш ющ щ аем анн авш ающ ащ яем янн явш яющ ящ");
    const Endings verb =
        endingsOf(u"ила ыла ена ейте уйте ите или ыли ат ей уй ил ыл им ым ен ило ыло ено ят ует "
                  u"уют ит ыт ены ить ыть ишь ую ю ют ла на ете йте ли й л ем н ло но ет ны ть ешь нно");
    const Endings noun =
        endingsOf(u"а ев ов ие ье е иями ями ами еи ии и ией ей ой ий й иям ям ием ем ам ом о у ах иях "
                  u"ях ы ь ию ью ю ия ья я");
    const Endings finalI = endingsOf(u"и");
    const Endings derivational = endingsOf(u"ость ост");
    const Endings softSign = endingsOf(u"ь");
    const Endings superlative = endingsOf(u"ейше ейш");
    const Endings doubleN = endingsOf(u"нн");
};

const RussianEndings &russianEndings()
{
    // Built once on first use and shared read-only by every later stemRus call.
    static const RussianEndings endings;
    return endings;
}

// Whether the region ends with ост or ость and, in front of that ending, a
// letter that is not a vowel is directly followed by a vowel.
bool derivationalTest(const QChar *r, int len)
{
    // ending is the length of ост or ость at the end of the region, or 0.
    const int ending = longestEnding(russianEndings().derivational, r, len);
    if (ending == 0)
        return false;
    // Only the part in front of the ending is searched, from i = 1 so that r[i - 1] exists. For
    // the region "дость", len minus the ending of 4 is 1, so the loop does not run and the answer
    // is false.
    for (int i = 1; i < len - ending; ++i) {
        if (isRussianVowel(r[i]) && !isRussianVowel(r[i - 1]))
            return true;
    }
    return false;
}

// а, е, и, о, у, э, ю or я once lower-cased: a letter that makes a text
// Russian. Only these letters and their capitals lower-case to them.
inline bool choosesRussian(QChar c)
{
    // Everything below U+0410, all of ASCII and Latin-1 included, is rejected with one comparison
    // before the case lookup.
    if (c.unicode() < 0x0410)
        return false;
    switch (QChar::toLower(c.unicode())) {
    case u'\u0430':
    case u'\u0435':
    case u'\u0438':
    case u'\u043E':
    case u'\u0443':
    case u'\u044D':
    case u'\u044E':
    case u'\u044F':
        return true;
    default:
        return false;
    }
}

// Whether text holds one of those letters.
bool hasRussianVowel(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), choosesRussian);
}

void chooseLanguage(Stemmer &s, const QString &text)
{
    const bool russian = hasRussianVowel(text);
    // With language "unk" the text sets it. Otherwise a text of the other language clears
    // sameLang, and language stays as it was.
    if (s.language == QLatin1String("unk"))
        s.language = russian ? QStringLiteral("rus") : QStringLiteral("eng");
    else if (s.language != (russian ? QLatin1String("rus") : QLatin1String("eng")))
        s.sameLang = false;
}

// word = the lower-cased piece. The register keeps its own buffer from word to
// word when nothing else holds it, so a text pass allocates little.
void setLowerCaseWord(Stemmer &s, const QChar *piece, int len)
{
    // The buffer is reused only when it is unshared and large enough; otherwise a new string is
    // made from the piece.
    if (s.word.isDetached() && s.word.capacity() >= len) {
        s.word.resize(len);
        std::copy(piece, piece + len, s.word.data());
    } else {
        s.word = QString(piece, len);
    }
    QChar *d = s.word.data();
    for (int k = 0; k < len; ++k) {
        const ushort u = d[k].unicode();
        // At the first character past ASCII, toLower takes over the whole word; the prefix already
        // lowered is unchanged by it. Until then ASCII capitals are lowered in place: "Running"
        // becomes "running" without a new string.
        if (u >= 0x80) {
            s.word = std::move(s.word).toLower();
            return;
        }
        if (u >= 'A' && u <= 'Z')
            d[k] = QChar(ushort(u + ('a' - 'A')));
    }
}

// The words of a text: where each starts and how long it is.
using Pieces = QVarLengthArray<std::pair<int, int>, 16>;

// Splits text at the separators; tells on the way whether it holds a Russian
// vowel (hasRussianVowel), so that a text is read once.
bool splitText(const QString &text, Pieces *pieces)
{
    // Example: "Hello, world!" gives the pieces (0, 5) and (7, 5).
    bool russian = false;
    const QChar *data = text.constData();
    const int size = text.size();
    int i = 0;
    while (i < size) {
        while (i < size && isSeparator(data[i]))
            ++i;
        const int start = i;
        while (i < size && !isSeparator(data[i])) {
            russian = russian || choosesRussian(data[i]);
            ++i;
        }
        // Only trailing separators leave i == start here, because any other character stops the
        // skip; the loop then ends.
        if (i == start)
            break;
        pieces->append({ start, i - start });
    }
    return russian;
}

// Drops words of up to two characters and stop words, and stems the others
// with the Russian or the English stemmer.
void stemPieces(Stemmer &s, const QString &text, const Pieces &pieces, bool russian)
{
    // The list's entries are reused in place when nothing else shares the
    // list: an entry shares its text with the word register, which is then
    // written again (a text of one word, the common case, touches one entry).
    int used = 0;
    // Emptying the entries releases the buffer the last one shared with word, so setLowerCaseWord
    // can write into word again. The list keeps its length for reuse.
    if (s.stems.isDetached()) {
        for (QString &stem : s.stems)
            stem = QString();
    } else {
        // A shared list is replaced, not changed, so whatever shares it keeps its contents.
        s.stems = QList<QString>();
    }

    const QChar *data = text.constData();
    for (const auto &piece : pieces) {
        setLowerCaseWord(s, data + piece.first, piece.second);
        // The length is checked after lower-casing; a two-letter piece reaches neither a stemmer
        // nor the list.
        if (s.word.size() <= 2 || stopWords().contains(s.word))
            continue;
        if (russian)
            s.stemRus();
        else
            s.stemEng();
        // Old entries are overwritten in order while they last, then the list grows. "Running
        // fast" gives "run" and "fast" in entries 0 and 1.
        if (used < s.stems.size())
            s.stems[used] = s.word;
        else
            s.stems.append(s.word);
        ++used;
    }
    // Entries left over from a longer earlier text are removed, so stems holds exactly this text's
    // stems.
    if (used < s.stems.size())
        s.stems.erase(s.stems.begin() + used, s.stems.end());
}

// Splits text at the separators, drops words of up to two characters and stop
// words, and stems the others with the stemmer of s.language.
void stemText(Stemmer &s, const QString &text)
{
    Pieces pieces;
    // The Russian flag that splitText returns is ignored: the language already chosen decides, not
    // this text.
    splitText(text, &pieces);
    stemPieces(s, text, pieces, s.language == QLatin1String("rus"));
}

// The text is taken over (moved into `text`): a call copies no reference.
void prepare(Stemmer &s, QString &&text)
{
    // first makes the next executeAnalysis take these stems as its reference, and sameLang starts
    // over as true.
    s.first = true;
    s.sameLang = true;
    s.text = std::move(text);
    Pieces pieces;
    // The language is undecided until the text chooses it.
    const bool russian = splitText(s.text, &pieces);
    // Decided by this text alone, from the same scan that split it.
    s.language = russian ? QStringLiteral("rus") : QStringLiteral("eng");
    stemPieces(s, s.text, pieces, russian);
}

// The endings of the English stemmer are plain ASCII.
bool endsIn(Stemmer &s, std::string_view ending)
{
    // Matches ending against the characters up to end. On success stemEnd is the last index in
    // front of the ending, which m(), vowelinstem() and setTo read next. In "ponies" with end 5,
    // "ies" gives stemEnd 2.
    const int len = int(ending.size());
    // An ending longer than the part up to end, or an end past the word, does not match. A failed
    // test leaves stemEnd unchanged.
    if (len > s.end + 1 || s.end >= s.word.size())
        return false;
    const QChar *tail = s.word.constData() + s.end + 1 - len;
    for (int k = 0; k < len; ++k) {
        if (tail[k].unicode() != ushort(ending[std::size_t(k)]))
            return false;
    }
    s.stemEnd = s.end - len;
    return true;
}

template<typename Char> void setTo(Stemmer &s, const Char *replacement, int len)
{
    // Writes the replacement from stemEnd + 1 and grows word when it runs past the end. Characters
    // after the new end stay until stemEng truncates. "ponies" with stemEnd 2 and "i" gives end 3,
    // and so "poni".
    const int from = s.stemEnd + 1;
    if (from + len > s.word.size())
        s.word.resize(from + len);
    if (len > 0) {
        QChar *d = s.word.data() + from;
        for (int k = 0; k < len; ++k)
            d[k] = QChar(ushort(replacement[k]));
    }
    s.end = s.stemEnd + len;
}

void setTo(Stemmer &s, std::string_view replacement)
{
    setTo(s, replacement.data(), int(replacement.size()));
}

void replaceIfMeasured(Stemmer &s, std::string_view replacement)
{
    // m() measures the stem in front of the last ending found, so the replacement needs at least
    // one vowel-consonant pair there.
    if (s.m() > 0)
        setTo(s, replacement);
}

struct Rule
{
    std::string_view ending;
    std::string_view replacement;
};

// The first ending that matches ends the search, whether it was replaced or not.
void applyRules(Stemmer &s, std::initializer_list<Rule> rules)
{
    // Example: "national" matches "ational" with the stem "n", where m() is 0, so nothing changes
    // and "tional" is not tried. "relational" has the stem "rel", where m() is 1, and becomes
    // "relate".
    for (const Rule &rule : rules) {
        if (endsIn(s, rule.ending)) {
            replaceIfMeasured(s, rule.replacement);
            return;
        }
    }
}

bool endsInAny(Stemmer &s, std::initializer_list<std::string_view> endings)
{
    // Tried in order; the first match sets stemEnd and ends the search.
    for (const std::string_view ending : endings) {
        if (endsIn(s, ending))
            return true;
    }
    return false;
}

} // namespace

// language and the lists start empty; a text sets them only when it is prepared.
Stemmer::Stemmer()
    : sameLang(true)
    , first(true)
    , end(0)
    , stemEnd(0)
{ }

Stemmer::Stemmer(QString text)
    : Stemmer()
{
    prepare(*this, std::move(text));
}

void Stemmer::init(QString text)
{
    // prepare gets a copy, because text is still needed below as the title key.
    prepare(*this, QString(text));

    QMutexLocker lock(&titlesMutex());
    QQueue<QString> &order = titleOrder();
    if (!hashTitles.contains(text))
        order.enqueue(text);
    // A title seen before gets its new stems in place.
    hashTitles.insert(text, stems);
    // Example: with titleLimit 4096, the 4097th distinct title removes the one that has been in
    // the queue longest.
    while (hashTitles.size() > titleLimit && !order.isEmpty())
        hashTitles.remove(order.dequeue());
}

QString Stemmer::stem(QString text)
{
    prepare(*this, std::move(text));
    // Returns the register as the last piece left it: the stem of the last word when that word was
    // kept, or its lower-cased form when it was short or a stop word. A text without words leaves
    // word as it was before.
    return word;
}

bool Stemmer::executeAnalysis(QString text)
{
    // Only the first call after prepare takes the stems as the reference; later calls compare
    // against that same list.
    if (first) {
        refStems = stems;
        first = false;
    }
    chooseLanguage(*this, text);
    // A text in the other language answers false without being stemmed, and sameLang is set back
    // so the next text is judged on its own.
    if (!sameLang) {
        sameLang = true;
        return false;
    }
    // Stemmed with the stemmer of the reference language, then compared.
    stemText(*this, text);
    return compareStrings(refStems, stems);
}

bool Stemmer::compareStrings(QList<QString> a, QList<QString> b)
{
    // An empty list is never alike, not even to another empty one.
    if (a.isEmpty() || b.isEmpty())
        return false;
    // Duplicates count once in the overlap, but the threshold below uses the list lengths with
    // their duplicates.
    const QSet<QString> setA(a.cbegin(), a.cend());
    const QSet<QString> setB(b.cbegin(), b.cend());
    const QSet<QString> &smaller = setA.size() <= setB.size() ? setA : setB;
    const QSet<QString> &larger = setA.size() <= setB.size() ? setB : setA;
    // The products are taken in qint64. With lists of 2 and 3 stems, 2 shared stems give 200 >=
    // 112 and count as alike, while 1 gives 100 < 112.
    qint64 common = 0;
    for (const QString &s : smaller) {
        if (larger.contains(s))
            ++common;
    }
    // Alike from 56 % of the shorter list on, counted exactly so that the
    // boundary itself (14 of 25) is alike.
    return common * 100 >= qint64(qMin(a.size(), b.size())) * 56;
}

QString Stemmer::lang(QString text)
{
    // Decided by choosesRussian alone, anywhere in the text; a text without such a letter is
    // "eng".
    return hasRussianVowel(text) ? QStringLiteral("rus") : QStringLiteral("eng");
}

void Stemmer::chooseLang(QString text)
{
    // Only sets or checks language; stems stay as they are.
    chooseLanguage(*this, text);
}

void Stemmer::delStopAndStem(QString text)
{
    // Uses the language already chosen; this text does not change it.
    stemText(*this, text);
}

bool Stemmer::findStopWord(QString word)
{
    // The table is lower case and the lookup is exact, so a caller passes a lower-cased word:
    // "The" is not found, but "the" is.
    return stopWords().contains(word);
}

void Stemmer::stemEng()
{
    // end is the last index of the word; the steps move it left to shorten the stem.
    end = word.size() - 1;
    // A word of up to two characters skips the steps and is kept as it is.
    if (end > 1) {
        step1();
        step2();
        step3();
        step4();
        step5();
        step6();
    }
    // Cuts off whatever the steps left past end, including letters that setTo wrote.
    word.truncate(end + 1);
}

bool Stemmer::consonant(int i)
{
    // A character other than y is judged alone, so the flag passed does not matter.
    const ushort code = latin1At(word, i);
    if (code != 'y')
        return consonantAt(code, i, true);
    // A y follows the character in front of it: find the start of the run of y.
    int runStart = i;
    // Walks back over the run of y. The character in front of the run is not a y, so the recursion
    // below goes one level deep.
    while (runStart > 0 && latin1At(word, runStart - 1) == 'y')
        --runStart;
    const bool startIsConsonant = runStart <= 0 ? true : !consonant(runStart - 1);
    // The run alternates from its start: in "ayy" the first y follows a vowel and is a consonant,
    // and the second is a vowel.
    return (i - runStart) % 2 == 0 ? startIsConsonant : !startIsConsonant;
}

// Counts the consonants that follow a vowel in word[0..stemEnd]. "oaten" with stemEnd 4 gives 2,
// one at t and one at n.
int Stemmer::m()
{
    // Positions past the word read as 0, a consonant.
    const int last = qMin(stemEnd, word.size() - 1);
    const QChar *d = word.constData();
    int n = 0;
    bool previous = true;
    for (int i = 0; i <= last; ++i) {
        const ushort u = d[i].unicode();
        const bool c = consonantAt(u <= 0xFF ? u : 0, i, previous);
        if (i > 0 && c && !previous)
            ++n;
        previous = c;
    }
    // A stem that runs past the word and ends in a vowel gets one more count, for the consonant
    // that the missing positions read as.
    if (stemEnd > last && last >= 0 && !previous)
        ++n;
    return n;
}

// True at the first vowel in word[0..stemEnd]; "sk" from "sky" has none.
bool Stemmer::vowelinstem()
{
    const int last = qMin(stemEnd, word.size() - 1);
    const QChar *d = word.constData();
    bool previous = true;
    for (int i = 0; i <= last; ++i) {
        const ushort u = d[i].unicode();
        previous = consonantAt(u <= 0xFF ? u : 0, i, previous);
        if (!previous)
            return true;
    }
    return false;
}

// True when positions i - 1 and i hold the same consonant, as the nn of "runn" does.
bool Stemmer::doublec(int i)
{
    if (i < 1 || i >= word.size())
        return false;
    return word.at(i) == word.at(i - 1) && consonant(i);
}

// Consonant, vowel, consonant ending at i, with the last one not w, x or y: "hop" passes, "bow"
// does not.
bool Stemmer::cvc(int i)
{
    if (i < 2 || !consonant(i) || consonant(i - 1) || !consonant(i - 2))
        return false;
    const ushort code = latin1At(word, i);
    return code != 'w' && code != 'x' && code != 'y';
}

// The QString form of endsIn: the same comparison, and the same stemEnd on a match.
bool Stemmer::ends(QString s)
{
    const int len = s.size();
    if (len > end + 1)
        return false;
    const int from = end + 1 - len;
    for (int k = 0; k < len; ++k) {
        const int pos = from + k;
        if (pos >= word.size() || word.at(pos) != s.at(k))
            return false;
    }
    stemEnd = end - len;
    return true;
}

void Stemmer::setto(QString s)
{
    // Passes the UTF-16 units to setTo, one character each.
    setTo(*this, s.utf16(), s.size());
}

void Stemmer::r(QString s)
{
    // Same rule as replaceIfMeasured: at least one vowel-consonant pair in the stem.
    if (m() > 0)
        setto(s);
}

void Stemmer::step1()
{
    // Plurals: "caresses" loses es and becomes "caress", "ponies" becomes "poni", "cats" loses its
    // s, and a word ending in ss keeps both letters.
    if (latin1At(word, end) == 's') {
        if (endsIn(*this, "sses"))
            end -= 2;
        else if (endsIn(*this, "ies"))
            setTo(*this, "i");
        else if (latin1At(word, end - 1) != 's')
            end -= 1;
    }
    // eed is tested first, and when it matches, ed and ing are not tried. "agreed" becomes "agree"
    // (m of "agr" is 1), while "feed" stays as it is.
    if (endsIn(*this, "eed")) {
        if (m() > 0)
            end -= 1;
    } else if ((endsIn(*this, "ed") || endsIn(*this, "ing")) && vowelinstem()) {
        // The -ed or -ing goes only when the stem holds a vowel, so "sing" keeps its ing.
        end = stemEnd;
        if (endsIn(*this, "at")) {
            setTo(*this, "ate");
        } else if (endsIn(*this, "bl")) {
            setTo(*this, "ble");
        } else if (endsIn(*this, "iz")) {
            setTo(*this, "ize");
        } else if (doublec(end)) {
            end -= 1;
            const ushort code = latin1At(word, end);
            if (code == 'l' || code == 's' || code == 'z')
                end += 1;
        } else if (m() == 1 && cvc(end)) {
            setTo(*this, "e");
        }
    }
}

void Stemmer::step2()
{
    // A final y after a stem that holds a vowel becomes i: "happy" becomes "happi", and "sky"
    // keeps its y. The y sits at end, which endsIn has just matched.
    if (endsIn(*this, "y") && vowelinstem())
        word[end] = QLatin1Char('i');
}

void Stemmer::step3()
{
    // A one-character word has no second-to-last letter to switch on.
    if (end == 0)
        return;
    // The second-to-last letter picks the few endings worth testing.
    switch (latin1At(word, end - 1)) {
    case 'a':
        applyRules(*this, { { "ational", "ate" }, { "tional", "tion" } });
        break;
    case 'c':
        applyRules(*this, { { "enci", "ence" }, { "anci", "ance" } });
        break;
    case 'e':
        applyRules(*this, { { "izer", "ize" } });
        break;
    case 'g':
        applyRules(*this, { { "logi", "log" } });
        break;
    case 'l':
        applyRules(
            *this, { { "bli", "ble" }, { "alli", "al" }, { "entli", "ent" }, { "eli", "e" }, { "ousli", "ous" } });
        break;
    case 'o':
        applyRules(*this, { { "ization", "ize" }, { "ation", "ate" }, { "ator", "ate" } });
        break;
    case 's':
        applyRules(*this, { { "alism", "al" }, { "iveness", "ive" }, { "fulness", "ful" }, { "ousness", "ous" } });
        break;
    case 't':
        applyRules(*this, { { "aliti", "al" }, { "iviti", "ive" }, { "biliti", "ble" } });
        break;
    default:
        break;
    }
}

void Stemmer::step4()
{
    // The last letter picks the endings. "ative", "ful" and "ness" are removed outright when m()
    // allows: "hopeful" becomes "hope".
    switch (latin1At(word, end)) {
    case 'e':
        applyRules(*this, { { "icate", "ic" }, { "ative", "" }, { "alize", "al" } });
        break;
    case 'i':
        applyRules(*this, { { "iciti", "ic" } });
        break;
    case 'l':
        applyRules(*this, { { "ical", "ic" }, { "ful", "" } });
        break;
    case 's':
        applyRules(*this, { { "ness", "" } });
        break;
    default:
        break;
    }
}

void Stemmer::step5()
{
    if (end == 0)
        return;
    bool matched = false;
    switch (latin1At(word, end - 1)) {
    case 'a':
        matched = endsIn(*this, "al");
        break;
    case 'c':
        matched = endsInAny(*this, { "ance", "ence" });
        break;
    case 'e':
        matched = endsIn(*this, "er");
        break;
    case 'i':
        matched = endsIn(*this, "ic");
        break;
    case 'l':
        matched = endsInAny(*this, { "able", "ible" });
        break;
    case 'n':
        // Order matters, because the first ending that matches sets stemEnd: "ement" is tried
        // before "ment" and "ent".
        matched = endsInAny(*this, { "ant", "ement", "ment", "ent" });
        break;
    case 'o':
        // "ion" only after s or t.
        if (endsIn(*this, "ion") && stemEnd >= 0 && (latin1At(word, stemEnd) == 's' || latin1At(word, stemEnd) == 't'))
            matched = true;
        else
            matched = endsIn(*this, "ou");
        break;
    case 's':
        matched = endsIn(*this, "ism");
        break;
    case 't':
        matched = endsInAny(*this, { "ate", "iti" });
        break;
    case 'u':
        matched = endsIn(*this, "ous");
        break;
    case 'v':
        matched = endsIn(*this, "ive");
        break;
    case 'z':
        matched = endsIn(*this, "ize");
        break;
    default:
        break;
    }
    // Removal needs m() > 1. "adjustment" fails "ement", matches "ment", and m of "adjust" is 2,
    // so it becomes "adjust".
    if (matched && m() > 1)
        end = stemEnd;
}

void Stemmer::step6()
{
    // stemEnd takes in the whole current word, so m() below measures it with its final e or l.
    stemEnd = end;
    if (latin1At(word, end) == 'e') {
        const int a = m();
        // A final e goes when m > 1, or when m is 1 and the letters in front of it do not end
        // consonant-vowel-consonant. "probate" becomes "probat", while "rate" keeps its e.
        if (a > 1 || (a == 1 && !cvc(end - 1)))
            end -= 1;
    }
    // A final ll becomes l when m > 1: "controlling", which reaches this step as "controll",
    // becomes "control".
    if (latin1At(word, end) == 'l' && doublec(end) && m() > 1)
        end -= 1;
}

void Stemmer::stemRus()
{
    word = word.toLower();
    word.replace(QChar(0x0451), QChar(0x0435)); // ё -> е
    const QChar *data = word.constData();
    const int size = word.size();
    // vowel becomes the index of the first Russian vowel. A word without one is returned
    // lower-cased, with ё as е, and with no ending cut.
    int vowel = 0;
    while (vowel < size && !isRussianVowel(data[vowel]))
        ++vowel;
    if (vowel == size)
        return;

    // The region: everything after the first vowel.
    const QChar *region = data + vowel + 1;
    // The region starts after that vowel: in "книгами" the first vowel и is at 2, so the region is
    // "гами" with len 4.
    int len = size - vowel - 1;
    const RussianEndings &e = russianEndings();
    // Each cut shortens len by the ending it found, so the next cut tests the end of what is left;
    // region itself does not move.
    const auto cut = [&](const Endings &endings) {
        const int n = longestEnding(endings, region, len);
        len -= n;
        return n > 0;
    };

    // A perfective gerund ending shuts out the rest of this group. Otherwise ся or сь may go
    // first, then an adjective ending (and a participle ending in front of it), or else a verb
    // ending, or else a noun ending. For "гами" no gerund, adjective or verb ending fits, and the
    // noun ending ами leaves "г".
    if (!cut(e.perfectiveGerund)) {
        cut(e.reflexive);
        if (cut(e.adjective)) {
            cut(e.participle);
        } else if (!cut(e.verb)) {
            cut(e.noun);
        }
    }
    // A final и left after the first cuts also goes.
    cut(e.finalI);
    // ост or ость is cut only when the part in front of it has a vowel right after a letter that
    // is not one.
    if (derivationalTest(region, len))
        cut(e.derivational);
    // A final ь goes; only a word without one has ейше or ейш and then нн tried.
    if (!cut(e.softSign)) {
        cut(e.superlative);
        cut(e.doubleN);
    }
    // Keeps the letters up to and including the first vowel plus what is left of the region: 2 + 1
    // + 1 = 4 letters, "книг".
    word.truncate(vowel + 1 + len);
}
