#include "scanner/analysismodule.h"

#include <algorithm>
#include <csignal>

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlQuery>
#include <QTimerEvent>

#include "common/logwriter.h"
#include "common/processservices.h"
#include "common/synclinksfile.h"
#include "scanner/database.h"
#include "scanner/linkspool.h"
#include "scanner/wordstorage.h"

namespace kv::scanner {

namespace {

const quint32 kKnownPeriod = 604800; // seven days, in seconds

void log(const QString &message)
{
    LogWriter::instance()->write(QStringLiteral("scanner"), message, QStringLiteral("scanner.log"));
}

// A received link, or false when the record lacks what a stored link needs.
bool linkFromRecord(const QVariantMap &record, LinkRecord *link)
{
    const QUrl url = record.value(SyncLinksFile::urlKey).toUrl();
    bool pageOk = false;
    const int pageId = record.value(SyncLinksFile::pageIdKey).toInt(&pageOk);
    if (!record.contains(SyncLinksFile::urlKey) || url.isEmpty() || !url.isValid() || !pageOk || pageId <= 0)
        return false;
    link->pageId = pageId;
    link->url = url;
    link->channelId = record.value(SyncLinksFile::channelIdKey).toInt();
    link->hash = record.value(SyncLinksFile::hashKey).toUInt();
    link->date = record.value(SyncLinksFile::dateKey).toUInt();
    link->href = record.value(SyncLinksFile::hrefKey).toString();
    link->title = record.value(SyncLinksFile::titleKey).toString();
    link->syncHash = record.value(SyncLinksFile::syncHashKey).toString();
    link->showed = 0;
    link->device = 1;
    link->sendedNew = 1;
    return true;
}

} // namespace

AnalysisModule::AnalysisModule(const LinkStoreTimings &timings)
    : m_timings(timings)
    , db(std::make_unique<DataBase>(QStringLiteral("scan.db3")))
    , dictionary(std::make_unique<WordStorage>(QStringLiteral("scan.db3")))
    , m_spool(LinkSpool::pathFor(db->fileName()))
{
    installCrashHandler(SIGSEGV);

    // Links of an earlier run whose write had failed go with the next batch.
    QString detail;
    switch (m_spool.load(&m_unstored, &detail)) {
    case LinkSpool::LoadStatus::Missing:
        break;
    case LinkSpool::LoadStatus::Loaded:
        log(QStringLiteral("%1 new links of scanned pages not stored before read back from %2")
                .arg(m_unstored.size())
                .arg(m_spool.path()));
        break;
    case LinkSpool::LoadStatus::SetAside:
        log(QStringLiteral("unstored links file cannot be read: ") + detail);
        break;
    }
    // The import timer starts in the thread the store works in. A timer
    // started here would be handed to that thread through a queued call of
    // Qt's own, whose list of timers is lost when the thread ends before
    // the call runs (a scanner stopped right after its start).
    QMetaObject::invokeMethod(
        this, [this] { startTimer(m_timings.importInterval); }, Qt::QueuedConnection);
}

AnalysisModule::~AnalysisModule() = default;

LinkList AnalysisModule::lastBatch()
{
    lock.acquire();
    const LinkList batch = newLinks;
    lock.release();
    return batch;
}

void AnalysisModule::timerEvent(QTimerEvent *event)
{
    Q_UNUSED(event)
    log(QStringLiteral("AnalysisModule timer event"));
    insertSyncLinks();
}

void AnalysisModule::insertLinks(const LinkList &links)
{
    lock.acquire();
    log(QStringLiteral("start insert links"));
    // Links of an earlier page whose write failed go along.
    newLinks = m_unstored + links;
    if (!newLinks.isEmpty()) {
        keepUnstoredPageLinks(storeBatch());
        log(QStringLiteral("finished insert links"));
    }
    lock.release();
}

void AnalysisModule::insertSyncLinks()
{
    lock.acquire();
    log(QStringLiteral("start insert sync links"));
    newLinks = m_unstored;
    readSyncLinks();
    bool stored = true;
    if (!newLinks.isEmpty()) {
        stored = storeBatch();
        keepUnstoredPageLinks(stored);
        log(QStringLiteral("finished insert sync links"));
    }
    settleSyncFiles(stored);
    lock.release();
}

bool AnalysisModule::storeBatch()
{
    loadKnownLinks();
    groupLinks();
    return insertLink();
}

void AnalysisModule::keepUnstoredPageLinks(bool stored)
{
    keepPageLinks(stored);
    // The spool follows every change: written after a failed write, gone
    // once its links are stored or given up.
    QString error;
    if (!m_spool.save(m_unstored, &error))
        log(QStringLiteral("can't keep %1 unstored links in %2: %3").arg(m_unstored.size()).arg(m_spool.path(), error));
}

void AnalysisModule::keepPageLinks(bool stored)
{
    if (stored) {
        m_unstored.clear();
        m_unstoredRounds = 0;
        return;
    }
    // Received links stay in their files; page links have no other copy.
    m_unstored.clear();
    for (const LinkRecord &link : qAsConst(newLinks)) {
        if (link.device == 0)
            m_unstored.append(link);
    }
    if (m_unstored.isEmpty())
        return;
    if (++m_unstoredRounds >= m_timings.failedRounds) {
        log(QStringLiteral("%1 new links of scanned pages given up after %2 failed writes")
                .arg(m_unstored.size())
                .arg(m_unstoredRounds));
        m_unstored.clear();
        m_unstoredRounds = 0;
    }
}

void AnalysisModule::loadKnownLinks()
{
    // Only what the database holds now: records kept from the last batch
    // would count twice in the duplicate test.
    knownLinks.clear();
    m_knownUrlTexts.clear();
    m_knownUrlHashes.clear();
    // Hashes of addresses parsed for earlier batches are taken again: a
    // week's links change little from one page to the next.
    ++m_batchCount;
    SqlQuery query(QStringLiteral("select id, hash, url, title, showed from link where date >= :date"));
    query.bindValue(QStringLiteral(":date"), quint32(QDateTime::currentSecsSinceEpoch()) - kKnownPeriod);
    db->selectRows(query, [this](const QSqlQuery &row) {
        LinkRecord link;
        link.id = row.value(0).toInt();
        link.hash = row.value(1).toUInt();
        const QString text = row.value(2).toString();
        auto parsed = m_knownUrls.find(text);
        if (parsed == m_knownUrls.end())
            parsed = m_knownUrls.insert(text, { qHash(QUrl(text)), 0 });
        parsed->second = m_batchCount;
        m_knownUrlTexts.append(text);
        m_knownUrlHashes.append(parsed->first);
        link.title = row.value(3).toString();
        link.showed = row.value(4).toInt();
        knownLinks.append(link);
    });
    // Addresses that left the week go once they are many.
    if (m_knownUrls.size() > 2 * knownLinks.size() + 1000) {
        for (auto it = m_knownUrls.begin(); it != m_knownUrls.end();) {
            if (it->second == m_batchCount)
                ++it;
            else
                it = m_knownUrls.erase(it);
        }
    }
}

void AnalysisModule::sortByDate()
{
    std::stable_sort(newLinks.begin(), newLinks.end(), [](const LinkRecord &a, const LinkRecord &b) {
        return a.date < b.date;
    });
}

void AnalysisModule::removeDuplicates()
{
    // Stored already: same address, title hash and page.
    LinkList fresh;
    fresh.reserve(newLinks.size());
    for (const LinkRecord &link : qAsConst(newLinks)) {
        SqlQuery query(QStringLiteral("select id from link where url = :url and hash = :hash and pageId = :pageId"));
        query.bindValue(QStringLiteral(":url"), link.url.toString());
        query.bindValue(QStringLiteral(":hash"), link.hash);
        query.bindValue(QStringLiteral(":pageId"), link.pageId);
        const QList<QVariantMap> rows = db->select(query);
        if (!rows.isEmpty() && !rows.first().value(QStringLiteral("id")).isNull()) {
            qDebug().noquote() << QStringLiteral("link is already in db ") + link.url.toString();
            continue;
        }
        fresh.append(link);
    }

    // Repeated in the batch: a link goes when an earlier link that stays has
    // its address or its title hash.
    newLinks.clear();
    QSet<QUrl> urls;
    QSet<quint32> hashes;
    for (const LinkRecord &link : qAsConst(fresh)) {
        if (urls.contains(link.url) || hashes.contains(link.hash))
            continue;
        urls.insert(link.url);
        hashes.insert(link.hash);
        newLinks.append(link);
    }

    // Stored in the last seven days on any page: each known link takes away
    // the first new link with its address or title hash. After the batch
    // test no two new links share either, so each lookup finds at most one.
    // Known addresses are kept as the hashes of their parsed form; one is
    // parsed again only when a new link has its hash.
    QMultiHash<uint, int> byUrlHash;
    QHash<quint32, int> byHash;
    for (int i = 0; i < newLinks.size(); ++i) {
        byUrlHash.insert(qHash(newLinks.at(i).url), i);
        byHash.insert(newLinks.at(i).hash, i);
    }
    QVector<bool> removed(newLinks.size(), false);
    for (int k = 0; k < knownLinks.size(); ++k) {
        const LinkRecord &known = knownLinks.at(k);
        int first = -1;
        int sameUrl = -1;
        const uint urlHash = m_knownUrlHashes.at(k);
        auto candidate = byUrlHash.constFind(urlHash);
        if (candidate != byUrlHash.constEnd()) {
            const QUrl url(m_knownUrlTexts.at(k));
            for (; candidate != byUrlHash.constEnd() && candidate.key() == urlHash; ++candidate) {
                if (newLinks.at(candidate.value()).url == url) {
                    sameUrl = candidate.value();
                    break;
                }
            }
        }
        if (sameUrl >= 0 && !removed.at(sameUrl))
            first = sameUrl;
        const int sameHash = byHash.value(known.hash, -1);
        if (sameHash >= 0 && !removed.at(sameHash) && (first < 0 || sameHash < first))
            first = sameHash;
        if (first >= 0)
            removed[first] = true;
    }
    LinkList kept;
    kept.reserve(newLinks.size());
    for (int i = 0; i < newLinks.size(); ++i) {
        if (!removed.at(i))
            kept.append(newLinks.at(i));
    }
    newLinks = kept;
}

void AnalysisModule::groupLinks()
{
    sortByDate();
    removeDuplicates();

    // Ids are the ones SQLite gives the rows when they are written; until
    // then parents are positions in the batch.
    QStringList batchTitles;
    batchTitles.reserve(newLinks.size());
    for (LinkRecord &link : newLinks) {
        link.id = 0;
        link.parentId = 0;
        batchTitles.append(link.title);
    }
    QStringList knownTitles;
    knownTitles.reserve(knownLinks.size());
    for (const LinkRecord &link : qAsConst(knownLinks))
        knownTitles.append(link.title);

    m_knownUrlTexts.clear();
    m_knownUrlHashes.clear();
    const TitleGrouping::Result groups = m_grouping.group(batchTitles, knownTitles);
    m_parentOf = groups.parentOf;

    // The known links to move, once per alike new link, in order.
    LinkList moved;
    m_knownParentOf.clear();
    moved.reserve(groups.knownParents.size());
    for (const auto &pair : groups.knownParents) {
        moved.append(knownLinks.at(pair.first));
        m_knownParentOf.append(pair.second);
    }
    knownLinks = moved;
}

bool AnalysisModule::insertLink()
{
    statements.clear();
    for (int i = 0; i < newLinks.size(); ++i) {
        const LinkRecord &link = newLinks.at(i);
        const WordDictionary::Score score = dictionary.scoreTitle(link.title);
        SqlQuery insert(QStringLiteral(
            "insert into link(pageId, url, href, title, hash, description, showed, date, channelId, syncHash, rang, "
            "weight, parentId, device, sendedNew) values(:pageId, :url, :href, :title, :hash, :description, :showed, "
            ":date, :channelId, :syncHash, :rang, :weight, :parentId, :device, :sendedNew)"));
        insert.bindValue(QStringLiteral(":pageId"), link.pageId);
        insert.bindValue(QStringLiteral(":url"), link.url.toString());
        insert.bindValue(QStringLiteral(":href"), link.href);
        insert.bindValue(QStringLiteral(":title"), link.title);
        insert.bindValue(QStringLiteral(":hash"), link.hash);
        insert.bindValue(QStringLiteral(":description"), link.description);
        insert.bindValue(QStringLiteral(":showed"), link.showed);
        insert.bindValue(QStringLiteral(":date"), link.date);
        insert.bindValue(QStringLiteral(":channelId"), link.channelId);
        insert.bindValue(QStringLiteral(":syncHash"), link.syncHash);
        insert.bindValue(QStringLiteral(":rang"), score.rang);
        insert.bindValue(QStringLiteral(":weight"), score.weight);
        const int parent = m_parentOf.at(i);
        insert.bindValue(QStringLiteral(":parentId"), parent >= 0 ? InsertedId::of(parent) : QVariant(0));
        insert.bindValue(QStringLiteral(":device"), link.device);
        insert.bindValue(QStringLiteral(":sendedNew"), link.sendedNew);
        statements.append(insert);
    }
    // A known link alike several new links ends under the last of them;
    // one update per link gives the same rows.
    QHash<int, int> lastUpdate; // link id -> position in knownLinks
    for (int k = 0; k < knownLinks.size(); ++k)
        lastUpdate.insert(knownLinks.at(k).id, k);
    for (int k = 0; k < knownLinks.size(); ++k) {
        if (lastUpdate.value(knownLinks.at(k).id) != k)
            continue;
        SqlQuery update(QStringLiteral("update link set parentId=:parentId where id=:id"));
        update.bindValue(QStringLiteral(":parentId"), InsertedId::of(m_knownParentOf.at(k)));
        update.bindValue(QStringLiteral(":id"), knownLinks.at(k).id);
        statements.append(update);
    }
    if (statements.isEmpty())
        return true;

    QVector<qint64> ids;
    const bool stored = db->insert(statements, &ids);
    statements.clear();

    // The rows' own ids, so that the parents point at the rows of this batch
    // whatever another program inserted meanwhile.
    for (int i = 0; i < newLinks.size(); ++i)
        newLinks[i].id = int(ids.value(i));
    for (int i = 0; i < newLinks.size(); ++i) {
        const int parent = m_parentOf.at(i);
        newLinks[i].parentId = parent >= 0 ? newLinks.at(parent).id : 0;
    }
    for (int k = 0; k < knownLinks.size(); ++k)
        knownLinks[k].parentId = newLinks.at(m_knownParentOf.at(k)).id;
    return stored;
}

void AnalysisModule::readSyncLinks()
{
    loadSyncFiles();
    int skipped = 0;
    for (const QVariantMap &record : qAsConst(received)) {
        LinkRecord link;
        if (linkFromRecord(record, &link))
            newLinks.append(link);
        else
            ++skipped;
    }
    if (skipped > 0)
        log(QStringLiteral("%1 synchronised links without address or page skipped").arg(skipped));
    received.clear();
}

void AnalysisModule::loadSyncFiles()
{
    m_readFiles.clear();
    // Only the files of this user's database: another user's wait for them.
    const QString folder = SyncLinksFile::folder(SyncLinksFile::folderName(db->fileName()));
    if (folder.isEmpty())
        return;
    const QStringList files = SyncLinksFile::pendingFiles(folder);

    // Counters of files that are gone are of no use any more.
    for (auto it = m_failedRounds.begin(); it != m_failedRounds.end();) {
        if (files.contains(it.key()))
            ++it;
        else
            it = m_failedRounds.erase(it);
    }

    for (const QString &file : files) {
        QList<QVariantMap> records;
        QString error;
        switch (SyncLinksFile::read(file, &records, &error)) {
        case SyncLinksFile::ReadStatus::Complete:
            received.append(records);
            m_readFiles.append(file);
            break;
        case SyncLinksFile::ReadStatus::OpenFailed:
            log(QStringLiteral("cant load sync files"));
            failedRound(file, error);
            break;
        case SyncLinksFile::ReadStatus::Incomplete:
            // Perhaps still being written by an older writer: the next pass
            // reads it again.
            log(QStringLiteral("sync links file %1 is incomplete: %2").arg(QFileInfo(file).fileName(), error));
            failedRound(file, error);
            break;
        }
    }
}

void AnalysisModule::settleSyncFiles(bool stored)
{
    for (const QString &file : qAsConst(m_readFiles)) {
        if (!stored) {
            failedRound(file, QStringLiteral("its links could not be stored"));
            continue;
        }
        m_failedRounds.remove(file);
        // A file that stays is read again; its links are then stored already.
        if (!QFile::remove(file))
            qDebug() << "today is your bad day";
    }
    m_readFiles.clear();
}

void AnalysisModule::failedRound(const QString &file, const QString &reason)
{
    const int rounds = ++m_failedRounds[file];
    if (rounds < m_timings.failedRounds)
        return;
    m_failedRounds.remove(file);

    // Set aside under a name the import does not read, so that it can be
    // looked at; nothing is deleted.
    const QFileInfo info(file);
    QString target;
    for (int n = 0; n < 1000; ++n) {
        const QString name =
            n == 0 ? info.completeBaseName() : info.completeBaseName() + QLatin1Char('_') + QString::number(n);
        target = info.dir().filePath(name + QStringLiteral(".failed"));
        if (!QFile::exists(target) && QFile::rename(file, target))
            break;
        target.clear();
    }
    if (target.isEmpty())
        log(QStringLiteral("sync links file %1 could not be set aside (%2)").arg(info.fileName(), reason));
    else
        log(QStringLiteral("sync links file %1 set aside as %2 after %3 failed passes: %4")
                .arg(info.fileName(), QFileInfo(target).fileName())
                .arg(rounds)
                .arg(reason));
}

} // namespace kv::scanner
