#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringMatcher>
#include <QUrl>
#include <QVector>

#include "common/sqlquery.h"
#include "common/worddictionary.h"
#include "scanner/blockpath.h"
#include "scanner/feedreader.h"
#include "scanner/htmldom.h"
#include "scanner/linkselection.h"
#include "scanner/nodemap.h"
#include "scanner/scannerrecords.h"
#include "scanner/textids.h"
#include "wordkit/stemmer.h"

namespace kv::scanner {

class DataBase;

// An address with its hash, worked out once: the link selection looks an
// address up in several tables (addresses of the page, known links), and
// hashing a QUrl hashes each of its parts.
struct HashedUrl
{
    HashedUrl() = default;
    explicit HashedUrl(const QUrl &address)
        : url(address)
        , hash(qHash(address, uint(qGlobalQHashSeed())))
    { }
    QUrl url;
    uint hash = 0;
    bool operator==(const HashedUrl &other) const { return hash == other.hash && url == other.url; }
};

inline uint qHash(const HashedUrl &address, uint /*seed: in the hash already*/ = 0)
{
    return address.hash;
}

// A link of the page stored in the last seven days: such an address is not new.
struct KnownLink
{
    QUrl url;
    quint32 hash = 0;
};

// One keyword of the page, stemmed; a ban keyword blocks the links that hold it.
struct KeywordRecord
{
    int id = 0;
    QString keyword;
    bool ban = false;
};

// The link extractor of kv_scanner: reads the HTML of one loaded page with
// htmlcxx, finds the page's marked blocks and reads their anchors and the
// items of the page's news feeds, keeps the links that are new and look like
// content links, and writes back the page's title and scan time, each block's
// recent history and the configuration's unread count and cookie.
//
// One object serves the scanner's main thread for the life of the process; it
// has its own database connection (made from "about/dbPath" of "configs.ini"
// when it is constructed).
//
// The page is read into the body tree, a copy of the page's body element with
// all its descendants; blocks and anchors are only ever looked for there. The
// strings taken from the DOM are converted from the local 8-bit encoding, in
// which the page loader hands the page over.
class HtmlParser : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HtmlParser)

