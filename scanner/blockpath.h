#pragma once

#include <vector>

#include <QHash>
#include <QString>

#include "scanner/scannerrecords.h"

namespace kv::scanner {

// Finds the element a block path names in a page's body tree. A path is two
// selectors joined by ";" as the markup tool writes them: the first is read in
// the nth-child form, the second (in the class form) only when the first
// finds nothing.
class BlockFinder
{
public:
    // The tree's first node is the body element (or the tree is empty); the
    // tree must outlive the finder, and reset() must follow every change of it.
    explicit BlockFinder(const HtmlTree &body);

    // The element of the body tree that a block path names, or none. The first
    // selector is read in the nth-child form (or the class form when
    // nthChildForm is false); when one of its steps finds nothing, the second
    // selector is read in the class form. A missing id or a selector without
    // steps ends the search at once.
    HtmlNode find(const QString &path, bool nthChildForm = true) const;
    // Forgets what was learnt of the tree.
    void reset();
    // The elements of the tree whose opening tag may hold an "id", in
    // document order (DomParser::elementsWithId, less those outside the
    // tree): the index of ids is then made from them alone.
    using Elements = std::vector<HtmlNode>;
    void setElementsWithId(Elements::const_iterator first, Elements::const_iterator last);

private:
    HtmlNode body() const;
    HtmlNode findById(const QString &id, bool withClassSuffix) const;
    static HtmlNode findChild(HtmlNode parent, const QString &step, bool nthChildForm);

    const HtmlTree &m_tree;
    // The first element of each id in the body tree, made on the first search.
    mutable QHash<QString, HtmlNode> m_ids;
    mutable bool m_idsIndexed = false;
    std::vector<HtmlNode> m_withId;
    bool m_withIdKnown = false;
};

} // namespace kv::scanner
