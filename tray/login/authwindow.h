#pragma once

#include <memory>

#include <QDialog>
#include <QString>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QStackedLayout;
class QToolButton;
class QWidget;

namespace kv {
class IniSettings;
class Log;
} // namespace kv

namespace kv::tray {

class CustomLineEdit;
class UserFolder;
class UserStore;
class proxyTab;
class serverProcessing;

// kv_tray's first window: logs a user in on the account server, or registers a
// new account, and prepares the user's folder before it accepts. A stored user
// whose password was remembered may work offline when the account server cannot
// be reached, after the typed password has been checked against the remembered
// digest.
//
// main() builds it, runs exec() and, on Accepted, reads userId(), programId(),
// syncOn() and the admitted login with its digest. When "users.xml" could not
// be opened the dialog has already said so: usersFileMissing() is true, exec()
// returns Rejected at once, and the program ends with usersFileExitCode.
//
// Everything is addressed relative to the working directory, the program folder.
class AuthWindow : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AuthWindow)

public:
    enum Page
    {
        LoginPage = 0,
        RegistrationPage = 1,
    };

    static constexpr int usersFileExitCode = 1;

    // Builds the whole dialog. With "user/autoLogin" set, the login request is
    // sent before the constructor returns.
    explicit AuthWindow(QWidget *parent = nullptr);
    ~AuthWindow() override;

    // Returns at once when the outcome was decided before the dialog was shown.
    int exec() override;

    // Results, valid after Accepted: the user's id on the account server, the
    // device id of "pid.dat", and whether the account server answered (false
    // after an offline login).
    int userId() const { return m_userId; }
    int programId() const { return m_programId; }
    bool syncOn() const { return m_syncOn; }
    // The login and the password digest the user was admitted with (online,
    // offline or by a registration).
    QString admittedLogin() const { return m_sentLogin; }
    QString admittedPasswordDigest() const { return m_sentDigest; }

    bool usersFileMissing() const { return m_usersFileMissing; }
    int currentPage() const;

    serverProcessing *client() const { return m_client.get(); }

    // The MD5 digest the account server knows for a password.
    static QString passwordHash(const QString &password);
    // Whether the registration page accepts the text as an e-mail address.
    static bool isValidEmail(const QString &email);

private slots:
    void onLoginButtonClick();
    void onAddressLabelClicked(const QString &link);
    void onLoginChanged(const QString &text);
    void onPasswordChanged(const QString &text);
    void onRegisterClicked(const QString &link);
    void onAuthClicked(const QString &link);
    void onChangeRegInformation();
    void onRegBtnClicked();
    void onProxySetup();
    void onOkClicked();
    void onCancelClicked();
    void onSocketReadyRead();
    void onServerError(const QString &error);
    void onUndelivered();
    void onAutoLoginChanged(int state);

private:
    QWidget *buildLoginPage();
    QWidget *buildRegistrationPage();
    QLabel *siteLabel();
    QToolButton *menuButton(const QString &text);
    void fillLoginList();
    void applyStoredProxy();
    QString versionText();

    // The steps every admitted user goes through; false (the dialog stays
    // open, the user was told why) when the user's folder cannot be prepared.
    bool prepareUser(int userId);
    void onAuthSucceeded();
    void onRegistrationSucceeded();
    void finish(int result);

    bool m_syncOn = false;
    int m_lastUserId = 1;
    bool m_passwordFromStore = false;
    std::unique_ptr<serverProcessing> m_client;
    std::unique_ptr<IniSettings> m_settings;
    std::unique_ptr<UserStore> m_store;
    std::unique_ptr<UserFolder> m_folder;
    Log *m_log;

    QStackedLayout *m_pages = nullptr;
    QComboBox *m_loginCombo = nullptr;
    CustomLineEdit *m_passwordEdit = nullptr;
    QCheckBox *m_rememberBox = nullptr;
    QCheckBox *m_autoLoginBox = nullptr;
    QToolButton *m_loginButton = nullptr;
    QAction *m_proxyAction = nullptr;
    CustomLineEdit *m_emailEdit = nullptr;
    CustomLineEdit *m_regPasswordEdit = nullptr;
    CustomLineEdit *m_confirmEdit = nullptr;
    CustomLineEdit *m_nameEdit = nullptr;
    QToolButton *m_signUpButton = nullptr;
    proxyTab *m_proxyPane = nullptr;
    QDialog *m_proxyDialog = nullptr;

    int m_userId = 0;
    int m_programId = 0;
    bool m_serverErrorShown = false;
    bool m_usersFileMissing = false;
    bool m_decided = false; // done() was called; exec() does not show the dialog again

    // What the request in flight was sent with, so that a reply is recorded for
    // the login it answers even when the boxes were edited meanwhile.
    QString m_sentLogin;
    QString m_sentDigest;
    bool m_sentRemember = false;
};

} // namespace kv::tray
