#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace kv::tray {

// "Change password": asks for the old password and the new one twice, checks
// the old one against the digest the profile dialog holds and hands back the
// digest of the new one in newHash (after Accepted). It sends nothing itself.
class changePasswordDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(changePasswordDialog)

public:
    // currentHash: the digest of the current password, 32 lower-case hex digits.
    changePasswordDialog(QString currentHash, QWidget *parent);
    ~changePasswordDialog() override;

    QLineEdit *oldEdit;
    QLineEdit *confirmEdit;
    QPushButton *okButton;
    QPushButton *cancelButton;
    QLineEdit *newEdit;

    // Empty (not null) until OK succeeds.
    QString newHash;

public slots:
    void onOkButtonClicked();

private:
    QString currentHash;
};

} // namespace kv::tray
