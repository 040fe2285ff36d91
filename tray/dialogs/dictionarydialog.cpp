#include "tray/dialogs/dictionarydialog.h"

namespace kv::tray {

dictionaryDialog::dictionaryDialog(QWidget *parent)
    : QDialog(parent)
{ }

dictionaryDialog::~dictionaryDialog() = default;

} // namespace kv::tray
