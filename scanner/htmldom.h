#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <QString>

#include <htmlcxx/html/ParserDom.h>

#include "scanner/scannerrecords.h"

namespace kv::scanner {

// The attributes of an element's opening tag (a DOM node's text), read in
// place one after the other, without building a map. They read as htmlcxx's
// Node::parseAttributes reads them: a name is a run of letters, digits and
// "-"; other characters before a name are passed over; a value stands after
// "=" in quotes (white space at its ends taken off) or up to white space or
// ">"; nothing is decoded. A quote left open ends the value at the next space
// or ">" (or ends the reading when no ">" follows). Where a name occurs twice
// the first counts (see find). Character classes and case follow the
// process's locale, as the DOM's do.
class TagAttributes
{
public:
    explicit TagAttributes(std::string_view tag);

    // Moves to the next attribute; false at the end.
    bool next();
    // The current attribute's name as written, and its value (empty when it
    // has none).
    std::string_view name() const { return m_name; }
    std::string_view value() const { return m_value; }
    // Whether the name, lower-cased, equals `lower`. Names of other lengths,
    // the most a reader asks about, are told apart without a call.
    bool nameIs(std::string_view lower) const { return m_name.size() == lower.size() && lowerNameIs(lower); }

    // The value of the tag's first attribute named `lower` (a lower-case name),
    // or none when the tag has no such attribute.
    static std::optional<std::string_view> find(std::string_view tag, std::string_view lower);

private:
    // nameIs for a name as long as `lower`.
    bool lowerNameIs(std::string_view lower) const;

    const char *m_at = nullptr;
    const char *m_end = nullptr;
    std::string_view m_name;
    std::string_view m_value;
};

// Nodes of DOM trees kept for the next parse. The nodes a parse hands out are
// listed in the order it hands them out, each with its strings' room counted
// while the parse fills it; the next parse takes them all back from that list,
// without walking the last page's trees, and builds its own tree from them
// (and into the room their strings already have) rather than asking the heap
// for every node anew. So every tree built from a parse must be emptied, not
// freed, before the next parse begins. What the pool keeps is bounded: nodes
// beyond spareBytes (counted with their strings' room) and strings longer
// than longString are given back to the heap.
class NodePool
{
public:
    using TreeNode = tree_node_<htmlcxx::HTML::Node>;
    static constexpr size_t spareBytes = 16 * 1024 * 1024;
    static constexpr size_t longString = 512;

    NodePool() = default;
    // Frees the spare nodes and those handed out: no tree may hold any of
    // them any more.
    ~NodePool();
    NodePool(const NodePool &) = delete;
    NodePool &operator=(const NodePool &) = delete;

    // A node with a constructed Node, unlinked; its fields hold whatever they
    // held, to be set by the caller.
    TreeNode *take();
    // Lists a node taken and just filled, its room counted now; the number
    // returned names it to grew().
    size_t lend(TreeNode *node);
    // A string of a listed node got new room, `before` being its old room.
    void grew(size_t lent, const std::string &text, size_t before);
    // Every node handed out since the last call back into the pool (or to
    // the heap). Nothing may point into them any more.
    void takeBack();
    size_t spareCount() const { return m_spare.size() - m_next; }

private:
    static void release(TreeNode *node);

    struct Spare
    {
        TreeNode *node;
        size_t bytes; // the node with its strings' room, as counted in m_bytes
        bool trim = false; // a string longer than longString, to give back
    };
    std::vector<Spare> m_spare; // those from m_next on are spare, in the order to take them
    size_t m_next = 0;
    std::vector<Spare> m_lent;
    std::vector<size_t> m_trims; // the lent nodes with a long string
    size_t m_bytes = 0;
    size_t m_lentBytes = 0; // the lent nodes' bytes
};

// htmlcxx's DOM parser made safe against hostile documents, and reading the
// bytes itself: htmlcxx's reading copies every token's bytes three or four
// times on the heap before a tree node holds them, where this one writes them
// straight into the room of a node kept from the last parse. Its tokens are
// htmlcxx's, cut at the same places with the same fields (the character
// classes and case of the process's locale included). On top of that:
// - no element lies deeper than depthLimit: past it, every start and end tag
//   but those of anchors is dropped and the text kept, so an anchor deep
//   inside is still read, and the tree is never deeper than the limit plus
//   one anchor (htmlcxx frees its trees one call per level);
// - an end tag that closes several elements left open (an unclosed "li",
//   say) takes them apart in time linear in their content; htmlcxx itself
//   spends time quadratic in their number;
// - with void elements on, the elements that never hold content in HTML
//   ("br", "img", "input" and the like) are closed where they open, as the
//   web engine closes them, rather than holding the rest of the document
//   until an ancestor closes.
// Otherwise the tree is the one htmlcxx builds, node for node (text nodes and
// comments without a tag name). Nodes are in document order in the tree, and
// their offsets grow in that order.
class DomParser : public htmlcxx::HTML::ParserDom
{
public:
    static constexpr int depthLimit = 4096;

