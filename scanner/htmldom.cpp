#include "scanner/htmldom.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <QtGlobal>

namespace kv::scanner {

namespace {

// The character classes of the DOM's attribute reading: ASCII by hand, other
// bytes as the process's locale classes them (as the DOM's reading does).
bool isSpaceByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return std::isspace(byte) != 0;
}

bool isAlphaByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return std::isalpha(byte) != 0;
}

bool isAlnumByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return std::isalnum(byte) != 0;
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
        while (p != end && !isAlnumByte(*p) && !isSpaceByte(*p))
            ++p;
        while (p != end && isSpaceByte(*p))
            ++p;
        const char *name = p;
        while (p != end && (isAlnumByte(*p) || *p == '-'))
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

bool TagAttributes::nameIs(std::string_view lower) const
{
    if (m_name.size() != lower.size())
        return false;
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
std::string domInput(const QByteArray &bytes)
{
    return std::string(bytes.constData(), qstrnlen(bytes.constData(), uint(bytes.size())));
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
    char previous = ' ';
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '&' || byte >= 0x80 || (c != ' ' && std::isspace(byte)) || (c == ' ' && previous == ' '))
            return false;
        previous = c;
    }
    return previous != ' ' || raw.empty();
}

// An attribute value as the parser hands it out: converted, simplified, with
// "&amp;" decoded.
QString attributeText(std::string_view raw)
{
    QString text = QString::fromLocal8Bit(raw.data(), int(raw.size()));
    if (isPlain(raw))
        return text;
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
    for (size_t i = 0; i + 1 < tag.size(); ++i) {
        if ((tag[i] == 'i' || tag[i] == 'I') && (tag[i + 1] == 'd' || tag[i + 1] == 'D'))
            return true;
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

bool hasAncestor(HtmlNode node, const char *tag)
{
    for (HtmlNode up = parentOf(node); !isNone(up); up = parentOf(up)) {
        if (up->isTag() && sameName(up->tagName(), tag))
            return true;
    }
    return false;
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
    QString text = fromDom(raw);
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    return text;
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

} // namespace dom

} // namespace kv::scanner
