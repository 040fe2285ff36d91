#pragma once

#include "server/render/layoutblock.h"

namespace kv::server {

// Goes through a node and every node below it in document order, without
// recursion, so the depth of a document costs no stack.
class SubtreeWalk
{
public:
    explicit SubtreeWalk(DomNode *root)
        : m_root(root)
        , m_current(root)
    { }

    DomNode *node() const { return m_current; }
    bool atEnd() const { return !m_current; }

    // Moves on in document order; with skipChildren the current node's
    // subtree is passed over.
    void next(bool skipChildren = false)
    {
        if (!skipChildren && m_current->first_child) {
            m_current = m_current->first_child;
            return;
        }
        while (m_current != m_root && !m_current->next_sibling)
            m_current = m_current->parent;
        m_current = m_current == m_root ? nullptr : m_current->next_sibling;
    }

    // The node after the current one's subtree, or null when that lies
    // outside the walk; the caller may then free the current subtree.
    DomNode *nodeAfterSubtree() const
    {
        for (DomNode *step = m_current; step != m_root; step = step->parent) {
            if (step->next_sibling)
                return step->next_sibling;
        }
        return nullptr;
    }

    // Continues at node, which must lie in the walk's subtree (null ends it).
    void moveTo(DomNode *node) { m_current = node; }

private:
    DomNode *m_root;
    DomNode *m_current;
};

} // namespace kv::server
