#include "sync/syncfilters.h"

#include <QRegularExpression>
#include <QSet>

#include "common/log.h"
#include "common/stringhash.h"
#include "sync/jsonextractor.h"

namespace kv::sync {

namespace {

const QString category = QStringLiteral("SyncFilters");

void note(const QString &message)
{
    Log::instance()->write(category, message);
}

// A group key: a decimal number, which stands bare in the request.
bool isGroupKey(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,10}$"));
    return digits.match(text).hasMatch();
}

// The key a group gets from its name when it is first sent.
QString groupKey(const QString &name)
{
    return QString::number(stringHash(SyncParent::toBase64(name).toLatin1()));
}

// One group of a reply list: its key, name and keyword text, decoded.
struct ServerGroup
{
    QString key;
    QString name;
    QString keywords;
};

// The groups of a reply list. A group without keywords may come without its
// third value; an item of another size, or without a decimal key, is skipped
// and logged.
QList<ServerGroup> groupsOf(const QString &list)
{
    QList<ServerGroup> groups;
    for (const QStringList &item : JsonExtractor::itemsOf(list)) {
        if ((item.size() != 2 && item.size() != 3) || !isGroupKey(item.at(0))) {
            note(QStringLiteral("skipped item: [") + item.join(QLatin1Char(',')) + QLatin1Char(']'));
            continue;
        }
        groups.append({ item.at(0), SyncParent::fromBase64(item.at(1)), SyncParent::fromBase64(item.value(2)) });
    }
    return groups;
}

} // namespace

QString SyncFilters::collectFilters()
{
    // One row per group name, with its keywords joined by "|".
    const QList<QVariantList> rows = selectForRequest(
        QStringLiteral("SELECT filter_group.id as id, filter_group.name as name, group_concat(filter.name, '|') as "
                       "keywords, filter_group.syncHash as syncHash FROM filter_group LEFT OUTER JOIN filterToGroup ON "
                       "filterToGroup.groupId = filter_group.id LEFT OUTER JOIN filter ON filterToGroup.filterId = "
                       "filter.id where filter_group.sended = 0 group by filter_group.name"),
        PassLimits::groups);
    if (rows.isEmpty())
        return QString();
    note(QStringLiteral("new filters from this device: ") + QString::number(rows.size()));

    QStringList items;
    for (const QVariantList &row : rows) {
        const QString name = row.at(1).toString();
        const QString keywords = row.at(2).toString();
        // NULL, "" and "0" all mean the group has no key yet.
        const QString stored = row.at(3).toString();
        const bool hasKey = isGroupKey(stored) && stored != QLatin1String("0");
        const QString key = hasKey ? stored : groupKey(name);
        // The group is marked, and a new key kept, only while its name and
        // keywords are the ones sent (its keywords read as the select above
        // reads them); a group edited meanwhile goes out again.
        const QString sentAsCollected =
            QStringLiteral(" WHERE id=? AND name IS ? AND "
                           "coalesce((SELECT group_concat(filter.name, '|') FROM filter_group AS g "
                           "LEFT OUTER JOIN filterToGroup ON filterToGroup.groupId = g.id "
                           "LEFT OUTER JOIN filter ON filterToGroup.filterId = filter.id "
                           "WHERE g.sended = 0 AND g.name IS filter_group.name), '') = coalesce(?, '')");
        if (!hasKey)
            keyQueue.append(database.prepare(QStringLiteral("UPDATE filter_group SET syncHash=?") + sentAsCollected,
                { key, row.at(0), name, keywords }));
        queue.append(database.prepare(
            QStringLiteral("UPDATE filter_group SET sended=1") + sentAsCollected, { row.at(0), name, keywords }));
        // One the server would drop is marked, with its key, as if sent.
        if (!fitsAPass(name) || !fitsAPass(keywords, PassLimits::keywordBytes))
            continue;
        items.append(QLatin1Char('[') + key + QStringLiteral(",\"") + toBase64(name) + QStringLiteral("\",\"")
            + toBase64(keywords) + QStringLiteral("\"]"));
    }
    noteTooLong(category, rows.size() - items.size());
    return items.join(QLatin1Char(','));
}

bool SyncFilters::applyFilters(const QString &list)
{
    // A group is found by its key, whatever its name here: a group renamed on
    // one device keeps its keywords on the others.
    QList<QSqlQuery> statements;
    QSet<QString> keysAdded;
    QSet<QString> keywordsMet;
    int created = 0;
    int changed = 0;
    for (const ServerGroup &group : groupsOf(list)) {
        QSqlQuery known =
            database.prepare(QStringLiteral("SELECT id FROM filter_group WHERE syncHash=?"), { group.key });
        if (keysAdded.contains(group.key) || !database.select(known).isEmpty()) {
            ++changed;
        } else {
            statements.append(
                database.prepare(QStringLiteral("INSERT INTO filter_group(name,sended,syncHash) VALUES (?,1,?)"),
                    { group.name, group.key }));
            keysAdded.insert(group.key);
            ++created;
        }
        statements.append(database.prepare(
            QStringLiteral("DELETE FROM filterToGroup WHERE groupId IN (SELECT id FROM filter_group WHERE syncHash=?)"),
            { group.key }));
        QSet<QString> linked;
        for (const QString &keyword : group.keywords.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
            if (!keywordsMet.contains(keyword)) {
                keywordsMet.insert(keyword);
                QSqlQuery stored = database.prepare(QStringLiteral("select id from filter where name=?"), { keyword });
                if (database.select(stored).isEmpty())
                    statements.append(
                        database.prepare(QStringLiteral("INSERT INTO filter(name,search) VALUES (?,0)"), { keyword }));
            }
            if (linked.contains(keyword))
                continue;
            linked.insert(keyword);
            statements.append(database.prepare(
                QStringLiteral("INSERT INTO filterToGroup(groupId,filterId) SELECT filter_group.id, "
                               "(SELECT id FROM filter WHERE name=?) FROM filter_group WHERE syncHash=?"),
                { keyword, group.key }));
        }
    }
    note(QStringLiteral("new filters from other device: ") + QString::number(created));
    note(QStringLiteral("\tchanged filters from other device: ") + QString::number(changed));
    return database.runInTransaction(statements);
}

} // namespace kv::sync
