#include "tests/support/screenshotfolder.h"

#include <QDir>

namespace kv::test {

QString screenshotFolder()
{
    QString folder = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return QDir().mkpath(folder) ? folder : QString();
}

} // namespace kv::test
