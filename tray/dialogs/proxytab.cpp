/*
 * Builds the proxy pane from the values passed in: a check box, plus host, port, user and password
 * editors in a two-column grid. The check box's state decides whether the four editors are
 * enabled, both at construction and on each later change. The caller reads the public editors
 * back.
 */
#include "tray/dialogs/proxytab.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kv::tray {

proxyTab::proxyTab(
    bool useProxy, const QString &host, int port, const QString &user, const QString &password, QWidget *parent)
    : QWidget(parent)
    , chbox(new QCheckBox(tr("Use Proxy Server")))
    , hostEdit(new QLineEdit(host))
    , portBox(new QSpinBox)
    , userEdit(new QLineEdit(user))
    , passwordEdit(new QLineEdit(password))
{
    chbox->setObjectName(QStringLiteral("chbox"));
    hostEdit->setObjectName(QStringLiteral("hostEdit"));
    // A name longer than the field shows from its start (the text put in
    // leaves the cursor at its end), and whole as the field's tooltip.
    hostEdit->setCursorPosition(0);
    hostEdit->setToolTip(host);
    // Keeps the tooltip equal to the full host while it is edited.
    connect(hostEdit, &QLineEdit::textChanged, hostEdit, &QWidget::setToolTip);
    portBox->setObjectName(QStringLiteral("portBox"));
    userEdit->setObjectName(QStringLiteral("userEdit"));
    passwordEdit->setObjectName(QStringLiteral("passwordEdit"));

    // The range first, so that the value is clamped into it.
    portBox->setRange(minimumPort, maximumPort);
    portBox->setValue(port);
    passwordEdit->setEchoMode(QLineEdit::Password);
    chbox->setCheckState(useProxy ? Qt::Checked : Qt::Unchecked);

    auto *group = new QGroupBox(tr("Proxy"));
    auto *grid = new QGridLayout(group);
    grid->setVerticalSpacing(2);
    // The check box spans both columns; each label sits above its editor, with host and user on
    // the left and port and password on the right.
    grid->addWidget(chbox, 0, 0, 1, 2);
    grid->addWidget(new QLabel(tr("Address")), 1, 0);
    grid->addWidget(new QLabel(tr("Port")), 1, 1);
    grid->addWidget(hostEdit, 2, 0);
    grid->addWidget(portBox, 2, 1);
    grid->addWidget(new QLabel(tr("User name")), 3, 0);
    grid->addWidget(new QLabel(tr("Password")), 3, 1);
    grid->addWidget(userEdit, 4, 0);
    grid->addWidget(passwordEdit, 4, 1);

    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(4, 4, 4, 4);
    box->addWidget(group);

    connect(chbox, &QCheckBox::stateChanged, this, &proxyTab::on_chbox_stateChanged);
    // The check state was set before the connection, so no signal fired for it. This call applies
    // it once; otherwise the editors would stay enabled with the proxy off.
    on_chbox_stateChanged(chbox->checkState());
}

void proxyTab::on_chbox_stateChanged(int state)
{
    // Unchecked is 0, so a partially checked box would enable the editors just as a checked one
    // does.
    const bool enabled = state != 0;
    hostEdit->setEnabled(enabled);
    portBox->setEnabled(enabled);
    userEdit->setEnabled(enabled);
    passwordEdit->setEnabled(enabled);
}

} // namespace kv::tray
