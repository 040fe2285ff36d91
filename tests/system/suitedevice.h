#pragma once

#include <memory>

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include "tests/support/tempinstall.h"

namespace kv::test {

class VirtualDesktop;

// One device of the user, as a user sets it up: a program folder laid out by
// the build's install step (the programs are the folder's own files), with a
// private TMPDIR, HOME and XDG_RUNTIME_DIR of its own, on a VirtualDesktop.
// The suite is started either by the start script the README's run command
// uses, or as kv_tray alone (a device that uses the account and the
// synchronisation server of another).
//
// Every process whose executable lies in the folder, and the start script,
// is ended by process id when the object goes: asked first (SIGTERM), then
// killed.
class SuiteDevice
{
public:
    SuiteDevice(const VirtualDesktop &desktop, const QString &name);
    ~SuiteDevice();
    SuiteDevice(const SuiteDevice &) = delete;
    SuiteDevice &operator=(const SuiteDevice &) = delete;

    // Lays out the program folder with `cmake --install` of the build under
    // test; false with the reason when it failed.
    bool install(QString *error);

    QString name() const { return m_name; }
    QString folder() const { return m_root.filePath(QStringLiteral("program")); }
    QString filePath(const QString &relative) const;
    void setSetting(const QString &key, const QVariant &value, const QString &file = QStringLiteral("configs.ini"));
    QVariant setting(const QString &key, const QString &file = QStringLiteral("configs.ini")) const;
    // The logged-in user's database (about/dbPath); empty before a login.
    QString userDatabase() const;
    // The text of one of the folder's files (a log); empty when there is none.
    QString readText(const QString &relative) const;

    // Intervals of the programs started from now on: "name=ms,..." for the
    // KV_<PROGRAM>_TIMINGS variable of that program ("TRAY", "SCANNER", ...).
    void setTimings(const QString &program, const QString &timings);
    QProcessEnvironment environment() const;

    // scripts/start-suite.sh with this folder; the script's process. What
    // the programs print goes to output(), beside the folder.
    QProcess *startSuite();
    // kv_tray alone, from the folder.
    QProcess *startTray();
    QString output() const { return m_root.filePath(QStringLiteral("output.txt")); }

    // The live processes of the folder's programs; of one program.
    QList<qint64> processes() const;
    QList<qint64> processesOf(const QString &program) const;
    // The same without the children they forked that have not yet started a
    // program of their own.
    QList<qint64> startedOf(const QString &program) const;
    // The markup tools open on the page: kv_selection given that page id alone
    // (kv_scanner's screenshots run kv_selection too, with other arguments).
    QList<qint64> markupToolsOn(qint64 pageId) const;
    // The one kv_tray of the folder; 0 when none or several run.
    qint64 trayPid() const;
    // What runs from the folder, as "name:pid ...", for failure messages.
    QString describeProcesses() const;

    // Copies what the programs printed and every log of the folder into
    // `target`, for a person to look at after the test.
    void keepLogs(const QString &target) const;

    // Ends the start script and every program of the folder.
    void endAll();

private:
    const VirtualDesktop &m_desktop;
    QString m_name;
    QTemporaryDir m_root;
    QProcessEnvironment m_timings;
    std::unique_ptr<QProcess> m_script;
    std::unique_ptr<QProcess> m_tray;
};

} // namespace kv::test
