#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>

#include "common/ccpuusage.h"
#include "scanner/scannertimings.h"

namespace kv::scanner {

class DataBase;
class ScanDriver;
struct ScannerData;

// The scan scheduler. A scheduling pass runs at start and then every minute
// (ScannerTimings::passInterval): it reads the watched pages, recounts every
// page's unread links into config.changesCount and queues each page that is
// due. A page with interval n minutes (config.timer) is due at every pass whose
// number is a multiple of n, and at the first pass whatever n is. The driver
// scans the head of the queue; when a scan ends the page's interval adapts to
// whether it found new links and the next queued page starts.
//
// Every page remembers its last three scans since the start (three scans with
// changes at start). After a scan the interval halves (not below 1) when the
// scan found new links or all three remembered scans did, and doubles when
// none of the three did and the interval is at most 359.
class Analyzer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Analyzer)

public:
    using DriverFactory = std::function<std::unique_ptr<ScanDriver>()>;

    // Builds the scheduler with the page-scan driver of createScanDriver().
    explicit Analyzer(QObject *parent = nullptr);
    // Builds it with the driver that makeDriver returns and the given
    // intervals (tests, benchmarks).
    explicit Analyzer(const DriverFactory &makeDriver,
        const ScannerTimings &timings = ScannerTimings::current(),
        QObject *parent = nullptr);
    ~Analyzer() override;

    // Whether a page is due at a pass. An interval of 0 or below counts as 1.
    static bool isDue(int passCount, int top, int timer);
    // Adds the mark of one scan to a page's history (keeping the last three)
    // and returns the interval to store, or 0 when the interval stays.
    static int adaptedTimer(QByteArray *history, int changes, int timer);

    int passCount() const { return m_passCount; }
    bool isRunning() const { return m_running; }
    QList<int> queue() const { return m_queue; }
    const QList<ScannerData *> &pages() const { return m_pages; }
    QByteArray history(int configId) const { return m_history.value(configId); }
    ScanDriver *driver() const { return m_driver.get(); }

public slots:
    // One scheduling pass; the first also starts the minute timer.
    void analyze();
    // The end of the scan of the record with configuration id `id`.
    void completeLoad(int id, int changes);
    void close();
    // Toggles between running and paused.
    void pause();

private:
    void construct(const DriverFactory &makeDriver, const ScannerTimings &timings);
    void loadPages();
    void setPageTimer(int pageId, int timer);
    void startScan(ScannerData *page);
    static void log(const QString &message);

    bool m_running = true;
    bool m_closed = false;
    std::unique_ptr<DataBase> m_database;
    QList<ScannerData *> m_pages; // owned; in the order first seen
    QHash<int, ScannerData *> m_byConfigId;
    QList<int> m_queue; // configuration ids; the head is being scanned
    QSet<int> m_queued; // the same ids, for the "never twice" test
    QTimer m_minuteTimer;
    int m_passCount = 0;
    CCpuUsage m_cpuUsage; // kept for the processor load; not asked
    std::unique_ptr<ScanDriver> m_driver;
    QHash<int, QByteArray> m_history; // at most three marks, oldest first: 1 changes, 0 none
};

} // namespace kv::scanner
