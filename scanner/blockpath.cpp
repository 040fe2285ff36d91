#include "scanner/blockpath.h"

#include <optional>
#include <string_view>

#include <QStringList>

#include "scanner/htmldom.h"

namespace kv::scanner {

using namespace dom;

namespace {

// Position written between the first "(" and the first ")"; 0 when none.
int stepPosition(const QString &step)
{
    const int open = step.indexOf(QLatin1Char('('));
    const int close = step.indexOf(QLatin1Char(')'));
    if (open < 0 || close <= open)
        return 0;
    bool ok = false;
    const int position = step.mid(open + 1, close - open - 1).toInt(&ok);
    return ok ? position : 0;
}

} // namespace

BlockFinder::BlockFinder(const HtmlTree &body)
    : m_tree(body)
{ }

void BlockFinder::reset()
{
    m_ids.clear();
    m_idsIndexed = false;
    m_withId.clear();
    m_withIdKnown = false;
}

void BlockFinder::setElementsWithId(Elements::const_iterator first, Elements::const_iterator last)
{
    m_withId.assign(first, last); // into the room of the last page
    m_withIdKnown = true;
}

HtmlNode BlockFinder::body() const
{
    if (m_tree.empty())
        return {};
    return m_tree.begin();
}

HtmlNode BlockFinder::find(const QString &path, bool nthChildForm) const
{
    QStringList selectors = path.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (selectors.isEmpty())
        return {};
    QStringList steps = selectors.takeFirst().split(QLatin1Char('>'), Qt::SkipEmptyParts);
    if (steps.isEmpty())
        return {};

    HtmlNode current = body();
    if (isNone(current))
        return {};

    if (steps.first().contains(QLatin1Char('#'))) {
        const QString id = steps.takeFirst().section(QLatin1Char('#'), 1);
        current = findById(id, !nthChildForm);
        if (isNone(current))
            return {}; // the element is gone: the second selector is not tried
    }
    if (!steps.isEmpty() && steps.first().toLower() == QLatin1String("body"))
        steps.removeFirst();

    for (const QString &step : qAsConst(steps)) {
        current = findChild(current, step, nthChildForm);
        if (isNone(current))
            break;
    }
    if (isNone(current) && !selectors.isEmpty())
        return find(selectors.first(), false);
    return current;
}

// The first element of the body tree (the body included), in document order,
// whose id equals the given text. The markup tool writes the first step of a
// class selector as the tag, "#", the id and, when the element has classes,
// "." and its class attribute with every space made a "."; in that form the
// id with its classes is accepted too.
HtmlNode BlockFinder::findById(const QString &id, bool withClassSuffix) const
{
    if (!withClassSuffix) {
        // Every block of a page starts its search here: index the ids once.
        if (!m_idsIndexed) {
            m_idsIndexed = true;
            auto index = [this](const HtmlNode &element) {
                const std::optional<std::string_view> raw = rawAttribute(element, idName);
                if (!raw)
                    return;
                const QString own = attributeText(*raw);
                if (!m_ids.contains(own))
                    m_ids.insert(own, at(element));
            };
            if (m_withIdKnown) {
                for (const HtmlNode &element : m_withId)
                    index(element);
            } else {
                for (HtmlNode it = m_tree.begin(); it != m_tree.end(); ++it) {
                    if (isElement(it) && mayHaveId(it->text()))
                        index(it);
                }
            }
        }
        return m_ids.value(id);
    }
    for (HtmlNode it = m_tree.begin(); it != m_tree.end(); ++it) {
        if (!isElement(it))
            continue;
        const QString own = attributeOf(it, idName);
        if (own == id)
            return at(it);
        if (!own.isEmpty()) {
            const std::optional<std::string_view> cls = rawAttribute(it, className);
            if (cls && !cls->empty()) {
                QString written = fromDom(*cls);
                written.replace(QLatin1String("&amp;"), QLatin1String("&"));
                written.replace(QLatin1Char(' '), QLatin1Char('.'));
                if (QString(own + QLatin1Char('.') + written) == id)
                    return at(it);
            }
        }
    }
    return {};
}

HtmlNode BlockFinder::findChild(HtmlNode parent, const QString &step, bool nthChildForm)
{
    QString tag;
    QString cls;
    int position = 0;
    if (nthChildForm) {
        tag = step.section(QLatin1Char(':'), 0, 0).toLower();
        position = stepPosition(step);
    } else if (step.contains(QLatin1Char('.'))) {
        const int dot = step.indexOf(QLatin1Char('.'));
        tag = step.left(dot).toLower();
        // The markup tool writes each space of the class attribute as a ".", so
        // runs of spaces come back as runs of dots: simplify them like the
        // attribute itself.
        cls = step.mid(dot + 1).toLower().replace(QLatin1Char('.'), QLatin1Char(' ')).simplified();
    } else if (step.contains(QLatin1Char('('))) {
        tag = step.left(step.indexOf(QLatin1Char('('))).toLower();
        position = stepPosition(step);
    } else {
        return {}; // a bare tag name names no child
    }

    int index = 0;
    for (HtmlTree::sibling_iterator child = parent.begin(); child != parent.end(); ++child) {
        if (!isElement(child))
            continue;
        ++index;
        const bool candidate =
            index == position || (!nthChildForm && !cls.isEmpty() && attributeOf(child, className).toLower() == cls);
        if (!candidate)
            continue;
        if (tagName(child) == tag)
            return HtmlNode(child);
        return {}; // later children are not tried
    }
    return {};
}

} // namespace kv::scanner
