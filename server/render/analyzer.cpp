/*
 * Runs kv_server's start-up pass over the page configurations and adapts each page's scan interval
 * to its scan results. The constructor installs the crash handler, takes the log, ties the timer
 * to analyze() and calls analyze() once, which reloads the cache and recounts changes for every
 * page it yields. loadComplete() keeps one bit per scan result for each page and sets that page's
 * timer from them.
 */
#include "server/render/analyzer.h"

#include <algorithm>
#include <csignal>

#include <unistd.h>

#include "common/log.h"
#include "common/logwriter.h"
#include "common/processservices.h"
#include "server/render/scannerconfig.h"

namespace kv::server {

void sigsegvHandler(int signalNumber)
{
    ignoreSignal(signalNumber);

    // The lines of the request that crashed would be lost otherwise.
    LogWriter::writeOutAfterFault();
    Log::writeAfterFault("scanner", "SIGSEGV crash");
    ::_exit(3);
}

void installSigsegvHandler()
{
    installCrashHandler(SIGSEGV, &sigsegvHandler);
}

Analyzer::Analyzer(QWidget *parent)
    : Analyzer(ScannerConfig::instance(), parent)
{ }

Analyzer::Analyzer(ScannerConfig &config, QWidget *parent)
    : QWidget(parent)
    , m_config(config)
{
    installSigsegvHandler();
    log = Log::instance();
    connect(&timer, &QTimer::timeout, this, &Analyzer::analyze);
    analyze();
}

Analyzer::~Analyzer() = default;

void Analyzer::analyze()
{
    ++passes;
    m_config.load();
    QList<int> pages;
    const int count = m_config.count();
    pages.reserve(count);
    for (int i = 0; i < count; ++i) {
        // Entries for which at() yields nothing are skipped, so pages can hold fewer than count
        // ids.
        if (const auto config = m_config.at(i))
            pages.append(config->pageId);
    }
    m_config.updateChangesCount(pages);
}

void Analyzer::loadComplete(int page_id, int changeCount)
{
    const auto config = m_config.cached(page_id);
    if (!config)
        return;
    log->write(
        QStringLiteral("analyzer"), QStringLiteral("handle changes from page %1: %2").arg(page_id).arg(changeCount));
    if (changeCount >= 0)
        m_config.updateChangesCount(page_id);
    const int interval = config->timer;
    log->write(QStringLiteral("scanner"), QStringLiteral("load timer %1 for page\t%2").arg(interval).arg(page_id));

    QBitArray &results = history[page_id];
    const int earlier = results.size();
    results.resize(earlier + 1);
    // Any nonzero count records a change, a negative one included.
    results.setBit(earlier, changeCount != 0);
    // On the third result, an interval of 100 with no changes becomes 200 and with three changes
    // becomes 50. Mixed results leave it as it is, and intervals over 359 are never doubled. The
    // history then starts over.
    if (earlier == 2) {
        const int set = results.count(true);
        if (set == 0 && interval <= 359)
            m_config.setTimer(page_id, std::max(2 * interval, 1));
        else if (set == 3 && interval > 1)
            m_config.setTimer(page_id, std::max(interval / 2, 1));
        results.clear();
    } else if (changeCount >= 0) {
        // Until three results are in, each result with a count of 0 or more halves the interval,
        // never below 1.
        m_config.setTimer(page_id, std::max(interval / 2, 1));
    }
    inProgress.remove(page_id);
}

} // namespace kv::server
