#pragma once

#include <memory>

#include <QDialog>
#include <QMap>
#include <QString>

class QAction;
class QComboBox;
class QCompleter;
class QHBoxLayout;
class QLabel;
class QToolBar;
class QVBoxLayout;

namespace kv::selection {

// The small "Block Settings" tool window that opens over the markup view when
// the user picks a block: widen or narrow the block, choose or type its
// channel, save it as a block to scan or to ban, or remove a saved block. It
// runs no SQL; it reports each choice through its signals, and the view sets
// which actions are available and hands over a channel it created.
class SettingsDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsDialog)

public:
    // channels: id to name, with 0 mapped to the empty name (no channel).
    SettingsDialog(const QMap<int, QString> &channels, QWidget *parent);
    ~SettingsDialog() override;

    static constexpr int designWidth = 320;
    static constexpr int designHeight = 75;

    QMap<int, QString> channels() const { return m_channels; }

signals:
    void signalResize(bool isIn); // true: Expand, false: Collapse
    void signalAcceptScan(int channelId, bool isBlock); // isBlock: "Ban this block"
    void signalCancelSelect();
    // The typed name is no channel yet; the receiver creates the channel and
    // calls addChannelDialog() before the emission returns.
    void signalAddChannelDialog(const QString &channel);

public slots:
    void setEnabledResizeIn(bool res);
    void setEnabledResizeOut(bool res);
    void setEnabledAcceptScan(bool val);
    void setEnabledBlockScan(bool val);
    void setEnabledCansel(bool val);
    void setEnabledCombobox(bool val);
    void addChannelDialog(int id, const QString &channel);

private slots:
    void resizeIn();
    void resizeOut();
    void acceptScan();
    void blockScan();
    void cancelSelect();

private:
    struct Form
    {
        QVBoxLayout *verticalLayout = nullptr;
        QHBoxLayout *horizontalLayoutChannels = nullptr;
        QLabel *labelChannel = nullptr;
        QComboBox *comboBoxChannels = nullptr;

        void setupUi(QDialog *dialog);
    };

    QAction *makeAction(const QString &icon, const QString &text, void (SettingsDialog::*slot)());
    void setCompleter();
    // The channel of the typed text, asking for a new one when no name matches.
    int chosenChannel();

    std::unique_ptr<Form> ui;
    QMap<int, QString> m_channels;
    QToolBar *m_toolBar = nullptr;
    QAction *m_expand = nullptr;
    QAction *m_collapse = nullptr;
    QAction *m_scan = nullptr;
    QAction *m_ban = nullptr;
    QAction *m_cancel = nullptr;
    QCompleter *m_completer = nullptr;
};

} // namespace kv::selection
