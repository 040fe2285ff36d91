#pragma once

#include <deque>
#include <functional>
#include <vector>

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVector>

class QThread;

namespace kv::platform {

// Work the account server does on threads of its own (stretching passwords,
// writing its store), in the order that keeps its users served during a
// flood. Jobs wait in lanes (the known clients', the registrations', the
// rest's); when a thread is free, the lane that had least of its share goes
// next (each lane's weight is its share), so that no lane is left only what
// the others leave. Within a lane, the job of the owner (an account, a
// network) that had least work done lately goes first: one owner's flood
// waits behind everybody else's single requests. A job that waited past its
// deadline, or whose client left (`wanted`), is dropped before it starts. A
// lane holds at most mostWaiting jobs; beyond, add() refuses.
class WorkQueue : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WorkQueue)

public:
    struct Job
    {
        int lane = 0;
        QString owner;
        qint64 deadline = 0; // on clock(); 0: none
        std::function<bool()> wanted; // asked before it starts; may be empty
        std::function<void()> started; // here, as it starts; may be empty
        std::function<void()> work; // on a thread of the queue
        std::function<void(bool done)> then; // here: after the work, or when dropped (false)
    };

    // `threadStart` and `threadEnd` run on each thread of the queue, before
    // its first job and after its last.
    WorkQueue(const QString &name,
        int threads,
        const QVector<int> &laneWeights,
        int mostWaiting,
        std::function<void()> threadStart = {},
        std::function<void()> threadEnd = {},
        QObject *parent = nullptr);
    // Waits for the jobs under way; those waiting are dropped without a word.
    ~WorkQueue() override;

    // Queues the job; false when its lane is full (nothing is queued).
    bool add(Job job);
    // Runs every job at once on the calling thread from now on (the
    // server's answers worked out in one call).
    void runInline(bool inlineRun) { m_inline = inlineRun; }

    int waiting() const { return m_waiting; }
    int waiting(int lane) const;
    qint64 clock() const { return m_clock.elapsed(); }

    // How quickly an owner's work done is forgotten.
    static constexpr int usageHalfLifeMs = 10000;

private:
    struct Lane
    {
        int weight = 1;
        double served = 0; // jobs started, over the weight
        int waiting = 0;
        QHash<QString, std::deque<Job>> owners;
    };
    struct Usage
    {
        double work = 0;
        qint64 at = 0;
    };
    struct Worker
    {
        QThread *thread = nullptr;
        QObject *context = nullptr;
        bool busy = false;
    };

    void dispatch();
    // The lane whose turn it is; -1 when all are empty.
    int nextLane() const;
    Job takeFrom(Lane &lane);
    double usageOf(const QString &owner, qint64 now) const;
    void used(const QString &owner, qint64 now);
    void run(Worker &worker, Job job);

    QVector<Lane> m_lanes;
    int m_mostWaiting;
    int m_waiting = 0;
    std::vector<Worker> m_workers;
    QHash<QString, Usage> m_usage;
    QElapsedTimer m_clock;
    bool m_inline = false;
    std::function<void()> m_threadEnd;
};

} // namespace kv::platform
