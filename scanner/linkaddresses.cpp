#include <array>

#include <QStringBuilder>

#include "scanner/htmldom.h"
#include "scanner/htmlparser.h"

// The addresses of a page's anchors: each href resolved against the page's
// base once, spellings of one address merged, and what the link selection
// asks of an address worked out once per page.

namespace kv::scanner {

using namespace dom;

QUrl HtmlParser::linkUrl(const QString &href) const
{
    const int hash = href.indexOf(QLatin1Char('#'));
    if (m_data && isPlainPath(QStringView(href).left(hash < 0 ? href.size() : hash))) {
        // Resolving gives the base's scheme and authority with this path, and
        // no query: no QUrl to parse and resolve.
        const PlainPathBase &base = plainPathBase();
        if (base.usable && hash < 0) {
            QUrl url = base.address;
            url.setPath(href);
            return url;
        }
        // A place inside the page, as below.
        const QStringView fragment = QStringView(href).mid(hash + 1);
        if (base.usable && !fragment.isEmpty() && isPlainFragment(fragment)
            && !(fragment.size() >= 2 && fragment.at(1) == QLatin1Char('!'))) {
            return {};
        }
    }
    QUrl url(href, QUrl::TolerantMode);
    if (url.isRelative() && m_data)
        url = m_data->baseUrl.resolved(url);
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return {};
    const bool noQuery = !url.hasQuery() || url.query(QUrl::FullyEncoded).isEmpty();
    if (noQuery) {
        const QString path = url.path(QUrl::FullyEncoded);
        if (path.isEmpty() || path == QLatin1String("/"))
            return {}; // a site's start page
    }
    if (url.hasFragment()) {
        const QString fragment = url.fragment();
        if (!fragment.isEmpty() && !(fragment.size() >= 2 && fragment.at(1) == QLatin1Char('!')))
            return {}; // a place inside a page; "#x!..." addresses are pages of their own
    }
    return linkAddress(url);
}

void HtmlParser::addPrefixes(PageUrl &address) const
{
    if (address.childPrefix >= 0)
        return;
    // The key's UTF-16 code units as bytes (equal texts, equal bytes),
    // written out part after part.
    auto idOf = [&](std::string_view text) {
        bool added = false;
        return m_prefixIds.idOf(text, &added);
    };
    const QStringView parts[] = { address.parentKey,
        address.keyPathAt >= 0 ? QStringView(address.text).mid(address.keyPathAt) : QStringView() };
    std::string &key = m_childPrefix;
    key.clear();
    for (const QStringView part : parts) {
        if (!part.isEmpty())
            key.append(reinterpret_cast<const char *>(part.data()), size_t(part.size()) * sizeof(QChar));
    }
    address.prefixAt = int(m_prefixLists.size());
    size_t at = 0; // in code units
    for (const QStringView part : parts) {
        for (const QChar c : part) {
            ++at;
            if (c == QLatin1Char('/'))
                m_prefixLists.push_back(idOf(std::string_view(key.data(), at * sizeof(QChar))));
        }
    }
    address.prefixCount = int(m_prefixLists.size()) - address.prefixAt;
    if (!address.pathEndsWithSlash)
        key.append(reinterpret_cast<const char *>(u"/"), sizeof(QChar));
    address.childPrefix = idOf(key);
}

void HtmlParser::forgetAddresses() const
{
    m_prefixIds.clear();
    m_prefixLists.clear();
    m_hrefIds.clear();
    m_hrefAddresses.clear();
    m_urlIds.clear();
    m_urlTexts.clear();
    m_urlTextAddress.clear();
    for (size_t left = m_pageUrls.size(); left > 0; --left) {
        if (left > 4) {
            PageUrl &ahead = m_pageUrls[left - 5];
            prefetchShared(ahead.url);
            prefetchShared(ahead.text);
            prefetchShared(ahead.parentKey);
        }
        m_pageUrls.pop_back();
    }
}

int HtmlParser::urlIdOf(std::string_view rawHref, int *hrefId) const
{
    // Keyed by the raw value in the tag.
    bool added = false;
    *hrefId = m_hrefIds.idOf(rawHref, &added);
    if (!added)
        return m_hrefAddresses[size_t(*hrefId)];
    // A plain value reads as its bytes: the text is built only for an href
    // that is no plain path.
    int id = notPlain;
    QString href;
    if (isPlain(rawHref)) {
        id = plainAddressId(QLatin1String(rawHref.data(), int(rawHref.size())));
    } else {
        href = attributeText(rawHref);
        if (std::all_of(href.cbegin(), href.cend(), [](QChar c) {
                return c.unicode() < 0x80;
            })) {
            const QByteArray ascii = href.toLatin1();
            id = plainAddressId(QLatin1String(ascii));
        }
    }
    if (id == notPlain) {
        if (href.isNull())
            href = QString::fromLatin1(rawHref.data(), int(rawHref.size()));
        id = resolvedAddressId(href);
    }
    m_hrefAddresses.push_back(id);
    return id;
}

namespace {

// Characters an address holds as they are written, in every form.
bool isUnreserved(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_'
        || u == '~' || u == '.';
}

// How a plain path reads each ASCII character.
enum PathCharacter : char
{
    Other,
    Unreserved,
    Dot,
    Slash,
    Hash
};
constexpr std::array<char, 128> pathCharacters = [] {
    std::array<char, 128> kinds {};
    for (int c = 0; c < 128; ++c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '~')
            kinds[size_t(c)] = Unreserved;
    }
    kinds['.'] = Dot;
    kinds['/'] = Slash;
    kinds['#'] = Hash;
    return kinds;
}();

// The length of a plain path at the start of an href (no query, percent
// sign, dot segment or other character that QUrl would encode or resolve),
// which is followed by the href's end or a "#"; -1 when the href starts
// with none.
template<typename Text> int plainPathLength(Text href)
{
    char previous = Slash; // a relative path's first segment too
    for (int i = 0; i < href.size(); ++i) {
        const ushort u = href[i].unicode();
        const char kind = u < 128 ? pathCharacters[u] : char(Other);
        // A segment that starts with a dot may be one that resolving removes.
        if (kind == Other || (kind == Dot && previous == Slash))
            return -1;
        if (kind == Hash)
            return i;
        previous = kind;
    }
    return href.size();
}

template<typename Text> bool plainFragment(Text fragment)
{
    for (int i = 0; i < fragment.size(); ++i) {
        if (!isUnreserved(QChar(fragment.at(i))))
            return false;
    }
    return true;
}

} // namespace

