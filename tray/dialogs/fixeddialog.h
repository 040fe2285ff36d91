#pragma once

#include <QDialog>
#include <QSize>
#include <QString>

namespace kv::tray {

// The look every small dialog of kv_tray shares: its title, modal, fixed in
// size, and without a context-help button.
inline void makeFixedDialog(QDialog *dialog, const QString &title, const QSize &size)
{
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    dialog->setFixedSize(size);
    dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
}

} // namespace kv::tray
