#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace kv::tray {

// The settings dialog's "Sync" pane: whether synchronisation runs, and the host
// and port of the account server (the port serves the synchronisation server as
// well). The pane itself writes no setting.
class syncTab : public QWidget
{
    Q_OBJECT

public:
    static constexpr int minimumPort = 1;
    static constexpr int maximumPort = 65535;

    // A port outside minimumPort..maximumPort shows as the nearest bound.
    syncTab(bool useSync, const QString &address, int port, QWidget *parent = nullptr);

    QCheckBox *chbox; // "Use Sinchronization"
    QLineEdit *addressEdit;
    QSpinBox *portBox;

public slots:
    // Enables the two editors when state is not 0, disables them otherwise.
    void on_chbox_stateChanged(int state);
};

} // namespace kv::tray
