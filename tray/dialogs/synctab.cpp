#include "tray/dialogs/synctab.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>

#include "common/settingskeys.h"

namespace kv::tray {

syncTab::syncTab(bool useSync, const QString &address, int port, QWidget *parent)
    : QWidget(parent)
    , chbox(new QCheckBox(tr("Use Sinchronization")))
    , addressEdit(new QLineEdit(address))
    , portBox(new QSpinBox)
    , syncServerLabel(new QLabel)
{
    chbox->setObjectName(QStringLiteral("chbox"));
    addressEdit->setObjectName(QStringLiteral("addressEdit"));
    // A name longer than the field shows from its start (the text put in
    // leaves the cursor at its end), and whole as the field's tooltip.
    addressEdit->setCursorPosition(0);
    addressEdit->setToolTip(address);
    connect(addressEdit, &QLineEdit::textChanged, addressEdit, &QWidget::setToolTip);
    portBox->setObjectName(QStringLiteral("portBox"));
    syncServerLabel->setObjectName(QStringLiteral("syncServerLabel"));
    syncServerLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The dialog's width is fixed: a long address goes on a line of its own
    // rather than being cut.
    syncServerLabel->setWordWrap(true);

    // The range first, so that the value is clamped into it.
    portBox->setRange(minimumPort, maximumPort);
    portBox->setValue(port);
    chbox->setCheckState(useSync ? Qt::Checked : Qt::Unchecked);

    auto *group = new QGroupBox(tr("Sync"));
    auto *grid = new QGridLayout(group);
    grid->setVerticalSpacing(2);
    grid->addWidget(chbox, 0, 0, 1, 2);
    grid->addWidget(new QLabel(tr("Server address")), 1, 0);
    grid->addWidget(new QLabel(tr("Server port")), 1, 1);
    grid->addWidget(addressEdit, 2, 0);
    grid->addWidget(portBox, 2, 1);
    grid->addWidget(syncServerLabel, 3, 0, 1, 2);

    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(4, 4, 4, 4);
    box->addWidget(group);
    // Holds the group at the top; it gives way to the group's last line.
    box->addItem(new QSpacerItem(10, 50, QSizePolicy::Minimum, QSizePolicy::Expanding));

    connect(chbox, &QCheckBox::stateChanged, this, &syncTab::on_chbox_stateChanged);
    on_chbox_stateChanged(chbox->checkState());
    connect(portBox, QOverload<int>::of(&QSpinBox::valueChanged), this, &syncTab::updateSyncServerLabel);
    updateSyncServerLabel();
}

void syncTab::showSyncServer(const QString &host)
{
    m_syncHost = host;
    updateSyncServerLabel();
}

void syncTab::updateSyncServerLabel()
{
    // After a log-in without the account server the host is not known.
    if (m_syncHost.isEmpty() || m_syncHost == ConfigDefaults::syncServerOffline()) {
        syncServerLabel->setText(tr("Synchronisation server: none until an online log-in"));
        return;
    }
    const QString host =
        m_syncHost.contains(QLatin1Char(':')) ? QLatin1Char('[') + m_syncHost + QLatin1Char(']') : m_syncHost;
    syncServerLabel->setText(tr("Synchronisation server: %1:%2").arg(host).arg(portBox->value()));
}

void syncTab::on_chbox_stateChanged(int state)
{
    const bool enabled = state != 0;
    addressEdit->setEnabled(enabled);
    portBox->setEnabled(enabled);
}

} // namespace kv::tray
