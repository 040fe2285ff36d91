// The utilities of the content extractor: reading nodes of the htmlcxx tree,
// finding a node's element in the web engine's document, describing how an
// element's text is drawn, and normalising and comparing texts.
#include <algorithm>
#include <cmath>

#include <QDebug>

#include <htmlcxx/html/utils.h>

#include "common/textcomparison.h"
#include "server/render/contentextractor.h"
#include "server/render/subtreewalk.h"
#include "server/render/webpage.h"

namespace kv::server {

namespace {

QString fromLocal8Bit(const std::string &bytes)
{
    return QString::fromLocal8Bit(bytes.data(), int(bytes.size()));
}

bool isElement(const DomNode *node)
{
    return node->data.isTag();
}

} // namespace

QString ContentExtractor::tagName(const DomNode *node)
{
    // The name is trimmed and lower-cased, so callers compare it against lower-case literals.
    return fromLocal8Bit(node->data.tagName()).trimmed().toLower();
}

QString ContentExtractor::attributeValue(DomNode *node, const QString &name)
{
    // Attributes are parsed on the node itself before each lookup; an absent attribute gives a
    // null text.
    node->data.parseAttributes();
    const std::pair<bool, std::string> found = node->data.attribute(name.toLatin1().toStdString());
    if (!found.first)
        return QString();
    // The engine's serializer writes every "&" of a value as "&amp;".
    return fromLocal8Bit(htmlcxx::HTML::decode_entities(found.second)).simplified();
}

QString ContentExtractor::normalizeText(const QString &text)
{
    QString normal = text;
    // Anything that is neither letter nor digit becomes a blank, so "Hello, World!" normalises to
    // "hello world".
    for (QChar &c : normal) {
        if (!c.isLetter() && !c.isDigit())
            c = QLatin1Char(' ');
    }
    return normal.simplified().toLower();
}

ElementPath ContentExtractor::elementPath(const DomNode *node)
{
    ElementPath path;
    // The parentless root is never a step, and reaching the body ends the walk without adding a
    // step for it.
    for (const DomNode *step = node; step && step->parent; step = step->parent) {
        const QString tag = tagName(step);
        if (tag == QLatin1String("body"))
            break;
        int index = 0;
        // Only element siblings count, which matches elementFor's element-only walk: among "text",
        // <b>, <i>, the <i> has index 1.
        for (const DomNode *sibling = step->prev_sibling; sibling; sibling = sibling->prev_sibling) {
            if (isElement(sibling))
                ++index;
        }
        path.append(qMakePair(tag, index));
    }
    // The steps are reversed so the first one is the body's child.
    std::reverse(path.begin(), path.end());
    return path;
}

QWebElement ContentExtractor::elementFor(DomNode *node)
{
    // Only found elements are cached, so a failed lookup is repeated on every call.
    const auto cached = state.elementCache.constFind(node);
    if (cached != state.elementCache.constEnd())
        return *cached;

    // Tag names along the way are not compared: the two documents may differ.
    QWebElement element = webPage->documentElement().findFirst(QStringLiteral("body"));
    // Each step goes to the first child element, then right by the step's index; a missing child
    // or sibling makes the element null and ends the walk.
    const ElementPath path = elementPath(node);
    for (const auto &step : path) {
        if (element.isNull())
            break;
        element = element.firstChild();
        for (int i = 0; i < step.second && !element.isNull(); ++i)
            element = element.nextSibling();
    }
    if (element.isNull())
        return QWebElement();
    state.elementCache.insert(node, element);
    return element;
}

QString ContentExtractor::styleSignature(DomNode *node)
{
    const QWebElement element = elementFor(node);
    if (element.isNull())
        return QString();
    QString signature;
    // The signature is four computed font properties, then the tag names from the element up to
    // the root, each closed by "|"; elements drawn alike under the same chain of tags share a
    // signature.
    for (const char *property : { "color", "font-size", "font-family", "font-weight" }) {
        signature += element.styleProperty(QLatin1String(property), QWebElement::ComputedStyle);
        signature += QLatin1Char('|');
    }
    for (QWebElement up = element; !up.isNull(); up = up.parent()) {
        signature += up.tagName().toLower();
        signature += QLatin1Char('|');
    }
    return signature;
}

QString ContentExtractor::commonPrefix(const QString &a, const QString &b)
{
    const int length = std::min(a.size(), b.size());
    int shared = 0;
    // The prefix is taken from a: "page2" and "page10" share "page".
    while (shared < length && a.at(shared) == b.at(shared))
        ++shared;
    return a.left(shared);
}

bool ContentExtractor::isInSubtree(const DomNode *a, const DomNode *b)
{
    if (!a || !b)
        return false;
    // The walk starts at b itself, so a node counts as in its own subtree.
    for (const DomNode *step = b; step; step = step->parent) {
        if (step == a)
            return true;
    }
    return false;
}

int ContentExtractor::levenshteinDistance(const QString &a, const QString &b)
{
    return editDistance(a.toLocal8Bit(), b.toLocal8Bit());
}

float ContentExtractor::blockScore(const LayoutBlock &block)
{
    // For 100 characters with 50 of link text: ln 100 × (1 − 50/101) ≈ 4.61 × 0.505 ≈ 2.33.
    const float logarithm = float(std::log(double(block.textLength)));
    return logarithm * (1.0f - float(block.linkTextLength) / float(block.textLength + 1));
}

float ContentExtractor::wilsonLowerBound(float a, float b)
{
    const float n = a + b;
    if (n == 0.0f)
        return 0.0f;
    const double z2 = 2.56; // z = 1.6
    const double p = double(a) / double(n);
    // This is the Wilson score lower bound for a successes out of a + b: a = 8 and b = 2 give p =
    // 0.8, n = 10 and (0.928 − 0.239) / 1.256 ≈ 0.55.
    const double bound =
        (p + z2 / (2.0 * n) - 1.6 * std::sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n))) / (1.0 + z2 / n);
    return float(bound);
}