int HtmlParser::plainAddressId(QLatin1String href) const
{
    if (!m_data)
        return notPlain;
    const int length = plainPathLength(href);
    // Neither empty, nor a site's start page, nor another host's
    // ("//host/path").
    const bool absolute = length > 0 && href.at(0) == QLatin1Char('/');
    if (length <= 0 || (absolute && (length == 1 || href.at(1) == QLatin1Char('/'))))
        return notPlain;
    const PlainPathBase &base = plainPathBase();
    if (!base.usable || !(absolute || base.plainFolder))
        return notPlain;
    if (length < href.size()) {
        // A place inside the page, as linkUrl reads it.
        const QLatin1String fragment = href.mid(length + 1);
        if (!fragment.isEmpty() && plainFragment(fragment)
            && !(fragment.size() >= 2 && fragment.at(1) == QLatin1Char('!'))) {
            return -1;
        }
        return notPlain;
    }

    // Resolving gives the base's scheme and authority with the path joined
    // (the base's folder and the path, when it is relative), and no query:
    // the address's text is the base's with that path.
    const QString &folder = absolute ? QString() : base.folder;
    QString text = base.text % folder % href;
    bool added = false;
    const int textId = m_urlTexts.idOf(bytesOf(text), &added);
    if (!added) {
        // The address of another plain path of this base; else another
        // spelling, or a base since changed, is told apart by the QUrls.
        const int first = m_urlTextAddress[size_t(textId)];
        return m_pageUrls[size_t(first)].plainBase == base.generation ? first : notPlain;
    }
    const int id = int(m_pageUrls.size());
    m_urlTextAddress.push_back(id);
    m_pageUrls.emplace_back();
    PageUrl &address = m_pageUrls.back();
    address.url = base.address;
    address.pathAt = base.text.size();
    address.plainBase = base.generation;
    address.parentKey = base.parentKey;
    address.keyPathAt = address.pathAt;
    address.pathEndsWithSlash = href.endsWith(QLatin1Char('/'));
    address.text = std::move(text);
    return id;
}

