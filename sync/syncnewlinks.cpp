#include "sync/syncnewlinks.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>

#include "common/log.h"
#include "common/synclinksfile.h"
#include "common/urldomain.h"
#include "sync/jsonextractor.h"

namespace kv::sync {

namespace {

const QString stepCategory = QStringLiteral("SyncNewLinks");
const QString fileCategory = QStringLiteral("SyncNewLinksFile");
const QString channelCategory = QStringLiteral("SyncLinksFile");

// The values of an item, in their order.
enum Value
{
    SyncHash,
    Hash,
    Date,
    Url,
    Title,
    PageUrl,
    Href,
    Channel,
    ValueCount
};

void note(const QString &category, const QString &message)
{
    Log::instance()->write(category, message);
}

// A number column as request text: 0 for NULL (or anything that is no
// number), so that the request stays valid JSON.
QString numberText(const QVariant &value)
{
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    return ok ? QString::number(number) : QStringLiteral("0");
}

bool isUnsigned(const QString &value, bool thirtyTwoBits)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,20}$"));
    if (!digits.match(value).hasMatch())
        return false;
    bool ok = false;
    if (thirtyTwoBits)
        value.toUInt(&ok);
    else
        value.toLongLong(&ok); // digits only, so never negative
    return ok;
}

// Why the values of a received item make no link; empty when they do.
QString faultOf(const QStringList &values)
{
    if (values.size() != ValueCount)
        return QStringLiteral("%1 values instead of %2").arg(values.size()).arg(int(ValueCount));
    // kv_scanner takes the hash and the date as unsigned 32-bit numbers.
    if (!isUnsigned(values.at(Hash), true))
        return QStringLiteral("the hash is no number");
    if (!isUnsigned(values.at(Date), true))
        return QStringLiteral("the date is no number");
    if (!isUnsigned(values.at(Channel), false))
        return QStringLiteral("the channel is no number");
    return QString();
}

} // namespace

QString SyncNewLinks::collectLinks()
{
    // No order is needed: what is left goes out with the next pass.
    const QList<QVariantList> rows = selectForRequest(
        QStringLiteral("SELECT link.[id],page.[url],link.[url],link.[href],link.[title],link.[date],link.[hash],"
                       "coalesce(channel.[syncId], 0),link.[syncHash] FROM page,link LEFT JOIN channel ON "
                       "channel.[id]=link.[channelId] WHERE link.[pageId] = page.[id] AND link.[device] = 0 AND "
                       "link.[sendedNew] = 0 AND (link.[channelId] = 0 OR channel.[syncId] <> 0)"),
        PassLimits::links);
    if (rows.isEmpty())
        return QString();
    note(stepCategory, QStringLiteral("new links from this device: ") + QString::number(rows.size()));

    QStringList items;
    items.reserve(rows.size());
    for (const QVariantList &row : rows) {
        const QVariant syncHash = row.at(8);
        // Marks the row only while it is still the link that was sent.
        queue.append(database.prepare(
            QStringLiteral("UPDATE link SET sendedNew=1 WHERE id=%1 AND syncHash IS ?").arg(row.at(0).toLongLong()),
            { syncHash }));
        // One the server would drop is marked all the same.
        if (!allFitAPass({ row.at(1).toString(), row.at(2).toString(), row.at(3).toString(), row.at(4).toString() }))
            continue;
        // One pass of replacements: a "%" inside a value stays as it is.
        items.append(QStringLiteral(R"(["%1",%2,%3,"%4","%5","%6","%7",%8])")
                         .arg(syncHash.toString(),
                             numberText(row.at(6)),
                             numberText(row.at(5)),
                             toBase64(row.at(2).toString()),
                             toBase64(row.at(4).toString()),
                             toBase64(row.at(1).toString()),
                             toBase64(row.at(3).toString()),
                             numberText(row.at(7))));
    }
    noteTooLong(stepCategory, rows.size() - items.size());
    return items.join(QLatin1Char(','));
}