    enum class VoidElements
    {
        Html, // every void element of HTML
        Feed, // the same but "link" and "source", which hold text in a feed
        None, // as htmlcxx: every start tag opens an element
    };

    explicit DomParser(VoidElements voids = VoidElements::Html);
    ~DomParser() override;

    // Reads the document into the tree. htmlcxx's own reading (parse) gives
    // the same tree, slower.
    const HtmlTree &parseTree(const std::string &html);
    // The tree of the last parse, to take the body out of.
    HtmlTree &document() { return mHtmlTree; }
    // Whether the last parse met the depth limit.
    bool reachedDepthLimit() const { return m_reachedLimit; }
    // The elements of the last parse whose opening tag may hold an "id"
    // (dom::mayHaveId), in document order: an index of ids need not walk the
    // whole tree.
    const std::vector<HtmlNode> &elementsWithId() const { return m_withId; }
    // The "a" elements of the last parse, in document order.
    const std::vector<HtmlNode> &anchors() const { return m_anchors; }
    // Moves the element with its descendants out of the last document into
    // `part`, an empty tree of its own (the body, say). Its nodes stay the
    // parser's: the next parse takes them back and empties `part` first, and
    // so does the parser's end. A part must not be destroyed while it holds
    // them, unless the parser is gone already: hand it back first.
    void moveOut(HtmlTree &part, HtmlNode element);
    // Empties a part moved out of the last document; its nodes go back with
    // the next parse.
    void recycle(HtmlTree &part);

protected:
    // htmlcxx's reading hands its tokens over here.
    void beginParsing() override;
    void foundTag(htmlcxx::HTML::Node node, bool isEnd) override;
    void foundText(htmlcxx::HTML::Node node) override;
    void foundComment(htmlcxx::HTML::Node node) override;

private:
    // The bytes' classes and lower case as htmlcxx asks the C library for
    // them: with a char, so that a byte above 0x7f is a negative number.
    struct ByteClasses
    {
        enum : unsigned char
        {
            Alpha = 1,
            Alnum = 2,
            Space = 4,
        };
        std::array<unsigned char, 256> of {};
        std::array<int, 256> lower {};
        std::string locale; // the name of the locale they were built in
        bool loaded = false;
        void load(); // from the process's locale, now
        bool is(char c, unsigned char cls) const { return (of[static_cast<unsigned char>(c)] & cls) != 0; }
    };

    // The reading of the bytes, token by token.
    void read(const char *first, const char *last);
    const char *skipTag(const char *at, const char *last) const;
    const char *skipComment(const char *at, const char *last) const;
    const char *endOfLiteral(const char *at, const char *last, const char *name) const;
    // Hands over the tag [at, end); the name of the element whose content is
    // read as text up to its end tag when it opens one, else null.
    const char *readTag(const char *at, const char *end, unsigned offset);

    // The tree built from the tokens.
    void addTag(std::string_view text, std::string_view name, bool isEnd, unsigned offset);
    // A text or a comment, without a tag name.
    void addUnnamed(std::string_view text, unsigned offset, bool comment);
    // Appends a node to the current element, its strings written into the
    // room of a node of the pool.
    HtmlNode appendNode(std::string_view text, std::string_view name, unsigned offset, bool isTag, bool isComment);
    void openElement(std::string_view text, std::string_view name, unsigned offset);
    void closeCurrent(); // leaves the current element open, as htmlcxx does at the end
    void closeElements(std::string_view text, std::string_view name, unsigned offset);
    bool isVoid(const std::string &name) const;
    // Every tree that holds nodes of the last parse left empty, none freed.
    void emptyTrees();