int HtmlParser::resolvedAddressId(const QString &href) const
{
    const QUrl url = linkUrl(href);
    if (url.isEmpty() || !url.isValid())
        return -1;
    const HashedUrl key(url);
    const auto same = m_urlIds.constFind(key); // another spelling of an address met
    if (same != m_urlIds.constEnd())
        return same.value();
    // Or that of a plain path, with the same text.
    QString text = url.toString();
    bool added = false;
    const int textId = m_urlTexts.idOf(bytesOf(text), &added);
    if (!added) {
        const int first = m_urlTextAddress[size_t(textId)];
        if (m_pageUrls[size_t(first)].plainBase > 0 && addressUrl(m_pageUrls[size_t(first)]) == url) {
            m_urlIds.insert(key, first);
            return first;
        }
    }
    const int id = int(m_pageUrls.size());
    if (added)
        m_urlTextAddress.push_back(id);
    m_urlIds.insert(key, id);
    m_pageUrls.emplace_back();
    PageUrl &address = m_pageUrls.back();
    address.url = url;
    const QString path = url.path();
    address.parentKey = url.scheme() + QLatin1Char('\x01') + url.authority() + QLatin1Char('\x01') + path;
    address.pathEndsWithSlash = path.endsWith(QLatin1Char('/'));
    address.text = std::move(text);
    return id;
}

const QUrl &HtmlParser::addressUrl(PageUrl &address) const
{
    if (address.pathAt >= 0) {
        // The base with the path set, as linkUrl joins a plain path.
        address.url.setPath(address.text.mid(address.pathAt));
        address.pathAt = -1;
    }
    return address.url;
}

bool HtmlParser::isKnown(PageUrl &address) const
{
    // A known address has a known link's text: a QUrl is built for an
    // address of a plain path only when its text is among theirs.
    if (address.pathAt >= 0 && m_knownTexts.find(bytesOf(address.text)) < 0)
        return false;
    return m_knownUrls.contains(HashedUrl(addressUrl(address)));
}

bool HtmlParser::isPlainPath(QStringView href)
{
    return href.size() >= 2 && href.at(0) == QLatin1Char('/') && href.at(1) != QLatin1Char('/')
        && plainPathLength(href) == href.size();
}

bool HtmlParser::isPlainFragment(QStringView fragment)
{
    return plainFragment(fragment);
}

const HtmlParser::PlainPathBase &HtmlParser::plainPathBase() const
{
    PlainPathBase &base = m_plainPathBase;
    // Asked once per href: a base that shares its data with the one worked
    // out is that one (a QUrl changed since would have detached), known
    // without comparing them part by part. An equal base is shared for the
    // next href.
    if (base.known && (base.from.data_ptr() == m_data->baseUrl.data_ptr() || base.from == m_data->baseUrl)) {
        base.from = m_data->baseUrl;
        return base;
    }
    const int generation = base.generation + 1;
    base = PlainPathBase();
    base.known = true;
    base.generation = generation;
    base.from = m_data->baseUrl;
    QUrl address = m_data->baseUrl;
    const QString scheme = address.scheme();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || address.host().isEmpty()) {
        return base;
    }
    address.setPath(QString());
    address.setQuery(QString());
    address.setFragment(QString());
    base.address = linkAddress(address);
    base.text = base.address.toString();
    base.parentKey = scheme + QLatin1Char('\x01') + base.address.authority() + QLatin1Char('\x01');
    base.usable = true;
    // Resolving a relative path joins it to the base's path up to its last
    // "/" ("/" for a base without a path).
    const QString basePath = m_data->baseUrl.path(QUrl::FullyEncoded);
    base.folder = basePath.isEmpty() ? QStringLiteral("/") : basePath.left(basePath.lastIndexOf(QLatin1Char('/')) + 1);
    base.plainFolder = base.folder == QLatin1String("/") || isPlainPath(base.folder);
    return base;
}

} // namespace kv::scanner
