#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <QString>

struct sqlite3;

namespace kv::platform {

// Copies an SQLite file's write-ahead log into the file on a thread and a
// connection of its own, so that the connection that commits (the serving
// one) never waits for the copy or its syncs to the disk. The serving
// connection's own checkpoints are turned off: after each of its commits it
// tells this thread how long the log is. Every `copyFrames` new pages a copy
// runs that never waits for the writer. Such copies alone cannot start the
// log over while the writer keeps committing, so once the log holds
// `restartFrames` pages the next copy takes the writer's lock for the pages
// that came meanwhile, and the writer starts the log over after it: the log
// stays bounded at about restartFrames pages. A copy moves only committed
// pages and the log keeps them until they are in the file, so a process that
// dies at any point loses no commit.
class SqliteCheckpointer
{
public:
    static constexpr int defaultCopyFrames = 4000; // 16 MiB of 4 KiB pages
    static constexpr int defaultRestartFrames = 16000; // 64 MiB

    SqliteCheckpointer() = default;
    ~SqliteCheckpointer() { stop(); }
    SqliteCheckpointer(const SqliteCheckpointer &) = delete;
    SqliteCheckpointer &operator=(const SqliteCheckpointer &) = delete;

    // Opens `file` (in WAL mode already) on the thread and takes over the
    // checkpoints of `serving`, which stays open until stop(). The copy that
    // takes the writer's lock waits up to busyWaitMs for it. False with
    // `error` when the file does not open.
    bool start(sqlite3 *serving,
        const QString &file,
        int busyWaitMs,
        QString *error,
        int copyFrames = defaultCopyFrames,
        int restartFrames = defaultRestartFrames);
    // Ends the thread and gives the serving connection its own checkpoints
    // back; before the serving connection closes.
    void stop();
    // Takes over the checkpoints of another connection that commits to the
    // file (on a thread of its own): after each of its commits it tells this
    // thread how long the log is, as the serving one does. Between start()
    // and stop(); forget() it before it closes.
    void watch(sqlite3 *connection);
    void forget(sqlite3 *connection);

    // Times the log was started over, after a copy that caught up with the
    // writer or one that took its lock (for tests).
    int restarts() const { return m_restarts.load(); }

private:
    static int logged(void *self, sqlite3 *connection, const char *database, int frames);
    void run(QString file, int busyWaitMs, std::promise<QString> *opened);

    sqlite3 *m_serving = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_frames = 0; // the log's pages after the serving connection's last commit
    int m_copiedTo = 0; // the log's pages when the last copy ran
    bool m_stopping = false;
    int m_copyFrames = defaultCopyFrames;
    int m_restartFrames = defaultRestartFrames;
    std::atomic<int> m_restarts { 0 };
};

} // namespace kv::platform
