#pragma once

#include <QDialog>
#include <QString>

namespace kv::tray {

// kv_tray's settings window for the logged-in user. exec() returns 1 after OK,
// once the keys are written. Its tabs are not built yet.
class settingsDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(settingsDialog)

public:
    settingsDialog(int userId, QWidget *parent, QString title);
    ~settingsDialog() override;
};

} // namespace kv::tray
