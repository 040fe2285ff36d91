/*
 * A small tool window for setting up a selected block. Its tool bar has expand, collapse, scan,
 * ban and cancel actions, and below it sits an editable combo box of channels with
 * case-insensitive completion. The actions only emit signals for the owner to act on. Scan and ban
 * first resolve the typed name to a channel id through chosenChannel, which asks for an unknown
 * name to be added. m_channels, keyed by id, is the source for the combo box items, the completer
 * and the name-to-id lookup, and addChannelDialog keeps all three in step.
 */
#include "markup/settingsdialog.h"

#include <QAction>
#include <QComboBox>
#include <QCompleter>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QSpacerItem>
#include <QToolBar>
#include <QVBoxLayout>

namespace kv::selection {

// The object name is set only when the dialog has none. The "Dialog" title set here is replaced by
// the constructor, which runs after setupUi.
void SettingsDialog::Form::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("SettingsDialog"));
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(5);
    verticalLayout->setContentsMargins(5, 5, 5, 5);
    horizontalLayoutChannels = new QHBoxLayout();
    horizontalLayoutChannels->setObjectName(QStringLiteral("horizontalLayoutChannels"));
    horizontalLayoutChannels->setSpacing(5);
    labelChannel = new QLabel(dialog);
    labelChannel->setObjectName(QStringLiteral("labelChannel"));
    labelChannel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    labelChannel->setText(QStringLiteral("Тема:"));
    horizontalLayoutChannels->addWidget(labelChannel);
    comboBoxChannels = new QComboBox(dialog);
    comboBoxChannels->setObjectName(QStringLiteral("comboBoxChannels"));
    comboBoxChannels->setMinimumWidth(250);
    horizontalLayoutChannels->addWidget(comboBoxChannels);
    horizontalLayoutChannels->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayoutChannels);
    dialog->setWindowTitle(QStringLiteral("Dialog"));
}

SettingsDialog::SettingsDialog(const QMap<int, QString> &channels, QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Form>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::Tool);
    setWindowTitle(tr("Block Settings"));

    // Each action triggers the slot passed to makeAction; the slot then emits the matching signal.
    m_expand = makeAction(QStringLiteral(":/img/img/resizeIn.png"), tr("Expand"), &SettingsDialog::resizeIn);
    m_collapse = makeAction(QStringLiteral(":/img/img/resizeOut.png"), tr("Collapse"), &SettingsDialog::resizeOut);
    m_scan = makeAction(QStringLiteral(":/img/img/accept.png"), tr("Scan this block"), &SettingsDialog::acceptScan);
    m_ban = makeAction(QStringLiteral(":/img/img/cross.png"), tr("Ban this block"), &SettingsDialog::blockScan);
    m_cancel =
        makeAction(QStringLiteral(":/img/img/cancel.png"), tr("Cancel selection"), &SettingsDialog::cancelSelect);
    m_toolBar = new QToolBar(tr("Settings"), this);
    m_toolBar->setObjectName(QStringLiteral("settingsToolBar"));
    m_toolBar->addAction(m_expand);
    m_toolBar->addAction(m_collapse);
    m_toolBar->addSeparator();
    m_toolBar->addAction(m_scan);
    m_toolBar->addAction(m_ban);
    m_toolBar->addSeparator();
    m_toolBar->addAction(m_cancel);
    ui->verticalLayout->setMenuBar(m_toolBar);

    // With NoInsert, a typed name is never added to the list on Enter. New names enter only
    // through addChannelDialog.
    ui->comboBoxChannels->setEditable(true);
    ui->comboBoxChannels->setInsertPolicy(QComboBox::NoInsert);
    m_channels = channels;
    setCompleter();
    // QMap gives its values in ascending id order, and combo box indices do not match ids. That is
    // why chosenChannel searches by name.
    ui->comboBoxChannels->addItems(m_channels.values());

    // The window keeps its design size unless a large font needs more room
    // for the tool bar and the channel row: then it takes the layout's minimum.
    const QSize least = ui->verticalLayout->totalMinimumSize();
    setFixedSize(qMax(designWidth, least.width()), qMax(designHeight, least.height()));
}

SettingsDialog::~SettingsDialog() = default;

QAction *SettingsDialog::makeAction(const QString &icon, const QString &text, void (SettingsDialog::*slot)())
{
    // The actions are children of the dialog and are deleted with it; the status tip repeats the
    // text.
    auto *action = new QAction(QIcon(icon), text, this);
    action->setStatusTip(text);
    connect(action, &QAction::triggered, this, slot);
    return action;
}

void SettingsDialog::setCompleter()
{
    // The completer is rebuilt from all current names. The old one is deleted only after the line
    // edit holds the new one, so the line edit never refers to a deleted completer.
    auto *completer = new QCompleter(m_channels.values(), this);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    ui->comboBoxChannels->lineEdit()->setCompleter(completer);
    delete m_completer;
    m_completer = completer;
}

// These setters only enable or disable actions and the combo box. A disabled action cannot be
// triggered, so its signal is not emitted.
void SettingsDialog::setEnabledResizeIn(bool res)
{
    m_expand->setEnabled(res);
}

void SettingsDialog::setEnabledResizeOut(bool res)
{
    m_collapse->setEnabled(res);
}

void SettingsDialog::setEnabledAcceptScan(bool val)
{
    m_scan->setEnabled(val);
}

void SettingsDialog::setEnabledBlockScan(bool val)
{
    m_ban->setEnabled(val);
}

void SettingsDialog::setEnabledCansel(bool val)
{
    m_cancel->setEnabled(val);
}

void SettingsDialog::setEnabledCombobox(bool val)
{
    ui->comboBoxChannels->setEnabled(val);
}

void SettingsDialog::addChannelDialog(int id, const QString &channel)
{
    // The map, the combo box and the completer are all updated, so lookups and completion see the
    // new name at once.
    m_channels.insert(id, channel);
    ui->comboBoxChannels->addItem(channel);
    setCompleter();
}

void SettingsDialog::resizeIn()
{
    // Expand sends true and Collapse sends false through the same signal.
    emit signalResize(true);
}

void SettingsDialog::resizeOut()
{
    emit signalResize(false);
}

void SettingsDialog::cancelSelect()
{
    emit signalCancelSelect();
}

void SettingsDialog::acceptScan()
{
    const int channelId = chosenChannel();
    // Scan and ban differ only in the flag: false for scan, true for ban.
    emit signalAcceptScan(channelId, false);
}

void SettingsDialog::blockScan()
{
    const int channelId = chosenChannel();
    emit signalAcceptScan(channelId, true);
}

int SettingsDialog::chosenChannel()
{
    // The lookup ignores case. With {3: "News", 7: "news"} and "NEWS" typed, the loop keeps the
    // last match in id order, so "news" and id 7 are chosen.
    QString text = ui->comboBoxChannels->currentText();
    // Of several names that differ only in case, the one with the highest id wins.
    bool found = false;
    const QString lower = text.toLower();
    for (const QString &name : qAsConst(m_channels)) {
        if (name.toLower() == lower) {
            text = name;
            found = true;
        }
    }
    // An unknown name, the empty text included, is offered for adding. A slot on a direct
    // connection that calls addChannelDialog before returning lets the search below find the new
    // id.
    if (!found)
        emit signalAddChannelDialog(text);
    // Now an exact match is searched in ascending id order; when nothing matches, 0 is returned
    // and emitted as the channel.
    for (auto it = m_channels.cbegin(); it != m_channels.cend(); ++it) {
        if (it.value() == text)
            return it.key();
    }
    return 0;
}

} // namespace kv::selection
