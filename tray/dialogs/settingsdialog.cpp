#include "tray/dialogs/settingsdialog.h"

namespace kv::tray {

settingsDialog::settingsDialog(int userId, QWidget *parent, QString title)
    : QDialog(parent)
{
    Q_UNUSED(userId)
    setWindowTitle(title);
}

settingsDialog::~settingsDialog() = default;

} // namespace kv::tray
