/*
 * Builds the "Desktop" pane: a checkbox for the popup windows and a combo box of check intervals,
 * grouped in one box. It maps between minutes and combo items through itemMinutes, whose order
 * matches the items. The interval box is enabled only while the checkbox is checked. The owner
 * reads the result back through enabledCb and intervalMinutes().
 */
#include "tray/dialogs/desktoptab.h"

#include <algorithm>
#include <iterator>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace kv::tray {

// Must stay in step with the item list added in the constructor: item i means itemMinutes[i]
// minutes.
const int desktopTab::itemMinutes[5] = { 0, 1, 5, 10, 30 };

desktopTab::desktopTab(bool trayPopup, int intervalMinutes, QWidget *parent)
    : QWidget(parent)
    , enabledCb(new QCheckBox(tr("Use popup windows")))
    , intervalBox(new QComboBox)
{
    enabledCb->setObjectName(QStringLiteral("enabledCb"));
    intervalBox->setObjectName(QStringLiteral("intervalBox"));

    intervalBox->setEditable(false);
    intervalBox->addItems({ tr("Auto"), tr("1 Minutes"), tr("5 Minutes"), tr("10 Minutes"), tr("30 Minutes") });
    // For example, 10 minutes is found at position 3 and selects "10 Minutes", while 7 minutes is
    // not found and selects item 0, "Auto".
    const int *found = std::find(std::begin(itemMinutes), std::end(itemMinutes), intervalMinutes);
    intervalBox->setCurrentIndex(found == std::end(itemMinutes) ? 0 : int(found - std::begin(itemMinutes)));
    enabledCb->setCheckState(trayPopup ? Qt::Checked : Qt::Unchecked);

    auto *group = new QGroupBox(tr("Desktop"));
    auto *grid = new QGridLayout(group);
    grid->setVerticalSpacing(2);
    grid->addWidget(enabledCb, 0, 0, 1, 2);
    grid->addWidget(new QLabel(tr("Interval")), 1, 0);
    grid->addWidget(intervalBox, 1, 1);

    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(4, 4, 4, 4);
    box->addWidget(group);

    connect(enabledCb, &QCheckBox::stateChanged, this, &desktopTab::onEnabledCb_Changed);
    // The check state was set before the connection, so no signal reached the slot; this call
    // gives the interval box its initial enabled state.
    onEnabledCb_Changed(enabledCb->checkState());
}

int desktopTab::intervalMinutes() const
{
    const int item = intervalBox->currentIndex();
    // An index of -1 (no current item) or one past the table reads as 0, the same as "Auto".
    return item >= 0 && item < int(std::size(itemMinutes)) ? itemMinutes[item] : 0;
}

void desktopTab::onEnabledCb_Changed(int state)
{
    // Any state other than Qt::Unchecked enables the box, Qt::PartiallyChecked included.
    intervalBox->setEnabled(state != 0);
}

} // namespace kv::tray
