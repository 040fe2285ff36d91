#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;

namespace kv::tray {

// The settings dialog's "Desktop" pane: whether the main window raises the
// new-articles balloon, and how many minutes lie between two of its checks.
// The pane itself writes no setting.
class desktopTab : public QWidget
{
    Q_OBJECT

public:
    // Any minutes other than 0, 1, 5, 10 and 30 show as "Auto".
    desktopTab(bool trayPopup, int intervalMinutes, QWidget *parent = nullptr);

    QCheckBox *enabledCb; // "Use popup windows"
    QComboBox *intervalBox; // "Auto", "1 Minutes", "5 Minutes", "10 Minutes", "30 Minutes"

    // The chosen item as minutes; "Auto" is 0.
    int intervalMinutes() const;

    // The minutes of each item of intervalBox, in item order.
    static const int itemMinutes[5];

public slots:
    // Enables the interval box when state is not 0, disables it otherwise.
    void onEnabledCb_Changed(int state);
};

} // namespace kv::tray
