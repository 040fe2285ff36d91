#include "platform/sync/sqlitecheckpointer.h"

#include <sqlite3.h>

namespace kv::platform {

bool SqliteCheckpointer::start(
    sqlite3 *serving, const QString &file, int busyWaitMs, QString *error, int copyFrames, int restartFrames)
{
    stop();
    m_serving = serving;
    m_copyFrames = copyFrames;
    m_restartFrames = restartFrames;
    m_frames = 0;
    m_copiedTo = 0;
    m_stopping = false;
    std::promise<QString> opened;
    std::future<QString> failure = opened.get_future();
    m_thread = std::thread(&SqliteCheckpointer::run, this, file, busyWaitMs, &opened);
    *error = failure.get();
    if (!error->isEmpty()) {
        m_thread.join();
        return false;
    }
    // In place of the connection's own checkpoints.
    sqlite3_wal_hook(m_serving, &SqliteCheckpointer::logged, this);
    return true;
}

void SqliteCheckpointer::stop()
{
    if (!m_thread.joinable())
        return;
    // The serving connection, closing, copies what is left itself.
    sqlite3_wal_hook(m_serving, nullptr, nullptr);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SqliteCheckpointer::watch(sqlite3 *connection)
{
    sqlite3_wal_hook(connection, &SqliteCheckpointer::logged, this);
}

void SqliteCheckpointer::forget(sqlite3 *connection)
{
    sqlite3_wal_hook(connection, nullptr, nullptr);
}

int SqliteCheckpointer::logged(void *self, sqlite3 *, const char *, int frames)
{
    auto *checkpointer = static_cast<SqliteCheckpointer *>(self);
    bool due = false;
    {
        const std::lock_guard<std::mutex> lock(checkpointer->m_mutex);
        checkpointer->m_frames = frames;
        due = frames < checkpointer->m_copiedTo || frames - checkpointer->m_copiedTo >= checkpointer->m_copyFrames;
    }
    if (due)
        checkpointer->m_wake.notify_one();
    return SQLITE_OK;
}

void SqliteCheckpointer::run(QString file, int busyWaitMs, std::promise<QString> *opened)
{
    sqlite3 *connection = nullptr;
    int result =
        sqlite3_open_v2(file.toUtf8().constData(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_busy_timeout(connection, busyWaitMs);
        // A first read opens the log.
        result = sqlite3_exec(
            connection, "PRAGMA synchronous=NORMAL; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    if (result != SQLITE_OK) {
        opened->set_value(QString::fromUtf8(connection ? sqlite3_errmsg(connection) : sqlite3_errstr(result)));
        sqlite3_close(connection);
        return;
    }
    opened->set_value(QString());

    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] {
            return m_stopping || m_frames < m_copiedTo || m_frames - m_copiedTo >= m_copyFrames;
        });
        if (m_stopping)
            break;
        if (m_frames < m_copiedTo) {
            // The writer started the log over after a copy that caught up
            // with it.
            ++m_restarts;
            m_copiedTo = 0;
            continue;
        }
        lock.unlock();
        // The pages committed so far, without waiting for the writer; the
        // file is synced before the log counts them as copied.
        int frames = -1;
        int copied = -1;
        int result = sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
        bool restarted = false;
        if (result == SQLITE_OK && frames >= m_restartFrames) {
            // The writer waits while the pages of the last moments are
            // copied; its next commit starts the log over.
            result = sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_RESTART, &frames, &copied);
            restarted = result == SQLITE_OK;
        }
        lock.lock();
        if (restarted) {
            // The log starts over with the next commit.
            ++m_restarts;
            m_frames = 0;
            m_copiedTo = 0;
        } else {
            // Copied, or not this time (the writer kept its lock): again
            // after as many new pages.
            m_copiedTo = qMax(m_copiedTo, frames > 0 ? frames : m_frames);
        }
    }
    lock.unlock();
    sqlite3_close(connection);
}

} // namespace kv::platform
