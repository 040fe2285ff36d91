// The block tree of the page's body and the choice of the block that holds
// the article: every element's block sums up its subtree, page furniture is
// taken out of the counts, candidates are scored by their text outside links,
// and nearby media and the article's heading add a bonus.
#include <algorithm>

#include <QDebug>

#include "server/render/contentextractor.h"
#include "server/render/subtreewalk.h"

namespace kv::server {

namespace {

// Text and comment nodes are skipped; null when the node has no element child.
DomNode *firstElementChild(DomNode *node)
{
    for (DomNode *child = node->first_child; child; child = child->next_sibling) {
        if (child->data.isTag())
            return child;
    }
    return nullptr;
}

// The same skip as firstElementChild, along the following siblings only.
DomNode *nextElementSibling(DomNode *node)
{
    for (DomNode *sibling = node->next_sibling; sibling; sibling = sibling->next_sibling) {
        if (sibling->data.isTag())
            return sibling;
    }
    return nullptr;
}

// Takes a removed block's counts out of an ancestor's block. A style the ancestor lacks is
// inserted at zero before the subtraction. removeAll drops any direct child entry for the same
// node, since blocks compare by node.
void subtractCounts(LayoutBlock &from, const LayoutBlock &block)
{
    from.textLength -= block.textLength;
    from.linkTextLength -= block.linkTextLength;
    for (auto count = block.styleCounts.cbegin(); count != block.styleCounts.cend(); ++count)
        from.styleCounts[count.key()] -= count.value();
    from.mediaCount -= block.mediaCount;
    from.children.removeAll(block);
}

// The computed size as whole pixels: "16px" gives 16. A value that is not a plain integer once
// "px" is removed, such as "13.5px", gives 0 by QString::toInt.
int fontSize(const QWebElement &element)
{
    QString size = element.styleProperty(QStringLiteral("font-size"), QWebElement::ComputedStyle);
    size.remove(QStringLiteral("px"));
    return size.toInt();
}

// True when the element has any descendant a element.
bool holdsLink(const QWebElement &element)
{
    return !element.findFirst(QStringLiteral("a")).isNull();
}

} // namespace

LayoutBlock ContentExtractor::chooseMainBlock()
{
    // Only these two lists are reset here; the other tables in state keep what they hold.
    state.candidates.clear();
    state.unlikelyBlocks.clear();

    DomNode *body = nullptr;
    // The walk is pre-order, so the first body in document order is used.
    for (auto it = dom.begin(); it != dom.end(); ++it) {
        if (it->isTag() && tagName(it.node) == QLatin1String("body")) {
            body = it.node;
            break;
        }
    }
    if (!body)
        return LayoutBlock();

    // The order matters. Furniture must leave the counts before scoring reads them, and the
    // bonuses need the scores set and the best one known.
    const LayoutBlock root = buildBlockTree(body);
    takeOutUnlikelyBlocks(root);
    const float best = scoreCandidates();
    // Truncated toward zero, halved the same way, at most 3; a negative best
    // gives a negative bonus.
    const float bonus = float(std::min(int(best) / 2, 3));
    // With best 5.5 the bonus is 2. With 9.0 it is 3, since 4 is capped. With 1.9 it is 0.
    addMediaBonus(bonus);
    addHeadingBonus(articleHeading(), bonus);

    int chosen = -1;
    // The highest positive score wins. The strict comparison keeps the earliest of equal scores,
    // which is the first completed in build order. With no positive score the result is the
    // default block, whose node is null.
    for (int i = 0; i < state.candidates.size(); ++i) {
        const float score = state.candidates.at(i).score;
        if (score > 0.0f && (chosen < 0 || score > state.candidates.at(chosen).score))
            chosen = i;
    }
    if (chosen < 0)
        return LayoutBlock();
    const LayoutBlock &block = state.candidates.at(chosen);
    qDebug() << "first 2:" << tagName(block.node) << attributeValue(block.node, QStringLiteral("class"))
             << attributeValue(block.node, QStringLiteral("id")) << block.score;
    return block;
}

// Walks the body's elements depth first without recursion, keeping the open elements on path. Each
// block is merged into its parent once all its element children are merged, so blocks complete in
// post-order and every parent's totals cover its whole subtree.
LayoutBlock ContentExtractor::buildBlockTree(DomNode *body)
{
    // The blocks of the elements from the body down to the current one.
    struct Step
    {
        DomNode *node;
        LayoutBlock block;
    };
    QVector<Step> path;
    path.append({ body, makeBlock(body) });
    for (;;) {
        // A dropped element's subtree is not entered.
        DomNode *child = path.last().block.node ? firstElementChild(path.last().node) : nullptr;
        if (child) {
            LayoutBlock block = makeBlock(child);
            path.append({ child, std::move(block) });
            continue;
        }
        // The element at the end of the path is complete, and so is each
        // parent whose last element child it was.
        for (;;) {
            if (path.size() == 1)
                return path.takeLast().block; // the body: never merged, never a candidate
            Step done = path.takeLast();
            mergeIntoParent(done.node, std::move(done.block), path.last().block);
            // A next sibling is pushed and the outer loop descends into it. With none, the loop
            // goes on upward and completes the parent.
            if (DomNode *next = nextElementSibling(done.node)) {
                LayoutBlock block = makeBlock(next);
                path.append({ next, std::move(block) });
                break;
            }
        }
    }
}

void ContentExtractor::mergeIntoParent(DomNode *node, LayoutBlock child, LayoutBlock &parent)
{
    parent.textLength += child.textLength;
    // A Link child's whole text counts as link text, so an anchor with 20 characters adds 20.
    // Other children pass on their own link count.
    parent.linkTextLength += child.kind == LayoutBlock::Link ? child.textLength : child.linkTextLength;
    for (auto count = child.styleCounts.cbegin(); count != child.styleCounts.cend(); ++count)
        parent.styleCounts[count.key()] += count.value();
    parent.mediaCount += child.mediaCount;
    // parent.children receives a copy taken before ownTextDominant is set below.
    parent.children.append(child);

    if (child.textLength > 0) {
        int childrenText = 0;
        for (const LayoutBlock &grandchild : qAsConst(child.children))
            childrenText += grandchild.textLength;
        // Own text is the child's text outside its element children. With 100 characters and
        // children totalling 60, own text is 40, which is at most 60, so the child becomes a
        // candidate. With children totalling 30, own text 70 dominates. A childless element with
        // text always takes the else branch.
        if (!child.children.isEmpty() && child.textLength - childrenText <= childrenText) {
            state.candidates.append(child);
        } else {
            child.ownTextDominant = true;
            // A p with dominant own text raises its parent's score by 1 instead of competing
            // itself. A div competes. Other tags do neither.
            const QString tag = tagName(node);
            if (tag == QLatin1String("p"))
                parent.score += 1.0f;
            else if (tag == QLatin1String("div"))
                state.candidates.append(child);
        }
    }
    if (child.kind == LayoutBlock::Unlikely)
        state.unlikelyBlocks.append(child);
    // Later subtractions edit this entry, not the copies stored above.
    state.blocksByNode.insert(child.node, std::move(child));
}

// Furniture is handled last to first. Blocks are listed in completion order, so an enclosing block
// comes after the blocks inside it and is handled first.
void ContentExtractor::takeOutUnlikelyBlocks(const LayoutBlock &root)
{
    // Measured once from the unreduced root, so earlier removals do not move the threshold. For
    // example, with 700 characters outside links on the page and a block of 650 characters of
    // which 50 are links, 100 remain and the block stays.
    const int rootOutsideLinks = root.textLength - root.linkTextLength;
    for (int i = state.unlikelyBlocks.size() - 1; i >= 0; --i) {
        const LayoutBlock block = state.unlikelyBlocks.at(i);
        // Only when the rest of the page keeps more than 100 characters
        // outside links.
        if (rootOutsideLinks - (block.textLength - block.linkTextLength) <= 100)
            continue;

        // Every ancestor up to the tree's root loses the block's counts, both in its candidate
        // copy, if it has one, and in its blocksByNode entry.
        for (DomNode *ancestor = block.node->parent; ancestor; ancestor = ancestor->parent) {
            const int index = candidateOf(ancestor);
            if (index >= 0)
                subtractCounts(state.candidates[index], block);
            subtractCounts(state.blocksByNode[ancestor], block);
            qDebug() << "parent index" << index;
        }

        for (SubtreeWalk walk(block.node); !walk.atEnd(); walk.next()) {
            DomNode *node = walk.node();
            if (!node->data.isTag())
                continue;
            // Candidates for the elements the walk visits leave the list.
            const int index = candidateOf(node);
            if (index >= 0)
                state.candidates.removeAt(index);
            // The furniture inside this block goes with it; this block keeps
            // its turn.
            for (int j = i - 1; j >= 0; --j) {
                if (state.unlikelyBlocks.at(j).node == node) {
                    state.unlikelyBlocks.removeAt(j);
                    // Removing an entry below i shifts the current block down by one. i follows
                    // it, so the loop's decrement still reaches the next unhandled entry.
                    --i;
                    break;
                }
            }
        }

        LayoutBlock &entry = state.blocksByNode[block.node];
        // The entry stays in the map, marked Removed with a null node.
        entry.node = nullptr;
        entry.kind = LayoutBlock::Removed;
        qDebug() << "remove filtered" << tagName(block.node) << attributeValue(block.node, QStringLiteral("class"))
                 << attributeValue(block.node, QStringLiteral("id"));
    }
}

float ContentExtractor::scoreCandidates()
{
    // -2^31, below any real score. It is returned unchanged when no candidate has text.
    float best = -2147483648.0f;
    for (LayoutBlock &candidate : state.candidates) {
        // Candidates emptied by the subtraction, or without text, get 0. They cannot win or raise
        // best.
        if (candidate.textLength < 1) {
            candidate.score = 0.0f;
            continue;
        }
        // Added to the score already there, which holds 1 for each p child with dominant own text.
        candidate.score += blockScore(candidate);
        best = std::max(best, candidate.score);
        qDebug() << tagName(candidate.node) << attributeValue(candidate.node, QStringLiteral("class"))
                 << attributeValue(candidate.node, QStringLiteral("id")) << candidate.score;
    }
    return best;
}

void ContentExtractor::addMediaBonus(float bonus)
{
    // Each medium adds separately. With bonus 3, a candidate that is the parent of two media gains
    // 6, and one that is the grandparent of one medium gains 1.5.
    for (const DomNode *medium : qAsConst(state.mediaNodes)) {
        const DomNode *parent = medium->parent;
        const DomNode *grandparent = parent ? parent->parent : nullptr;
        for (LayoutBlock &candidate : state.candidates) {
            if (candidate.node == parent)
                candidate.score += bonus;
            else if (grandparent && candidate.node == grandparent)
                candidate.score += bonus * 0.5f;
        }
    }
}

// Falls back to record.bestHeading when there are no title headings; each later title heading is
// compared against the current choice in turn.
DomNode *ContentExtractor::articleHeading() const
{
    const QList<DomNode *> &headings = state.titleHeadings;
    if (headings.isEmpty())
        return record.bestHeading;
    // Of several, a later one replaces the choice when at least two of these
    // hold: a larger font, no link where the choice has one, higher on the page.
    DomNode *choice = headings.first();
    for (int i = 1; i < headings.size(); ++i) {
        const QWebElement current = state.elementCache.value(choice);
        const QWebElement other = state.elementCache.value(headings.at(i));
        // Take another heading at 24 px without a link against a choice at 18 px with one: that is
        // two wins, so the choice moves. A larger font alone is one win and does not move it.
        const int wins = int(fontSize(other) > fontSize(current)) + int(!holdsLink(other) && holdsLink(current))
            + int(other.geometry().top() < current.geometry().top());
        if (wins >= 2)
            choice = headings.at(i);
    }
    return choice;
}

// Only the nearest candidate ancestor gains the bonus, and its direct parent gains half if that
// parent is itself a candidate; bonus 2 gives 2 and 1. The heading is listed in removedNodes even
// when no ancestor is a candidate.
void ContentExtractor::addHeadingBonus(DomNode *heading, float bonus)
{
    if (!heading)
        return;
    state.removedNodes.append(heading);
    for (const DomNode *ancestor = heading->parent; ancestor; ancestor = ancestor->parent) {
        const int nearest = candidateOf(ancestor);
        if (nearest < 0)
            continue;
        state.candidates[nearest].score += bonus;
        if (ancestor->parent) {
            const int above = candidateOf(ancestor->parent);
            if (above >= 0)
                state.candidates[above].score += bonus * 0.5f;
        }
        return;
    }
}

// A linear search returning the first match, or -1. mergeIntoParent appends each node at most
// once, so a node has at most one entry.
int ContentExtractor::candidateOf(const DomNode *node) const
{
    for (int i = 0; i < state.candidates.size(); ++i) {
        if (state.candidates.at(i).node == node)
            return i;
    }
    return -1;
}

} // namespace kv::server
