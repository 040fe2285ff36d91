/*
 * Builds the change-password dialog. On OK it checks the old password's digest against the one it
 * was given, and the new password against its confirmation. It then stores the new password's
 * digest in newHash before accepting. Nothing is sent or saved here; the caller reads newHash
 * after Accepted.
 */
#include "tray/login/changepassworddialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "tray/data/userstore.h"
#include "tray/dialogs/fixeddialog.h"
#include "tray/login/messageboxes.h"

namespace kv::tray {

changePasswordDialog::changePasswordDialog(QString currentHash, QWidget *parent)
    : QDialog(parent)
    , oldEdit(new QLineEdit)
    , confirmEdit(new QLineEdit)
    , okButton(new QPushButton(tr("&Ok")))
    , cancelButton(new QPushButton(tr("&Cancel")))
    , newEdit(new QLineEdit)
    , newHash(QLatin1String(""))
    , currentHash(std::move(currentHash))
{
    makeFixedDialog(this, tr("Change password"), QSize(300, 150));

    auto *group = new QGroupBox(QStringLiteral("User password"));
    auto *grid = new QGridLayout(group);
    grid->addWidget(new QLabel(tr("Old password:")), 0, 0);
    grid->addWidget(oldEdit, 0, 1);
    grid->addWidget(new QLabel(tr("New password:")), 1, 0);
    grid->addWidget(newEdit, 1, 1);
    grid->addWidget(new QLabel(tr("Confirm password:")), 2, 0);
    grid->addWidget(confirmEdit, 2, 1);
    for (QLineEdit *edit : { oldEdit, newEdit, confirmEdit })
        edit->setEchoMode(QLineEdit::Password);

    connect(okButton, &QPushButton::clicked, this, &changePasswordDialog::onOkButtonClicked);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    auto *layout = new QGridLayout(this);
    layout->addWidget(group, 0, 0, 1, 2);
    layout->addWidget(cancelButton, 1, 0);
    layout->addWidget(okButton, 1, 1);
}

changePasswordDialog::~changePasswordDialog() = default;

void changePasswordDialog::onOkButtonClicked()
{
    QString message;
    const bool mismatch = newEdit->text() != confirmEdit->text();
    if (mismatch)
        message = QStringLiteral("Temporary passwords do not match");

    // The old password is checked first. When it is wrong, the box says so, with the mismatch line
    // above it when the new passwords differ too, so one box reports both problems.
    if (UserStore::passwordHash(oldEdit->text()) != currentHash) {
        if (!message.isEmpty())
            message += QLatin1Char('\n');
        message += QStringLiteral("Invalid current password");
        MessageBoxes::warning(this, QStringLiteral("Error"), message);
        return;
    }
    // Reached only with a correct old password.
    if (mismatch) {
        MessageBoxes::warning(this, QStringLiteral("Error"), message);
        return;
    }
    // newHash stays empty on every failed attempt; it is set only here, just before the dialog
    // ends with 1, which is QDialog::Accepted.
    newHash = UserStore::passwordHash(newEdit->text());
    MessageBoxes::information(this, QStringLiteral("Information"), QStringLiteral("Click OK to apply changes"));
    done(1);
}

} // namespace kv::tray
