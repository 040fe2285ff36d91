#include "scanner/htmldom.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <QTextCodec>
#include <QtGlobal>

#include <libxml/HTMLparser.h>

namespace kv::scanner {

namespace {

// The character classes of the DOM's attribute reading: ASCII from a table,
// other bytes as the process's locale classes them (as the DOM's reading
// does).
enum ByteClass : unsigned char
{
    SpaceByte = 1,
    AlphaByte = 2,
    DigitByte = 4, // an alphanumeric byte that is no letter
    DashByte = 8,
};

constexpr std::array<unsigned char, 128> asciiClasses = [] {
    std::array<unsigned char, 128> classes {};
    for (int c = '\t'; c <= '\r'; ++c)
        classes[size_t(c)] = SpaceByte;
    classes[' '] = SpaceByte;
    for (int c = 'a'; c <= 'z'; ++c)
        classes[size_t(c)] = AlphaByte;
    for (int c = 'A'; c <= 'Z'; ++c)
        classes[size_t(c)] = AlphaByte;
    for (int c = '0'; c <= '9'; ++c)
        classes[size_t(c)] = DigitByte;
    classes['-'] = DashByte;
    return classes;
}();

// Whether the byte is of one of the classes.
inline bool isOf(char c, unsigned classes)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
        return (asciiClasses[byte] & classes) != 0;
    const unsigned local = (std::isspace(byte) ? SpaceByte : 0) | (std::isalpha(byte) ? AlphaByte : 0)
        | (std::isalnum(byte) && !std::isalpha(byte) ? DigitByte : 0);
    return (local & classes) != 0;
}

inline bool isSpaceByte(char c)
{
    return isOf(c, SpaceByte);
}

inline bool isAlphaByte(char c)
{
    return isOf(c, AlphaByte);
}

} // namespace

TagAttributes::TagAttributes(std::string_view tag)
{
    const char *p = tag.data();
    const char *const end = p + tag.size();
    m_at = m_end = end;
    p = static_cast<const char *>(std::memchr(p, '<', tag.size()));
    if (!p)
        return;
    ++p;
    while (p != end && isSpaceByte(*p))
        ++p;
    // A tag without a name ("<!DOCTYPE", say) has no attributes.
    if (p == end || !isAlphaByte(*p))
        return;
    while (p != end && !isSpaceByte(*p) && *p != '>')
        ++p;
    while (p != end && isSpaceByte(*p))
        ++p;
    m_at = p;
}

bool TagAttributes::next()
{
    const char *p = m_at;
    const char *const end = m_end;
    for (;;) {
        if (p == end || *p == '>') {
            m_at = end;
            return false;
        }
        while (p != end && !isOf(*p, AlphaByte | DigitByte | SpaceByte))
            ++p;
        while (p != end && isSpaceByte(*p))
            ++p;
        const char *name = p;
        while (p != end && isOf(*p, AlphaByte | DigitByte | DashByte))
            ++p;
        m_name = std::string_view(name, size_t(p - name));
        while (p != end && isSpaceByte(*p))
            ++p;
        if (p != end && *p == '=')
            break;
        // A stray character: no attribute. A name alone has an empty value.
        if (!m_name.empty()) {
            m_value = std::string_view();
            m_at = p;
            return true;
        }
    }

    ++p;
    while (p != end && isSpaceByte(*p))
        ++p;
    if (p != end && (*p == '"' || *p == '\'')) {
        const char *start = p + 1;
        const char *stop = static_cast<const char *>(std::memchr(start, *p, size_t(end - start)));
        if (!stop) {
            if (!std::memchr(start, '>', size_t(end - start))) {
                m_at = end;
                return false;
            }
            stop = start;
            while (*stop != ' ' && *stop != '>')
                ++stop;
        }
        m_at = stop + 1;
        while (start != stop && isSpaceByte(*start))
            ++start;
        while (stop != start && isSpaceByte(stop[-1]))
            --stop;
        m_value = std::string_view(start, size_t(stop - start));
        return true;
    }
    const char *start = p;
    while (p != end && !isSpaceByte(*p) && *p != '>')
        ++p;
    m_value = std::string_view(start, size_t(p - start));
    m_at = p;
    return true;
}

bool TagAttributes::lowerNameIs(std::string_view lower) const
{
    for (size_t i = 0; i < lower.size(); ++i) {
        const char c = m_name[i];
        if (c == lower[i])
            continue;
        // Only upper-case letters and other bytes than ASCII may lower-case to
        // the name's character (in the process's locale, as the DOM does it).
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x80 && (c < 'A' || c > 'Z')) || std::tolower(byte) != static_cast<unsigned char>(lower[i]))
            return false;
    }
    return true;
}

