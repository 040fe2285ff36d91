/*
 * Turns a page element into a block path by walking up its parents twice, once for each selector,
 * and finds an element from a path using only the position selector. Both walks stop at BODY or at
 * the first element with an id. The class selector has no BODY step, which is why BODY gives
 * "BODY;". A lookup starts at the id's element or at the root, then follows the nth-child numbers
 * downward.
 */
#include "markup/blockpath.h"

#include <QStringList>

namespace kv::selection {

namespace {

const QString idAttribute = QStringLiteral("id");
const QString classAttribute = QStringLiteral("class");
const QString bodyTag = QStringLiteral("BODY");

// 1 + the number of element siblings before the element.
int positionOf(const QWebElement &element)
{
    // Example: an element with two element siblings before it gets 3.
    int position = 1;
    for (QWebElement sibling = element.previousSibling(); !sibling.isNull(); sibling = sibling.previousSibling())
        ++position;
    return position;
}

QString positionSelector(const QWebElement &element)
{
    QStringList steps;
    for (QWebElement at = element;; at = at.parent()) {
        const QString tag = at.tagName().toUpper();
        if (tag.isEmpty() || tag == bodyTag) { // left the document without meeting BODY: an empty step
            steps.prepend(tag);
            break;
        }
        const QString id = at.attribute(idAttribute);
        if (!id.isEmpty()) {
            // An element with an id ends the walk, so no ancestor above it is recorded; an element
            // with id "main" gives just "DIV#main".
            steps.prepend(tag + QLatin1Char('#') + id);
            break;
        }
        // Example: the second LI of the first UL of BODY's third child gives
        // BODY>DIV:nth-child(3)>UL:nth-child(1)>LI:nth-child(2) once the steps are joined.
        steps.prepend(tag + QStringLiteral(":nth-child(") + QString::number(positionOf(at)) + QLatin1Char(')'));
    }
    return steps.join(QLatin1Char('>'));
}

QString classSelector(const QWebElement &element)
{
    QStringList steps;
    for (QWebElement at = element;; at = at.parent()) {
        const QString tag = at.tagName().toUpper();
        if (tag.isEmpty() || tag == bodyTag)
            break;
        QString step = tag;
        const QString id = at.attribute(idAttribute);
        const QString classes = at.attribute(classAttribute);
        if (!id.isEmpty())
            step += QLatin1Char('#') + id;
        if (!classes.isEmpty())
            step += QLatin1Char('.') + QString(classes).replace(QLatin1Char(' '), QLatin1Char('.'));
        // The position is added only when nothing else tells siblings apart, e.g. "UL(1)".
        if (id.isEmpty() && classes.isEmpty())
            step += QLatin1Char('(') + QString::number(positionOf(at)) + QLatin1Char(')');
        steps.prepend(step);
        // An id puts "#" into the step, so the walk stops after the first step that has an id.
        if (step.contains(QLatin1Char('#')))
            break;
    }
    return steps.join(QLatin1Char('>'));
}

// The number between a step's first "(" and its first ")"; 0 when there is
// none that is a number.
int stepNumber(const QString &step)
{
    const int open = step.indexOf(QLatin1Char('('));
    const int close = step.indexOf(QLatin1Char(')'));
    if (open < 0 || close <= open)
        return 0;
    bool ok = false;
    // Example: "LI:nth-child(2)" and "LI(2)" both give 2; "DIV#main" gives 0.
    const int number = step.mid(open + 1, close - open - 1).toInt(&ok);
    return ok ? number : 0;
}

} // namespace

QString selectorOfElement(const QWebElement &element)
{
    if (element.isNull())
        return QString();
    return positionSelector(element) + QLatin1Char(';') + classSelector(element);
}

QWebElement elementBySelector(const QWebElement &root, const QString &path)
{
    // The part before the first ";"; a path without ";" is used whole.
    const QString position = path.section(QLatin1Char(';'), 0, 0);
    const QStringList steps = position.split(QLatin1Char('>'), Qt::SkipEmptyParts);
    if (steps.isEmpty())
        return QWebElement();

    QWebElement at = root;
    // "DIV#main" splits into DIV and main, so the walk starts at the element with that id, or at a
    // null element when there is none. A step such as "BODY" has no "#" and starts at root.
    const QStringList first = steps.first().split(QLatin1Char('#'), Qt::SkipEmptyParts);
    if (first.size() >= 2)
        at = findById(first.at(1), root);
    // The first step names the starting element itself, so only the steps after it move.
    for (int i = 1; i < steps.size() && !at.isNull(); ++i) {
        const int n = stepNumber(steps.at(i));
        // A step with no number, such as an id step after the first, cannot be followed, and the
        // whole lookup fails.
        if (n < 1)
            return QWebElement();
        at = at.firstChild();
        // Example: "LI:nth-child(2)" goes to the first child, then one sibling further; the tag is
        // never compared.
        for (int move = 1; move < n && !at.isNull(); ++move)
            at = at.nextSibling();
    }
    return at;
}

QWebElement findById(const QString &id, const QWebElement &root)
{
    // Depth first: each child is tested before its own descendants, then the next sibling is
    // tried.
    for (QWebElement child = root.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (child.attribute(idAttribute) == id)
            return child;
        const QWebElement found = findById(id, child);
        if (!found.isNull())
            return found;
    }
    return QWebElement();
}

} // namespace kv::selection
