#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace kv::tray {

// "Scan params" of one page: whether it is scanned and every how many minutes
// (1 to 512). Ok is offered only once something was changed; the caller reads
// scanning() and minutes() after an accepted exec(). It has no parent window.
class scanDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(scanDialog)

public:
    // `parent` is not used.
    scanDialog(QWidget *parent, QString title, int minutes, bool scanning);
    ~scanDialog() override;

    bool scanning() const { return m_scanning; }
    int minutes() const { return m_minutes; }

public slots:
    void on_chbox_stateChanged(int state);
    void on_spinEdit_Changed(int value);
    void on_setMin_clicked();
    void on_setMax_clicked();

private:
    void enableInterval(bool enabled);

    bool m_scanning;
    int m_minutes;
    QCheckBox *m_checkBox;
    QLabel *m_label;
    QSpinBox *m_spinBox;
    QPushButton *m_minButton;
    QPushButton *m_maxButton;
    QPushButton *m_okButton;
};

} // namespace kv::tray
