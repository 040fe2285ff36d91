/*
 * Finds a key by a plain text search for it in double quotes and slices out what follows, with no
 * JSON parsing. valueOf() stops at the next "}", and arrayOf() pairs up "[" and "]" positions to
 * find where a list closes. textsOf() and itemsOf() split a list that arrayOf() cut. Every offset
 * of 3 past a key skips its two quotes and the colon.
 */
#include "sync/jsonextractor.h"

namespace kv::sync {

namespace {

QString quoted(const QString &key)
{
    return QLatin1Char('"') + key + QLatin1Char('"');
}

const QString emptyList = QStringLiteral("[]");

} // namespace

QString JsonExtractor::valueOf(const QString &text, const QString &key)
{
    // For `{"a":5}` and key "a": found is 1 and start is 1+1+3 = 5, the "5". The clamp keeps start
    // within the text when the key stands at its very end.
    const int found = text.indexOf(quoted(key));
    if (found < 0)
        return QString();
    // Past the quoted key and its colon.
    const int start = qMin(found + key.size() + 3, text.size());
    const int end = text.indexOf(QLatin1Char('}'), start);
    return text.mid(start, (end < 0 ? text.size() : end) - start);
}

QString JsonExtractor::arrayOf(const QString &text, const QString &outer, const QString &inner)
{
    const int found = text.indexOf(quoted(outer));
    if (found < 0)
        return emptyList;
    int p = found + outer.size() + 3;
    if (!inner.isEmpty()) {
        // The inner key counts only inside the outer key's object, up to its
        // first "}".
        int objectEnd = text.indexOf(QLatin1Char('}'), p);
        if (objectEnd < 0)
            objectEnd = text.size();
        const int innerFound = text.indexOf(quoted(inner), p);
        if (innerFound < 0 || innerFound >= objectEnd)
            return emptyList;
        p = innerFound + inner.size() + 3;
    }
    if (p >= text.size())
        return emptyList;
    // p is the list's "[". Every "[" inside it that opens before the next "]"
    // moves the end on to the "]" after that.
    int open = text.indexOf(QLatin1Char('['), p + 1);
    int close = text.indexOf(QLatin1Char(']'), p);
    // For `[[1,2],[3]]` at p 0: open 1 < close 5, then open 7 < close 9, then open is -1 and the
    // loop stops with close at 10, the outer "]".
    while (open >= 0 && close >= 0 && open < close) {
        open = text.indexOf(QLatin1Char('['), open + 1);
        close = text.indexOf(QLatin1Char(']'), close + 1);
    }
    if (close < 0)
        return emptyList;
    return text.mid(p, close - p + 1);
}

QStringList JsonExtractor::textsOf(const QString &list)
{
    if (list.size() < 2)
        return {};
    // Only the first and last characters are dropped, whatever they are.
    QString inside = list.mid(1, list.size() - 2);
    inside.remove(QLatin1Char('"'));
    return inside.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QList<QStringList> JsonExtractor::itemsOf(const QString &list)
{
    if (list.size() < 4)
        return {};
    QString inside = list.mid(2, list.size() - 4);
    inside.remove(QLatin1Char('"'));
    QList<QStringList> items;
    // For `[[1,"a"],[2,""]]` the inside is `1,a],[2,`, giving the items "1","a" and "2","".
    for (const QString &item : inside.split(QStringLiteral("],["), Qt::SkipEmptyParts))
        items.append(item.split(QLatin1Char(',')));
    return items;
}

} // namespace kv::sync
