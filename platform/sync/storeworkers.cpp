#include "platform/sync/storeworkers.h"

#include <QtGlobal>

#include "platform/sync/syncstore.h"

namespace kv::platform {

int StoreWorkers::defaultCount(int cores)
{
    // Half the cores: the serving thread, the device checks and the
    // database's own processes (PostgreSQL's backends) need the rest.
    return qBound(2, cores / 2, 4);
}

StoreWorkers::StoreWorkers(SyncStore *first, int count)
    : m_first(first)
    , m_count(qMax(1, count))
    , m_split(first->backend() == SyncStore::Backend::SQLite && m_count > 1)
{ }

bool StoreWorkers::start(QString *error)
{
    stop();
    m_stopping = false;
    for (int i = 0; i < m_count; ++i) {
        std::promise<QString> opened;
        std::future<QString> failure = opened.get_future();
        m_threads.emplace_back(&StoreWorkers::run, this, i, &opened);
        *error = failure.get();
        if (!error->isEmpty()) {
            const QString first = *error;
            stop();
            *error = first;
            return false;
        }
    }
    return true;
}

void StoreWorkers::stop()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_writes.clear();
        m_reads.clear();
    }
    for (std::condition_variable &wake : m_wake)
        wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
    m_threads.clear();
}

void StoreWorkers::post(Work work, Job job)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        (work == Work::Write ? m_writes : m_reads).push_back(std::move(job));
    }
    m_wake[wakeFor(work)].notify_one();
}

bool StoreWorkers::serves(int index, Work work) const
{
    if (!m_split)
        return true;
    return (work == Work::Write) == (index == 0);
}

bool StoreWorkers::takeJob(int index, Job *job)
{
    const bool writes = serves(index, Work::Write);
    const bool reads = serves(index, Work::Read);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake[writes ? wakeFor(Work::Write) : wakeFor(Work::Read)].wait(lock, [&] {
        return m_stopping || (writes && !m_writes.empty()) || (reads && !m_reads.empty());
    });
    if (m_stopping)
        return false;
    // A pass's acknowledgement and stored items come before the replies of
    // others: the devices waiting on them are further along.
    std::deque<Job> &queue = writes && !m_writes.empty() ? m_writes : m_reads;
    *job = std::move(queue.front());
    queue.pop_front();
    return true;
}

void StoreWorkers::run(int index, std::promise<QString> *opened)
{
    SyncStore store(m_first->database());
    QString error;
    if (!store.openBeside(*m_first, &error)) {
        opened->set_value(error.isEmpty() ? QStringLiteral("a worker's connection did not open") : error);
        return;
    }
    opened->set_value(QString());
    Job job;
    while (takeJob(index, &job)) {
        job(&store);
        job = nullptr; // what it held goes on this thread, now
    }
}

} // namespace kv::platform
