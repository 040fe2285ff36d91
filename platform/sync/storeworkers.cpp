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
    , m_split(!first->writesSideBySide() && m_count > 1)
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
        m_smallWrites.clear();
        m_reads.clear();
    }
    for (std::condition_variable &wake : m_wake)
        wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
    m_threads.clear();
}

void StoreWorkers::post(Job read)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_reads.push_back(std::move(read));
    }
    m_wake[wakeFor(Work::Read)].notify_one();
}

void StoreWorkers::post(Job work, Done done, Size size)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        const bool apart = size == Size::Small && !m_first->writesSideBySide();
        (apart ? m_smallWrites : m_writes).push_back({ std::move(work), std::move(done) });
    }
    m_wake[wakeFor(Work::Write)].notify_one();
}

bool StoreWorkers::serves(int index, Work work) const
{
    if (!m_split)
        return true;
    return (work == Work::Write) == (index == 0);
}

bool StoreWorkers::take(int index, std::vector<Write> *writes, Job *read)
{
    const bool writer = serves(index, Work::Write);
    const bool reader = serves(index, Work::Read);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake[writer ? wakeFor(Work::Write) : wakeFor(Work::Read)].wait(lock, [&] {
        return m_stopping || (writer && (!m_writes.empty() || !m_smallWrites.empty())) || (reader && !m_reads.empty());
    });
    if (m_stopping)
        return false;
    // A pass's acknowledgement and stored items come before the replies of
    // others: the devices waiting on them are further along.
    if (writer && (!m_writes.empty() || !m_smallWrites.empty())) {
        // The small writes queued, or the large ones, by turns while both
        // wait.
        const bool small = !m_smallWrites.empty() && (m_smallTurn || m_writes.empty());
        m_smallTurn = !small;
        std::deque<Write> &queue = small ? m_smallWrites : m_writes;
        // Writes that run side by side take a worker each.
        const int most = m_first->writesSideBySide() ? 1 : small ? smallWritesTogether : writesTogether;
        while (!queue.empty() && int(writes->size()) < most) {
            writes->push_back(std::move(queue.front()));
            queue.pop_front();
        }
    } else {
        *read = std::move(m_reads.front());
        m_reads.pop_front();
    }
    return true;
}

void StoreWorkers::runWrites(SyncStore *store, std::vector<Write> *writes)
{
    // Where writes run side by side, each is a transaction of its own and
    // the shared one has nothing to do.
    std::size_t next = 0;
    while (next < writes->size()) {
        const std::size_t first = next;
        QString error;
        if (!store->beginWrites(&error)) {
            (*writes)[next++].done(store, false, error);
            continue;
        }
        // Once the transaction is undone as a whole, the writes after it
        // go into the next one.
        while (next < writes->size() && !store->writesLost())
            (*writes)[next++].work(store);
        const bool committed = store->commitWrites(&error);
        for (std::size_t i = first; i < next; ++i)
            (*writes)[i].done(store, committed, error);
    }
}

void StoreWorkers::run(int index, std::promise<QString> *opened)
{
    QString error;
    const std::unique_ptr<SyncStore> store = m_first->openBeside(&error);
    if (!store) {
        opened->set_value(error.isEmpty() ? QStringLiteral("a worker's connection did not open") : error);
        return;
    }
    opened->set_value(QString());
    std::vector<Write> writes;
    Job read;
    while (take(index, &writes, &read)) {
        if (writes.empty())
            read(store.get());
        else
            runWrites(store.get(), &writes);
        // What they held goes on this thread, now.
        writes.clear();
        read = nullptr;
    }
}

} // namespace kv::platform
