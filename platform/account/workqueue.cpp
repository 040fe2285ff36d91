/*
 * Runs jobs on threads of its own, each with a QObject moved to it so that work can be posted
 * there. add() files a job under its lane and owner. dispatch() pairs a free worker with the lane
 * whose next turn is smallest and, within that lane, with the owner of least decayed recent usage.
 * run() posts the work to the worker's thread and posts its completion back to this object's
 * thread, where then runs, the worker is freed and dispatch() goes on.
 */
#include "platform/account/workqueue.h"

#include <cmath>
#include <limits>

#include <QThread>

namespace kv::platform {

namespace {

// Owners remembered at most; beyond, those whose work is all but forgotten go.
constexpr int mostOwners = 65536;

} // namespace

WorkQueue::WorkQueue(const QString &name,
    int threads,
    const QVector<int> &laneWeights,
    int mostWaiting,
    std::function<void()> threadStart,
    std::function<void()> threadEnd,
    QObject *parent)
    : QObject(parent)
    , m_mostWaiting(qMax(1, mostWaiting))
    , m_threadEnd(std::move(threadEnd))
{
    m_clock.start();
    for (const int weight : laneWeights) {
        Lane lane;
        lane.weight = qMax(1, weight);
        m_lanes.append(lane);
    }
    for (int i = 0; i < qMax(1, threads); ++i) {
        Worker worker;
        worker.thread = new QThread;
        worker.thread->setObjectName(name);
        worker.context = new QObject;
        worker.context->moveToThread(worker.thread);
        worker.thread->start();
        // Queued to the thread's loop, so it runs there before any job, as jobs are posted later
        // to the same object.
        if (threadStart)
            QMetaObject::invokeMethod(worker.context, threadStart);
        m_workers.push_back(worker);
    }
}

WorkQueue::~WorkQueue()
{
    // Waiting jobs are destroyed here and their then is never called.
    for (Lane &lane : m_lanes)
        lane.owners.clear();
    for (Worker &worker : m_workers) {
        // Run by the thread itself as its loop has ended, whatever was still
        // posted to it: a call posted from here while it works would be
        // dropped by the quit(), and none reaches it once the process exits.
        connect(worker.thread, &QThread::finished, [context = worker.context, end = m_threadEnd] {
            if (end)
                end();
            delete context;
        });
        worker.thread->quit();
        worker.thread->wait();
        delete worker.thread;
    }
}

int WorkQueue::waiting(int lane) const
{
    return m_lanes.at(lane).waiting;
}

bool WorkQueue::add(Job job)
{
    // Inline jobs skip lanes, limits, deadlines and fairness; a job not wanted still gets
    // then(false), and add() returns true.
    if (m_inline) {
        if (job.wanted && !job.wanted()) {
            job.then(false);
            return true;
        }
        if (job.started)
            job.started();
        job.work();
        job.then(true);
        return true;
    }
    Lane &lane = m_lanes[job.lane];
    if (lane.waiting >= m_mostWaiting)
        return false;
    if (lane.waiting == 0) {
        // A lane that was empty has no credit saved up: it starts level
        // with the lanes at work.
        double level = std::numeric_limits<double>::max();
        // Example: lane A waits with served 3.0 and empty lane B holds 0.5: B starts at 3.0, so it
        // cannot take 2.5 worth of turns in a row.
        for (const Lane &other : qAsConst(m_lanes)) {
            if (other.waiting > 0)
                level = qMin(level, other.served);
        }
        if (level != std::numeric_limits<double>::max())
            lane.served = qMax(lane.served, level);
    }
    // Copied before the job is moved into the lane.
    const QString owner = job.owner;
    lane.owners[owner].push_back(std::move(job));
    ++lane.waiting;
    ++m_waiting;
    dispatch();
    return true;
}

int WorkQueue::nextLane() const
{
    int best = -1;
    double bestTurn = 0;
    for (int i = 0; i < m_lanes.size(); ++i) {
        const Lane &lane = m_lanes.at(i);
        if (lane.waiting == 0)
            continue;
        // Ties go to the lower index. Example: weights 3 and 1, both at 0: turns 0.33 and 1, so
        // lane 0 runs three jobs (served 1.0, turn 1.33) before lane 1's turn of 1 wins: three to
        // one.
        const double turn = lane.served + 1.0 / lane.weight;
        if (best < 0 || turn < bestTurn) {
            best = i;
            bestTurn = turn;
        }
    }
    return best;
}

double WorkQueue::usageOf(const QString &owner, qint64 now) const
{
    const auto it = m_usage.constFind(owner);
    if (it == m_usage.cend())
        return 0;
    // Halves every usageHalfLifeMs: 4 units done 20 s ago weigh 4 * 2^-2 = 1.
    return it->work * std::exp2(-double(now - it->at) / usageHalfLifeMs);
}

void WorkQueue::used(const QString &owner, qint64 now)
{
    if (!m_usage.contains(owner) && m_usage.size() >= mostOwners) {
        for (auto it = m_usage.begin(); it != m_usage.end();) {
            // One unit falls below 0.05 after about 4.3 half-lives, some 43 s.
            if (usageOf(it.key(), now) < 0.05)
                it = m_usage.erase(it);
            else
                ++it;
        }
        if (m_usage.size() >= mostOwners)
            m_usage.clear();
    }
    m_usage.insert(owner, Usage { usageOf(owner, now) + 1, now });
}

WorkQueue::Job WorkQueue::takeFrom(Lane &lane)
{
    const qint64 now = clock();
    auto chosen = lane.owners.end();
    double least = 0;
    for (auto it = lane.owners.begin(); it != lane.owners.end(); ++it) {
        const double usage = usageOf(it.key(), now);
        // Ties keep the first owner met in QHash order, which is unspecified.
        if (chosen == lane.owners.end() || usage < least) {
            chosen = it;
            least = usage;
        }
    }
    Job job = std::move(chosen->front());
    chosen->pop_front();
    if (chosen->empty())
        lane.owners.erase(chosen);
    --lane.waiting;
    --m_waiting;
    lane.served += 1.0 / lane.weight;
    // With nothing waiting, every lane starts level again at zero.
    if (m_waiting == 0) {
        for (Lane &each : m_lanes)
            each.served = 0;
    }
    return job;
}

void WorkQueue::dispatch()
{
    for (;;) {
        Worker *free = nullptr;
        for (Worker &worker : m_workers) {
            if (!worker.busy) {
                free = &worker;
                break;
            }
        }
        const int laneIndex = free ? nextLane() : -1;
        if (laneIndex < 0)
            return;
        Job job = takeFrom(m_lanes[laneIndex]);
        const qint64 now = clock();
        // A dropped job uses no worker and adds no usage; the loop goes on to the next.
        if ((job.deadline > 0 && now >= job.deadline) || (job.wanted && !job.wanted())) {
            job.then(false);
            continue;
        }
        used(job.owner, now);
        run(*free, std::move(job));
    }
}

void WorkQueue::run(Worker &worker, Job job)
{
    worker.busy = true;
    if (job.started)
        job.started();
    const size_t index = size_t(&worker - m_workers.data());
    QMetaObject::invokeMethod(worker.context, [this, index, work = std::move(job.work), then = std::move(job.then)] {
        work();
        // Dropped unrun when this queue is gone meanwhile.
        QMetaObject::invokeMethod(
            this,
            [this, index, then] {
                // Freed before then, so the dispatch() that follows can give this worker the next
                // job.
                m_workers.at(index).busy = false;
                then(true);
                dispatch();
            },
            Qt::QueuedConnection);
    });
}

} // namespace kv::platform
