/*
 * Shows and edits the account data the server sent for the logged-in user, and sends changes and
 * confirmation-letter requests through its own serverProcessing client. Each send goes through
 * request(), which numbers it and waits in a modal waitDialog until onDelivered matches an outcome
 * to that number. All three client signals lead to onDelivered. Results are read only after the
 * wait: done, held back with a reason, or failed. Only an accepted update is copied into saved.
 */
#include "tray/login/profiledialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "tray/account/serverprocessing.h"
#include "tray/dialogs/fixeddialog.h"
#include "tray/login/changepassworddialog.h"
#include "tray/login/messageboxes.h"
#include "tray/mainwindow/waitdialog.h"

namespace kv::tray {

profileDialog::profileDialog(
    QString name, QString login, QString password, QString lang, int userId, int programId, QWidget *parent)
    : QDialog(parent)
    , userId(userId)
    , programId(programId)
    , password(std::move(password))
    , changePassButton(new QPushButton(tr("Change password...")))
    , langBox(new QComboBox)
    , okButton(new QPushButton(tr("&Ok")))
    , cancelButton(new QPushButton(tr("&Cancel")))
    , confirmButton(new QPushButton(tr("Confirm E-mail")))
    , loginEdit(new QLineEdit(login))
    , nameEdit(new QLineEdit(name))
{
    makeFixedDialog(this, tr("User profile"), QSize(400, 220));

    auto *group = new QGroupBox(QStringLiteral("User data"));
    auto *grid = new QGridLayout(group);
    grid->addWidget(new QLabel(tr("Login:")), 0, 0);
    grid->addWidget(loginEdit, 0, 1);
    grid->addWidget(new QLabel(tr("User name:")), 1, 0);
    grid->addWidget(nameEdit, 1, 1);
    grid->addWidget(new QLabel(tr("Password:")), 2, 0);
    grid->addWidget(changePassButton, 2, 1);
    grid->addWidget(new QLabel(tr("User lang:")), 3, 0);
    grid->addWidget(langBox, 3, 1);
    grid->addWidget(confirmButton, 4, 1);

    langBox->addItem(QStringLiteral("Russian"));
    langBox->addItem(QStringLiteral("English"));
    langBox->setCurrentIndex(1);
    // Any lang other than "ru" leaves English selected, and selectedLang then reports "en".
    if (lang == QLatin1String("ru"))
        langBox->setCurrentIndex(0);

    // Connected only now, so that filling the dialog leaves OK disabled.
    connect(loginEdit, &QLineEdit::textChanged, this, &profileDialog::onChangeInfo);
    connect(nameEdit, &QLineEdit::textChanged, this, &profileDialog::onChangeInfo);
    connect(langBox, qOverload<int>(&QComboBox::currentIndexChanged), this, &profileDialog::onChangeInfo);
    connect(changePassButton, &QPushButton::clicked, this, &profileDialog::onChangePassButtonClicked);
    connect(confirmButton, &QPushButton::clicked, this, &profileDialog::onConfirmEmail);
    connect(okButton, &QPushButton::clicked, this, &profileDialog::onOkButtonClicked);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    okButton->setEnabled(false);

    auto *layout = new QGridLayout(this);
    layout->addWidget(group, 0, 0, 1, 2);
    layout->addWidget(cancelButton, 1, 0);
    layout->addWidget(okButton, 1, 1);

    // Created without a parent, so Qt does not own it; the destructor deletes it.
    client = new serverProcessing(nullptr);
    connect(client, &serverProcessing::readyRead, this, [this] {
        onDelivered(true);
    });
    connect(client, &serverProcessing::serverError, this, [this] {
        onDelivered(false);
    });
    connect(client, &serverProcessing::undelivered, this, [this] {
        onDelivered(false);
    });
}

profileDialog::~profileDialog()
{
    delete client;
}

QString profileDialog::selectedLang() const
{
    return langBox->currentIndex() == 0 ? QStringLiteral("ru") : QStringLiteral("en");
}

void profileDialog::onChangeInfo()
{
    okButton->setEnabled(true);
}

void profileDialog::onChangePassButtonClicked()
{
    // The stand-in account server sends no digest with the user information;
    // the login's digest then is the current password's.
    const QString current = password.isEmpty() ? loginHash : password;
    // The new digest only replaces password here; it reaches the server with the next OK, which
    // this enables.
    changePassDlg = new changePasswordDialog(current, this);
    if (changePassDlg->exec() == QDialog::Accepted) {
        password = changePassDlg->newHash;
        okButton->setEnabled(true);
    }
    changePassDlg->deleteLater();
    changePassDlg = nullptr;
}

void profileDialog::onOkButtonClicked()
{
    // sent is captured by reference; it outlives the lambda because request runs the send and its
    // whole wait before returning.
    const SavedUserData sent { true, nameEdit->text(), loginEdit->text(), password };
    const bool done = request([this, &sent] {
        client->sendUserInfo(userId, programId, sent.login, sent.passwordDigest, selectedLang(), sent.name);
    });
    if (done) {
        saved = sent;
        MessageBoxes::information(
            this, QStringLiteral("Success"), QStringLiteral("Your account data was successfully changed"));
        // The local done hides QDialog::done, hence the this-> qualifier.
        this->done(1);
        return;
    }
    // A reply that was held back carries its reason text; any other failure gets the generic
    // message.
    if (!awaitedHeld.isEmpty()) {
        MessageBoxes::warning(this, QStringLiteral("Error"), QStringLiteral("The data was not saved. ") + awaitedHeld);
        return;
    }
    MessageBoxes::warning(this,
        QStringLiteral("Error"),
        QStringLiteral("Error. The data was not saved. An error has occured.<br> The data was not changed"));
}

void profileDialog::onConfirmEmail()
{
    const bool done = request([this] {
        client->sendConfirmEmail(userId, programId);
    });
    if (done) {
        MessageBoxes::information(
            this, QStringLiteral("Success"), QStringLiteral("A confirmation letter was sent to your E-mail"));
        this->done(1);
        return;
    }
    if (!awaitedHeld.isEmpty()) {
        MessageBoxes::warning(
            this, QStringLiteral("Error"), QStringLiteral("The verification letter was not sent. ") + awaitedHeld);
        return;
    }
    MessageBoxes::warning(this, QStringLiteral("Error"), QStringLiteral("Error. Cannot send the verification letter"));
}

template<typename Send> bool profileDialog::request(Send send)
{
    // Example: a first request whose wait timed out leaves sentCount at 1 and awaited reset to 0.
    // Its late outcome raises deliveredCount to 1, which matches nothing and is dropped. The next
    // request gets awaited 2 and matches the second delivery.
    awaited = ++sentCount;
    awaitedEnded = false;
    awaitedDone = false;
    awaitedHeld.clear();
    send();
    // The outcome may already be known (a connection refused at once).
    if (!awaitedEnded) {
        // The busy dialog runs a nested event loop in which the client's signals reach
        // onDelivered, which ends it early; otherwise it ends after replyTimeout.
        waitDlg = new waitDialog(serverProcessing::replyTimeout(), tr("Updating..."), nullptr);
        waitDlg->exec();
        waitDlg->deleteLater();
        waitDlg = nullptr;
    }
    // Reset so that an outcome arriving after the wait cannot match anything.
    awaited = 0;
    return awaitedDone;
}

void profileDialog::onDelivered(bool replied)
{
    const quint64 number = ++deliveredCount;
    if (number != awaited)
        return; // a request whose wait has ended already
    awaitedEnded = true;
    // Only a reply can report done or held back; serverError and undelivered both arrive here as
    // not replied.
    awaitedDone = replied && client->isDone();
    awaitedHeld = replied ? client->heldBackText() : QString();
    // waitDlg is null when the outcome arrives during send(), before the wait started; request
    // then skips the dialog.
    if (waitDlg)
        waitDlg->done(1);
}

} // namespace kv::tray
