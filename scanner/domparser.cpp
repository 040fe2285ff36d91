#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <cstring>
#include <new>
#include <utility>

#include <strings.h>

#include "scanner/htmldom.h"

namespace kv::scanner {

namespace {

// A tag name as the DOM compares names (case-insensitively, by the process's
// locale), written into `lower`.
void lowerInto(std::string &lower, std::string_view name)
{
    lower.resize(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c >= 'A' && c <= 'Z')
            lower[i] = char(c - 'A' + 'a');
        else if (static_cast<unsigned char>(c) >= 0x80)
            lower[i] = char(std::tolower(static_cast<unsigned char>(c)));
        else
            lower[i] = c;
    }
}

// Sets a string to the bytes, in the room it has (an append is the shortest
// way the library takes there).
void setString(std::string &to, std::string_view bytes)
{
    to.clear();
    to.append(bytes.data(), bytes.size());
}

bool isAnchorName(const std::string &lower)
{
    return lower.size() == 1 && lower[0] == 'a';
}

// htmlcxx's Node sets its strings from whole strings only. A class derived
// from it may name its fields, which lets the parser write a token's bytes
// straight into the room of a tree node's strings.
struct NodeFields : htmlcxx::HTML::Node
{
    // Writes a token into the node, into the room its strings have: the
    // fields htmlcxx's reading gives the token's node.
    static void set(htmlcxx::HTML::Node &node,
        std::string_view text,
        std::string_view name,
        unsigned offset,
        bool isTag,
        bool isComment)
    {
        setString(node.*(&NodeFields::mText), text);
        setString(node.*(&NodeFields::mTagName), name);
        (node.*(&NodeFields::mClosingText)).clear();
        std::map<std::string, std::string> &attributes = node.*(&NodeFields::mAttributes);
        if (!attributes.empty())
            attributes.clear();
        node.offset(offset);
        node.length(unsigned(text.size()));
        node.isTag(isTag);
        node.isComment(isComment);
    }

    // The text of an end tag becomes the closing text of its element.
    static void setClosingText(htmlcxx::HTML::Node &element, std::string_view endTag)
    {
        setString(element.*(&NodeFields::mClosingText), endTag);
    }

    // Asks for the memory of a node's strings, to be written.
    static void prefetchStrings(const htmlcxx::HTML::Node &node)
    {
        for (std::string Node::*field : { &NodeFields::mText, &NodeFields::mClosingText, &NodeFields::mTagName })
            __builtin_prefetch((node.*field).data(), 1);
    }

    // The room a node's strings hold, and whether one holds more than `limit`.
    static size_t room(const htmlcxx::HTML::Node &node, size_t limit, bool &overLimit)
    {
        size_t room = 0;
        for (std::string Node::*field : { &NodeFields::mText, &NodeFields::mClosingText, &NodeFields::mTagName }) {
            const size_t capacity = (node.*field).capacity();
            overLimit = overLimit || capacity > limit;
            room += capacity;
        }
        return room;
    }

    // The room a node's strings hold; strings longer than `limit` give theirs
    // back first.
    static size_t trimmedRoom(htmlcxx::HTML::Node &node, size_t limit)
    {
        size_t room = 0;
        for (std::string Node::*field : { &NodeFields::mText, &NodeFields::mClosingText, &NodeFields::mTagName }) {
            std::string &text = node.*field;
            if (text.capacity() > limit)
                std::string().swap(text);
            room += text.capacity();
        }
        return room;
    }
};

// Elements that never hold content in HTML.
constexpr std::string_view voidElements[] = {
    "br", "hr", "img", "wbr", "input", "meta", "link", "area", "col", "embed", "param", "source", "track"
};

} // namespace

// ---- NodePool -----------------------------------------------------------------

NodePool::~NodePool()
{
    for (size_t at = m_next; at < m_spare.size(); ++at)
        release(m_spare[at].node);
    for (const Spare &lent : m_lent)
        release(lent.node);
}

