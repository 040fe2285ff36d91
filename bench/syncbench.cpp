#include "bench/syncbench.h"

#include <algorithm>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <unistd.h>

namespace kv::syncbench {

// Ends the run with `code`, from whichever thread a device runs in.
void endRun(int code)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [code] {
            QCoreApplication::exit(code);
        },
        Qt::QueuedConnection);
}

// The syncHashes of the link items of a reply, in order.
QList<QByteArray> replyLinks(const QByteArray &reply)
{
    QList<QByteArray> hashes;
    const int list = reply.indexOf("\"lnk\":{\"new\":[");
    if (list < 0)
        return hashes;
    int at = list + 14;
    while (at < reply.size() && reply.at(at) == '[') {
        // ["<32 hex>",...]
        hashes.append(reply.mid(at + 2, 32));
        const int end = reply.indexOf(']', at);
        if (end < 0)
            break;
        at = end + 1;
        if (at < reply.size() && reply.at(at) == ',')
            ++at;
    }
    return hashes;
}

// Runs every device at once until each is done; false when the run failed.
// The devices are spread over a few threads of their own: in one thread, the
// devices' own work (a TLS handshake for every pass above all) rather than the
// server's set the pace.
bool runDevices(const std::vector<std::unique_ptr<Device>> &devices, Figures *figures)
{
    const int threadCount = qBound(1, QThread::idealThreadCount() / 2, 4);
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<Figures> counted(threadCount);
    for (int t = 0; t < threadCount; ++t) {
        threads.push_back(std::make_unique<QThread>());
        threads.back()->start();
    }
    std::atomic<int> left(int(devices.size()));
    for (int i = 0; i < int(devices.size()); ++i) {
        Device *device = devices.at(i).get();
        device->countInto(&counted.at(i % threadCount));
        device->onDone = [&left] {
            if (--left == 0)
                endRun(0);
        };
        device->moveToThread(threads.at(i % threadCount).get());
    }
    QElapsedTimer wall;
    wall.start();
    for (const auto &device : devices)
        QMetaObject::invokeMethod(
            device.get(),
            [device = device.get()] {
                device->pass();
            },
            Qt::QueuedConnection);
    const int code = QCoreApplication::exec();
    figures->wallMs = wall.elapsed();
    // Back to this thread (only the thread a device is in can give it away),
    // its sockets closed, before the threads end.
    QThread *here = QThread::currentThread();
    for (const auto &device : devices) {
        QMetaObject::invokeMethod(
            device.get(),
            [device = device.get(), here] {
                device->stop(here);
            },
            Qt::BlockingQueuedConnection);
    }
    for (const auto &thread : threads) {
        thread->quit();
        thread->wait();
    }
    for (const Figures &part : counted) {
        figures->passes += part.passes;
        figures->latenciesUs += part.latenciesUs;
        figures->linksDelivered += part.linksDelivered;
    }
    return code == 0 && left == 0;
}

qint64 percentile(QVector<qint64> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(qMin(values.size() - 1, int(p * values.size())));
}

namespace {

// The fields of /proc/PID/stat after the command's closing parenthesis
// (the state first); empty when unknown.
QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() < 15 ? QList<QByteArray>() : fields;
}

qint64 ticksToMs(qint64 ticks)
{
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

} // namespace

// CPU time of a process so far, user and system, in ms; -1 when unknown.
qint64 cpuMs(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    if (fields.isEmpty())
        return -1;
    // utime and stime are the 12th and 13th fields.
    return ticksToMs(fields.at(11).toLongLong() + fields.at(12).toLongLong());
}

// CPU time so far of a server that forks a process per connection (as
// PostgreSQL does), in ms: its own, its children's that ended, and its
// children's still running. -1 when unknown.
qint64 clusterCpuMs(qint64 pid)
{
    qint64 running = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 child = entry.toLongLong(&number);
        if (!number)
            continue;
        const QList<QByteArray> fields = statFields(child);
        if (!fields.isEmpty() && fields.at(1).toLongLong() == pid) // ppid
            running += fields.at(11).toLongLong() + fields.at(12).toLongLong();
    }
    const QList<QByteArray> fields = statFields(pid);
    if (fields.isEmpty())
        return -1;
    // utime, stime, cutime, cstime.
    qint64 ticks = running;
    for (int i = 11; i <= 14; ++i)
        ticks += fields.at(i).toLongLong();
    return ticksToMs(ticks);
}

void print(const char *name, const Figures &f)
{
    const double seconds = f.wallMs / 1000.0;
    std::printf("%-14s %8.2f s %8d passes %9.1f passes/s  median %7.1f ms  p99 %7.1f ms  %9.0f links/s\n",
        name,
        seconds,
        f.passes,
        f.passes / seconds,
        percentile(f.latenciesUs, 0.5) / 1000.0,
        percentile(f.latenciesUs, 0.99) / 1000.0,
        f.linksDelivered / seconds);
    if (f.serverCpuMs >= 0) {
        const double passes = qMax(1, f.passes);
        std::printf("%-14s processor time per pass: server %.2f ms", "", f.serverCpuMs / passes);
        if (f.storeCpuMs >= 0)
            std::printf(
                ", PostgreSQL %.2f ms, both %.2f ms", f.storeCpuMs / passes, (f.serverCpuMs + f.storeCpuMs) / passes);
        std::printf("\n");
    }
}

// Every device of every user with its own links; `owner` learns whose each
// link is.
std::vector<std::unique_ptr<Device>> makeDevices(
    const Accounts &accounts, quint16 port, Figures *figures, QHash<QByteArray, int> *owner)
{
    std::vector<std::unique_ptr<Device>> devices;
    for (int u = 0; u < users; ++u) {
        for (int d = 0; d < devicesPerUser; ++d) {
            const int index = u * devicesPerUser + d;
            devices.push_back(std::make_unique<Device>(
                accounts.uids.at(u), index + 1, accounts.keys.value(index + 1), port, figures));
            QList<QByteArray> hashes;
            for (int l = 0; l < linksPerDevice; ++l) {
                const QByteArray hash = QCryptographicHash::hash(
                    "u" + QByteArray::number(u) + "d" + QByteArray::number(d) + "l" + QByteArray::number(l),
                    QCryptographicHash::Md5)
                                            .toHex();
                owner->insert(hash, index);
                hashes.append(hash);
            }
            devices.back()->ownLinks(hashes);
        }
    }
    return devices;
}

// The devices that did not receive exactly their user's other devices'
// links, each once.
int countFaults(const std::vector<std::unique_ptr<Device>> &devices, const QHash<QByteArray, int> &owner)
{
    int faults = 0;
    for (int index = 0; index < int(devices.size()); ++index) {
        const QHash<QByteArray, int> &received = devices.at(index)->received();
        int wrong = 0;
        for (auto it = received.cbegin(); it != received.cend(); ++it) {
            const int from = owner.value(it.key(), -1);
            if (it.value() != 1 || from < 0 || from == index || from / devicesPerUser != index / devicesPerUser)
                ++wrong;
        }
        if (wrong > 0 || received.size() != (devicesPerUser - 1) * linksPerDevice) {
            std::fprintf(stderr,
                "device %d: %d links received, %d of them wrong or twice\n",
                index + 1,
                int(received.size()),
                wrong);
            ++faults;
        }
    }
    return faults;
}

} // namespace kv::syncbench
