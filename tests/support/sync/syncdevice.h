#pragma once

#include <functional>
#include <memory>

#include <QProcess>
#include <QString>
#include <QStringList>

#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

namespace kv::test {

// One synchronising device of a user: a program folder of its own (its own
// TMPDIR, so its "_SYNC_IDS_" and "KorvelTemp" meet no other device's) with the
// user's database in WAL mode, "configs.ini" pointing kv_sync at the test's
// server, the stand-in for kv_tray's hold of "_SYNC_IDS_", and the real kv_sync
// and kv_scanner scheduler (which imports the links kv_sync received), both
// with shortened intervals.
class SyncDevice
{
public:
    // uid and pid: the ids the device's "_SYNC_IDS_" holds.
    SyncDevice(qint64 uid, int pid);
    ~SyncDevice();
    SyncDevice(const SyncDevice &) = delete;
    SyncDevice &operator=(const SyncDevice &) = delete;

    bool isValid() const { return m_install.isValid() && m_database != nullptr && m_database->isOpen(); }
    const TempInstall &install() const { return m_install; }
    qint64 uid() const { return m_uid; }
    int pid() const { return m_pid; }
    // The user's database as the editing programs see it.
    SqlConnection &database() { return *m_database; }

    // Points kv_sync at the server (written to "configs.ini").
    void setServer(const QString &host, quint16 port);
    // Keeps the device's credential where kv_tray keeps it after a login.
    bool setDeviceKey(const QString &key) { return m_install.setDeviceKey(m_uid, key); }
    // What the "_SYNC_IDS_" holder is given, "<uid> <pid>" unless set.
    void setIds(const QString &ids) { m_ids = ids; }

    // Starts the holder, the scheduler and kv_sync; false (with a warning)
    // when one of them did not start.
    bool start();
    bool startSync();
    // Ends kv_sync at once, as a crash or a kill would.
    void stopSync();
    bool isSyncRunning() const { return m_sync.state() == QProcess::Running; }
    // Ends everything started.
    void stop();

    // Waits until `condition` holds, at most timeoutMs; the event loop runs
    // meanwhile.
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs = 30000);

    // The folder in which kv_sync leaves the links it received for the
    // scheduler, and the files waiting there.
    QString syncLinksFolder() const;
    QStringList pendingSyncLinksFiles() const;
    // kv_sync's log ("sync1.log"), whole.
    QString syncLog() const;
    // The lines of kv_sync's log that start with `start`.
    QStringList syncLogLines(const QString &start) const;
    // How many received links kv_sync handed to the scheduler, by its log.
    int linksHandedOver() const;

    // kv_sync's intervals, as KV_SYNC_TIMINGS takes them.
    static QString syncTimings() { return QStringLiteral("checkInterval=300,followUpInterval=100,passLimit=5000"); }

private:
    bool startHolder();
    bool startScheduler();
    // Starts the built program in the folder with its timings variable set.
    bool startProgram(QProcess &process, const QString &name, const QString &variable, const QString &timings);

    qint64 m_uid;
    int m_pid;
    QString m_ids;
    TempInstall m_install;
    std::unique_ptr<SqlConnection> m_database;
    QProcess m_holder;
    QProcess m_scheduler;
    QProcess m_sync;
};

} // namespace kv::test