std::optional<std::string_view> TagAttributes::find(std::string_view tag, std::string_view lower)
{
    TagAttributes attributes(tag);
    while (attributes.next()) {
        if (attributes.nameIs(lower))
            return attributes.value();
    }
    return std::nullopt;
}

namespace dom {

QString fromDom(std::string_view text)
{
    return QString::fromLocal8Bit(text.data(), int(text.size()));
}

// The node that follows the node's subtree in document order.
HtmlNode afterSubtree(const HtmlNode &node)
{
    HtmlNode after = at(node);
    after.skip_children();
    ++after;
    return after;
}

// The bytes up to the first zero byte, as the DOM parser takes them.
size_t lengthBeforeZero(const QByteArray &bytes)
{
    const void *zero = std::memchr(bytes.constData(), 0, size_t(bytes.size()));
    return zero ? size_t(static_cast<const char *>(zero) - bytes.constData()) : size_t(bytes.size());
}

std::string domInput(const QByteArray &bytes)
{
    return std::string(bytes.constData(), lengthBeforeZero(bytes));
}

// The raw value of an element's attribute, as it stands in the element's tag,
// or none. Read from the tag's text on every call: most elements are never
// asked, and those that are have few attributes.
std::optional<std::string_view> rawAttribute(const HtmlNode &node, std::string_view name)
{
    if (!node->isTag())
        return std::nullopt;
    return TagAttributes::find(node->text(), name);
}

// Whether a raw value reads the same after conversion, simplification and
// decoding of "&amp;": ASCII without "&", other white space than single
// spaces between words, or spaces at its ends.
bool isPlain(std::string_view raw)
{
    // Bytes below 0x80 are white space in every locale the programs run in
    // exactly when they are ASCII white space.
    static const auto breaksPlain = [] {
        std::array<bool, 256> table {};
        for (int c = 0x80; c < 256; ++c)
            table[size_t(c)] = true;
        for (int c = '\t'; c <= '\r'; ++c)
            table[size_t(c)] = true;
        table['&'] = true;
        return table;
    }();
    if (raw.empty())
        return true;
    if (raw.front() == ' ' || raw.back() == ' ')
        return false;
    char previous = 0;
    for (const char c : raw) {
        if (breaksPlain[static_cast<unsigned char>(c)] || (c == ' ' && previous == ' '))
            return false;
        previous = c;
    }
    return true;
}

// An attribute value as the parser hands it out: converted, simplified, with
// "&amp;" decoded.
QString attributeText(std::string_view raw)
{
    if (isPlain(raw)) // plain ASCII
        return QString::fromLatin1(raw.data(), int(raw.size()));
    QString text = QString::fromLocal8Bit(raw.data(), int(raw.size()));
    text = text.simplified();
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

QString attributeOf(const HtmlNode &node, std::string_view name)
{
    const std::optional<std::string_view> raw = rawAttribute(node, name);
    return raw ? attributeText(*raw) : QString();
}

// Whether the raw text of an opening tag may hold an "id" attribute.
bool mayHaveId(const std::string &tag)
{
    // Looks for the rarer letter first, with memchr.
    for (const char d : { 'd', 'D' }) {
        const char *const begin = tag.data();
        const char *const end = begin + tag.size();
        for (const char *at = begin + 1; at < end;) {
            at = static_cast<const char *>(std::memchr(at, d, size_t(end - at)));
            if (!at)
                break;
            if (at[-1] == 'i' || at[-1] == 'I')
                return true;
            ++at;
        }
    }
    return false;
}

// ASCII case-insensitive equality of a DOM name and a lower-case name.
bool sameName(const std::string &name, const char *lower)
{
    size_t i = 0;
    for (; i < name.size() && lower[i]; ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != lower[i])
            return false;
    }
    return i == name.size() && !lower[i];
}

// Elements whose content is no link text.
bool isSilentElement(const HtmlNode &node)
{
    static const char *const names[] = { "script", "noscript", "style", "hr", "input", "fb", "textarea", "marquee" };
    const std::string &name = node->tagName();
    return std::any_of(std::begin(names), std::end(names), [&](const char *silent) {
        return sameName(name, silent);
    });
}

// Whether a text node holds anything but white space.
bool hasVisibleText(const std::string &text)
{
    bool ascii = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            ascii = false;
        else if (!std::isspace(byte))
            return true;
    }
    // Other white space (a no-break space, say) counts as space too.
    return !ascii && !fromDom(text).simplified().isEmpty();
}