NodePool::TreeNode *NodePool::take()
{
    if (m_next == m_spare.size()) {
        TreeNode *node = std::allocator<TreeNode>().allocate(1);
        new (&node->data) htmlcxx::HTML::Node();
        return node;
    }
    // The node's room as it was counted when it was kept: nothing changed it
    // since, and its strings need not be read while the node is cold.
    const Spare spare = m_spare[m_next++];
    m_bytes -= spare.bytes;
    // The spare nodes are cold, the last page's: the parse fills them one
    // after the other, so the memory of those it fills next is asked for
    // now, while it reads on. The node after next, whole; the next one's
    // strings (its own lines asked for at the last call), to be written.
    if (m_next + 1 < m_spare.size())
        dom::prefetchNode(m_spare[m_next + 1].node);
    if (m_next < m_spare.size())
        NodeFields::prefetchStrings(m_spare[m_next].node->data);
    return spare.node;
}

size_t NodePool::lend(TreeNode *node)
{
    Spare lent { node, sizeof(TreeNode) };
    lent.bytes += NodeFields::room(node->data, longString, lent.trim);
    m_lentBytes += lent.bytes;
    if (lent.trim)
        m_trims.push_back(m_lent.size());
    m_lent.push_back(lent);
    return m_lent.size() - 1;
}

void NodePool::grew(size_t lent, const std::string &text, size_t before)
{
    Spare &record = m_lent[lent];
    record.bytes += text.capacity() - before;
    m_lentBytes += text.capacity() - before;
    if (!record.trim && text.capacity() > longString) {
        record.trim = true;
        m_trims.push_back(lent);
    }
}

void NodePool::release(TreeNode *node)
{
    node->data.~Node();
    std::allocator<TreeNode>().deallocate(node, 1);
}

void NodePool::takeBack()
{
    // Only nodes with a long string are read again, to trim them.
    for (const size_t at : m_trims) {
        Spare &record = m_lent[at];
        const size_t bytes = sizeof(TreeNode) + NodeFields::trimmedRoom(record.node->data, longString);
        m_lentBytes -= record.bytes - bytes;
        record.bytes = bytes;
        record.trim = false;
    }
    m_trims.clear();
    if (m_bytes + m_lentBytes <= spareBytes) {
        m_bytes += m_lentBytes;
    } else {
        // Past the bound the nodes handed out last are kept first; those
        // that do not fit go back to the heap.
        for (auto lent = m_lent.rbegin(); lent != m_lent.rend(); ++lent) {
            if (m_bytes + lent->bytes > spareBytes) {
                release(lent->node);
                lent->node = nullptr;
                continue;
            }
            m_bytes += lent->bytes;
        }
        m_lent.erase(std::remove_if(m_lent.begin(),
                         m_lent.end(),
                         [](const Spare &lent) {
                             return !lent.node;
                         }),
            m_lent.end());
    }
    // The next parse takes them in the order this one took them, then the
    // spares this one left; the list is handed over, not copied.
    m_lent.insert(m_lent.end(), m_spare.begin() + std::ptrdiff_t(m_next), m_spare.end());
    m_spare.swap(m_lent);
    m_lent.clear();
    m_next = 0;
    m_lentBytes = 0;
}

// ---- DomParser ----------------------------------------------------------------

namespace {

void emptyTree(HtmlTree &tree)
{
    tree.head->next_sibling = tree.feet;
    tree.feet->prev_sibling = tree.head;
}

// The elements whose content is text up to their own end tag (a "plaintext"
// never ends).
constexpr std::string_view literalElements[] = { "script", "style", "xmp", "plaintext", "textarea" };
constexpr const char *plaintextName = literalElements[3].data();

} // namespace

DomParser::DomParser(VoidElements voids)
    : m_voids(voids)
{ }

DomParser::~DomParser()
{
    emptyTrees(); // the pool frees the nodes
}

void DomParser::emptyTrees()
{
    emptyTree(mHtmlTree);
    for (HtmlTree *part : m_parts)
        emptyTree(*part);
    m_parts.clear();
}

void DomParser::moveOut(HtmlTree &part, HtmlNode element)
{
    htmlcxx::HTML::Node placeholder; // htmlcxx leaves a new node's fields unset
    placeholder.offset(0);
    placeholder.length(0);
    placeholder.isTag(false);
    placeholder.isComment(false);
    part.set_head(placeholder);
    part.move_ontop(part.begin(), element);
    if (std::find(m_parts.begin(), m_parts.end(), &part) == m_parts.end())
        m_parts.push_back(&part);
}

