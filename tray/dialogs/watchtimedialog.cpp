#include "tray/dialogs/watchtimedialog.h"

namespace kv::tray {

watchTimeDialog::watchTimeDialog(QWidget *parent)
    : QDialog(parent)
{ }

watchTimeDialog::~watchTimeDialog() = default;

} // namespace kv::tray
