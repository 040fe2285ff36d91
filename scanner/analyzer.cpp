#include "scanner/analyzer.h"

#include <csignal>
#include <cstring>

#include <QCoreApplication>
#include <QUrl>
#include <QVariantMap>

#include <unistd.h>

#include "common/logwriter.h"
#include "scanner/database.h"
#include "scanner/pagestagelog.h"
#include "scanner/scandriver.h"
#include "scanner/scannerrecords.h"

namespace kv::scanner {

namespace {

const char changedMark = 1;
const char quietMark = 0;
const int longestDoubledTimer = 359;

// In force only while the scheduler is being built, before the link store and
// the link extraction install the crash handler: a fault there (opening the
// database, for example) ends the program with code 3.
void constructionFaultHandler(int signalNumber)
{
    struct sigaction restore;
    std::memset(&restore, 0, sizeof restore);
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    ::sigaction(signalNumber, &restore, nullptr);
    ::_exit(3);
}

void installConstructionFaultHandler()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &constructionFaultHandler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
}

const QString &pagesStatement()
{
    static const QString text = QStringLiteral(
        "select config.id, config.pageId, page.url, config.hostId, config.top, config.timer, config.cookie, "
        "page.timeupdate from config, page where page.id = config.pageId and config.ban != 1");
    return text;
}

// The rows of pagesStatement(), each with the number of its page's links not yet read.
const QString &recountStatement()
{
    static const QString text = QStringLiteral(
        "update config set changesCount = (select count(id) from link where showed = :showed and link.pageId = "
        "config.pageId) where ban != 1 and exists (select 1 from page where page.id = config.pageId)");
    return text;
}

} // namespace

Analyzer::Analyzer(QObject *parent)
    : QObject(parent)
{
    construct(&createScanDriver, ScannerTimings::current());
}

Analyzer::Analyzer(const DriverFactory &makeDriver, const ScannerTimings &timings, QObject *parent)
    : QObject(parent)
{
    construct(makeDriver, timings);
}

void Analyzer::construct(const DriverFactory &makeDriver, const ScannerTimings &timings)
{
    installConstructionFaultHandler();
    m_database = std::make_unique<DataBase>(QStringLiteral("scan.db3"));
    m_driver = makeDriver(); // its parts replace the handler above with the crash handler
    connect(m_driver.get(), &ScanDriver::completeLoad, this, &Analyzer::completeLoad);

    m_passCount = 0;
    m_minuteTimer.setInterval(timings.passInterval);
    connect(&m_minuteTimer, &QTimer::timeout, this, &Analyzer::analyze);
    m_running = true;
}

Analyzer::~Analyzer()
{
    if (m_driver) {
        disconnect(m_driver.get(), nullptr, this, nullptr);
        m_driver->killProcesses();
    }
    m_driver.reset();
    m_database.reset();
    qDeleteAll(m_pages);
}

bool Analyzer::isDue(int passCount, int top, int timer)
{
    if (top == 0)
        return false;
    return passCount == 1 || passCount % qMax(timer, 1) == 0;
}

int Analyzer::adaptedTimer(QByteArray *history, int changes, int timer)
{
    QByteArray marks = history->right(2);
    marks.append(changes != 0 ? changedMark : quietMark);
    *history = marks;
    const int changed = marks.count(changedMark);

    if (changed != 0) {
        if ((changes > 0 || changed == 3) && timer >= 2)
            return timer / 2;
        return 0;
    }
    if (timer > longestDoubledTimer)
        return 0;
    const int doubled = timer * 2;
    return doubled <= 0 ? 1 : doubled;
}

void Analyzer::analyze()
{
    ++m_passCount;
    loadPages();

    if (!m_running) {
        log(QStringLiteral("scanner is in pause mode now"));
        return;
    }

    for (ScannerData *page : qAsConst(m_pages)) {
        if (m_closed)
            break;
        if (m_queued.contains(page->configId))
            continue;
        if (!isDue(m_passCount, page->top, page->timer))
            continue;
        m_queue.append(page->configId);
        m_queued.insert(page->configId);
        if (m_queue.size() > 1) {
            log(QLatin1String("add to queue page\t") + QString::number(page->pageId));
        } else {
            log(QLatin1String("insert for scan page\t") + QString::number(page->pageId));
            PageStageLog::write(PageStageLog::Queued, page->pageId);
            startScan(page);
        }
    }

    if (m_passCount == 1)
        m_minuteTimer.start();
}