public:
    // Installs the crash handler, opens the database connection and reads the
    // advertising lists "sadvs.txt" and "ladvs" of the working folder.
    HtmlParser();
    ~HtmlParser() override;

    // ---- The parse flow -------------------------------------------------

    // Parses one loaded page: the body, the page's blocks, the link filters and
    // the feed items; selects the new links of the usable blocks (or of the
    // whole body on a first scan or when the page has no usable block) and
    // writes the results back. Sets the record's `changes` to the number of
    // links found and empties its `rss`. The record must stay valid during the
    // call; the parser keeps no use of it afterwards but for links().
    void parse(ScannerData *data);
    // The links of the last parse (implicitly shared).
    LinkList links() const { return m_links; }

    // Reads the page's blocks and resolves their paths; clears wholeBody when
    // the page has a block that is not a ban block.
    void loadBlocks();
    const QList<BlockRecord> &blocks() const { return m_blocks; }
    // Writes the page's title and scan time, the blocks' samples and broken
    // flags, and the configuration's unread count and cookie.
    void saveResults();

    // ---- Link selection -------------------------------------------------

    // Appends the new links among the anchors under root (a block's element or
    // the body) to links(), each with the channel id, and counts them in the
    // record's `changes`.
    void checkLink(HtmlNode root, int channelId);
    // Whether the element is, or lies inside, a resolved ban block; never on a
    // first scan.
    bool isInBannedBlock(HtmlNode element) const;
    // Whether the anchor stands in running text: a text beside it, directly in
    // its parent, is longer than its title.
    static bool isInContext(HtmlNode a, const QString &title);
    // The identity of a link between devices: the MD5, in lower-case hex, of the
    // page's address, the link's address and the link's hash in decimal.
    static QString syncHash(const QUrl &pageUrl, const QUrl &linkUrl, quint32 hash);

    // ---- Link filters ---------------------------------------------------

    // The page's links stored in the last 604800 s before its scan time.
    void loadKnownLinks();
    // The entries of table `spam`; empty or blank entries are left out.
    void loadSpam();
    // The page's keywords, stemmed; sets the positive-keyword flag when one of
    // them is no ban keyword.
    void loadKeywords();
    const QVector<KnownLink> &knownLinks() const { return m_knownLinks; }
    const QStringList &spam() const { return m_spam; }
    const QList<KeywordRecord> &keywords() const { return m_keywords; }
    bool hasPositiveKeyword() const { return m_positiveKeyword; }

    // Whether a spam entry occurs in the text (case-sensitive).
    bool isSpam(const QString &text) const;
    // A bit for each character of the text, by its code's last six bits: a
    // text holds another only if its bits hold the other's.
    static quint64 characterBits(QStringView text);
    // Whether a link title passes the page's keywords; a link that fails is
    // stored as read. A title word matches a keyword when it begins with the
    // keyword's stem or has that stem itself. Every word/keyword match is
    // logged and the last decides.
    bool checkKeywords(const QString &title) const;

    // The advertising lists of the working folder: "sadvs.txt" (site "##"
    // selector, one a line) and "ladvs" (one pattern a line). They are kept as
    // read and filter nothing.
    void readAdvertisingLists(const QString &folder = QString());
    const QHash<QString, QString> &siteAdverts() const { return m_siteAdverts; }
    const QList<QRegularExpression> &linkAdverts() const { return m_linkAdverts; }

    // ---- The page being parsed ------------------------------------------

    // The record of the page being parsed: base URL, page id and scan time for
    // the anchors, the feed documents for parseRss. The caller keeps ownership.
    void setData(ScannerData *data) { m_data = data; }
    ScannerData *data() const { return m_data; }

    // Parses the HTML (up to its first zero byte, bytes unchanged) and copies
    // the first "body" element that follows the "head" element, with all its
    // descendants, into the body tree. False, with an empty body tree, when the
    // document has no head or no body after it.
    bool readBody(const QByteArray &content);
    void clearBody();
    // The body element (root of the body tree); none before readBody.
    HtmlNode body() const;
    const HtmlTree &bodyTree() const { return m_bodyTree; }

    // 1 while the page has no usable block and is read over its whole body;
    // only then are nofollow anchors and anchors inside "noindex" passed over.
    bool wholeBody() const { return m_wholeBody; }
    void setWholeBody(bool wholeBody) { m_wholeBody = wholeBody; }

    // ---- Block paths ----------------------------------------------------

    // The element of the body tree that a block path names, or none. The first
    // selector is read in the nth-child form (or the class form when
    // nthChildForm is false); when one of its steps finds nothing, the second
    // selector is read in the class form. A missing id or a selector without
    // steps ends the search at once.
    HtmlNode findBlock(const QString &path, bool nthChildForm = true) const;

    // ---- Feed items -----------------------------------------------------

    // Reads the items of the record's feed documents, last document first, and
    // empties the record's feed list. Each item gives url, href, title,
    // description (cut after about 250 characters), hash, pageId and date.
    QList<AnchorRecord> parseRss();
    // The plain text of a feed element whose content may hold markup, escaped
    // or not: entities decoded, the markup dropped, white space simplified.
    QString decodedText(HtmlNode element);

    // ---- Reading elements and anchors -----------------------------------

    // Lower-cased tag name; empty for text nodes and comments.
    static QString tagName(HtmlNode node);
    // The attribute's value, white space simplified and "&amp;" decoded; empty
    // when it is missing or the node is no element. The name is looked up as
    // given (the DOM keeps attribute names lower-cased).
    static QString attribute(HtmlNode node, const QString &name);
    // The text of the element's descendants: every child element adds one
    // space, scripts, styles, form fields and the like add nothing; character
    // references decoded. Not simplified.
    static QString nodeText(HtmlNode element);
    // Number of the node's descendants at every depth.
    static int descendantCount(HtmlNode node);

    // The absolute http(s) address of an href, or an empty QUrl when it is no
    // link candidate (other schemes, a site's start page, a local fragment).
    QUrl linkUrl(const QString &href) const;
    // The record of one <a> element; an empty url when it is no link candidate.
    AnchorRecord readAnchor(HtmlNode a) const;
    // The visual group of an anchor: its font size, weight, family and colour
    // and the tag names of its ancestors, joined by "-".
    static QString styleKey(HtmlNode a);