float ContentExtractor::roundedDeviation(const QList<int> &values)
{
    if (values.isEmpty())
        return 0.0f;
    double mean = 0.0;
    for (int value : values)
        mean += value;
    mean /= values.size();
    double squares = 0.0;
    for (int value : values)
        squares += (value - mean) * (value - mean);
    // Divides by the count, not the count − 1, and rounds up: {1, 2, 3} has deviation 0.82,
    // returned as 1.
    return float(std::ceil(std::sqrt(squares / values.size())));
}

QString ContentExtractor::longestCommonSubstring(const QString &a, const QString &b)
{
    // runs[j] is the length of the common run ending at a[i] and b[j].
    QVector<int> runs(b.size() + 1, 0);
    int bestLength = 0;
    int bestEnd = 0; // in a, one past the run
    for (int i = 0; i < a.size(); ++i) {
        // Going down through j keeps runs[j] at the previous row's value until runs[j + 1] is
        // written, so one row stands for the whole table.
        for (int j = b.size() - 1; j >= 0; --j) {
            runs[j + 1] = a.at(i) == b.at(j) ? runs[j] + 1 : 0;
            // Of equally long runs the one that starts furthest right in a.
            if (runs[j + 1] > 0 && runs[j + 1] >= bestLength) {
                bestLength = runs[j + 1];
                bestEnd = i + 1;
            }
        }
    }
    // With no common character both values stay 0 and the result is empty.
    return a.mid(bestEnd - bestLength, bestLength);
}

QString ContentExtractor::groupSimilarStructure(DomNode *node)
{
    QString signature;
    int elements = 0;
    // The signature is the tag names of the elements SubtreeWalk visits from node, each closed by
    // "|"; text and comment nodes add nothing.
    for (SubtreeWalk walk(node); !walk.atEnd(); walk.next()) {
        if (isElement(walk.node())) {
            signature += tagName(walk.node()) + QLatin1Char('|');
            ++elements;
        }
    }
    // Outside 5 to 50 elements nothing is grouped, the table is left as it is, and the text is
    // null.
    if (elements < 5 || elements > 50)
        return QString();

    // A group must be fewer edits away than a fifth of the signature's length: under 8 edits for
    // 40 characters.
    const double limit = 0.2 * signature.size();
    QString closest;
    int closestDistance = INT_MAX;
    for (auto group = state.similarStructures.constBegin(); group != state.similarStructures.constEnd(); ++group) {
        const int distance = levenshteinDistance(group.key(), signature);
        // The strictly closest group wins; of groups at equal distance, the first in key order
        // stays.
        if (distance >= limit || distance >= closestDistance)
            continue;
        // Groups holding node or one of its ancestors are passed over, so a subtree never joins
        // the group of an element that contains it.
        const bool holdsAncestor = std::any_of(group->cbegin(), group->cend(), [node](const DomNode *member) {
            return isInSubtree(member, node);
        });
        if (holdsAncestor)
            continue;
        closest = group.key();
        closestDistance = distance;
    }
    // When no group qualified, the node is added under its own signature, which opens a group or
    // joins an identical one that was passed over for holding an ancestor.
    if (closestDistance == INT_MAX) {
        state.similarStructures[signature].append(node);
        return signature;
    }
    // The return value is node's own signature, not the group's key.
    QList<DomNode *> &group = state.similarStructures[closest];
    group.append(node);
    qDebug().noquote() << signature + QStringLiteral("is similar with") + closest;
    qDebug() << group.size();
    return signature;
}

} // namespace kv::server
