#pragma once

#include <QBitArray>
#include <QHash>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include "common/ccpuusage.h"

namespace kv {
class Log;
}

namespace kv::server {

class ScannerConfig;

// kv_server's start-up work, made by main() before the local server: installs
// sigsegvHandler, opens the server's log, fills the page-configuration cache
// and recounts the unread links of every cached page once, in one transaction.
// Never shown.
class Analyzer : public QWidget
{
    Q_OBJECT

public:
    explicit Analyzer(QWidget *parent = nullptr);
    // On a cache of the caller's (tests, benchmarks).
    explicit Analyzer(ScannerConfig &config, QWidget *parent = nullptr);
    ~Analyzer() override;

public slots:
    void analyze();
    // The result of a scan of a page: recounts its unread links and adapts
    // its interval to the last three results. Nothing calls it.
    void loadComplete(int page_id, int changeCount);

private:
    ScannerConfig &m_config;
    QTimer timer; // never started
    CCpuUsage cpuUsage;
    int passes = 0;
    Log *log = nullptr;
    QHash<int, QBitArray> history; // per page id: the results since the last interval change
    QSet<int> inProgress;
};

// For SIGSEGV in kv_server: writes out the lines the log writer still
// buffers, appends "scanner: SIGSEGV crash" to the server's log and ends the
// process with exit code 3. Async-signal-safe.
void sigsegvHandler(int signalNumber);
// Installs sigsegvHandler (not in test programs, which keep crashes visible).
void installSigsegvHandler();

} // namespace kv::server
