/*
 * Scores an extracted article against a reference by word overlap. visibleText parses HTML with
 * htmlcxx, and collectText walks the tree recursively: it skips comments, script and style, pads
 * non-inline elements with spaces, and decodes character references through decodeReferences and a
 * name table built on first use. textTokens splits that text into lower-cased runs of letters and
 * digits, making each Han, Hiragana or Katakana character a token of its own. scoreTokens compares
 * the two token multisets and returns precision, recall and F1.
 */
#include "tests/server/articlescore.h"

#include <string>

#include <QHash>
#include <QSet>

#include <htmlcxx/html/ParserDom.h>

namespace kv::test {

namespace {

// One entry of the named-reference table: a NUL-terminated entity name and the code point it
// decodes to.
struct NamedReference
{
    const char *name;
    char32_t codePoint;
};

// The named character references of HTML 4, and "apos".
const NamedReference namedReferences[] = {
    { "AElig", 0xC6 },
    { "Aacute", 0xC1 },
    { "Acirc", 0xC2 },
    { "Agrave", 0xC0 },
    { "Alpha", 0x391 },
    { "Aring", 0xC5 },
    { "Atilde", 0xC3 },
    { "Auml", 0xC4 },
    { "Beta", 0x392 },
    { "Ccedil", 0xC7 },
    { "Chi", 0x3A7 },
    { "Dagger", 0x2021 },
    { "Delta", 0x394 },
    { "ETH", 0xD0 },
    { "Eacute", 0xC9 },
    { "Ecirc", 0xCA },
    { "Egrave", 0xC8 },
    { "Epsilon", 0x395 },
    { "Eta", 0x397 },
    { "Euml", 0xCB },
    { "Gamma", 0x393 },
    { "Iacute", 0xCD },
    { "Icirc", 0xCE },
    { "Igrave", 0xCC },
    { "Iota", 0x399 },
    { "Iuml", 0xCF },
    { "Kappa", 0x39A },
    { "Lambda", 0x39B },
    { "Mu", 0x39C },
    { "Ntilde", 0xD1 },
    { "Nu", 0x39D },
    { "OElig", 0x152 },
    { "Oacute", 0xD3 },
    { "Ocirc", 0xD4 },
    { "Ograve", 0xD2 },
    { "Omega", 0x3A9 },
    { "Omicron", 0x39F },
    { "Oslash", 0xD8 },
    { "Otilde", 0xD5 },
    { "Ouml", 0xD6 },
    { "Phi", 0x3A6 },
    { "Pi", 0x3A0 },
    { "Prime", 0x2033 },
    { "Psi", 0x3A8 },
    { "Rho", 0x3A1 },
    { "Scaron", 0x160 },
    { "Sigma", 0x3A3 },
    { "THORN", 0xDE },
    { "Tau", 0x3A4 },
    { "Theta", 0x398 },
    { "Uacute", 0xDA },
    { "Ucirc", 0xDB },
    { "Ugrave", 0xD9 },
    { "Upsilon", 0x3A5 },
    { "Uuml", 0xDC },
    { "Xi", 0x39E },
    { "Yacute", 0xDD },
    { "Yuml", 0x178 },
    { "Zeta", 0x396 },
    { "aacute", 0xE1 },
    { "acirc", 0xE2 },
    { "acute", 0xB4 },
    { "aelig", 0xE6 },
    { "agrave", 0xE0 },
    { "alefsym", 0x2135 },
    { "alpha", 0x3B1 },
    { "amp", 0x26 },
    { "and", 0x2227 },
    { "ang", 0x2220 },
    { "aring", 0xE5 },
    { "asymp", 0x2248 },
    { "atilde", 0xE3 },
    { "auml", 0xE4 },
    { "bdquo", 0x201E },
    { "beta", 0x3B2 },
    { "brvbar", 0xA6 },
    { "bull", 0x2022 },
    { "cap", 0x2229 },
    { "ccedil", 0xE7 },
    { "cedil", 0xB8 },
    { "cent", 0xA2 },
    { "chi", 0x3C7 },
    { "circ", 0x2C6 },
    { "clubs", 0x2663 },
    { "cong", 0x2245 },
    { "copy", 0xA9 },
    { "crarr", 0x21B5 },
    { "cup", 0x222A },
    { "curren", 0xA4 },
    { "dArr", 0x21D3 },
    { "dagger", 0x2020 },
    { "darr", 0x2193 },
    { "deg", 0xB0 },
    { "delta", 0x3B4 },
    { "diams", 0x2666 },
    { "divide", 0xF7 },
    { "eacute", 0xE9 },
    { "ecirc", 0xEA },
    { "egrave", 0xE8 },
    { "empty", 0x2205 },
    { "emsp", 0x2003 },
    { "ensp", 0x2002 },
    { "epsilon", 0x3B5 },
    { "equiv", 0x2261 },
    { "eta", 0x3B7 },
    { "eth", 0xF0 },
    { "euml", 0xEB },
    { "euro", 0x20AC },
    { "exist", 0x2203 },
    { "fnof", 0x192 },
    { "forall", 0x2200 },
    { "frac12", 0xBD },
    { "frac14", 0xBC },
    { "frac34", 0xBE },
    { "frasl", 0x2044 },
    { "gamma", 0x3B3 },
    { "ge", 0x2265 },
    { "gt", 0x3E },
    { "hArr", 0x21D4 },
    { "harr", 0x2194 },
    { "hearts", 0x2665 },
    { "hellip", 0x2026 },
    { "iacute", 0xED },
    { "icirc", 0xEE },
    { "iexcl", 0xA1 },
    { "igrave", 0xEC },
    { "image", 0x2111 },
    { "infin", 0x221E },
    { "int", 0x222B },
    { "iota", 0x3B9 },
    { "iquest", 0xBF },
    { "isin", 0x2208 },
    { "iuml", 0xEF },
    { "kappa", 0x3BA },
    { "lArr", 0x21D0 },
    { "lambda", 0x3BB },
    { "lang", 0x2329 },
    { "laquo", 0xAB },
    { "larr", 0x2190 },
    { "lceil", 0x2308 },
    { "ldquo", 0x201C },
    { "le", 0x2264 },
    { "lfloor", 0x230A },
    { "lowast", 0x2217 },
    { "loz", 0x25CA },
    { "lrm", 0x200E },
    { "lsaquo", 0x2039 },
    { "lsquo", 0x2018 },
    { "lt", 0x3C },
    { "macr", 0xAF },
    { "mdash", 0x2014 },
    { "micro", 0xB5 },
    { "middot", 0xB7 },
    { "minus", 0x2212 },
    { "mu", 0x3BC },
    { "nabla", 0x2207 },
    { "nbsp", 0xA0 },
    { "ndash", 0x2013 },
    { "ne", 0x2260 },
    { "ni", 0x220B },
    { "not", 0xAC },
    { "notin", 0x2209 },
    { "nsub", 0x2284 },
    { "ntilde", 0xF1 },
    { "nu", 0x3BD },
    { "oacute", 0xF3 },
    { "ocirc", 0xF4 },
    { "oelig", 0x153 },
    { "ograve", 0xF2 },
    { "oline", 0x203E },
    { "omega", 0x3C9 },
    { "omicron", 0x3BF },
    { "oplus", 0x2295 },
    { "or", 0x2228 },
    { "ordf", 0xAA },
    { "ordm", 0xBA },
    { "oslash", 0xF8 },
    { "otilde", 0xF5 },
    { "otimes", 0x2297 },
    { "ouml", 0xF6 },
    { "para", 0xB6 },
    { "part", 0x2202 },
    { "permil", 0x2030 },
    { "perp", 0x22A5 },
    { "phi", 0x3C6 },
    { "pi", 0x3C0 },
    { "piv", 0x3D6 },
    { "plusmn", 0xB1 },
    { "pound", 0xA3 },
    { "prime", 0x2032 },
    { "prod", 0x220F },
    { "prop", 0x221D },
    { "psi", 0x3C8 },
    { "quot", 0x22 },
    { "rArr", 0x21D2 },
    { "radic", 0x221A },
    { "rang", 0x232A },
    { "raquo", 0xBB },
    { "rarr", 0x2192 },
    { "rceil", 0x2309 },
    { "rdquo", 0x201D },
    { "real", 0x211C },
    { "reg", 0xAE },
    { "rfloor", 0x230B },
    { "rho", 0x3C1 },
    { "rlm", 0x200F },
    { "rsaquo", 0x203A },
    { "rsquo", 0x2019 },
    { "sbquo", 0x201A },
    { "scaron", 0x161 },
    { "sdot", 0x22C5 },
    { "sect", 0xA7 },
    { "shy", 0xAD },
    { "sigma", 0x3C3 },
    { "sigmaf", 0x3C2 },
    { "sim", 0x223C },
    { "spades", 0x2660 },
    { "sub", 0x2282 },
    { "sube", 0x2286 },
    { "sum", 0x2211 },
    { "sup", 0x2283 },
    { "sup1", 0xB9 },
    { "sup2", 0xB2 },
    { "sup3", 0xB3 },
    { "supe", 0x2287 },
    { "szlig", 0xDF },
    { "tau", 0x3C4 },
    { "there4", 0x2234 },
    { "theta", 0x3B8 },
    { "thetasym", 0x3D1 },
    { "thinsp", 0x2009 },
    { "thorn", 0xFE },
    { "tilde", 0x2DC },
    { "times", 0xD7 },
    { "trade", 0x2122 },
    { "uArr", 0x21D1 },
    { "uacute", 0xFA },
    { "uarr", 0x2191 },
    { "ucirc", 0xFB },
    { "ugrave", 0xF9 },
    { "uml", 0xA8 },
    { "upsih", 0x3D2 },
    { "upsilon", 0x3C5 },
    { "uuml", 0xFC },
    { "weierp", 0x2118 },
    { "xi", 0x3BE },
    { "yacute", 0xFD },
    { "yen", 0xA5 },
    { "yuml", 0xFF },
    { "zeta", 0x3B6 },
    { "zwj", 0x200D },
    { "zwnj", 0x200C },
    { "apos", 0x27 },
};

// Builds the name-to-code-point hash from namedReferences once, on the first call, and returns
// that same table afterwards. Lookups are case-sensitive, so "Alpha" and "alpha" stay distinct.
const QHash<QString, char32_t> &referenceTable()
{
    static const QHash<QString, char32_t> table = [] {
        QHash<QString, char32_t> names;
        for (const NamedReference &reference : namedReferences)
            names.insert(QString::fromLatin1(reference.name), reference.codePoint);
        return names;
    }();
    return table;
}

// Decodes "&name;", "&#N;" and "&#xH;"; anything else stays as it stands.
QString decodeReferences(const QString &text)
{
    // Text without any '&' is returned as it is, skipping the copy.
    if (!text.contains(QLatin1Char('&')))
        return text;
    QString out;
    out.reserve(text.size());
    int at = 0;
    // Each pass copies the plain text up to the next '&'. It then either decodes one reference and
    // jumps past its ';', or emits the '&' literally and resumes right after it. For "a&amp;b&x"
    // the output is "a&b&x": "amp" decodes, and the second '&' has no ';' after it.
    while (at < text.size()) {
        const int amp = text.indexOf(QLatin1Char('&'), at);
        if (amp < 0) {
            out += text.midRef(at);
            break;
        }
        out += text.midRef(at, amp - at);
        const int semicolon = text.indexOf(QLatin1Char(';'), amp + 1);
        char32_t codePoint = 0;
        // A reference needs at least one character and at most eleven between '&' and ';', because
        // semicolon - amp may not exceed 12. "&;", or a ';' further away, leaves the '&' literal.
        if (semicolon > amp + 1 && semicolon - amp <= 12) {
            const QString name = text.mid(amp + 1, semicolon - amp - 1);
            bool ok = false;
            // The hex and decimal forms go through toUInt, so "&#x41;" and "&#65;" give the same
            // code point. A name not found in the table yields 0, which below means that the '&'
            // stays literal.
            if (name.startsWith(QLatin1String("#x")) || name.startsWith(QLatin1String("#X")))
                codePoint = char32_t(name.midRef(2).toUInt(&ok, 16));
            else if (name.startsWith(QLatin1Char('#')))
                codePoint = char32_t(name.midRef(1).toUInt(&ok, 10));
            else
                codePoint = referenceTable().value(name, 0);
            // Numeric forms that fail to parse, or that lie beyond U+10FFFF (the last Unicode code
            // point), are rejected. "&#0;" also stays literal, because 0 marks failure.
            if (name.startsWith(QLatin1Char('#')) && (!ok || codePoint > 0x10FFFF))
                codePoint = 0;
        }
        if (codePoint == 0) {
            out += QLatin1Char('&');
            at = amp + 1;
            continue;
        }
        // fromUcs4 produces a surrogate pair for code points above U+FFFF, so one reference can
        // add two QChars.
        const uint ucs4 = uint(codePoint);
        out += QString::fromUcs4(&ucs4, 1);
        at = semicolon + 1;
    }
    return out;
}

// Tag names are compared lower-cased, so "SPAN" counts as inline. Any tag not in the set, unknown
// ones included, is treated as a block that parts words.
bool isInline(const std::string &tag)
{
    static const QSet<QByteArray> inlineTags { "a",
        "abbr",
        "b",
        "bdi",
        "bdo",
        "big",
        "cite",
        "code",
        "data",
        "del",
        "dfn",
        "em",
        "font",
        "i",
        "ins",
        "kbd",
        "label",
        "mark",
        "q",
        "s",
        "samp",
        "small",
        "span",
        "strike",
        "strong",
        "sub",
        "sup",
        "time",
        "tt",
        "u",
        "var" };
    return inlineTags.contains(QByteArray::fromStdString(tag).toLower());
}

bool isDropped(const std::string &tag)
{
    const QByteArray name = QByteArray::fromStdString(tag).toLower();
    return name == "script" || name == "style";
}

void collectText(const tree<htmlcxx::HTML::Node> &dom, tree<htmlcxx::HTML::Node>::sibling_iterator node, QString &out)
{
    if (node->isComment())
        return;
    // Text nodes are the only source of output characters apart from the separating spaces added
    // below.
    if (!node->isTag()) {
        out += decodeReferences(QString::fromStdString(node->text()));
        return;
    }
    if (isDropped(node->tagName()))
        return;
    // Non-inline elements are wrapped in spaces so that adjacent blocks never merge their words.
    // "<p>a</p><p>b</p>" gives " a  b ", tokens a and b, whereas "<b>a</b>b" gives "ab", one
    // token. Elements such as br are not in the inline set, so they part words too.
    const bool parts = !isInline(node->tagName());
    if (parts)
        out += QLatin1Char(' ');
    for (auto child = dom.begin(node); child != dom.end(node); ++child)
        collectText(dom, child, out);
    if (parts)
        out += QLatin1Char(' ');
}

// Letters and digits of any script make up words; punctuation, spaces and symbols end them.
bool isWordCharacter(uint c)
{
    return QChar::isLetter(c) || QChar::isDigit(c);
}

// Characters of these three scripts become one-character tokens, since their text has no spaces to
// split on.
bool standsAlone(uint c)
{
    const QChar::Script script = QChar::script(c);
    return script == QChar::Script_Han || script == QChar::Script_Hiragana || script == QChar::Script_Katakana;
}

} // namespace

QString visibleText(const QString &html)
{
    // The parser works on a std::string, so the HTML goes in as UTF-8 bytes and its text nodes are
    // read back as UTF-8.
    htmlcxx::HTML::ParserDom parser;
    const tree<htmlcxx::HTML::Node> dom = parser.parseTree(html.toStdString());
    QString out;
    // The parser's root is a node of its own around the whole fragment.
    for (auto node = dom.begin(dom.begin()); node != dom.end(dom.begin()); ++node)
        collectText(dom, node, out);
    return out;
}

QStringList textTokens(const QString &text)
{
    QStringList tokens;
    QVector<uint> word;
    // endWord flushes the current run as one lower-cased token and does nothing on an empty run,
    // so consecutive separators add no empty tokens.
    const auto endWord = [&] {
        if (!word.isEmpty())
            tokens.append(QString::fromUcs4(word.constData(), word.size()).toLower());
        word.clear();
    };
    // Working on UCS-4 code points keeps characters outside the BMP whole for the letter and
    // script tests. "Hello, 世界 2x" yields hello, 世, 界 and 2x.
    for (const uint c : text.toUcs4()) {
        if (!isWordCharacter(c)) {
            endWord();
        } else if (standsAlone(c)) {
            endWord();
            word.append(c);
            endWord();
        } else {
            word.append(c);
        }
    }
    endWord();
    return tokens;
}

ArticleScore scoreTokens(const QStringList &extracted, const QStringList &reference)
{
    // With an empty side the ratios are undefined. Two empty sides score 1 in all three fields;
    // exactly one empty side scores 0.
    if (extracted.isEmpty() || reference.isEmpty()) {
        const double both = extracted.isEmpty() && reference.isEmpty() ? 1 : 0;
        return { both, both, both };
    }
    // Extracted tokens are counted, and each reference token uses up one remaining count, so a
    // repeated word matches at most as often as it occurs on both sides. For extracted [a, a, b]
    // and reference [a, c], common is 1: precision 1/3, recall 1/2, F1 0.4.
    QHash<QString, int> left;
    for (const QString &token : extracted)
        ++left[token];
    int common = 0;
    for (const QString &token : reference) {
        auto it = left.find(token);
        if (it != left.end() && it.value() > 0) {
            --it.value();
            ++common;
        }
    }
    ArticleScore score;
    score.precision = double(common) / extracted.size();
    score.recall = double(common) / reference.size();
    // F1 stays 0 when nothing matches, which avoids dividing by a zero sum of precision and
    // recall.
    if (common > 0)
        score.f1 = 2 * score.precision * score.recall / (score.precision + score.recall);
    return score;
}

// Both sides go through the same text extraction and tokenization, so differences in markup alone
// do not lower the score.
ArticleScore scoreArticle(const QString &extractedHtml, const QString &referenceHtml)
{
    return scoreTokens(textTokens(visibleText(extractedHtml)), textTokens(visibleText(referenceHtml)));
}

} // namespace kv::test
