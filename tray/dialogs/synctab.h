#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace kv::tray {

// The settings dialog's "Sync" pane: whether synchronisation runs, and the host
// and port of the account server (the port serves the synchronisation server as
// well). Below them it shows where kv_sync connects: the host the account
// server handed out, at that port. The pane itself writes no setting.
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
    QLabel *syncServerLabel;

    // The synchronisation server's host ("network/syncSrv"), shown with the
    // port of portBox as it changes.
    void showSyncServer(const QString &host);

public slots:
    // Enables the two editors when state is not 0, disables them otherwise.
    void on_chbox_stateChanged(int state);

private:
    void updateSyncServerLabel();

    QString m_syncHost;
};

} // namespace kv::tray
