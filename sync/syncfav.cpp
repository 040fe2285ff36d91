#include "sync/syncfav.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>

#include "common/log.h"
#include "common/stringhash.h"
#include "common/urldomain.h"
#include "sync/jsonextractor.h"

namespace kv::sync {

namespace {

const QString category = QStringLiteral("SyncFav");
// The page address of a favourite that belongs to no page.
const QString noPage = QStringLiteral("null");

void note(const QString &message)
{
    Log::instance()->write(category, message);
}

// A favourite's key: 32 hexadecimal digits.
bool isFavoriteKey(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{32}$"));
    return pattern.match(text).hasMatch();
}

// The key a favourite gets when it is first sent; devices that hold the same
// page, address and title make the same key.
QString favoriteKey(const QString &pageUrl, const QString &url, const QString &title)
{
    const QString titleHash = QString::number(stringHash(SyncParent::toBase64(title).toLower().toLatin1()));
    const QString text = SyncParent::toBase64(pageUrl) + SyncParent::toBase64(url) + titleHash;
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex());
}

// One favourite of a reply list, decoded.
struct ServerFavorite
{
    QString key;
    QString date;
    QString url;
    QString title;
    QString pageUrl; // "null" or empty: no page
    QString href;
};

// The favourites of a reply list. An item that is not exactly six values
// with a key in front is skipped and logged.
QList<ServerFavorite> favoritesOf(const QString &list)
{
    QList<ServerFavorite> favorites;
    for (const QStringList &item : JsonExtractor::itemsOf(list)) {
        if (item.size() != 6 || !isFavoriteKey(item.at(0))) {
            note(QStringLiteral("skipped item: [") + item.join(QLatin1Char(',')) + QLatin1Char(']'));
            continue;
        }
        favorites.append({ item.at(0),
            item.at(1),
            SyncParent::fromBase64(item.at(2)),
            SyncParent::fromBase64(item.at(3)),
            SyncParent::fromBase64(item.at(4)),
            SyncParent::fromBase64(item.at(5)) });
    }
    return favorites;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

QString SyncFav::collectFavorites()
{
    const QList<QVariantList> rows = selectForRequest(
        QStringLiteral("SELECT favorite.[id], coalesce(page.[url], 'null'), favorite.[url], favorite.[title], "
                       "favorite.[href], favorite.[date], coalesce(favorite.[syncHash], ''), favorite.[device] FROM "
                       "favorite LEFT OUTER JOIN page ON favorite.pageId=page.id WHERE favorite.[isFavorite]=1 AND "
                       "favorite.[sended]=0"),
        PassLimits::favorites);
    if (rows.isEmpty())
        return QString();
    note(QStringLiteral("new favs from this device: ") + QString::number(rows.size()));

    QStringList items;
    for (const QVariantList &row : rows) {
        const QVariant id = row.at(0);
        const QString pageUrl = row.at(1).toString();
        const QString url = row.at(2).toString();
        const QString title = row.at(3).toString();
        const QString href = row.at(4).toString();
        const QString stored = row.at(6).toString();
        QString key = stored;
        if (!isFavoriteKey(stored)) {
            // Stored whatever becomes of the favourite meanwhile: a removal
            // reports it under this key.
            key = favoriteKey(pageUrl, url, title);
            keyQueue.append(database.prepare(
                QStringLiteral("UPDATE favorite SET syncHash=? WHERE id=? AND coalesce(syncHash,'')=coalesce(?,'')"),
                { key, id, stored }));
        }
        // Marked sent only while it is still a favourite; one removed
        // meanwhile goes out as removed at the next pass.
        queue.append(
            database.prepare(QStringLiteral("UPDATE favorite SET sended=1 WHERE id=? AND isFavorite=1"), { id }));
        // One the server would drop is marked, and keeps its key, as if it
        // had been sent.
        if (!allFitAPass({ pageUrl, url, title, href }))
            continue;
        // A date left empty goes out as 0: the value stands bare.
        items.append(QLatin1Char('[') + quoted(key) + QLatin1Char(',') + QString::number(row.at(5).toLongLong())
            + QLatin1Char(',') + quoted(toBase64(url)) + QLatin1Char(',') + quoted(toBase64(title)) + QLatin1Char(',')
            + quoted(toBase64(pageUrl)) + QLatin1Char(',') + quoted(toBase64(href)) + QLatin1Char(']'));
    }
    noteTooLong(category, rows.size() - items.size());
    return items.join(QLatin1Char(','));
}

QString SyncFav::collectRemoved()
{
    const QList<QVariantList> rows =
        selectForRequest(QStringLiteral("select id,syncHash FROM favorite WHERE isFavorite=0 AND sended=0"),
            PassLimits::removedFavorites);
    if (rows.isEmpty())
        return QString();
    note(QStringLiteral("removed favs from this device: ") + QString::number(rows.size()));

    QStringList items;
    for (const QVariantList &row : rows) {
        queue.append(database.prepare(
            QStringLiteral("UPDATE favorite SET sended=1 WHERE id=? AND isFavorite=0"), { row.at(0) }));
        // A favourite never sent has no key; an empty one goes out then.
        const QString key = row.at(1).toString();
        items.append(quoted(isFavoriteKey(key) ? key : QString()));
    }
    return items.join(QLatin1Char(','));
}

bool SyncFav::applyFavorites(const QString &list)
{
    QList<QSqlQuery> pageStatements;
    QList<QSqlQuery> favoriteStatements;
    QSet<QString> pagesMet;
    QSet<QString> hostsAdded;
    QSet<QString> keysMet;
    int newPages = 0;
    for (const ServerFavorite &favorite : favoritesOf(list)) {
        // A favourite this device holds already, received or sent, is not
        // stored twice.
        QSqlQuery known =
            database.prepare(QStringLiteral("SELECT id FROM favorite WHERE syncHash=?"), { favorite.key });
        if (keysMet.contains(favorite.key) || !database.select(known).isEmpty())
            continue;
        keysMet.insert(favorite.key);

        const bool hasPage = favorite.pageUrl != noPage && !favorite.pageUrl.isEmpty();
        if (hasPage && !pagesMet.contains(favorite.pageUrl)) {
            pagesMet.insert(favorite.pageUrl);
            if (!pageExists(favorite.pageUrl)) {
                pageStatements.append(insertPage(favorite.pageUrl));
                const QString host = urlDomain(favorite.pageUrl);
                if (!hostsAdded.contains(host) && !hostExists(host)) {
                    pageStatements.append(insertHost(host));
                    hostsAdded.insert(host);
                }
                pageStatements.append(insertConfig(favorite.pageUrl));
                ++newPages;
            }
        }
        if (hasPage)
            favoriteStatements.append(database.prepare(
                QStringLiteral("INSERT INTO favorite(pageId,isFavorite,url,href,title,date,syncHash,device,sended) "
                               "VALUES ((SELECT id FROM page WHERE url=?),1,?,?,?,?,?,1,1)"),
                { favorite.pageUrl, favorite.url, favorite.href, favorite.title, favorite.date, favorite.key }));
        else
            favoriteStatements.append(
                database.prepare(QStringLiteral("INSERT INTO favorite(isFavorite,url,href,title,date,syncHash,device,"
                                                "sended) VALUES (1,?,?,?,?,?,1,1)"),
                    { favorite.url, favorite.href, favorite.title, favorite.date, favorite.key }));
    }
    // The pages first, so that each favourite finds its page.
    QList<QSqlQuery> statements = pageStatements + favoriteStatements;
    const bool stored = database.runInTransaction(statements);
    note(QStringLiteral("new favs from other device: ") + QString::number(favoriteStatements.size()));
    note(QStringLiteral("\tnew pages from fav: ") + QString::number(newPages));
    return stored;
}

bool SyncFav::applyRemoved(const QString &list)
{
    const QStringList keys = JsonExtractor::textsOf(list);
    note(QStringLiteral("removed favs from other device: ") + QString::number(keys.size()));
    // The removal is not reported back: the favourite's sended stays as it is.
    QList<QSqlQuery> statements;
    for (const QString &key : keys)
        statements.append(
            database.prepare(QStringLiteral("UPDATE favorite SET isFavorite=0 WHERE syncHash=?"), { key }));
    return database.runInTransaction(statements);
}

} // namespace kv::sync