bool SyncNewLinks::applyLinks(const QString &list)
{
    // Empty values keep their place (an empty title is a title), so an item
    // has its eight values or is no link.
    const QList<QStringList> items = JsonExtractor::itemsOf(list);

    QList<QVariantMap> records;
    QStringList recordPages; // per record, the address of its page
    QList<QSqlQuery> inserts;
    QSet<QString> handledPages;
    QSet<QString> gatheredHosts;
    QHash<QString, QString> channels;
    int newPages = 0;
    for (const QStringList &values : items) {
        QString fault = faultOf(values);
        QVariantMap record;
        QString page;
        if (fault.isEmpty()) {
            record.insert(SyncLinksFile::urlKey, fromBase64(values.at(Url)));
            page = fromBase64(values.at(PageUrl));
            // kv_scanner stores no link without its address or its page.
            if (record.value(SyncLinksFile::urlKey).toString().isEmpty())
                fault = QStringLiteral("no address");
            else if (page.isEmpty())
                fault = QStringLiteral("no page address");
        }
        if (!fault.isEmpty()) {
            note(stepCategory,
                QStringLiteral("item skipped, ") + fault + QStringLiteral(": [") + values.join(QLatin1Char(','))
                    + QLatin1Char(']'));
            continue;
        }

        record.insert(SyncLinksFile::syncHashKey, values.at(SyncHash));
        record.insert(SyncLinksFile::hashKey, values.at(Hash));
        record.insert(SyncLinksFile::dateKey, values.at(Date));
        record.insert(SyncLinksFile::titleKey, fromBase64(values.at(Title)));
        record.insert(SyncLinksFile::hrefKey, fromBase64(values.at(Href)));
        record.insert(SyncLinksFile::channelIdKey, localChannel(values.at(Channel), &channels));

        if (!handledPages.contains(page)) {
            handledPages.insert(page);
            if (!pageExists(page)) {
                inserts.append(insertPage(page));
                const QString host = urlDomain(page);
                if (!gatheredHosts.contains(host) && !hostExists(host)) {
                    gatheredHosts.insert(host);
                    inserts.append(insertHost(host));
                }
                inserts.append(insertConfig(page));
                ++newPages;
            }
        }
        records.append(record);
        recordPages.append(page);
    }

    // Every page of the reply exists before the ids are read.
    if (!inserts.isEmpty() && !database.runInTransaction(inserts))
        return false;

    QHash<QString, QString> pages;
    QList<QVariantMap> found;
    found.reserve(records.size());
    for (int i = 0; i < records.size(); ++i) {
        const QString pageId = localPage(recordPages.at(i), &pages);
        if (pageId.isEmpty()) {
            note(stepCategory, QStringLiteral("link skipped, no page for it: ") + recordPages.at(i));
            continue;
        }
        QVariantMap record = records.at(i);
        record.insert(SyncLinksFile::pageIdKey, pageId);
        found.append(record);
    }
    if (found.isEmpty())
        return true;
    return writeFile(found, newPages);
}

QString SyncNewLinks::localChannel(const QString &serverId, QHash<QString, QString> *cache)
{
    // Any spelling of 0 means no channel: a lookup of syncId 0 would hit a
    // channel the server has not numbered yet.
    const qlonglong number = serverId.toLongLong();
    if (number == 0)
        return QStringLiteral("0");
    const auto cached = cache->constFind(serverId);
    if (cached != cache->cend())
        return *cached;
    QSqlQuery query = database.prepare(QStringLiteral("SELECT id FROM channel WHERE syncId=?"), { number });
    const QList<QVariantList> rows = database.select(query);
    QString id = QStringLiteral("0");
    if (rows.isEmpty())
        note(channelCategory, QStringLiteral("channel search error"));
    else
        id = rows.first().value(0).toString();
    cache->insert(serverId, id);
    return id;
}

QString SyncNewLinks::localPage(const QString &url, QHash<QString, QString> *cache)
{
    const auto cached = cache->constFind(url);
    if (cached != cache->cend())
        return *cached;
    QSqlQuery query = database.prepare(QStringLiteral("SELECT id FROM page WHERE url=?"), { url });
    const QList<QVariantList> rows = database.select(query);
    const QString id = rows.isEmpty() ? QString() : rows.first().value(0).toString();
    cache->insert(url, id);
    return id;
}

bool SyncNewLinks::writeFile(const QList<QVariantMap> &records, int newPages)
{
    QString error;
    if (SyncLinksFile::write(syncLogsDir(), records, &error).isEmpty()) {
        note(fileCategory, QStringLiteral("error of opening file"));
        note(fileCategory, QStringLiteral("\t") + error);
        return false;
    }
    note(fileCategory, QString::number(records.size()) + QStringLiteral(" links written to file"));
    note(fileCategory, QStringLiteral("\tnew pages from new links: ") + QString::number(newPages));
    return true;
}

} // namespace kv::sync
