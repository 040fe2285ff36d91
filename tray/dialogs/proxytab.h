#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace kv::tray {

// The proxy pane: whether to use an HTTP proxy, its address, port, user name and
// password. The settings dialog shows it as its "Proxy" tab and the login dialog
// in its proxy dialog; both fill it from "configs.ini" and read the editors back
// when the user confirms. The pane itself writes no setting.
class proxyTab : public QWidget
{
    Q_OBJECT

public:
    static constexpr int minimumPort = 1;
    static constexpr int maximumPort = 65535;

    // A port outside minimumPort..maximumPort shows as the nearest bound.
    proxyTab(bool useProxy,
        const QString &host,
        int port,
        const QString &user,
        const QString &password,
        QWidget *parent = nullptr);

    QCheckBox *chbox; // "Use Proxy Server"
    QLineEdit *hostEdit;
    QSpinBox *portBox;
    QLineEdit *userEdit;
    QLineEdit *passwordEdit;

public slots:
    // Enables the four editors when state is not 0, disables them otherwise.
    void on_chbox_stateChanged(int state);
};

} // namespace kv::tray
