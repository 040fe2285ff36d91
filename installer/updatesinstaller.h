#pragma once

#include <memory>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

class QLockFile;

namespace kv::patcher {

// The patcher's run. kv_tray unpacks an update into "updates" of the program
// folder, starts the patcher there without arguments and ends; the patcher
//   1. tells kv_server and kv_scanner to close and empties its log "update.log";
//   2. after `closeWait`, waits until kv_server, kv_scanner and the old kv_tray
//      have ended (every `poll`; after `giveUp` it goes on all the same);
//   3. upgrades the databases by the update's numbered scripts;
//   4. when that succeeded, moves the new files of "updates/tray" into the
//      program folder, and once every file is in place records the update's
//      version in "configs.ini";
//   5. starts kv_tray from the program folder, waits until it holds its lock
//      file, and leaves the event loop with 0.
//
// For its whole run it holds the lock file patcherLockFile(), as kv_tray holds
// its own: the start script waits on both. It ends no program itself: it only
// asks them to close and waits. The segments and the locks it looks at are
// this user's own.
class UpdatesInstaller : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdatesInstaller)

public:
    explicit UpdatesInstaller(QObject *parent = nullptr);
    ~UpdatesInstaller() override;

    // The close commands. Each attaches to the program's segment, writes the
    // command and detaches; true when the segment existed. A segment whose
    // holder was killed goes away at that detach.
    static bool closeServer();
    static bool closeScanner();
    // Whether this user's kv_tray runs: the test a second kv_tray makes.
    static bool trayRunning();

private slots:
    void checkPrograms();
    void installer();

private:
    QStringList runningPrograms() const;
    bool updateDatabase();
    // Moves the files below source + relative over those below target +
    // relative (relative is "/" at the top and ends with "/"). False when any
    // file stayed in the source for a failure.
    bool moveDirectory(const QString &source, const QString &relative, const QString &target);
    bool moveFile(const QString &source, const QString &target);
    void recordVersion();
    void startTray();

    std::unique_ptr<QLockFile> m_lock;
    QString m_folder; // the program folder, absolute
    QElapsedTimer m_waiting;
};

} // namespace kv::patcher
