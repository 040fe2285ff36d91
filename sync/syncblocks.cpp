/*
 * Builds the blocks fragment of a request from this device's unsent pages, unsent blocks and
 * blocks deleted here. For each row it queues the statement that marks or removes it once the
 * reply comes. It also stores the blocks and removals a reply brings from other devices. A block
 * is known on both sides by the hash of the base64 texts of its page URL and path, and a page
 * travels as a block item without a path. Within a pass, collectPages() has to run before
 * collectBlocks(), which fills only the room the pages left.
 */
#include "sync/syncblocks.h"

#include <QSet>
#include <QStringList>

#include "common/log.h"
#include "common/stringhash.h"
#include "common/urldomain.h"
#include "sync/jsonextractor.h"

namespace kv::sync {

namespace {

// The path of a reply item that stands for its page alone, once decoded.
const QString pageOnly = QStringLiteral("null");

void note(const QString &category, const QString &message)
{
    Log::instance()->write(category, message);
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString hashOf(const QString &base64)
{
    // Base64 text is plain ASCII, so its Latin-1 bytes hold it whole.
    return QString::number(stringHash(base64.toLatin1()));
}

} // namespace

const QString SyncBlocks::blocksCategory = QStringLiteral("SyncBlocks");
const QString SyncBlocks::pagesCategory = QStringLiteral("SyncPages");

QString SyncBlocks::blockKey(const QString &pageUrl, const QString &path)
{
    // The two base64 texts are joined before hashing, so the key depends on both the page and the
    // path.
    return hashOf(toBase64(pageUrl) + toBase64(path));
}

QString SyncBlocks::pageKey(const QString &pageUrl)
{
    return hashOf(toBase64(pageUrl));
}

QString SyncBlocks::collectBlocks()
{
    // The pages of this pass took their room first.
    const int room = PassLimits::blocks - m_pagesTaken;
    // With a cap of 100 and 30 pages taken, 70 blocks fit. The count is reset so that it serves
    // one pass only.
    m_pagesTaken = 0;
    // The last column, the block's own channel row, only serves the mark.
    const QList<QVariantList> rows = selectForRequest(
        QStringLiteral(
            "SELECT block.[id],coalesce(channel.[syncId], 0),page.[url],block.[path],block.[ban],block.[channelId] "
            "FROM page,block LEFT JOIN channel ON block.[channelId]=channel.[id] "
            "WHERE block.[pageId]=page.[id] AND block.[sended]=0 AND (block.[channelId] = 0 OR channel.[syncId] <> 0)"),
        room);
    // Only blocks without a channel, or whose channel has a server id, were selected; the others
    // wait until the channel's id comes. coalesce() sends 0 for a block without a channel.
    if (rows.isEmpty())
        return QString();
    note(blocksCategory, QStringLiteral("new blocks from this device: ") + QString::number(rows.size()));

    QStringList items;
    for (const QVariantList &row : rows) {
        const QVariant id = row.at(0);
        const QString url = row.at(2).toString();
        const QString path = row.at(3).toString();
        const QVariant ban = row.at(4);
        // A block whose channel or ban changes before the reply keeps its
        // flag, and goes out again with what it holds then.
        queue.append(database.prepare(
            QStringLiteral("UPDATE block SET sended=1 WHERE id=? AND channelId=? AND ban=?"), { id, row.at(5), ban }));
        // One the server would drop is marked all the same.
        if (!allFitAPass({ url, path }))
            continue;
        // An outgoing item is key, channel syncId, url, path and ban, while the items
        // applyBlocks() reads from the server have no key and four fields.
        items.append(QLatin1Char('[') + blockKey(url, path) + QLatin1Char(',') + QString::number(row.at(1).toLongLong())
            + QLatin1Char(',') + quoted(toBase64(url)) + QLatin1Char(',') + quoted(toBase64(path)) + QLatin1Char(',')
            + QString::number(ban.toLongLong()) + QLatin1Char(']'));
    }
    noteTooLong(blocksCategory, rows.size() - items.size());
    return items.join(QLatin1Char(','));
}

QString SyncBlocks::collectPages()
{
    const QList<QVariantList> rows =
        selectForRequest(QStringLiteral("SELECT id,url FROM page WHERE sended=0"), PassLimits::blocks);
    // Counted whether or not each page fits a pass, since every selected row takes room.
    m_pagesTaken = rows.size();
    if (rows.isEmpty())
        return QString();
    note(pagesCategory, QStringLiteral("new pages from this device: ") + QString::number(rows.size()));

    QStringList items;
    for (const QVariantList &row : rows) {
        const QString url = row.at(1).toString();
        queue.append(database.prepare(QStringLiteral("UPDATE page SET sended=1 WHERE id=?"), { row.at(0) }));
        if (!fitsAPass(url))
            continue;
        // A page goes out with channel 0 and ban 0.
        items.append(QLatin1Char('[') + pageKey(url) + QStringLiteral(",0,") + quoted(toBase64(url))
            + QStringLiteral(",\"null\",0]"));
    }
    noteTooLong(pagesCategory, rows.size() - items.size());
    return items.join(QLatin1Char(','));
}

QString SyncBlocks::collectRemoved()
{
    const QList<QVariantList> rows =
        selectForRequest(QStringLiteral("SELECT block.[id],page.[url],block.[path] FROM page,block "
                                        "WHERE block.[pageId]=page.[id] AND block.[deleted]=1"),
            PassLimits::removedBlocks);
    if (rows.isEmpty())
        return QString();
    note(blocksCategory, QStringLiteral("removed blocks from this device: ") + QString::number(rows.size()));

    QStringList keys;
    for (const QVariantList &row : rows) {
        // Unless the user brought the block back meanwhile.
        queue.append(database.prepare(QStringLiteral("DELETE FROM block WHERE id=? AND deleted=1"), { row.at(0) }));
        // Only the key goes out for a removal.
        keys.append(blockKey(row.at(1).toString(), row.at(2).toString()));
    }
    return keys.join(QLatin1Char(','));
}

bool SyncBlocks::applyBlocks(const QString &list)
{
    const QList<QStringList> items = JsonExtractor::itemsOf(list);
    QSet<QString> handledPages;
    QSet<QString> insertedHosts;
    QList<QSqlQuery> statements;
    int newPages = 0;
    for (const QStringList &item : items) {
        // An item with other than four fields, an empty URL, or a ban other than 0 or 1 is logged
        // and skipped.
        const QString url = item.size() == 4 ? fromBase64(item.at(1)) : QString();
        const QString ban = item.value(3);
        if (url.isEmpty() || (ban != QLatin1String("0") && ban != QLatin1String("1"))) {
            note(blocksCategory, QStringLiteral("skipped block from other device: ") + item.join(QLatin1Char(',')));
            continue;
        }

        // pageExists() and hostExists() see only the database, not the inserts queued in this
        // loop. The sets keep a page or host that arrives in several items from being inserted
        // more than once.
        if (!handledPages.contains(url)) {
            handledPages.insert(url);
            if (!pageExists(url)) {
                statements.append(insertPage(url));
                const QString host = urlDomain(url);
                if (!insertedHosts.contains(host) && !hostExists(host)) {
                    statements.append(insertHost(host));
                    insertedHosts.insert(host);
                }
                statements.append(insertConfig(url));
                ++newPages;
            }
        }

        const QString path = fromBase64(item.at(2));
        // A page-only item adds its page and no block.
        if (path == pageOnly)
            continue;
        // The page's rows come first in the list, so the sub-selects find
        // them. A channel this device does not know stores no channel.
        const QString channel = item.at(0);
        if (channel == QLatin1String("0")) {
            // sended=1 keeps a received block from being sent back.
            statements.append(database.prepare(QStringLiteral("INSERT OR REPLACE INTO block(pageId,path,ban,sended) "
                                                              "VALUES ((SELECT id FROM page WHERE url=?),?,?,1)"),
                { url, path, ban }));
        } else {
            statements.append(
                database.prepare(QStringLiteral("INSERT OR REPLACE INTO block(pageId,channelId,path,ban,sended) "
                                                "VALUES ((SELECT id FROM page WHERE url=?),"
                                                "coalesce((SELECT id FROM channel WHERE syncId=?), 0),?,?,1)"),
                    { url, channel, path, ban }));
        }
    }
    // Counts every item of the list, skipped ones included.
    note(blocksCategory, QStringLiteral("new blocks from other device: ") + QString::number(items.size()));
    note(pagesCategory, QStringLiteral("\tnew pages from other device: ") + QString::number(newPages));
    // All inserts commit together; a statement that fails is logged and the rest still commit.
    return database.runInTransaction(statements);
}

bool SyncBlocks::applyRemoved(const QString &list)
{
    // Bare numbers between the brackets.
    const QStringList keys = list.mid(1, qMax(0, list.size() - 2)).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // For "[12,34]" the keys are "12" and "34". qMax keeps the length from going negative for a
    // list shorter than two characters.
    note(blocksCategory, QStringLiteral("removed blocks from other device: ") + QString::number(keys.size()));
    const QSet<QString> removed(keys.cbegin(), keys.cend());

    // Keys are hashes, so no SQL lookup can find them: every block is read and its key computed
    // for the comparison.
    QSqlQuery select = database.prepare(
        QStringLiteral("SELECT block.[id],page.[url],block.[path] FROM page,block WHERE block.[pageId]=page.[id]"));
    QList<QSqlQuery> deletions;
    for (const QVariantList &row : database.select(select)) {
        if (removed.contains(blockKey(row.at(1).toString(), row.at(2).toString())))
            deletions.append(database.prepare(QStringLiteral("DELETE FROM block WHERE id=?"), { row.at(0) }));
    }
    return database.runInTransaction(deletions);
}

} // namespace kv::sync