void DomParser::recycle(HtmlTree &part)
{
    emptyTree(part);
    m_parts.erase(std::remove(m_parts.begin(), m_parts.end(), &part), m_parts.end());
}

void DomParser::ByteClasses::load()
{
    // Built again only when the process's locale for character classes
    // changed: a feed's descriptions are parsed one by one, most of them
    // short.
    const char *const name = std::setlocale(LC_CTYPE, nullptr);
    if (loaded && name && locale == name)
        return;
    loaded = name != nullptr;
    locale = name ? name : "";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = char(byte);
        of[size_t(byte)] = (::isalpha(c) ? Alpha : 0) | (::isalnum(c) ? Alnum : 0) | (::isspace(c) ? Space : 0);
        lower[size_t(byte)] = ::tolower(c);
    }
}

const HtmlTree &DomParser::parseTree(const std::string &html)
{
    mpLiteral = nullptr;
    mCdata = false;
    mCurrentOffset = 0;
    beginParsing();
    m_classes.load();
    read(html.data(), html.data() + html.size());
    mCurrentOffset = html.size();
    endParsing(); // the root's length
    return mHtmlTree;
}

// The reading of the bytes. Text runs up to a "<" that starts a token: a
// letter after it starts a tag, "/" an end tag (or, without a letter after
// it, a comment), "!" a comment or a declaration, "?" and "%" a processing
// instruction, all read as comments. A tag ends at the first ">" outside
// the quoted value of an attribute; a comment "<!--" at "--" followed by
// white space and ">". The content of a literal element is text up to its
// end tag, but for the comments inside it.
void DomParser::read(const char *const first, const char *const last)
{
    const char *text = first; // the start of the text not handed over yet
    const char *at = first;
    auto handText = [&](const char *end) {
        if (end != text)
            addUnnamed(std::string_view(text, size_t(end - text)), unsigned(text - first), false);
    };
    while (at != last) {
        const char *const open = static_cast<const char *>(std::memchr(at, '<', size_t(last - at)));
        if (!open)
            break;
        const char *const next = open + 1;
        if (next == last)
            break;
        const char *end = nullptr;
        const char *literal = nullptr;
        if (m_classes.is(*next, ByteClasses::Alpha)) {
            handText(open);
            end = skipTag(next, last);
            literal = readTag(open, end, unsigned(open - first));
        } else if (*next == '/') {
            handText(open);
            end = skipTag(next, last);
            if (next + 1 != last && m_classes.is(next[1], ByteClasses::Alpha))
                readTag(open, end, unsigned(open - first));
            else
                addUnnamed(std::string_view(open, size_t(end - open)), unsigned(open - first), true);
        } else if (*next == '!' || *next == '?' || *next == '%') {
            handText(open);
            if (*next == '!' && last - next > 2 && next[1] == '-' && next[2] == '-')
                end = skipComment(next + 3, last);
            else
                end = skipTag(next, last);
            addUnnamed(std::string_view(open, size_t(end - open)), unsigned(open - first), true);
        } else {
            at = next;
            continue;
        }
        text = at = end;
        if (literal) {
            at = endOfLiteral(at, last, literal);
            handText(at);
            text = at;
        }
    }
    handText(last);
}

// The end of a tag whose name (or "/", "!", "?", "%") starts at `at`.
const char *DomParser::skipTag(const char *at, const char *const last) const
{
    while (at != last && *at != '>') {
        if (*at++ != '=')
            continue;
        while (at != last && m_classes.is(*at, ByteClasses::Space))
            ++at;
        if (at == last)
            break;
        if (*at == '"' || *at == '\'') {
            // A quote left open stands for itself.
            const void *close = std::memchr(at + 1, *at, size_t(last - at - 1));
            at = close ? static_cast<const char *>(close) + 1 : at + 1;
        }
    }
    return at == last ? last : at + 1;
}

// The end of a comment whose content starts at `at`.
const char *DomParser::skipComment(const char *at, const char *const last) const
{
    for (;;) {
        const void *dash = std::memchr(at, '-', size_t(last - at));
        if (!dash)
            return last;
        at = static_cast<const char *>(dash) + 1;
        if (at == last || *at != '-')
            continue;
        const char *const second = at;
        ++at;
        while (at != last && m_classes.is(*at, ByteClasses::Space))
            ++at;
        if (at == last)
            return last;
        if (*at == '>')
            return at + 1;
        at = second;
    }
}

