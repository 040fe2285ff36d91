#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace kv::tray {

class changePasswordDialog;
class serverProcessing;
class waitDialog;

// "User profile": shows the account data the account server holds for the
// logged-in user (login, name, language), sends edits and a new password back
// (user-data update) and asks the server for a confirmation letter.
//
// Each request waits in a busy dialog for its own reply: the wait ends when the
// reply or the client's error arrives, or after serverProcessing::replyTimeout().
// A reply that comes later, to a request whose wait has ended, is never taken
// for a later request's. A request the server held back is told as such, with
// when to try again.
class profileDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(profileDialog)

public:
    // name, login, password and lang as the user-information reply gave them;
    // password is the digest sent back with every update.
    profileDialog(
        QString name, QString login, QString password, QString lang, int userId, int programId, QWidget *parent);
    ~profileDialog() override;

    // The digest the login sent. The current password is checked against it
    // when the user-information reply carried no digest.
    void setLoginPasswordHash(const QString &hash) { loginHash = hash; }

    // "ru" or "en", for the current item of langBox.
    QString selectedLang() const;

    // What the user-data update that the server accepted sent. The dialog
    // also ends Accepted after a confirmation letter was sent; `saved` then
    // stays false.
    struct SavedUserData
    {
        bool saved = false;
        QString name;
        QString login;
        QString passwordDigest;
    };
    SavedUserData savedUserData() const { return saved; }

public slots:
    void onChangeInfo();
    void onOkButtonClicked();
    void onChangePassButtonClicked();
    void onConfirmEmail();

private:
    // Runs `send` and waits for the reply to that request; true on "done".
    template<typename Send> bool request(Send send);
    void onDelivered(bool replied);

    serverProcessing *client = nullptr;
    waitDialog *waitDlg = nullptr;
    changePasswordDialog *changePassDlg = nullptr;
    int userId;
    int programId;
    QString password;
    QString loginHash;
    SavedUserData saved;
    QPushButton *changePassButton;

public:
    QComboBox *langBox;
    QPushButton *okButton;
    QPushButton *cancelButton;
    QPushButton *confirmButton;
    QLineEdit *loginEdit;
    QLineEdit *nameEdit;

private:
    // The client delivers the outcome of its requests one by one in the order
    // they were made; counting both sides tells which request an outcome is for.
    quint64 sentCount = 0;
    quint64 deliveredCount = 0;
    quint64 awaited = 0; // the request being waited for, 0 when none
    bool awaitedEnded = false;
    bool awaitedDone = false;
    QString awaitedHeld; // why the server held the awaited request back, when it did
};

} // namespace kv::tray