    NodePool m_pool;
    ByteClasses m_classes;
    std::vector<HtmlTree *> m_parts; // trees holding parts of the last document
    // The open elements, outermost first: the pool's number of each and its
    // name's count in m_open.
    struct OpenElement
    {
        size_t lent;
        int *count;
    };
    std::vector<OpenElement> m_openElements;
    size_t m_lastLent = 0; // the pool's number of the node appended last
    VoidElements m_voids;
    int m_depth = 0;
    bool m_reachedLimit = false;
    bool m_deepAnchor = false; // an anchor opened past the limit is the current element
    std::string m_name; // the lower-cased name of the tag at hand
    // Open elements by lower-cased tag name: an end tag no open element
    // matches is known at once. The names stay from parse to parse.
    std::unordered_map<std::string, int> m_open;
    // Start tags dropped past the limit, innermost last, and their counts: their
    // end tags are dropped too.
    std::vector<std::string> m_dropped;
    std::unordered_map<std::string, int> m_droppedCount;
    std::vector<HtmlNode> m_path;
    std::vector<HtmlNode> m_withId;
    std::vector<HtmlNode> m_anchors;
};

// Reading htmlcxx's DOM of a loaded page: nodes, tag names, attributes and
// texts. The strings taken from the DOM are in the local 8-bit encoding, in
// which the page loader hands the page over.
namespace dom {

constexpr std::string_view idName("id");
constexpr std::string_view className("class");
constexpr std::string_view hrefName("href");
constexpr std::string_view relName("rel");
constexpr std::string_view sizeName("kv-fs");
constexpr std::string_view weightName("kv-fw");
constexpr std::string_view familyName("kv-ff");
constexpr std::string_view colourName("kv-cl");

QString fromDom(std::string_view text);

inline bool isElement(const HtmlNode &node)
{
    return node->isTag();
}

inline bool isTextNode(const HtmlNode &node)
{
    return !node->isTag() && !node->isComment();
}

inline HtmlNode parentOf(const HtmlNode &node)
{
    return HtmlNode(node.node->parent);
}

// A fresh position on the node: a caller's iterator may carry a pending
// "skip the children" mark that would cut a walk short.
inline HtmlNode at(const HtmlNode &node)
{
    return HtmlNode(node.node);
}

// The node that follows the node's subtree in document order.
HtmlNode afterSubtree(const HtmlNode &node);

// Asks for the memory of a node, to be read (or written) soon: a walk over
// nodes scattered in memory need not wait for each in turn.
inline void prefetchNode(const tree_node_<htmlcxx::HTML::Node> *node)
{
    const auto first = reinterpret_cast<uintptr_t>(node) & ~uintptr_t(63);
    const auto last = reinterpret_cast<uintptr_t>(node) + sizeof(*node) - 1;
    for (uintptr_t line = first; line <= last; line += 64)
        __builtin_prefetch(reinterpret_cast<const void *>(line));
}

// The same for what reading an element asks next, once its own memory is at
// hand: its tag's text, its first child and its parent.
inline void prefetchContent(const tree_node_<htmlcxx::HTML::Node> *node)
{
    const std::string &text = node->data.text();
    for (size_t at = 0; at < text.size(); at += 64)
        __builtin_prefetch(text.data() + at);
    if (node->first_child)
        prefetchNode(node->first_child);
    if (node->parent)
        prefetchNode(node->parent);
}

// Asks for the shared data of a Qt value (a QString, a QUrl), whose release
// writes it.
template<typename Shared>
inline void prefetchShared(Shared &value)
{
    __builtin_prefetch(value.data_ptr(), 1);
}

// The bytes up to the first zero byte, as the DOM parser takes them.
std::string domInput(const QByteArray &bytes);
size_t lengthBeforeZero(const QByteArray &bytes);

// The raw value of an element's attribute, as it stands in the element's tag,
// or none. Read from the tag's text on every call: most elements are never
// asked, and those that are have few attributes.
std::optional<std::string_view> rawAttribute(const HtmlNode &node, std::string_view name);

// The raw values of several attributes of an element, read in one pass.
template<size_t N>
std::array<std::optional<std::string_view>, N> rawAttributes(
    const HtmlNode &node, const std::array<std::string_view, N> &names)
{
    std::array<std::optional<std::string_view>, N> values;
    if (!node->isTag())
        return values;
    TagAttributes attributes(node->text());
    size_t missing = N;
    while (missing > 0 && attributes.next()) {
        for (size_t i = 0; i < N; ++i) {
            if (!values[i] && attributes.nameIs(names[i])) {
                values[i] = attributes.value();
                --missing;
                break;
            }
        }
    }
    return values;
}

// Whether a raw value reads the same after conversion, simplification and
// decoding of "&amp;": ASCII without "&", other white space than single
// spaces between words, or spaces at its ends.
bool isPlain(std::string_view raw);

// An attribute value as the parser hands it out: converted, simplified, with
// "&amp;" decoded.
QString attributeText(std::string_view raw);
QString attributeOf(const HtmlNode &node, std::string_view name);

// Whether the raw text of an opening tag may hold an "id" attribute.
bool mayHaveId(const std::string &tag);

// ASCII case-insensitive equality of a DOM name and a lower-case name.
bool sameName(const std::string &name, const char *lower);

// Elements whose content is no link text.
bool isSilentElement(const HtmlNode &node);

// Whether a text node holds anything but white space.
bool hasVisibleText(const std::string &text);

// An "a" element, whatever the case the page wrote it in.
bool isAnchor(const HtmlNode &node);

// Lower-cased tag name; empty for text nodes and comments.
QString tagName(HtmlNode node);
// The attribute's value, white space simplified and "&amp;" decoded; empty
// when it is missing or the node is no element. The name is looked up as
// given (the DOM keeps attribute names lower-cased).
QString attribute(HtmlNode node, const QString &name);
// The text of the element's descendants: every child element adds one
// space, scripts, styles, form fields and the like add nothing; character
// references decoded. Not simplified.
QString nodeText(HtmlNode element);
// Number of the node's descendants at every depth.
int descendantCount(HtmlNode node);

// The text with its character references decoded: every named reference of
// HTML 4 and every numeric one, decimal or hexadecimal, each ended by ";"
// ("&nbsp;" gives a plain space). A reference to no character gives U+FFFD;
// anything else that starts with "&" stays as it stands.
QString decodeReferences(const QString &text);

} // namespace dom

} // namespace kv::scanner