// Where the content of the literal element `name`, from `at`, ends: at the
// "<" of its end tag, or at the end of the input.
const char *DomParser::endOfLiteral(const char *at, const char *const last, const char *const name) const
{
    for (;;) {
        const void *open = std::memchr(at, '<', size_t(last - at));
        if (!open)
            return last;
        at = static_cast<const char *>(open) + 1;
        if (at == last)
            return last;
        if (*at == '/') {
            ++at;
            const char *letter = name;
            while (*letter && at != last && m_classes.lower[static_cast<unsigned char>(*at)] == *letter) {
                ++at;
                ++letter;
            }
            if (*letter || name == plaintextName)
                continue;
            while (at != last && m_classes.is(*at, ByteClasses::Space))
                ++at;
            if (at != last && *at == '>')
                return static_cast<const char *>(open);
        } else if (*at == '!' && last - at > 2 && at[1] == '-' && at[2] == '-') {
            at = skipComment(at + 3, last);
        }
    }
}

const char *DomParser::readTag(const char *const at, const char *const end, unsigned offset)
{
    const char *name = at + 1;
    const bool isEnd = *name == '/';
    if (isEnd)
        ++name;
    const char *nameEnd = name;
    while (nameEnd != end && m_classes.is(*nameEnd, ByteClasses::Alnum))
        ++nameEnd;
    const size_t length = size_t(nameEnd - name);
    const char *literal = nullptr;
    if (!isEnd) {
        for (const std::string_view element : literalElements) {
            if (element.size() == length && strncasecmp(name, element.data(), length) == 0) {
                literal = element.data();
                break;
            }
        }
    }
    addTag(std::string_view(at, size_t(end - at)), std::string_view(name, length), isEnd, offset);
    return literal;
}

void DomParser::beginParsing()
{
    // The last document's nodes, wherever they are now, back into the pool.
    emptyTrees();
    m_pool.takeBack();
    // The document's root (an element without a name, as htmlcxx's) as a
    // node of the pool too, so that every node of the document goes back the
    // same way.
    NodePool::TreeNode *const root = m_pool.take();
    NodeFields::set(root->data, {}, {}, 0, true, false);
    root->first_child = root->last_child = nullptr;
    root->parent = nullptr;
    root->prev_sibling = mHtmlTree.head;
    root->next_sibling = mHtmlTree.feet;
    mHtmlTree.head->next_sibling = root;
    mHtmlTree.feet->prev_sibling = root;
    m_pool.lend(root);
    mCurrentState = HtmlNode(root);
    m_depth = 0;
    m_reachedLimit = false;
    m_deepAnchor = false;
    // The names counted stay, with no element open (but for too many of them).
    for (auto *counts : { &m_open, &m_droppedCount }) {
        if (counts->size() > 256)
            counts->clear();
        for (auto &count : *counts)
            count.second = 0;
    }
    m_dropped.clear();
    m_withId.clear();
    m_anchors.clear();
    m_openElements.clear();
}

void DomParser::foundTag(htmlcxx::HTML::Node node, bool isEnd)
{
    addTag(node.text(), node.tagName(), isEnd, node.offset());
}

void DomParser::foundText(htmlcxx::HTML::Node node)
{
    addUnnamed(node.text(), node.offset(), false);
}

void DomParser::foundComment(htmlcxx::HTML::Node node)
{
    addUnnamed(node.text(), node.offset(), true);
}

HtmlNode DomParser::appendNode(
    std::string_view text, std::string_view name, unsigned offset, bool isTag, bool isComment)
{
    // As tree::append_child links a new node, but with a node of the pool.
    NodePool::TreeNode *const parent = mCurrentState.node;
    NodePool::TreeNode *const added = m_pool.take();
    NodeFields::set(added->data, text, name, offset, isTag, isComment);
    m_lastLent = m_pool.lend(added);
    added->first_child = nullptr;
    added->last_child = nullptr;
    added->parent = parent;
    added->prev_sibling = parent->last_child;
    added->next_sibling = nullptr;
    if (parent->last_child)
        parent->last_child->next_sibling = added;
    else
        parent->first_child = added;
    parent->last_child = added;
    return HtmlNode(added);
}