private:
    void log(const QString &message) const;
    // Lets go of the last page's links.
    void releaseLinks();
    // The stems of a lower-cased title word (of its parts, where separators
    // part it), cached.
    const QStringList &stemsOf(QStringView word) const;
    // checkKeywords with the title lower-cased already.
    bool checkLowerKeywords(const QString &title, const QString &lower) const;
    // The keywords a lower-cased title word matches, as bits in the keywords'
    // order (bit k for keyword k).
    quint64 keywordsOf(QStringView word) const;
    // Whether the word matches the keyword; stems gets the word's stems when
    // they are needed and it has none yet.
    bool wordMatches(QStringView word, const QString &keyword, const QStringList **stems) const;

    // What the link selection asks of an element's ancestors (the element
    // included), worked out once per element and page: the tag names from the
    // element up as one id, whether one is "noindex", whether one is the
    // element of a resolved ban block, and the offset of the innermost "a"
    // among them (0 with none).
    struct AncestorInfo
    {
        int chain = 0;
        bool noindex = false;
        bool banned = false;
        unsigned anchorOffset = 0;
    };
    using TreeNode = tree_node_<htmlcxx::HTML::Node>;
    AncestorInfo ancestorInfo(HtmlNode node) const;
    // Forgets what was worked out of the page: the tree or its blocks
    // changed.
    void forgetPage();
    // The length of the longest text directly in the element, simplified,
    // "&nbsp;" read as a space; -1 with none. Cached per element.
    int longestText(HtmlNode parent) const;
    static int longestTextOf(HtmlNode parent);

    // An address met on the page being parsed, with what the link selection
    // asks of it, worked out once per page.
    struct PageUrl
    {
        // Made from a plain href (plainAddressId), the address's QUrl is
        // built when it is first asked for (addressUrl): until then url is
        // the base it joins and pathAt the place in text where its path
        // begins; -1 once url is the address.
        QUrl url;
        int pathAt = -1;
        // The generation of the base a plain href joined (PlainPathBase), 0
        // for an address made from its QUrl. Such an address is the first of
        // the page with its text.
        int plainBase = 0;
        QString text; // url.toString()
        // Scheme, authority and path, for the parent test. Made from a plain
        // href, it is the base's part, which the path in text from keyPathAt
        // follows; keyPathAt is -1 for a key that is whole.
        QString parentKey;
        int keyPathAt = -1;
        bool pathEndsWithSlash = false;
        int known = -1; // among the known links: 1 or 0, -1 before it is asked
        int feed = -2; // its first feed item, -1 for none, -2 before it is asked
        // For the parent test (addPrefixes): the ids of the key's prefixes
        // that end with "/", in m_prefixLists from prefixAt on, and the id of
        // the prefix its children's keys begin with; -1 before they are asked.
        int prefixAt = 0;
        int prefixCount = 0;
        int childPrefix = -1;
    };
    void addPrefixes(PageUrl &address) const;
    // The id of the address an href names (linkUrl), the same for every
    // spelling of one address; -1 when it is no link candidate. The href as
    // the raw value of the anchor's tag; hrefId gets the id of the href, whose
    // text as attribute() reads it is hrefText(hrefId).
    // The ids and addresses last as long as the page.
    int urlIdOf(std::string_view rawHref, int *hrefId) const;
    // urlIdOf for an href that is a plain path the base joins, without a
    // QUrl; notPlain when the href is no such path. The href's text is
    // ASCII: one with other characters is no plain path.
    static constexpr int notPlain = -2;
    int plainAddressId(QLatin1String href) const;
    // urlIdOf for any href, through its QUrl (linkUrl).
    int resolvedAddressId(const QString &href) const;
    const QUrl &addressUrl(PageUrl &address) const;
    // Whether the address is among the known links.
    bool isKnown(PageUrl &address) const;
    // The UTF-16 code units of a text as bytes: equal texts, equal bytes.
    static std::string_view bytesOf(const QString &text)
    {
        return std::string_view(reinterpret_cast<const char *>(text.constData()), size_t(text.size()) * sizeof(QChar));
    }
    // Built when it is asked for: most hrefs of a page give no link.
    QString hrefText(int hrefId) const { return dom::attributeText(m_hrefIds.text(hrefId)); }
    void forgetAddresses() const;
    // What a plain absolute path ("/a/b.html": no query, percent sign, dot
    // segment or other character that QUrl would encode or resolve) joins
    // with the page's base address: the base with the path left to set, its
    // text and its parent key without the path. `usable` is false when the
    // base is no http(s) address with a host. A plain relative path
    // ("b.html", "a/b/") joins the base's folder when that is plain too.
    // Each base worked out has a generation of its own, from 1.
    struct PlainPathBase
    {
        bool known = false;
        QUrl from; // the base it was worked out for
        int generation = 0;
        bool usable = false;
        QUrl address;
        QString text;
        QString parentKey;
        QString folder; // the base's path up to its last "/"
        bool plainFolder = false;
    };
    const PlainPathBase &plainPathBase() const;
    static bool isPlainPath(QStringView href);
    static bool isPlainFragment(QStringView fragment);

    // What reading an anchor gives besides its candidate.
    struct AnchorReading
    {
        HtmlNode styleElement;
        std::optional<std::string_view> weight; // "kv-fw" of the style element
        // The anchor's own "kv-fs", "kv-fw", "kv-ff" and "kv-cl", each
        // followed by "-" (as styleKey begins), in UTF-8: an id per page for
        // each such text (styleIdOf).
        int style = -1;
    };
    int styleIdOf(const std::string &style) const;
    // The anchor as the link selection weighs it: what readAnchor reads but
    // the title's hash, word count and font weight. False when the anchor is
    // no link candidate.
    bool readCandidate(HtmlNode a, LinkCandidate *candidate, AnchorReading *reading) const;
    // The record of a candidate, without hash, word count and font weight.
    AnchorRecord recordOf(const LinkCandidate &candidate, int channelId) const;
    static QString syncHash(const QByteArray &pageUrl, const QString &linkUrl, quint32 hash);
    // The phases of checkLink: the anchors under root by address and style,
    // the anchors of the style groups that are navigation rather than
    // content, and one decision per address.
    AnchorGroups &collectAnchors(HtmlNode root) const;
    static void markTrash(AnchorGroups &found);
    void decideAddresses(AnchorGroups &found, int channelId);

    // The page's DOM parser; the body is taken out of its tree.
    DomParser m_domParser;
    std::string m_input;
    // The page of the current parse (not owned) and its body tree.
    ScannerData *m_data = nullptr;
    HtmlTree m_bodyTree;
    std::vector<HtmlNode> m_bodyAnchors; // the body's "a" elements, in document order
    BlockFinder m_blockFinder;
    bool m_wholeBody = true;
    FeedReader m_feeds;

    // Per-parse lists that the parse flow fills and reads: the page's blocks,
    // its feed items and the new links found.
    QList<BlockRecord> m_blocks;
    QList<AnchorRecord> m_rssItems;
    LinkList m_links;

    // The link filters of the page being parsed.
    // Emptied after each parse with their room kept: the next page's week of
    // links is about as many.
    QVector<KnownLink> m_knownLinks;
    QSet<HashedUrl> m_knownUrls;
    // Stored address -> its parsed form and the load that last asked for it.
    struct ParsedKnown
    {
        HashedUrl url;
        int load = 0; // the last load that asked for it
    };
    QHash<QString, ParsedKnown> m_parsedKnown;
    // The texts (bytesOf) of the addresses in m_parsedKnown: an address
    // whose text is none of them is no known link.
    TextIds m_knownTexts;
    int m_knownLoads = 0;
    void clearKnownLinks();
    QStringList m_spam;
    std::vector<QStringMatcher> m_spamMatchers;
    std::vector<quint64> m_spamCharacters; // per entry: characterBits of its text
    QList<KeywordRecord> m_keywords;
    bool m_positiveKeyword = false;
    mutable Stemmer m_stemmer;
    mutable QHash<QString, QStringList> m_wordStems;
    // Word (its UTF-16 code units as bytes) -> the keywords it matches, as
    // bits in the keywords' order, for the keywords m_wordKeywordsFor.
    mutable TextIds m_wordIds;
    mutable std::vector<quint64> m_wordKeywords; // per word id
    QStringList m_wordKeywordsFor;

    // Per page: see ancestorInfo and longestText.
    mutable NodeMap<AncestorInfo> m_ancestorInfo;
    // A chain's key (the id of the chain above, as bytes, and the tag name)
    // -> its id - 1.
    mutable TextIds m_chainIds;
    mutable std::string m_chainKey; // room kept for the key looked up
    mutable std::vector<const TreeNode *> m_unknownAncestors; // room kept from call to call
    mutable NodeMap<int> m_longestText;
    // The addresses of the hrefs met on the page (urlIdOf).
    mutable TextIds m_hrefIds; // raw href -> its place in m_hrefAddresses
    mutable std::vector<int> m_hrefAddresses; // the address id of each href
    mutable QHash<HashedUrl, int> m_urlIds; // the addresses made from their QUrl, and those compared
    // An address's text (bytesOf) -> the first address with it.
    mutable TextIds m_urlTexts;
    mutable std::vector<int> m_urlTextAddress;
    mutable std::vector<PageUrl> m_pageUrls;
    mutable AnchorGroups m_found; // the anchors of the block being checked
    // The prefixes of the addresses' keys (addPrefixes) and, per block, how
    // many of its addresses' keys each begins and equals.
    mutable TextIds m_prefixIds;
    mutable std::vector<int> m_prefixLists;
    mutable std::string m_childPrefix; // room kept for the key's bytes
    std::vector<int> m_prefixesBegun;
    std::vector<int> m_prefixesEqual;
    mutable PlainPathBase m_plainPathBase;
    mutable std::unordered_map<std::string, int> m_styleIds;
    // The raw values of the style's attributes (readCandidate), each set met
    // on the page with the id of its style.
    mutable TextIds m_rawStyleIds;
    mutable std::vector<int> m_rawStyleStyles;
    // Room kept from anchor to anchor for the raw text of an anchor's title
    // and its style.
    mutable std::string m_rawTitle;
    mutable std::string m_style;
    mutable std::string m_rawStyle;
    QByteArray m_pageText; // the page's address, written out in the local 8-bit encoding

    // The advertising lists, read once.
    QHash<QString, QString> m_siteAdverts;
    QList<QRegularExpression> m_linkAdverts;

    // The parser's own connection and its pending writes.
    std::unique_ptr<DataBase> m_db;
    QList<SqlQuery> m_pending;
    // The word dictionary the parser holds for the life of the process; it
    // loads the process's word cache when none is loaded yet. Links are
    // ranked by the link store, not here.
    WordDictionary m_dictionary;
};

} // namespace kv::scanner
