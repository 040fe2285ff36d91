#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <QString>

namespace kv::platform {

class SyncStore;

// Threads that run the statements of passes, each on a connection of its own
// to the store the server opened: while one pass waits for its database or
// reads its reply, others go on. A job is a function of a worker's store; it
// reports back on its own (e.g. with a queued call to the server's thread).
//
// Jobs that write and jobs that only read are queued apart. On PostgreSQL
// every worker takes both, so that passes run side by side. An SQLite file
// has one writer at a time: the first worker takes every write, on a
// connection whose cache no other writer makes stale, and the others read
// (deliveries see every commit before them in the log). The writes queued
// at once share one transaction there (each undone alone when it fails):
// one commit writes the pages they share once. Small writes (a poll's
// device row, an acknowledgement) are taken apart from large ones (a pass's
// links), in a transaction of their own that goes ahead of the large writes
// queued, turn and turn about with them: a small write then waits for at
// most one batch of large ones, not for every batch queued before it. Only
// writes posted while none of the others has run may be reordered so: a
// write that must follow another is posted once that one is done.
class StoreWorkers
{
public:
    enum class Work
    {
        Write,
        Read,
    };
    using Job = std::function<void(SyncStore *)>;
    // What follows a write, on its worker, once its statements are committed
    // or known not to be (`committed` false, with the reason).
    using Done = std::function<void(SyncStore *, bool committed, const QString &error)>;
    enum class Size
    {
        Small, // a row or a few
        Large,
    };
    // Writes that share a transaction, at most: large ones, small ones.
    static constexpr int writesTogether = 16;
    static constexpr int smallWritesTogether = 64;

    // Workers for a machine of this many processor cores.
    static int defaultCount(int cores);

    // `first` is open and outlives the workers.
    StoreWorkers(SyncStore *first, int count);
    ~StoreWorkers() { stop(); }
    StoreWorkers(const StoreWorkers &) = delete;
    StoreWorkers &operator=(const StoreWorkers &) = delete;

    // Opens every worker's connection; false with the first error (and no
    // worker left) when one does not open.
    bool start(QString *error);
    // The running jobs finish, the queued ones are dropped, the connections
    // close and the threads end. Safe to call again.
    void stop();
    // Whether the writes have a worker of their own (SQLite), which reads
    // nothing.
    bool writerApart() const { return m_split; }
    // Queues the job; dropped when the workers are stopped.
    void post(Job read);
    // Queues the write: `work` runs its statements, `done` follows (unless
    // the workers stop first).
    void post(Job work, Done done, Size size = Size::Large);

private:
    struct Write
    {
        Job work;
        Done done;
    };
    void run(int index, std::promise<QString> *opened);
    bool serves(int index, Work work) const;
    int wakeFor(Work work) const { return m_split && work == Work::Read ? 1 : 0; }
    // Waits for writes (on SQLite as many as are queued, to writesTogether,
    // small or large ones by turns; one on PostgreSQL) or else a read; false
    // when stopping.
    bool take(int index, std::vector<Write> *writes, Job *read);
    static void runWrites(SyncStore *store, std::vector<Write> *writes);

    SyncStore *m_first;
    int m_count;
    bool m_split; // SQLite: the first worker writes, the others read
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    // Who may take a job waits on the first; with the split, readers on the
    // second. One worker is woken per job.
    std::condition_variable m_wake[2];
    std::deque<Write> m_writes; // every write on PostgreSQL
    std::deque<Write> m_smallWrites; // SQLite's small ones
    bool m_smallTurn = true; // SQLite: the small writes queued go next
    std::deque<Job> m_reads;
    bool m_stopping = false;
};

} // namespace kv::platform