void Analyzer::loadPages()
{
    const QList<QVariantMap> rows = m_database->select(pagesStatement());

    QSet<int> seen;
    seen.reserve(rows.size());

    for (const QVariantMap &row : rows) {
        const int configId = row.value(QStringLiteral("id")).toInt();
        const int pageId = row.value(QStringLiteral("pageId")).toInt();
        seen.insert(configId);

        if (ScannerData *page = m_byConfigId.value(configId)) {
            page->timer = row.value(QStringLiteral("timer")).toInt();
            page->top = row.value(QStringLiteral("top")).toInt();
        } else if (row.value(QStringLiteral("top")).toBool()) {
            auto *created = new ScannerData;
            created->configId = configId;
            created->pageId = pageId;
            created->hostId = row.value(QStringLiteral("hostId")).toInt();
            created->timer = row.value(QStringLiteral("timer")).toInt();
            created->url = QUrl(row.value(QStringLiteral("url")).toString());
            created->cookie = row.value(QStringLiteral("cookie")).toByteArray();
            created->timeupdate = row.value(QStringLiteral("timeupdate")).toUInt();
            created->top = 1;
            created->changes = 0;
            m_pages.append(created);
            m_byConfigId.insert(configId, created);
            m_history.insert(configId, QByteArray(3, changedMark));
        }
    }

    // A page whose row is gone (removed, banned) is not queued while it stays
    // gone; a later pass that reads its row again takes top and timer from it.
    for (ScannerData *page : qAsConst(m_pages)) {
        if (!seen.contains(page->configId))
            page->top = 0;
    }

    // Every page read gets its config.changesCount set to the number of its
    // unread links, in one transaction. One statement over the rows the select
    // reads does that for all pages at once; a list of one statement per page
    // would take as long again on a large database.
    QList<SqlQuery> recounts;
    if (!rows.isEmpty()) {
        SqlQuery recount(recountStatement());
        recount.bindValue(QStringLiteral(":showed"), 0);
        recounts.append(recount);
    }
    m_database->write(recounts);
}

void Analyzer::completeLoad(int id, int changes)
{
    ScannerData *page = m_byConfigId.value(id);
    if (!page)
        return;
    if (changes == ScanDriver::failedScan) {
        // No scan took place: the interval and its history stay, and the
        // page is scanned again when it is next due.
        log(QStringLiteral("page %1 keeps its interval after a failed load").arg(page->pageId));
    } else {
        log(QStringLiteral("handle %1 changes from page %2").arg(changes).arg(page->pageId));
        PageStageLog::write(PageStageLog::ChangesHandled, page->pageId);
        QByteArray &marks = m_history[id];
        const int timer = adaptedTimer(&marks, changes, page->timer);
        if (timer > 0)
            setPageTimer(page->pageId, timer);
    }

    if (!m_queue.isEmpty())
        m_queued.remove(m_queue.takeFirst());
    if (m_closed || m_queue.isEmpty())
        return;
    ScannerData *next = m_byConfigId.value(m_queue.first());
    log(QStringLiteral("insert for scan page %1").arg(next->pageId));
    PageStageLog::write(PageStageLog::Queued, next->pageId);
    startScan(next);
}

void Analyzer::setPageTimer(int pageId, int timer)
{
    log(QStringLiteral("set timer %1 to page %2").arg(timer).arg(pageId));
    SqlQuery query(QStringLiteral("update config set timer = :timer where pageId = :pageId"));
    query.bindValue(QStringLiteral(":timer"), timer);
    query.bindValue(QStringLiteral(":pageId"), pageId);
    m_database->write(query);
}

void Analyzer::startScan(ScannerData *page)
{
    m_driver->scan(page);
}

void Analyzer::pause()
{
    log(QStringLiteral("pause signal"));
    m_running = !m_running;
}

void Analyzer::close()
{
    if (m_closed)
        return; // the close command stays in the mailbox: one is enough
    m_closed = true;
    log(QStringLiteral("stop signal. exit 0"));
    LogWriter::instance()->flushAll();
    m_minuteTimer.stop();
    m_driver->killProcesses();
    QCoreApplication::exit(0);
}

void Analyzer::log(const QString &message)
{
    LogWriter::instance()->write(QStringLiteral("analyzer"), message, QStringLiteral("scanner.log"));
}

} // namespace kv::scanner
