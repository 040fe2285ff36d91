#pragma once

#include <QObject>

class QWidget;

namespace kv::tray {

// kv_tray's update client. The main window makes one and asks it for a check
// once after start and whenever the user chooses "Check updates".
//
// The check itself is not built yet: checkUpdate() returns at once.
class AutoUpdater : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AutoUpdater)

public:
    // No QObject parent: `dialogParent` (the main window) is only the parent of
    // the update dialog.
    explicit AutoUpdater(QWidget *dialogParent);
    ~AutoUpdater() override;

    // byUser: the user asked, so "no newer version" is shown as well.
    void checkUpdate(bool byUser);

private:
    QWidget *m_dialogParent;
};

} // namespace kv::tray
