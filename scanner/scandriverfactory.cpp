#include <QMetaObject>

#include "scanner/scandriver.h"
#include "scanner/scannerrecords.h"

namespace kv::scanner {

namespace {

// Stands in for the page-scan driver until it is built: reports every scan,
// from the event loop, as a load that produced no hand-off file (the record's
// changes as they stand).
class NoLoadScanDriver : public ScanDriver
{
public:
    void scan(ScannerData *page) override
    {
        page->stamp();
        const int configId = page->configId;
        const int changes = page->changes;
        QMetaObject::invokeMethod(
            this,
            [this, configId, changes] {
                emit completeLoad(configId, changes);
            },
            Qt::QueuedConnection);
    }
    void killProcesses() override { }
};

} // namespace

std::unique_ptr<ScanDriver> createScanDriver()
{
    return std::make_unique<NoLoadScanDriver>();
}

} // namespace kv::scanner