// An "a" element, whatever the case the page wrote it in.
bool isAnchor(const HtmlNode &node)
{
    if (!node->isTag())
        return false;
    const std::string &name = node->tagName();
    return name.size() == 1 && (name[0] == 'a' || name[0] == 'A');
}

QString tagName(HtmlNode node)
{
    if (isNone(node) || !isElement(node))
        return {};
    return fromDom(node->tagName()).toLower();
}

QString attribute(HtmlNode node, const QString &name)
{
    if (isNone(node) || !isElement(node))
        return {};
    const QByteArray latin = name.toLatin1();
    return attributeOf(node, std::string_view(latin.constData(), size_t(latin.size())));
}

QString nodeText(HtmlNode element)
{
    if (isNone(element))
        return {};
    std::string raw;
    const HtmlNode stop = afterSubtree(element);
    HtmlNode it = at(element);
    ++it;
    while (it != stop) {
        if (isTextNode(it)) {
            raw += it->text();
        } else if (isElement(it)) {
            if (isSilentElement(it)) {
                it = afterSubtree(it);
                continue;
            }
            raw += ' ';
        }
        ++it;
    }
    return decodeReferences(fromDom(raw));
}

int descendantCount(HtmlNode node)
{
    if (isNone(node))
        return 0;
    int count = 0;
    const HtmlNode stop = afterSubtree(node);
    for (HtmlNode it = at(node); ++it != stop;)
        ++count;
    return count;
}

namespace {

// The character a numeric reference names, as browsers read it.
QString numericCharacter(uint code)
{
    if (code >= 0x80 && code <= 0x9f) {
        // Windows-1252's characters, which pages write as these codes.
        static QTextCodec *const windows1252 = QTextCodec::codecForName("windows-1252");
        const char byte = char(code);
        const QString decoded = windows1252 ? windows1252->toUnicode(&byte, 1) : QString();
        if (decoded.size() == 1 && decoded.at(0).unicode() != code)
            return decoded;
    }
    if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return QString(QChar::ReplacementCharacter);
    const char32_t ucs4 = code;
    return QString::fromUcs4(&ucs4, 1);
}

// The value of an ASCII digit, or -1.
int digitValue(QChar c, bool hex)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (hex && u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (hex && u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// The reference starting at text[at] ("&"): its length and its character, or
// a length of 0 when none starts there.
int readReference(const QString &text, int at, QString *character)
{
    const int size = text.size();
    int i = at + 1;
    if (i < size && text.at(i) == QLatin1Char('#')) {
        ++i;
        const bool hex = i < size && (text.at(i) == QLatin1Char('x') || text.at(i) == QLatin1Char('X'));
        if (hex)
            ++i;
        const int digits = i;
        uint code = 0;
        for (; i < size; ++i) {
            const int digit = digitValue(text.at(i), hex);
            if (digit < 0)
                break;
            code = code > 0x10ffff ? code : code * (hex ? 16 : 10) + uint(digit);
        }
        if (i == digits || i >= size || text.at(i) != QLatin1Char(';'))
            return 0;
        *character = numericCharacter(code);
        return i + 1 - at;
    }
    const int name = i;
    while (i < size && i - name < 32 && text.at(i).unicode() < 0x80 && text.at(i).isLetterOrNumber())
        ++i;
    if (i == name || i >= size || text.at(i) != QLatin1Char(';'))
        return 0;
    const QByteArray entity = text.mid(name, i - name).toLatin1();
    if (entity == "nbsp") {
        *character = QStringLiteral(" ");
        return i + 1 - at;
    }
    const htmlEntityDesc *known = htmlEntityLookup(reinterpret_cast<const xmlChar *>(entity.constData()));
    if (!known)
        return 0;
    *character = numericCharacter(known->value);
    return i + 1 - at;
}

} // namespace

QString decodeReferences(const QString &text)
{
    int at = text.indexOf(QLatin1Char('&'));
    if (at < 0)
        return text;
    QString decoded;
    decoded.reserve(text.size());
    int from = 0;
    QString character;
    while (at >= 0) {
        const int length = readReference(text, at, &character);
        if (length > 0) {
            decoded.append(text.midRef(from, at - from));
            decoded.append(character);
            from = at + length;
        }
        at = text.indexOf(QLatin1Char('&'), length > 0 ? from : at + 1);
    }
    decoded.append(text.midRef(from));
    return decoded;
}

} // namespace dom

} // namespace kv::scanner
