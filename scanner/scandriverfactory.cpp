/*
 * Returns an UpdateScanner, so callers depend only on the ScanDriver interface.
 */
#include "scanner/scandriver.h"
#include "scanner/updatescanner.h"

namespace kv::scanner {

std::unique_ptr<ScanDriver> createScanDriver()
{
    return std::make_unique<UpdateScanner>();
}

} // namespace kv::scanner
