#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include "tray/mainwindow/mainwindowenvironment.h"

namespace kv::tray {

// The process of one companion program of kv_tray (kv_scanner, kv_server,
// kv_sync) with what kv_tray knows of it: its file in the companions folder,
// its single-instance key (which is also its command mailbox) and close
// command, and the rule by which it is started again after it ended.
//
// - The program is started by absolute path, without arguments, in kv_tray's
//   working directory and environment. Its output goes to the null device,
//   unread output would pile up in memory; only a program that reports
//   (kv_server) has its standard output read, line by line, as reported().
// - Keys are probed through Mailbox: a segment left by a killed process does
//   not count as held.
// - A program marked to end with kv_tray receives SIGTERM when kv_tray dies,
//   however it dies.
//
// With an empty companions folder nothing is ever started.
class CompanionProcess : public QProcess
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CompanionProcess)

public:
    struct Program
    {
        QString fileName; // in the companions folder
        QString segment; // single-instance key and mailbox; empty: none
        QByteArray closeCommand;
        bool endsWithKvTray = false;
        bool reports = false; // its standard output holds CompanionReport lines
    };

    static Program scanner();
    static Program server();
    static Program sync();

    CompanionProcess(
        const QString &folder, const Program &program, const CompanionTimings &timings, QObject *parent = nullptr);
    ~CompanionProcess() override;

    const Program &program() const { return m_program; }
    bool hasFolder() const { return !m_folder.isEmpty(); }

    // Whether a live process holds the key.
    static bool keyHeld(const QString &segment);

    // An instance left from an earlier run that holds the key gets the close
    // command, and this waits until it lets go (timings.leftoverWait at most).
    // True when there was one.
    bool closeLeftover();
    // Starts the program and waits for it to run; false when it did not start
    // (no restart follows then: a process that never ran does not end).
    bool launch();
    // For the program's end: starts it again, after a pause when it ended soon
    // after its start and once nothing holds its key any more; emits
    // restarted() when it runs again.
    void restart();
    // The end: no restart from now on, also none already waiting.
    void stopRestarts();
    // Writes the close command into the segment; false when there is no
    // segment to write to.
    bool sendCloseCommand();

signals:
    // The program runs again after it had ended.
    void restarted();
    // A line of the standard output of a program that reports, without its
    // line end.
    void reported(const QByteArray &line);

protected:
    void setupChildProcess() override;

private:
    void onRestartTimer();
    void readReports();

    QString m_folder;
    Program m_program;
    CompanionTimings m_timings;
    QTimer m_restartTimer;
    QElapsedTimer m_sinceStart;
    int m_nextPause = 0; // the pause after the next quick end; 0: the first one
    bool m_stopped = false;
    pid_t m_parent = 0;
    QByteArray m_partialLine; // of the reports
};

} // namespace kv::tray
