#pragma once

#include <memory>

#include <QObject>

namespace kv::scanner {

struct ScannerData;

// What the scheduler (Analyzer) needs of the page-scan driver: it scans one
// page at a time and reports the end of every scan it started exactly once.
class ScanDriver : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScanDriver)

public:
    explicit ScanDriver(QObject *parent = nullptr)
        : QObject(parent)
    { }
    ~ScanDriver() override = default;

    // Starts the scan of one page. Called only while no scan is in progress;
    // the scheduler owns the record and keeps it alive for the whole scan.
    virtual void scan(ScannerData *page) = 0;
    // Ends the page-loading child and the markup tool, when they run.
    virtual void killProcesses() = 0;

    // The state completeLoad reports for a page that could not be loaded.
    static constexpr int failedScan = -1;

signals:
    // The end of a scan: the record's configId (not its page id) and the
    // record's changes (new links of its last parse), or failedScan when the
    // page could not be loaded (nothing of it was stored). The scheduler's
    // slot runs inside the emission and may start the next scan from there.
    void completeLoad(int pageId, int state);
};

// The driver kv_scanner's scheduler runs: the page-scan driver UpdateScanner.
std::unique_ptr<ScanDriver> createScanDriver();

} // namespace kv::scanner
