#include "tray/dialogs/autoupdater.h"

namespace kv::tray {

AutoUpdater::AutoUpdater(QWidget *dialogParent)
    : QObject(nullptr)
    , m_dialogParent(dialogParent)
{ }

AutoUpdater::~AutoUpdater() = default;

void AutoUpdater::checkUpdate(bool byUser)
{
    Q_UNUSED(byUser)
    Q_UNUSED(m_dialogParent)
}

} // namespace kv::tray
