#pragma once

#include <QDialog>

namespace kv::tray {

// Statistics of the time the user spent on the watched sites and pages. Its
// table and chart are not built yet.
class watchTimeDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(watchTimeDialog)

public:
    explicit watchTimeDialog(QWidget *parent);
    ~watchTimeDialog() override;
};

} // namespace kv::tray
