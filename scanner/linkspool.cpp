/*
 * Keeps new links in a spool file between runs. save turns each LinkRecord into a keyed map,
 * encodes the list with SyncLinksFile and writes it through QSaveFile; an empty list deletes the
 * file instead. load reads the maps back and converts them with fromRecord. It appends to the
 * caller's list only when the read was complete and every record converted; otherwise it renames
 * the file so that later loads find nothing.
 */
#include "scanner/linkspool.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QVariantMap>

#include "common/synclinksfile.h"

namespace kv::scanner {

namespace {

// Keys of each stored map. toRecord and fromRecord must spell them the same, or stored records
// lose those fields on reading.
const QString kPageId = QStringLiteral("pageId");
const QString kUrl = QStringLiteral("url");
const QString kHref = QStringLiteral("href");
const QString kTitle = QStringLiteral("title");
const QString kDescription = QStringLiteral("description");
const QString kHash = QStringLiteral("hash");
const QString kDate = QStringLiteral("date");
const QString kChannelId = QStringLiteral("channelId");
const QString kSyncHash = QStringLiteral("syncHash");
const QString kShowed = QStringLiteral("showed");
const QString kDevice = QStringLiteral("device");
const QString kSendedNew = QStringLiteral("sendedNew");

QVariantMap toRecord(const LinkRecord &link)
{
    // The address is stored in its string form and parsed back with QUrl. id and parentId are not
    // stored, so a loaded link has 0 in both.
    return { { kPageId, link.pageId },
        { kUrl, link.url.toString() },
        { kHref, link.href },
        { kTitle, link.title },
        { kDescription, link.description },
        { kHash, link.hash },
        { kDate, link.date },
        { kChannelId, link.channelId },
        { kSyncHash, link.syncHash },
        { kShowed, link.showed },
        { kDevice, link.device },
        { kSendedNew, link.sendedNew } };
}

bool fromRecord(const QVariantMap &record, LinkRecord *link)
{
    // Only the page id and address decide validity: a missing or non-numeric pageId, a value of 0
    // or below, or an empty or unparsable url rejects the record. Absent fields fall back to zero
    // or empty.
    bool pageOk = false;
    link->pageId = record.value(kPageId).toInt(&pageOk);
    link->url = QUrl(record.value(kUrl).toString());
    if (!pageOk || link->pageId <= 0 || link->url.isEmpty() || !link->url.isValid())
        return false;
    link->href = record.value(kHref).toString();
    link->title = record.value(kTitle).toString();
    link->description = record.value(kDescription).toString();
    link->hash = record.value(kHash).toUInt();
    link->date = record.value(kDate).toUInt();
    link->channelId = record.value(kChannelId).toInt();
    link->syncHash = record.value(kSyncHash).toString();
    link->showed = record.value(kShowed).toInt();
    link->device = record.value(kDevice).toInt();
    link->sendedNew = record.value(kSendedNew).toInt();
    return true;
}

} // namespace

LinkSpool::LinkSpool(const QString &path)
    : m_path(path)
{ }

QString LinkSpool::pathFor(const QString &databaseFile)
{
    return QFileInfo(databaseFile).absolutePath() + QStringLiteral("/unstored-links.dat");
}

bool LinkSpool::save(const LinkList &links, QString *error) const
{
    // A file that is already absent counts as success.
    if (links.isEmpty()) {
        if (!QFile::exists(m_path) || QFile::remove(m_path))
            return true;
        if (error)
            *error = QStringLiteral("cannot remove %1").arg(m_path);
        return false;
    }
    QList<QVariantMap> records;
    records.reserve(links.size());
    for (const LinkRecord &link : links)
        records.append(toRecord(link));
    const QByteArray data = SyncLinksFile::encode(records);
    // QSaveFile replaces m_path only on commit, so a failure at any step leaves the previous spool
    // in place.
    QSaveFile file(m_path);
    // The links are the user's own data: owner only, from the first byte.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(data) != data.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

LinkSpool::LoadStatus LinkSpool::load(LinkList *links, QString *detail) const
{
    if (!QFile::exists(m_path))
        return LoadStatus::Missing;
    QList<QVariantMap> records;
    QString reason;
    bool whole = SyncLinksFile::read(m_path, &records, &reason) == SyncLinksFile::ReadStatus::Complete;
    LinkList read;
    for (const QVariantMap &record : qAsConst(records)) {
        LinkRecord link;
        // whole starts as whether the file was read completely. The loop stops at the first record
        // fromRecord rejects, so one bad record discards the whole file. A partial read keeps the
        // reason SyncLinksFile gave.
        if (!whole || !fromRecord(record, &link)) {
            if (whole)
                reason = QStringLiteral("a record without address or page");
            whole = false;
            break;
        }
        read.append(link);
    }
    if (whole) {
        links->append(read);
        return LoadStatus::Loaded;
    }

    // Kept for a look, under a name nothing reads; never read again.
    QString target;
    // Tries ".failed", then ".failed_1" up to ".failed_999", taking the first name that does not
    // exist. If none is free or every rename fails, the file keeps its own name.
    for (int n = 0; n < 1000 && target.isEmpty(); ++n) {
        const QString candidate = m_path + QStringLiteral(".failed") + (n ? QStringLiteral("_%1").arg(n) : QString());
        if (!QFile::exists(candidate) && QFile::rename(m_path, candidate))
            target = candidate;
    }
    if (detail) {
        // A file that stays is replaced by the next spool written.
        *detail = target.isEmpty() ? QStringLiteral("%1 (%2) could not be set aside").arg(m_path, reason)
                                   : QStringLiteral("%1 (%2) set aside as %3").arg(m_path, reason, target);
    }
    return LoadStatus::SetAside;
}

} // namespace kv::scanner
