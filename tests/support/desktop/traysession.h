#pragma once

#include <memory>
#include <vector>

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/tempinstall.h"

namespace kv::test {

// kv_tray run as a user runs it, on a VirtualDesktop: a program folder of its
// own (the working directory, from the template), a private TMPDIR, and a bin
// folder holding kv_tray and the companion programs a test chooses. kv_tray
// finds its companions beside its own resolved path, so the bin folder holds
// real files (hard links where possible), never symbolic links back into the
// build folder. As an installation has it, the bin folder can be the program
// folder itself (Installed).
//
// With startAccountServer() the program folder talks to a stand-in account
// server of its own; prepareUser() then makes a user who logs in automatically
// and without any warning on the way.
//
// Every process the session started is ended, by process id, when it goes:
// first asked to end (SIGTERM), then killed.
class TraySession
{
public:
    enum Layout
    {
        SeparateBin, // the programs in a folder of their own
        Installed, // the programs in the program folder, beside its files
    };

    explicit TraySession(const VirtualDesktop &desktop, Layout layout = SeparateBin);
    ~TraySession();
    TraySession(const TraySession &) = delete;
    TraySession &operator=(const TraySession &) = delete;

    // False when the folders could not be laid out.
    bool isValid() const { return m_valid; }

    TempInstall &install() { return m_install; }
    QString programFolder() const { return m_install.path(); }
    QString binFolder() const;
    QString filePath(const QString &relative) const { return m_install.filePath(relative); }

    // Puts a program into the bin folder under `name` (by default its own
    // file name), e.g. a built companion or a stub.
    bool addProgram(const QString &sourcePath, const QString &name = QString());

    // Starts kv_account_server on a free port of 127.0.0.1 with a database in
    // the session's folder, and points configs.ini at it.
    bool startAccountServer();
    quint16 accountPort() const { return m_accountPort; }

    // Registers a user on the stand-in (its e-mail address confirmed) and makes
    // this installation log that user in automatically at start: the entry of
    // "users.xml" with the remembered digest, "pid.dat", "user/lastUserId",
    // "user/autoLogin", and the user's folder. Returns the user id, 0 on failure.
    int prepareUser(const QString &login = QStringLiteral("ann@example.org"),
        const QString &password = QStringLiteral("secret"),
        const QString &name = QStringLiteral("Ann"));
    int userId() const { return m_userId; }
    // One key of the prepared user's "u_settings.ini".
    void setUserSetting(const QString &key, const QVariant &value);

    // "name=ms,..." for KV_TRAY_TIMINGS of the programs started from now on.
    void setTimings(const QString &timings) { m_timings = timings; }
    // An entry of the environment of the programs started from now on, which
    // kv_tray hands on to what it starts (e.g. KV_PATCHER_TIMINGS).
    void setEnvironmentEntry(const QString &name, const QString &value) { m_extraEnvironment.insert(name, value); }

    // What kv_tray started from now on writes to the terminal goes to this
    // file of the program folder; without one it goes to the test's output.
    void setTerminalFile(const QString &relative) { m_terminalFile = relative; }

    // Starts kv_tray from the bin folder in the program folder; the process
    // belongs to the session. Null when it did not start.
    QProcess *startTray(const QStringList &arguments = QStringList());
    // kv_tray logged in automatically (the user prepared on the first call)
    // and done with its start, with nothing periodic to do: no tray notices,
    // no refresh, no update check; `timings` adds to that. Null when it did
    // not get there.
    QProcess *startIdleTray(const QString &timings = QString());
    // Waits for the process to end: its exit code, or -1 when it did not end
    // in time or crashed.
    static int waitForExit(QProcess *process, int timeoutMs = desktopTimeoutMs);
    // Sends SIGTERM, waits, and kills what is left.
    static void end(QProcess *process, int graceMs = 3000);

    // The process that holds kv_tray's single-instance lock of this
    // installation (a kv_tray the session did not start itself, e.g. after a
    // change of user); 0 when none does.
    qint64 lockHolder() const;
    // A process the session did not start that it ends all the same, as it
    // ends its own.
    void adopt(qint64 pid) { m_adopted << pid; }

    // The text of the program folder's "sync.log" (empty when there is none).
    QString syncLog() const;

    // Waits until kv_tray (process `pid`) has finished its start: its icon is
    // in the tray, none of its windows is shown (the wait for the account's
    // data is over) and "sync.log" has not changed for `quietMs`.
    bool waitUntilSettled(qint64 pid, int quietMs = 1000, int timeoutMs = 30000) const;

    // The tray menu's entries, separators not counted.
    enum TrayMenuEntry
    {
        NewsEntry,
        SettingsEntry,
        ChangeUserEntry,
        ControlPanelEntry,
        ExitEntry,
    };

    // Opens the tray icon's menu of the process with a right click and picks
    // the entry at `position` (0 the first, separators not counted) with the
    // keyboard. `menuShot`, when given, is a screenshot of the open menu.
    bool chooseTrayMenuEntry(qint64 pid, int position, const QString &menuShot = QString());

    // The environment kv_tray gets.
    QProcessEnvironment environment() const;

private:
    const VirtualDesktop &m_desktop;
    TempInstall m_install;
    QTemporaryDir m_work; // the bin folder, the stand-in's database
    QProcess m_accountServer;
    quint16 m_accountPort = 0;
    int m_userId = 0;
    QString m_timings;
    QString m_terminalFile;
    QProcessEnvironment m_extraEnvironment;
    Layout m_layout;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QList<qint64> m_adopted;
    bool m_valid = false;
};

} // namespace kv::test