void DomParser::addUnnamed(std::string_view text, unsigned offset, bool comment)
{
    appendNode(text, {}, offset, false, comment);
}

bool DomParser::isVoid(const std::string &name) const
{
    if (m_voids == VoidElements::None || name.size() < 2 || name.size() > 6)
        return false;
    if (m_voids == VoidElements::Feed && (name == "link" || name == "source"))
        return false;
    return std::find(std::begin(voidElements), std::end(voidElements), name) != std::end(voidElements);
}

void DomParser::addTag(std::string_view text, std::string_view name, bool isEnd, unsigned offset)
{
    lowerInto(m_name, name);
    if (!isEnd) {
        if (m_depth >= depthLimit) {
            m_reachedLimit = true;
            if (!isAnchorName(m_name)) {
                ++m_droppedCount[m_name];
                m_dropped.push_back(m_name);
                return;
            }
            // One anchor at a time past the limit: a second one ends the first.
            if (m_deepAnchor)
                closeCurrent();
            openElement(text, name, offset);
            m_deepAnchor = true;
            return;
        }
        if (isVoid(m_name)) {
            const HtmlNode element = appendNode(text, name, offset, true, false);
            if (dom::mayHaveId(element->text()))
                m_withId.push_back(element);
            return;
        }
        openElement(text, name, offset);
        return;
    }

    // The end of a dropped element ends the dropped elements inside it too.
    const auto dropped = m_dropped.empty() ? m_droppedCount.end() : m_droppedCount.find(m_name);
    if (dropped != m_droppedCount.end() && dropped->second > 0) {
        for (;;) {
            const std::string last = std::move(m_dropped.back());
            m_dropped.pop_back();
            --m_droppedCount[last];
            if (last == m_name)
                break;
        }
        return;
    }
    const auto open = m_open.find(m_name);
    if (open == m_open.end() || open->second == 0) {
        // No open element has the name: the tag is kept as a comment.
        addUnnamed(text, offset, true);
        return;
    }
    closeElements(text, name, offset);
}

void DomParser::openElement(std::string_view text, std::string_view name, unsigned offset)
{
    mCurrentState = appendNode(text, name, offset, true, false);
    if (dom::mayHaveId(mCurrentState->text()))
        m_withId.push_back(mCurrentState);
    if (isAnchorName(m_name))
        m_anchors.push_back(mCurrentState);
    ++m_depth;
    int &count = m_open[m_name];
    ++count;
    m_openElements.push_back({ m_lastLent, &count });
}

void DomParser::closeCurrent()
{
    --*m_openElements.back().count;
    --m_depth;
    m_openElements.pop_back();
    mCurrentState = mHtmlTree.parent(mCurrentState);
}

void DomParser::closeElements(std::string_view text, std::string_view name, unsigned offset)
{
    // The element the end tag closes, and the elements left open inside it.
    m_path.clear();
    HtmlNode match = mCurrentState;
    while (match != mHtmlTree.begin()
        && (match->tagName().size() != name.size()
            || strncasecmp(match->tagName().c_str(), name.data(), name.size()) != 0)) {
        m_path.push_back(match);
        match = mHtmlTree.parent(match);
    }
    if (match == mHtmlTree.begin()) { // cannot happen while the counts hold
        addUnnamed(text, offset, true);
        return;
    }
    match->length(unsigned(offset + text.size() - match->offset()));
    const size_t room = match->closingText().capacity();
    NodeFields::setClosingText(*match, text);
    m_path.push_back(match);
    const size_t closed = m_openElements.size() - m_path.size();
    m_pool.grew(m_openElements[closed].lent, match->closingText(), room);
    for (size_t at = closed; at < m_openElements.size(); ++at)
        --*m_openElements[at].count;
    m_depth -= int(m_path.size());
    m_openElements.resize(closed);
    m_path.pop_back();
    // The elements left open give their content to their parents. htmlcxx
    // does it innermost first, which moves the same nodes again and again;
    // outermost first gives the same tree with every node moved once.
    for (auto open = m_path.rbegin(); open != m_path.rend(); ++open)
        mHtmlTree.flatten(*open);
    mCurrentState = mHtmlTree.parent(match);
    if (m_depth <= depthLimit)
        m_deepAnchor = false;
}

} // namespace kv::scanner
