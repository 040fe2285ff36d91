#include "tray/dialogs/logdialog.h"

namespace kv::tray {

logDialog::logDialog(int pageId, QString pageAddress, QWidget *parent, QString title)
    : QDialog(parent)
{
    Q_UNUSED(pageId)
    Q_UNUSED(pageAddress)
    setWindowTitle(title);
}

logDialog::~logDialog() = default;

} // namespace kv::tray
