#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace kv::sync {

// Cuts values out of a reply of the synchronisation server by key, without
// parsing it as JSON. A key is found at its first occurrence in double quotes
// (case-sensitive), wherever it stands; its value must follow the colon
// directly. The server writes its replies to fit these rules.
class JsonExtractor
{
public:
    // The text after `"key":` up to the next "}" (or the end of the text): an
    // unquoted value that stands last in its object. Null when the key is
    // missing.
    static QString valueOf(const QString &text, const QString &key);

    // The list after `"outer":`, or, with an inner key, after the `"inner":`
    // that follows the outer key before the next "}": from its "[" to the
    // matching "]" (lists nest two levels deep), brackets included. "[]" when
    // a key is missing or no list closes.
    static QString arrayOf(const QString &text, const QString &outer, const QString &inner = QString());

    // The values of a list of texts or numbers as arrayOf() cut it: the
    // brackets dropped, every double quote removed, split at ","; empty parts
    // are dropped.
    static QStringList textsOf(const QString &list);
    // The items of a list of arrays as arrayOf() cut it: the outer "[[" and
    // "]]" dropped, every double quote removed, split at "],[" (empty parts
    // dropped), then each item at ",". An item keeps its empty values, so
    // every value stays at its position: `[17,""]` gives "17" and "".
    static QList<QStringList> itemsOf(const QString &list);
};

} // namespace kv::sync
