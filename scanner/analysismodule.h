#pragma once

#include <memory>

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSemaphore>
#include <QVariantMap>
#include <QVector>

#include "common/sqlquery.h"
#include "common/worddictionary.h"
#include "scanner/linkspool.h"
#include "scanner/scannerrecords.h"
#include "scanner/titlegrouping.h"

namespace kv::scanner {

class DataBase;

// The waits and bounds of the link store, in one place so that tests can
// shorten them.
struct LinkStoreTimings
{
    int importInterval = 30000; // ms between imports of synchronised-links files
    // Failed rounds after which a synchronised-links file that cannot be read
    // whole or whose links cannot be stored is set aside, and after which the
    // links of a page whose write keeps failing are given up.
    int failedRounds = 5;
};

// kv_scanner's link store. Each batch of new links (one page's links, or the
// links of the synchronised-links files) loses the links that are stored
// already or repeated, has its alike titles grouped under one parent, each
// title ranked by the word dictionary, and is written in one transaction.
// Stored links of the last seven days whose titles are alike a new link are
// moved under the new link's group in the same transaction.
//
// The store is made in the main thread and moved into a thread of its own,
// where its timer imports the synchronised-links files; insertLinks() is
// called directly from the main thread. One batch is handled at a time.
// Delete it in its own thread (deleteLater on the thread's finished()).
//
// Page links whose write failed go with the next batch; until they are stored
// they are kept in the spool next to the user database (LinkSpool), which the
// store reads back when it is made. After LinkStoreTimings::failedRounds
// failed writes they are given up, with a log line.
class AnalysisModule : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AnalysisModule)

public:
    explicit AnalysisModule(const LinkStoreTimings &timings = LinkStoreTimings());
    ~AnalysisModule() override;

    // Stores one page's links; waits while an import runs.
    void insertLinks(const LinkList &links);
    // One import of the synchronised-links files of this user database
    // ("KorvelTemp/SyncLogs/<user folder>").
    // A file is deleted only once its links are stored.
    void insertSyncLinks();

    // The last batch as written, with the row ids SQLite gave its links and
    // their parents' ids.
    LinkList lastBatch();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    bool storeBatch();
    void loadKnownLinks();
    void groupLinks();
    void sortByDate();
    void removeDuplicates();
    bool insertLink();
    void readSyncLinks();
    void loadSyncFiles();
    void settleSyncFiles(bool stored);
    void failedRound(const QString &file, const QString &reason);
    void keepUnstoredPageLinks(bool stored);
    void keepPageLinks(bool stored);

    LinkStoreTimings m_timings;
    QSemaphore lock { 1 };
    LinkList knownLinks;
    LinkList newLinks;
    QList<QVariantMap> received;
    QList<SqlQuery> statements;
    std::unique_ptr<DataBase> db;
    WordDictionary dictionary;
    TitleGrouping m_grouping;

    QVector<int> m_parentOf; // per link of newLinks: position of its parent, or -1
    QVector<int> m_knownParentOf; // per record of knownLinks: position of its new parent
    QStringList m_readFiles; // files whose links are in the batch
    QHash<QString, int> m_failedRounds; // per file
    // Address text -> hash of the parsed address, batch that used it last.
    QHash<QString, QPair<uint, int>> m_knownUrls;
    QStringList m_knownUrlTexts; // per record of knownLinks, until the duplicate test
    QVector<uint> m_knownUrlHashes; // the same, hashed
    int m_batchCount = 0;
    LinkList m_unstored; // page links whose write failed
    int m_unstoredRounds = 0;
    LinkSpool m_spool; // m_unstored, on disk
};

} // namespace kv::scanner
