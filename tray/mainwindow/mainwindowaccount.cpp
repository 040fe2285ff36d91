// The account's data from the account server: the window title, the name
// kv_server shows, the e-mail warning and the user profile.

#include "common/inisettings.h"
#include "common/log.h"
#include "common/settingskeys.h"
#include "tray/account/serverprocessing.h"
#include "tray/data/userstore.h"
#include "tray/login/messageboxes.h"
#include "tray/login/profiledialog.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/waitdialog.h"

namespace kv::tray {

void mainWindow::setAdmittedLogin(const QString &login, const QString &passwordDigest)
{
    loginName = login;
    loginDigest = passwordDigest;
}

quint64 mainWindow::requestUserInfo()
{
    const quint64 number = ++accountRequests;
    accountClient->requestUserInfo(userId, programId);
    return number;
}

void mainWindow::onSocketReadyRead()
{
    const quint64 outcome = ++accountOutcomes;
    switch (accountClient->requestType()) {
    case serverProcessing::UserInformation: {
        accountReplyError.clear();
        readingAccountReply = true;
        const UserInfo info = accountClient->parseUserInfo();
        readingAccountReply = false;
        if (outcome == profileWait.request) {
            profileWait.ended = true;
            profileWait.record = info;
            profileWait.error = accountReplyError;
            if (profileWait.dialog)
                profileWait.dialog->done(1);
        }
        // A reply that gave no record changes nothing; the client has logged
        // and reported it.
        if (info.status == 0)
            showAccount(info);
        break;
    }
    case serverProcessing::ProgramRegistration: {
        // A reply that is not a number keeps the id stored before.
        const int id = accountClient->getRegistrationProgramm();
        if (id >= 0) {
            userSettings->setValue(UserKeys::programmId(), id);
            userSettings->sync();
        }
        break;
    }
    default:
        break;
    }
}

void mainWindow::onAccountServerError(const QString &error)
{
    if (readingAccountReply) {
        accountReplyError = error;
        return;
    }
    // No reply: the connection failed, closed or timed out.
    const quint64 outcome = ++accountOutcomes;
    if (outcome != profileWait.request)
        return;
    profileWait.ended = true;
    profileWait.record.status = -1;
    profileWait.error = error;
    if (profileWait.dialog)
        profileWait.dialog->done(1);
}

void mainWindow::showAccount(const UserInfo &info)
{
    userName = info.name;
    setTitle(userName, info.login);
    userSettings->setValue(UserKeys::userName(), userName);
    userSettings->sync();
    if (!info.flag) {
        MessageBoxes::warning(nullptr,
            tr("Warning"),
            tr("Please verify your email.  (Click 'Profile' - 'Confirm email'  to send the verification letter to "
               "your email)"));
    }
}

void mainWindow::setTitle(const QString &name, const QString &login)
{
    setWindowTitle(tr("Korvel Tool Manager | ") + name + QStringLiteral(" [") + login + QStringLiteral("]"));
}

void mainWindow::onUserProfile()
{
    if (profileWait.request != 0)
        return; // already waiting for the account's data
    profileWait = ProfileWait();
    profileWait.request = requestUserInfo();
    // The outcome may be known at once (a connection refused at once).
    if (!profileWait.ended) {
        // Until the reply, the client's error or the client's own time-out;
        // Cancel gives up.
        profileWait.dialog = new waitDialog(0, tr("Data reading from server..."), nullptr);
        profileWait.dialog->exec();
        if (profileWait.dialog)
            profileWait.dialog->deleteLater();
    }
    const ProfileWait outcome = profileWait;
    profileWait = ProfileWait();
    if (!outcome.ended)
        return;
    if (outcome.record.status != 0) {
        MessageBoxes::critical(this, tr("Error"), outcome.error);
        return;
    }
    openProfile(outcome.record);
}

void mainWindow::openProfile(const UserInfo &info)
{
    profileDialog dialog(info.name, info.login, info.pass, info.lang, userId, programId, this);
    dialog.setLoginPasswordHash(loginDigest);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The dialog also ends Accepted after a confirmation letter: the title
    // follows only what the server saved.
    const profileDialog::SavedUserData saved = dialog.savedUserData();
    if (!saved.saved)
        return;
    userName = saved.name;
    setTitle(userName, saved.login);

    // A new password: "Remember me" must offer it from now on, and the next
    // profile checks against it. A changed login gets its entry at its own
    // next login.
    if (saved.passwordDigest.isEmpty() || saved.passwordDigest == loginDigest)
        return;
    loginDigest = saved.passwordDigest;
    UserStore store;
    QString error;
    if (!store.load(&error) || !store.replaceStoredDigest(loginName, loginDigest, &error))
        log->write(QStringLiteral("mainWindow: onUserProfile: users.xml not updated: ") + error);
}

} // namespace kv::tray
