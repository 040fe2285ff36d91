#pragma once

#include <memory>

#include <QList>

#include "tray/mainwindow/mainwindowenvironment.h"

namespace kv::test {

// kv_tray's main window as tests build it: no companion program is started,
// and ending the process only records the exit code, so the test process goes
// on. The intervals are the program's; a test may shorten them in `value`.
class MainWindowTestEnvironment
{
public:
    MainWindowTestEnvironment()
    {
        value.companionsFolder.clear();
        value.endProcess = [codes = m_exitCodes](int code) {
            codes->append(code);
        };
    }

    // The codes windows built with `value` (or a copy) ended the process with.
    QList<int> exitCodes() const { return *m_exitCodes; }

    kv::tray::MainWindowEnvironment value;

private:
    std::shared_ptr<QList<int>> m_exitCodes = std::make_shared<QList<int>>();
};

} // namespace kv::test
