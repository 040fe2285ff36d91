#include "scanner/updatescanner.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "common/logwriter.h"
#include "common/pagehandofffile.h"
#include "common/programfolder.h"
#include "common/sqlquery.h"
#include "common/worddictionary.h"
#include "scanner/analysismodule.h"
#include "scanner/database.h"
#include "scanner/htmlparser.h"
#include "scanner/pagestagelog.h"
#include "scanner/scannerrecords.h"
#include "scanner/wordstorage.h"

namespace kv::scanner {

namespace {

const qint64 kScreenshotLifetime = 86399; // seconds; an older screenshot is rendered again
const int kRankedLinks = 1000;

void log(const QString &message)
{
    LogWriter::instance()->write(QStringLiteral("scanner"), message, QStringLiteral("scanner.log"));
}

} // namespace

UpdateScanner::Programs UpdateScanner::Programs::siblings()
{
    return { ProgramFolder::programPath(QStringLiteral("kv_scanner")),
        ProgramFolder::programPath(QStringLiteral("kv_selection")) };
}

UpdateScanner::UpdateScanner(const Programs &programs, const ScannerTimings &timings)
    : m_programs(programs)
{
    LinkStoreTimings storeTimings;
    storeTimings.importInterval = timings.linkImport;
    auto *linkStore = new AnalysisModule(storeTimings); // installs the crash handler, starts its import timer

    m_database = std::make_unique<DataBase>(QStringLiteral("scan.db3"));
    m_parser = std::make_unique<HtmlParser>();

    // The store works in its own thread; it is deleted there when the thread
    // ends (see the destructor).
    m_linkStoreThread = std::make_unique<QThread>();
    m_linkStoreThread->setObjectName(QStringLiteral("link store"));
    linkStore->moveToThread(m_linkStoreThread.get());
    connect(m_linkStoreThread.get(), &QThread::finished, linkStore, &QObject::deleteLater);
    m_linkStoreThread->start(QThread::InheritPriority);
    m_linkStore = linkStore;

    // The child's and the markup tool's output goes where ours goes; nothing
    // piles up unread in our buffers.
    m_loaderProcess.setProcessChannelMode(QProcess::ForwardedChannels);
    m_markupProcess.setProcessChannelMode(QProcess::ForwardedChannels);
    connect(&m_loaderProcess,
        QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
        this,
        &UpdateScanner::parseContent);
    // Queued: a start that fails at once must not end the scan inside scan().
    connect(&m_loaderProcess, &QProcess::errorOccurred, this, &UpdateScanner::onLoaderError, Qt::QueuedConnection);

    m_killTimer.setInterval(timings.childKill);
    connect(&m_killTimer, &QTimer::timeout, &m_loaderProcess, &QProcess::kill);

    updateLinkRanks();
}

UpdateScanner::~UpdateScanner()
{
    killProcesses();
    // An import in progress ends first; the store is then deleted in its
    // thread, and only then does the thread object go.
    m_linkStoreThread->quit();
    m_linkStoreThread->wait();
    m_linkStore = nullptr;
    m_linkStoreThread.reset();
    m_parser.reset();
    m_database.reset();
}

void UpdateScanner::scan(ScannerData *page)
{
    if (m_stopped || !page)
        return;
    m_current = page;
    m_scanning = true;
    // Kept to be put back should the page fail to load.
    m_previousTime = page->timeupdate;
    m_previousFirstScan = page->firstScan;
    page->stamp();
    qDebug() << "void UpdateScanner::scan(ScannerData*)" << page->pageId;

    // What an earlier scan of the same address left is never taken for this
    // scan's page.
    const QString handoff = PageHandoffFile::filePath(page->url.toString());
    if (!handoff.isEmpty() && QFile::exists(handoff) && !QFile::remove(handoff))
        log(QStringLiteral("can't remove the old page file %1").arg(handoff));

    PageStageLog::write(PageStageLog::LoadStarted, page->pageId);
    m_loaderProcess.start(
        m_programs.loader, { QStringLiteral("scn"), QString::number(page->pageId) }, QIODevice::ReadWrite);
    m_killTimer.start();

    updateBlockImages(page->pageId);
}

void UpdateScanner::onLoaderError(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart || m_loaderProcess.state() != QProcess::NotRunning)
        return;
    log(QStringLiteral("can't start the page loader %1: %2").arg(m_programs.loader, m_loaderProcess.errorString()));
    parseContent(); // no end will come: the scan ends as for a child that wrote nothing
}

void UpdateScanner::killProcesses()
{
    m_stopped = true;
    m_killTimer.stop();
    // The killed child's end must start nothing any more.
    disconnect(&m_loaderProcess, nullptr, this, nullptr);
    for (QProcess *process : { &m_loaderProcess, &m_markupProcess }) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->kill();
        process->waitForFinished(5000);
    }
}

