#include "tray/mainwindow/traystart.h"

#include <memory>

#include <QApplication>
#include <QDialog>
#include <QStringList>
#include <QSystemTrayIcon>

#include "common/debugoutput.h"
#include "common/log.h"
#include "common/processservices.h"
#include "tray/account/serverprocessing.h"
#include "tray/login/authwindow.h"
#include "tray/login/messageboxes.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/singleinstance.h"

namespace kv::tray {

namespace {

void writeToLog(const QString &text)
{
    Log::instance()->write(text);
}

// The notice that tempPath() had to take its fallback folder goes to
// "sync.log", but only once this process is known to be the one kv_tray: a
// refused second start writes nothing. Until then the notices wait here.
class HeldFolderNotices
{
public:
    HeldFolderNotices()
    {
        setFolderNoticeHandler([this](const QString &text) {
            m_texts.append(text);
        });
    }
    ~HeldFolderNotices() { setFolderNoticeHandler(writeToLog); }
    HeldFolderNotices(const HeldFolderNotices &) = delete;
    HeldFolderNotices &operator=(const HeldFolderNotices &) = delete;

    void release()
    {
        setFolderNoticeHandler(writeToLog);
        for (const QString &text : qAsConst(m_texts))
            writeToLog(text);
        m_texts.clear();
    }

private:
    QStringList m_texts;
};

// A start that ends before the login: the box for the person at the screen,
// and the same text on standard error for one at a terminal.
int refuseStart(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    MessageBoxes::show(nullptr, { icon, title, text, QMessageBox::Ok });
    tellUser(QStringLiteral("kv_tray"), text);
    return 1;
}

// Ends the login: a box or dialog that it shows at this moment runs an event
// loop of its own, which has to end before the login dialog's can.
void endLogin(AuthWindow *login)
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *dialog = qobject_cast<QDialog *>(window);
        if (dialog && dialog != login && dialog->isVisible() && dialog->isModal())
            dialog->reject();
    }
    login->reject();
}

} // namespace

bool TrayStartEnvironment::defaultTrayAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

int TrayStartEnvironment::defaultEventLoop(mainWindow &)
{
    return QApplication::exec();
}

int runTray(const TrayStartEnvironment &environment)
{
    const DebugOutputToLog debugOutput([](const QString &message) {
        Log::instance()->write(QStringLiteral("debug"), message);
    });
    HeldFolderNotices notices;

    if (!environment.trayAvailable())
        return refuseStart(QMessageBox::Critical,
            QStringLiteral("Korvel"),
            QStringLiteral("I couldn't detect any system tray on this system."));

    // The lock and the message socket belong in this user's private folder:
    // in a shared one, another user's kv_tray would block this one or send it
    // messages.
    const QString folder = tempPath();
    if (folder.isEmpty()) {
        notices.release();
        return refuseStart(QMessageBox::Critical,
            QStringLiteral("Error"),
            QStringLiteral("Korvel cannot create its private temporary folder."));
    }
    SingleInstance instance(folder);
    if (instance.isRunning())
        return refuseStart(QMessageBox::Warning, QStringLiteral("Error"), QStringLiteral("Korvel is already running!"));

    notices.release();
    if (!instance.errorString().isEmpty())
        writeToLog(QStringLiteral("No messages from other programs: ") + instance.errorString());
    instance.watchSessionEnd();
    serverProcessing::setReplyTimeout(environment.window.accountReplyTimeout);

    auto login = std::make_unique<AuthWindow>();
    // The end of the session while the dialog is open ends the program as a
    // closed dialog does. Messages that come later wait for the window.
    bool sessionEnded = false;
    const QMetaObject::Connection loginEnd = QObject::connect(
        &instance, &SingleInstance::messageReceived, login.get(), [&sessionEnded, &login](const QString &message) {
            writeToLog(message);
            sessionEnded = true;
            endLogin(login.get());
        });
    const int result = login->exec();
    QObject::disconnect(loginEnd);
    if (sessionEnded)
        return 0;
    if (result != QDialog::Accepted)
        return login->usersFileMissing() ? AuthWindow::usersFileExitCode : 0;

    QApplication::setQuitOnLastWindowClosed(false);
    // From here on every end of the program goes through the window's quit(),
    // which gives the lock up last.
    MainWindowEnvironment windowEnvironment = environment.window;
    windowEnvironment.singleInstance = &instance;
    mainWindow window(login->userId(), login->programId(), login->syncOn(), nullptr, windowEnvironment);
    window.setAdmittedLogin(login->admittedLogin(), login->admittedPasswordDigest());
    QObject::connect(&instance, &SingleInstance::messageReceived, &window, &mainWindow::onWindowsClose);
    login.release()->deleteLater();
    return environment.runEventLoop(window);
}

} // namespace kv::tray
