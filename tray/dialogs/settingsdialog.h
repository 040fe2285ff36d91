#pragma once

#include <memory>

#include <QDialog>
#include <QString>

class QPushButton;
class QTabWidget;

namespace kv {
class IniSettings;
}

namespace kv::tray {

class desktopTab;
class profileTab;
class proxyTab;
class syncTab;

// kv_tray's settings window for the logged-in user, in four tabs: "Proxy",
// "Sync" (the account server), "Profile" and "Desktop" (the new-articles
// balloon). Every opening reads "configs.ini" and the user's "u_settings.ini"
// afresh; "&Ok" writes all ten keys, each followed by a sync of its file, and
// ends exec() with 1, also for editors that are disabled. "&Cancel" and the
// close button write nothing and end it with 0.
class settingsDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(settingsDialog)

public:
    settingsDialog(int userId, QWidget *parent, QString title);
    ~settingsDialog() override;

public slots:
    void onOkClicked();

private:
    proxyTab *m_proxyTab;
    syncTab *m_syncTab;
    profileTab *m_profileTab;
    desktopTab *m_desktopTab;
    std::unique_ptr<IniSettings> m_configs; // "configs.ini"
    std::unique_ptr<IniSettings> m_userSettings; // "users/<10 digits>/u_settings.ini"
    QTabWidget *m_tabs;
    QPushButton *m_okButton;
    QPushButton *m_cancelButton;
};

} // namespace kv::tray