void UpdateScanner::parseContent()
{
    m_killTimer.stop();
    ScannerData *page = m_current;
    if (!page || !m_scanning || m_stopped)
        return;

    const QString path = PageHandoffFile::filePath(page->url.toString());
    if (path.isEmpty() || !QFile::exists(path)) {
        endScan(page); // the child wrote nothing: the previous count stands
        return;
    }
    PageHandoff handoff;
    QString error;
    if (!PageHandoffFile::read(path, &handoff, &error)) {
        // The child replaces the file as a whole; a damaged one holds nothing
        // of this page worth parsing.
        log(QStringLiteral("can't read page file %1: %2").arg(path, error));
        endScan(page);
        return;
    }

    if (handoff.failed()) {
        // Nothing of this load is the page's: its title, links, blocks and
        // cookies stay as the last good scan left them, and the scan counts
        // as no scan at all (the record forgets it was stamped).
        log(QStringLiteral("page %1 failed to load: %2")
                .arg(page->pageId)
                .arg(QString::fromLocal8Bit(handoff.failure)));
        page->timeupdate = m_previousTime;
        page->firstScan = m_previousFirstScan;
        endScan(page, failedScan);
        return;
    }
    PageStageLog::write(PageStageLog::ParseStarted, page->pageId);

    if (!writeCookieFile(page->pageId, handoff.cookie))
        log(QStringLiteral("can't write the cookie file of page %1").arg(page->pageId));

    page->baseUrl = QUrl(QString::fromLocal8Bit(handoff.baseUrl));
    page->cookie = handoff.cookie;
    page->title = QString::fromLocal8Bit(handoff.title);
    page->content = handoff.content;
    page->rss.append(handoff.rss);

    m_parser->parse(page); // sets the page's changes, empties its feed list
    qDebug() << "void UpdateScanner::parseContent()";
    const LinkList links = m_parser->links();
    page->content.clear(); // the page's HTML is not kept between scans
    m_linkStore->insertLinks(links);
    endScan(page);
}

void UpdateScanner::endScan(ScannerData *page)
{
    endScan(page, page->changes);
}

void UpdateScanner::endScan(ScannerData *page, int state)
{
    m_scanning = false;
    // The scheduler's slot runs inside the emission and may start the next
    // scan, which replaces m_current.
    emit completeLoad(page->configId, state);
}

QString UpdateScanner::cookieFolder()
{
    return QStringLiteral("html/cookie");
}

QString UpdateScanner::cookieFile(int pageId)
{
    return cookieFolder() + QLatin1Char('/') + QString::number(pageId) + QStringLiteral(".cookie");
}

bool UpdateScanner::writeCookieFile(int pageId, const QByteArray &cookie)
{
    const QString folder = cookieFolder();
    if (!QDir().mkpath(folder))
        return false;
    // The files hold every watched site's cookies: owner only.
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!QFile::setPermissions(folder, ownerOnly | QFileDevice::ExeOwner))
        return false;
    QFile file(cookieFile(pageId));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool ok = file.setPermissions(ownerOnly) && file.write(cookie) == cookie.size();
    file.close();
    return ok && file.error() == QFileDevice::NoError;
}

QString UpdateScanner::staleBlockList(const QList<QVariantMap> &blocks, const QDateTime &now)
{
    QString list;
    for (const QVariantMap &block : blocks) {
        const QString id = block.value(QStringLiteral("id")).toString();
        const QString image = block.value(QStringLiteral("image")).toString();
        bool stale = image.isEmpty();
        if (!stale) {
            const QFileInfo file(QStringLiteral("html/") + image);
            if (!file.exists()) {
                stale = true;
            } else {
                // A modification time in the future gives a huge difference.
                const quint32 age = quint32(now.toSecsSinceEpoch() - file.lastModified().toSecsSinceEpoch());
                stale = age > kScreenshotLifetime;
            }
        }
        if (stale)
            list += id + QLatin1Char('_');
    }
    return list;
}

void UpdateScanner::updateBlockImages(int pageId)
{
    SqlQuery query(QStringLiteral("select id, image from block where pageId = :pageId"));
    query.bindValue(QStringLiteral(":pageId"), pageId);
    const QString list = staleBlockList(m_database->select(query), QDateTime::currentDateTime());
    if (list.isEmpty())
        return;
    // One request at a time: while the tool still renders, this one is
    // dropped and a later scan asks again.
    if (m_markupProcess.state() != QProcess::NotRunning)
        return;
    m_markupProcess.start(m_programs.markup, { QString::number(pageId), list }, QIODevice::ReadWrite);
}

void UpdateScanner::updateLinkRanks()
{
    const QList<QVariantMap> rows =
        m_database->select(QStringLiteral("select id, title from links order by id desc limit %1 ").arg(kRankedLinks));
    if (rows.isEmpty())
        return;
    WordDictionary dictionary(std::make_unique<WordStorage>(QStringLiteral("scan.db3")));
    QList<SqlQuery> statements;
    statements.reserve(rows.size());
    for (const QVariantMap &row : rows) {
        const WordDictionary::Score score = dictionary.scoreTitle(row.value(QStringLiteral("title")).toString());
        SqlQuery update(QStringLiteral("update link set rang=:rang, weight=:weight where id=:id"));
        update.bindValue(QStringLiteral(":rang"), score.rang);
        update.bindValue(QStringLiteral(":weight"), QVariant(score.weight));
        update.bindValue(QStringLiteral(":id"), row.value(QStringLiteral("id")));
        statements.append(update);
    }
    m_database->write(statements);
}

} // namespace kv::scanner
