/*
 * Builds the text of a sync request by plain concatenation: head() opens the JSON object with the
 * ids and the credential, each fragment function adds a member that starts with its own comma, and
 * closing() ends the object. text() joins the fragments in a fixed order: chn, blk, flt, fav, eml,
 * lnk. The item texts go in exactly as the steps joined them, and nothing here escapes or checks
 * them.
 */
#include "sync/syncrequest.h"

namespace kv::sync::request {

namespace {

// Wraps items that are already joined as "key":[items]; it would write an empty list too, so
// callers check for emptiness first.
QString list(const QString &key, const QString &items)
{
    return QLatin1Char('"') + key + QStringLiteral("\":[") + items + QLatin1Char(']');
}

// `,"key":{"first":[..],"second":[..]}` with the lists that have items;
// nothing when neither has.
QString object(
    const QString &key, const QString &firstKey, const QString &first, const QString &secondKey, const QString &second)
{
    // With neither list holding items, the member is left out whole, so the request never carries
    // an empty object.
    if (first.isEmpty() && second.isEmpty())
        return QString();
    QString lists;
    if (!first.isEmpty())
        lists = list(firstKey, first);
    if (!second.isEmpty()) {
        // The separator goes in only after a first list was written: first empty and second "a"
        // give ,"chn":{"chg":[a]}.
        if (!lists.isEmpty())
            lists += QLatin1Char(',');
        lists += list(secondKey, second);
    }
    return QStringLiteral(",\"") + key + QStringLiteral("\":{") + lists + QLatin1Char('}');
}

} // namespace

// Left open with no closing brace, because every fragment brings its own leading comma and
// closing() ends the object.
QString head(const QString &userId, const QString &deviceId, const QString &key)
{
    return QStringLiteral("{\"uid\":") + userId + QStringLiteral(",\"pid\":") + deviceId + QStringLiteral(",\"key\":\"")
        + key + QLatin1Char('"');
}

QString channels(const QString &created, const QString &renamed)
{
    return object(QStringLiteral("chn"), QStringLiteral("new"), created, QStringLiteral("chg"), renamed);
}

QString blocks(const QString &blocks, const QString &pages, const QString &removed)
{
    // Blocks and pages share the "new" list, and the comma joins them only when both have items:
    // "b1" and "p1" give "b1,p1", and either one alone gives itself.
    QString created = blocks;
    if (!created.isEmpty() && !pages.isEmpty())
        created += QLatin1Char(',');
    created += pages;
    return object(QStringLiteral("blk"), QStringLiteral("new"), created, QStringLiteral("rm"), removed);
}

QString filters(const QString &groups)
{
    // Filter groups have a single list; the empty second key is never written, because its list is
    // empty.
    return object(QStringLiteral("flt"), QStringLiteral("new"), groups, QString(), QString());
}

QString favorites(const QString &created, const QString &removed)
{
    return object(QStringLiteral("fav"), QStringLiteral("new"), created, QStringLiteral("rm"), removed);
}

QString emails(const QString &addresses)
{
    // A bare list, not an object, so it checks for emptiness itself instead of going through
    // object().
    if (addresses.isEmpty())
        return QString();
    return QLatin1Char(',') + list(QStringLiteral("eml"), addresses);
}

QString links(const QString &created, const QString &readMarks)
{
    // Read marks alone keep the blanks inside their brackets.
    if (created.isEmpty() && !readMarks.isEmpty())
        return QStringLiteral(",\"lnk\":{\"rdd\":[ ") + readMarks + QStringLiteral(" ]}");
    return object(QStringLiteral("lnk"), QStringLiteral("new"), created, QStringLiteral("rdd"), readMarks);
}

QString closing()
{
    return QStringLiteral("}");
}

// A request with no items at all comes out as just the head followed by }.
QString text(const QString &userId, const QString &deviceId, const QString &key, const RequestItems &items)
{
    return head(userId, deviceId, key) + channels(items.newChannels, items.renamedChannels)
        + blocks(items.blocks, items.pages, items.removedBlocks) + filters(items.filterGroups)
        + favorites(items.favorites, items.removedFavorites) + emails(items.emails)
        + links(items.links, items.readMarks) + closing();
}

} // namespace kv::sync::request
