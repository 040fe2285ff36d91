/*
 * Builds the settings dialog from the two ini files and writes them back on Ok. The constructor
 * reads every value first, hands each group to its tab, then places the four tabs and the buttons.
 * onOkClicked() reads the tabs' public editors and writes each key, and Cancel closes without
 * writing.
 */
#include "tray/dialogs/settingsdialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include "common/inisettings.h"
#include "common/settingskeys.h"
#include "tray/dialogs/desktoptab.h"
#include "tray/dialogs/fixeddialog.h"
#include "tray/dialogs/profiletab.h"
#include "tray/dialogs/proxytab.h"
#include "tray/dialogs/synctab.h"

namespace kv::tray {

settingsDialog::settingsDialog(int userId, QWidget *parent, QString title)
    : QDialog(parent)
    , m_configs(IniSettings::configs())
    , m_userSettings(IniSettings::userSettings(userId))
{
    makeFixedDialog(this, title, QSize(350, 250));

    // Each value() syncs with the file first, so changes of other programs are seen.
    const bool useProxy = m_configs->value(ConfigKeys::useProxy()).toBool();
    const QString proxyHost = m_configs->value(ConfigKeys::proxyHost()).toString();
    const unsigned int proxyPort = m_configs->readProxyPort();
    const QString proxyUser = m_configs->value(ConfigKeys::proxyUser()).toString();
    const QString proxyPassword = m_configs->value(ConfigKeys::proxyPassword()).toString();
    // The unsigned port is capped before the cast to int, so a large stored value cannot turn
    // negative. proxyTab then clamps it into range: e.g. 4294967295 becomes 65536 here and shows
    // as 65535.
    m_proxyTab = new proxyTab(useProxy, proxyHost, int(qMin(proxyPort, 65536u)), proxyUser, proxyPassword, nullptr);

    const bool useSync = m_configs->value(ConfigKeys::useSync()).toBool();
    const QString serverIp = m_configs->readServerIp();
    const int serverPort = m_configs->readServerPort();
    m_syncTab = new syncTab(useSync, serverIp, serverPort, nullptr);
    // The tab starts with no host and shows none; this call sets the host and redraws its label.
    m_syncTab->showSyncServer(m_configs->readSyncServer());

    // The tab sends no request, so its table stays empty until its client gets a reply.
    m_profileTab = new profileTab(userId, nullptr);

    const bool trayPopup = m_userSettings->value(UserKeys::trayPopup()).toBool();
    const int interval = m_userSettings->value(UserKeys::intervalTrayPopup()).toInt();
    m_desktopTab = new desktopTab(trayPopup, interval, nullptr);

    // The tabs are created without a parent; addTab() reparents them to the tab widget, which
    // deletes them with the dialog.
    m_tabs = new QTabWidget;
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->addTab(m_proxyTab, tr("Proxy"));
    m_tabs->addTab(m_syncTab, tr("Sync"));
    m_tabs->addTab(m_profileTab, tr("Profile"));
    m_tabs->addTab(m_desktopTab, tr("Desktop"));
    m_tabs->setCurrentIndex(0);

    m_okButton = new QPushButton(tr("&Ok"));
    m_okButton->setObjectName(QStringLiteral("okButton"));
    m_cancelButton = new QPushButton(tr("&Cancel"));
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    // Ok goes through onOkClicked() so the keys are written first; Cancel rejects directly and
    // writes nothing.
    connect(m_okButton, &QPushButton::clicked, this, &settingsDialog::onOkClicked);
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->addWidget(m_tabs, 0, 0, 1, 2);
    grid->addWidget(m_cancelButton, 1, 0);
    grid->addWidget(m_okButton, 1, 1);
}

settingsDialog::~settingsDialog() = default;

void settingsDialog::onOkClicked()
{
    // setValue() syncs the file after every key, so each is visible to the
    // other programs at once. The order is kept for them too.
    m_configs->setValue(ConfigKeys::useProxy(), m_proxyTab->chbox->checkState() == Qt::Checked);
    m_configs->setValue(ConfigKeys::proxyHost(), m_proxyTab->hostEdit->text());
    // The spin box's minimum of 1 keeps the cast non-negative. The port is stored unsigned, as the
    // constructor reads it back.
    m_configs->setValue(ConfigKeys::proxyPort(), static_cast<unsigned int>(m_proxyTab->portBox->value()));
    m_configs->setValue(ConfigKeys::proxyUser(), m_proxyTab->userEdit->text());
    m_configs->setValue(ConfigKeys::proxyPassword(), m_proxyTab->passwordEdit->text());
    m_configs->setValue(ConfigKeys::useSync(), m_syncTab->chbox->checkState() == Qt::Checked);
    m_configs->setValue(ConfigKeys::serverIp(), m_syncTab->addressEdit->text());
    m_configs->setValue(ConfigKeys::serverPort(), m_syncTab->portBox->value());
    m_userSettings->setValue(UserKeys::trayPopup(), m_desktopTab->enabledCb->checkState() == Qt::Checked);
    m_userSettings->setValue(UserKeys::intervalTrayPopup(), m_desktopTab->intervalMinutes());
    // 1 equals QDialog::Accepted, so exec() returns Accepted and the dialog closes.
    done(1);
}

} // namespace kv::tray
