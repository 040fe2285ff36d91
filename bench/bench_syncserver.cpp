// kv_sync_server under load: 10 users of 10 devices each, 100 simulated
// devices in flight at once in this process (spread over a few threads, as
// the devices of real users are separate machines), each passing its 1,000 links
// through the real server as kv_sync does and receiving the 9,000 links of
// its user's other devices. The reference: the same devices make the same
// exchanges, of the same sizes, with a bare framed echo server (a child
// process of this program), which is the loopback floor.
//
//   bench_syncserver                 (run it on every core: the server is one
//       process, the devices and the echo server one each)
//   bench_syncserver --echo-server   (the reference server; started by the bench)
//   bench_syncserver --postgres      (the same devices through one process on
//       an SQLite file, one process on a database of a PostgreSQL server of
//       the bench's own, then 1, 2 and 4 processes of one store worker each
//       sharing such a database, each pass to the next process in turn as
//       behind a load balancer, in a few rounds; run it on every core)
//   bench_syncserver --tls-servers [rounds]   (the same devices over TLS
//       through kv_sync_server and through kv_sync_server_qssl, built on the
//       listener that served TLS through QSslSocket, in turns, 5 rounds by
//       default: TLS passes per second and the server's processor time per
//       pass, and whether the listener of our own pays for itself)
//
// A second run of the same devices goes through a kv_sync_server that serves
// over TLS (a certificate of a test authority made for the run), against the
// plain run of the same process.
//
// Ends with 1 when a device did not receive exactly what it should, and with 3
// when a target was missed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sched.h>
#include <unistd.h>

#include "bench/loadaverage.h"
#include "bench/median.h"
#include "bench/processmemory.h"
#include "common/clienttls.h"
#include "common/framedmessage.h"
#include "common/listenqueue.h"
#include "common/tlssocket.h"
#include "platform/account/accountstore.h"
#include "tests/support/accountstandin.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testpostgres.h"

namespace {

using kv::FrameReader;
namespace FramedMessage = kv::FramedMessage;

constexpr int users = 10;
constexpr int devicesPerUser = 10;
constexpr int linksPerDevice = 1000;
constexpr int linksPerRequest = 150; // as kv_sync sends them
constexpr int emptyPollWait = 100; // kv_sync waits 35 s
const QByteArray acknowledgement = QByteArrayLiteral("{\"ok\":null}");

// ---- the reference server -------------------------------------------------

// Per connection: a request whose text begins with the size of the reply it
// wants ("<n>:"), that reply, the acknowledgement, the client's close.
int runEchoServer()
{
    QTcpServer server;
    QString error;
    // The same queue of waiting connections as kv_sync_server's.
    if (!kv::listenWithQueue(&server, QHostAddress::LocalHost, 0, 1024, &error))
        return 1;
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto reader = std::make_shared<FrameReader>();
            auto replied = std::make_shared<bool>(false);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, reader, replied] {
                while (reader->readFrom(socket) == FrameReader::Complete) {
                    const QByteArray text = reader->takeMessage();
                    if (*replied)
                        continue; // the acknowledgement
                    *replied = true;
                    const int size = text.left(text.indexOf(':')).toInt();
                    socket->write(FramedMessage::encode(QByteArray(size, 'x')));
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    std::printf("echo: listening on 127.0.0.1:%d\n", server.serverPort());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// ---- the devices -----------------------------------------------------------

struct Exchange
{
    int requestSize = 0;
    int replySize = 0;
};

struct Figures
{
    qint64 wallMs = 0;
    int passes = 0;
    QVector<qint64> latenciesUs;
    qint64 linksDelivered = 0;
    qint64 serverCpuMs = -1; // of the run's server processes, when known
    qint64 storeCpuMs = -1; // of the PostgreSQL server's processes, when known
};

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

QByteArray b64(const QByteArray &text)
{
    return text.toBase64();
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

class Device : public QObject
{
public:
    Device(int uid, int pid, const QByteArray &key, quint16 port, Figures *figures)
        : m_uid(uid)
        , m_pid(pid)
        , m_key(key)
        , m_port(port)
        , m_figures(figures)
    {
        m_wait.setParent(this); // moves with the device to the thread it runs in
        m_wait.setSingleShot(true);
        connect(&m_wait, &QTimer::timeout, this, &Device::pass);
    }

    // A socket still open when a failed run ends signals its close while it
    // is destroyed: not to this half-destroyed device.
    ~Device() override
    {
        if (m_socket)
            m_socket->disconnect(this);
    }

    // The real run: the device's links, as kv_sync collects them.
    void ownLinks(const QList<QByteArray> &hashes)
    {
        const QByteArray page = b64("http://news.example.com/u" + QByteArray::number(m_uid));
        for (const QByteArray &hash : hashes) {
            m_pending.append("[\"" + hash + "\",12345," + QByteArray::number(1700000000 + m_pending.size()) + ",\""
                + b64("http://news.example.com/a/" + hash) + "\",\"" + b64("Заголовок " + hash.left(8)) + "\",\"" + page
                + "\",\"" + b64("/a/" + hash) + "\",0]");
        }
    }
    // The reference run: the exchanges of the real run, replayed.
    void replay(const QVector<Exchange> &exchanges) { m_replay = exchanges; }
    // Several server processes: each pass goes to the port this gives.
    void choosePorts(std::function<quint16()> next) { m_nextPort = std::move(next); }
    // Every pass over TLS, trusting the authorities of caFile.
    void useTls(const QString &caFile) { m_caFile = caFile; }
    // Where the passes are counted: one place per thread of devices.
    void countInto(Figures *figures) { m_figures = figures; }

    const QVector<Exchange> &exchanges() const { return m_exchanges; }
    const QHash<QByteArray, int> &received() const { return m_received; }
    bool isDone() const { return m_done; }
    std::function<void()> onDone;

    // Ends what is under way and hands the device to `thread`.
    void stop(QThread *thread)
    {
        m_wait.stop();
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket.reset();
        }
        moveToThread(thread);
    }

    void pass()
    {
        // One socket for all the device's passes, connected again for each,
        // as kv_sync keeps its own.
        if (!m_socket) {
            m_socket = std::make_unique<kv::TlsSocket>();
            if (m_caFile.isEmpty())
                connect(m_socket.get(), &kv::TlsSocket::connected, this, &Device::sendRequest);
            else
                connect(m_socket.get(), &kv::TlsSocket::encrypted, this, &Device::sendRequest);
            connect(m_socket.get(), &kv::TlsSocket::readyRead, this, &Device::readReply);
            connect(m_socket.get(), &kv::TlsSocket::disconnected, this, &Device::passEnded);
            connect(m_socket.get(), &kv::TlsSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
                if (error != QAbstractSocket::RemoteHostClosedError) {
                    std::fprintf(stderr, "device %d/%d: %s\n", m_uid, m_pid, qPrintable(m_socket->errorString()));
                    endRun(2);
                }
            });
        }
        m_reader = FrameReader();
        m_replied = false;
        m_clock.start();
        const quint16 port = m_nextPort ? m_nextPort() : m_port;
        if (m_caFile.isEmpty()) {
            m_socket->connectToHost(QHostAddress::LocalHost, port);
            return;
        }
        QString error;
        if (!kv::ClientTls(kv::ClientTls::Mode::On, m_caFile).prepare(m_socket.get(), &error)) {
            std::fprintf(stderr, "device %d/%d: %s\n", m_uid, m_pid, qPrintable(error));
            endRun(2);
            return;
        }
        m_socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }

private:
    void sendRequest()
    {
        QByteArray request;
        if (!m_replay.isEmpty()) {
            const Exchange &next = m_replay.at(m_replayed);
            request = QByteArray::number(next.replySize) + ':';
            request.append(QByteArray(qMax(0, next.requestSize - request.size()), ' '));
        } else {
            request = "{\"uid\":" + QByteArray::number(m_uid) + ",\"pid\":" + QByteArray::number(m_pid) + ",\"key\":\""
                + m_key + '"';
            m_inFlight = qMin(linksPerRequest, m_pending.size());
            if (m_inFlight > 0) {
                request += ",\"lnk\":{\"new\":[";
                for (int i = 0; i < m_inFlight; ++i) {
                    if (i > 0)
                        request += ',';
                    request += m_pending.at(i);
                }
                request += "]}";
            }
            request += '}';
        }
        m_requestSize = request.size();
        m_socket->write(FramedMessage::encode(request));
    }

    void readReply()
    {
        if (m_replied || m_reader.readFrom(m_socket.get()) != FrameReader::Complete)
            return;
        m_replied = true;
        m_reply = m_reader.takeMessage();
        m_socket->write(FramedMessage::encode(acknowledgement));
        m_socket->disconnectFromHost();
    }

    void passEnded()
    {
        if (!m_replied) {
            std::fprintf(stderr, "device %d/%d: closed without a reply\n", m_uid, m_pid);
            endRun(2);
            return;
        }
        ++m_figures->passes;
        m_figures->latenciesUs.append(m_clock.nsecsElapsed() / 1000);
        bool again = false;
        bool wait = false;
        if (!m_replay.isEmpty()) {
            ++m_replayed;
            again = m_replayed < m_replay.size();
        } else {
            m_exchanges.append({ m_requestSize, int(m_reply.size()) });
            m_pending.erase(m_pending.begin(), m_pending.begin() + m_inFlight);
            const QList<QByteArray> links = replyLinks(m_reply);
            for (const QByteArray &hash : links)
                ++m_received[hash];
            m_figures->linksDelivered += links.size();
            const bool more = m_reply.contains("\"get_me_more\"");
            const bool complete = m_received.size() >= (devicesPerUser - 1) * linksPerDevice;
            again = !m_pending.isEmpty() || more || !complete;
            wait = m_pending.isEmpty() && !more && links.isEmpty();
        }
        if (!again) {
            m_done = true;
            onDone();
        } else if (wait) {
            m_wait.start(emptyPollWait);
        } else {
            QTimer::singleShot(0, this, &Device::pass);
        }
    }

    int m_uid;
    int m_pid;
    QByteArray m_key; // the device's credential
    quint16 m_port;
    std::function<quint16()> m_nextPort;
    QString m_caFile;
    Figures *m_figures;
    QTimer m_wait;
    std::unique_ptr<kv::TlsSocket> m_socket;
    FrameReader m_reader;
    QElapsedTimer m_clock;
    bool m_replied = false;
    QByteArray m_reply;
    QList<QByteArray> m_pending; // link items not yet acknowledged by a reply
    int m_inFlight = 0;
    int m_requestSize = 0;
    QVector<Exchange> m_exchanges;
    QVector<Exchange> m_replay;
    int m_replayed = 0;
    QHash<QByteArray, int> m_received;
    bool m_done = false;
};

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

// The users of the account stand-in and each device's credential, by pid
// (1..100, ten per user).
struct Accounts
{
    QVector<int> uids;
    QHash<int, QByteArray> keys;
};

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

// Runs every device through `processes` kv_sync_server processes on one
// store, each pass to the next process in turn, each process with `workers`
// store workers (0: its default); false when a server did not start or the
// run failed. Faults are added up in `faults`.
bool runStore(const QString &database,
    int processes,
    int workers,
    const QProcessEnvironment &environment,
    const QString &folder,
    const Accounts &accounts,
    quint16 accountsPort,
    Figures *figures,
    int *faults)
{
    std::vector<std::unique_ptr<QProcess>> servers;
    QList<quint16> ports;
    for (int i = 0; i < processes; ++i) {
        auto server = std::make_unique<QProcess>();
        const QString serverFolder = folder + QStringLiteral("/server%1").arg(i);
        QDir().mkpath(serverFolder);
        server->setWorkingDirectory(serverFolder);
        server->setProcessEnvironment(environment);
        QStringList arguments { QStringLiteral("--connections-per-address"), QStringLiteral("0") };
        if (workers > 0)
            arguments << QStringLiteral("--store-workers") << QString::number(workers);
        const kv::test::Listening listening =
            kv::test::startSyncServerStandIn(*server, accountsPort, database, arguments);
        if (listening.port == 0)
            return false;
        ports.append(listening.port);
        servers.push_back(std::move(server));
    }
    QHash<QByteArray, int> owner;
    std::vector<std::unique_ptr<Device>> devices = makeDevices(accounts, ports.first(), figures, &owner);
    auto turn = std::make_shared<std::atomic<int>>(0);
    for (const auto &device : devices) {
        device->choosePorts([ports, turn] {
            return ports.at((*turn)++ % ports.size());
        });
    }
    const bool ran = runDevices(devices, figures);
    figures->serverCpuMs = 0;
    for (const auto &server : servers) {
        const qint64 cpu = cpuMs(server->processId());
        figures->serverCpuMs = cpu < 0 || figures->serverCpuMs < 0 ? -1 : figures->serverCpuMs + cpu;
    }
    for (const auto &server : servers) {
        server->terminate();
        server->waitForFinished(10000);
        if (!ran) {
            // Why the servers closed passes without a reply.
            QFile log(server->workingDirectory() + QStringLiteral("/Logs/syncserver.log"));
            if (log.open(QIODevice::ReadOnly)) {
                int shown = 0;
                for (const QByteArray &line : log.readAll().split('\n')) {
                    if ((line.contains("without a reply") || line.contains("failed")) && ++shown <= 5)
                        std::fprintf(stderr, "  %s\n", line.constData());
                }
            }
        }
    }
    *faults += countFaults(devices, owner);
    return ran;
}

// One process on an SQLite file against 1, 2 and 4 processes sharing a
// PostgreSQL database, side by side. The five runs go in rounds, and each
// ratio is the median of its rounds: a single run of a few seconds on a
// machine it shares with its devices and the database server is off by
// 15 % now and then. Each PostgreSQL run has a database of its own, dropped
// once it is done, so that every run starts with the server's memory as
// free as the first one did.
int compareStores(const QTemporaryDir &dir, const Accounts &accounts, quint16 accountsPort)
{
    kv::test::TestPostgres postgres;
    if (!postgres.start()) {
        std::fprintf(stderr, "PostgreSQL did not start: %s\n", qPrintable(postgres.errorString()));
        return 1;
    }
    cpu_set_t cpus;
    const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    constexpr int rounds = 3;
    std::printf("kv_sync_server: %d users of %d devices, %d links each, at most %d per request; %d cores; "
                "%d rounds\n",
        users,
        devicesPerUser,
        linksPerDevice,
        linksPerRequest,
        cores,
        rounds);
    // A process keeps several passes in flight on its store workers. The
    // runs of 1, 2 and 4 processes of one worker each show how processes
    // behind a load balancer share one database.
    struct Run
    {
        const char *label;
        int processes;
        int workers;
        bool postgres;
    };
    const Run runs[] = { { "SQLite x1", 1, 0, false },
        { "PostgreSQL x1", 1, 0, true },
        { "PG x1 1 worker", 1, 1, true },
        { "PG x2 1 worker", 2, 1, true },
        { "PG x4 1 worker", 4, 1, true } };
    QVector<double> postgresToSqlite;
    QVector<double> twoToOne;
    QVector<double> fourToOne;
    int faults = 0;
    for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d of %d\n", round, rounds);
        double rates[std::size(runs)] = {};
        for (const Run &run : runs) {
            const int index = int(&run - runs);
            const QString name = QStringLiteral("bench%1_%2").arg(round).arg(index);
            QString database = dir.filePath(name + QStringLiteral(".db3"));
            if (run.postgres) {
                if (!postgres.createDatabase(name)) {
                    std::fprintf(stderr, "%s\n", qPrintable(postgres.errorString()));
                    return 1;
                }
                database = postgres.url(name);
            }
            Figures figures;
            const qint64 storeCpu = run.postgres ? clusterCpuMs(postgres.pid()) : -1;
            if (!runStore(database,
                    run.processes,
                    run.workers,
                    postgres.environment(),
                    dir.filePath(QStringLiteral("run%1-%2").arg(round).arg(index)),
                    accounts,
                    accountsPort,
                    &figures,
                    &faults)) {
                std::fprintf(stderr, "%s: the run did not finish\n", run.label);
                return 1;
            }
            if (storeCpu >= 0) {
                const qint64 after = clusterCpuMs(postgres.pid());
                figures.storeCpuMs = after < 0 ? -1 : after - storeCpu;
            }
            print(run.label, figures);
            rates[index] = figures.passes * 1000.0 / qMax<qint64>(1, figures.wallMs);
            if (run.postgres && !postgres.dropDatabase(name)) {
                std::fprintf(stderr, "%s\n", qPrintable(postgres.errorString()));
                return 1;
            }
        }
        postgresToSqlite.append(rates[1] / rates[0]);
        twoToOne.append(rates[3] / rates[2]);
        fourToOne.append(rates[4] / rates[2]);
        std::printf("PostgreSQL x1 / SQLite x1: %.3f; of processes of 1 worker: x2 / x1: %.2f; x4 / x1: %.2f\n",
            postgresToSqlite.last(),
            twoToOne.last(),
            fourToOne.last());
    }
    const double one = median(postgresToSqlite);
    const double four = median(fourToOne);
    std::printf("median of %d rounds: PostgreSQL x1 / SQLite x1: %.3f; of processes of 1 worker: x2 / x1: %.2f; "
                "x4 / x1: %.2f\n",
        rounds,
        one,
        median(twoToOne),
        four);
    const auto verdict = [](bool met) {
        return met ? "met" : "MISSED";
    };
    std::printf("targets (at least 4 cores): x4 >= 2.5 x1 (1 worker each) %s, PostgreSQL x1 >= 0.5 SQLite x1 %s%s\n",
        verdict(four >= 2.5),
        verdict(one >= 0.5),
        cores >= 4 ? "" : " (fewer than 4 cores here)");
    if (faults > 0) {
        std::fprintf(stderr, "%d devices did not receive exactly their user's other links\n", faults);
        return 1;
    }
    return four >= 2.5 && one >= 0.5 ? 0 : 3;
}

// The TLS listener of common/ (kv_sync_server) against the one that served
// TLS through QSslSocket (kv_sync_server_qssl, built from bench/qsslserver),
// each a fresh server on a store of its own, in `rounds` rounds that take the
// two in turns (the first of a round goes second in the next). The devices
// are the same for both: the same process, threads, credentials and links,
// each on kv_sync's own TLS socket trusting the same test authority, so that
// only the server differs. Judged on the medians of the rounds.
int compareTlsServers(const QTemporaryDir &dir, const Accounts &accounts, quint16 accountsPort, int rounds)
{
    kv::test::TestCertificates certificates;
    const kv::test::TestCertificates::Pair pair = certificates.server(QStringLiteral("bench"));
    if (pair.certificate.isEmpty())
        return 1;
    {
        // The trusted authorities read before any clock starts.
        kv::TlsSocket first;
        QString error;
        kv::ClientTls(kv::ClientTls::Mode::On, certificates.caFile()).prepare(&first, &error);
    }
    struct Variant
    {
        const char *label;
        QString program; // empty: kv_sync_server itself
        QVector<double> rates;
        QVector<double> serverMsPerPass;
        QVector<double> devicesMsPerPass;
    };
    Variant variants[] = {
        { "OpenSSL API", QString(), {}, {}, {} },
        { "QSslSocket", kv::test::programPath(QStringLiteral("kv_sync_server_qssl")), {}, {}, {} },
    };
    cpu_set_t cpus;
    const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    std::printf("machine load (1, 5, 15 min): %s; %d cores\n", qPrintable(loadAverage()), cores);
    std::printf("kv_sync_server over TLS, two listeners in turns: %d users of %d devices, %d links each; %d rounds\n",
        users,
        devicesPerUser,
        linksPerDevice,
        rounds);
    int faults = 0;
    for (int round = 1; round <= rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            Variant &variant = variants[(round + turn + 1) % 2];
            const QString name = QStringLiteral("tls%1_%2").arg(round).arg(turn);
            QProcess server;
            server.setWorkingDirectory(dir.path());
            // The variant prints what kv_sync_server prints: it is started
            // through a shell that runs it in place of the program named.
            const QStringList launcher = variant.program.isEmpty() ? QStringList()
                                                                   : QStringList { QStringLiteral("sh"),
                                                                         QStringLiteral("-c"),
                                                                         QStringLiteral("shift; exec \"$0\" \"$@\""),
                                                                         variant.program };
            const kv::test::Listening listening = kv::test::startStandIn(server,
                QStringLiteral("kv_sync_server"),
                { QStringLiteral("--address"),
                    QStringLiteral("127.0.0.1"),
                    QStringLiteral("--port"),
                    QStringLiteral("0"),
                    QStringLiteral("--accounts"),
                    QStringLiteral("127.0.0.1:%1").arg(accountsPort),
                    QStringLiteral("--database"),
                    dir.filePath(name + QStringLiteral(".db3")),
                    QStringLiteral("--connections-per-address"),
                    QStringLiteral("0"),
                    QStringLiteral("--tls-cert"),
                    pair.certificate,
                    QStringLiteral("--tls-key"),
                    pair.key },
                launcher);
            if (listening.port == 0) {
                std::fprintf(stderr, "%s: the server did not start\n", variant.label);
                return 1;
            }
            Figures figures;
            QHash<QByteArray, int> owner;
            std::vector<std::unique_ptr<Device>> devices = makeDevices(accounts, listening.port, &figures, &owner);
            for (const auto &device : devices)
                device->useTls(certificates.caFile());
            const qint64 devicesCpuBefore = cpuMs(QCoreApplication::applicationPid());
            const bool ran = runDevices(devices, &figures);
            const qint64 devicesCpu = cpuMs(QCoreApplication::applicationPid()) - devicesCpuBefore;
            figures.serverCpuMs = cpuMs(server.processId());
            server.terminate();
            server.waitForFinished(10000);
            if (!ran) {
                std::fprintf(stderr, "%s: the run did not finish\n", variant.label);
                return 1;
            }
            faults += countFaults(devices, owner);
            print(variant.label, figures);
            const double passes = qMax(1, figures.passes);
            variant.rates.append(figures.passes * 1000.0 / qMax<qint64>(1, figures.wallMs));
            variant.serverMsPerPass.append(figures.serverCpuMs / passes);
            variant.devicesMsPerPass.append(devicesCpu / passes);
        }
    }
    std::printf("machine load (1, 5, 15 min) at the end: %s\n", qPrintable(loadAverage()));
    for (const Variant &variant : variants) {
        std::printf("median of %d rounds, %-11s %9.1f TLS passes/s, server %.3f ms per pass, devices %.3f ms "
                    "per pass\n",
            rounds,
            variant.label,
            median(variant.rates),
            median(variant.serverMsPerPass),
            median(variant.devicesMsPerPass));
    }
    const double rateRatio = median(variants[0].rates) / qMax(1e-9, median(variants[1].rates));
    const double cpuRatio = median(variants[0].serverMsPerPass) / qMax(1e-9, median(variants[1].serverMsPerPass));
    const bool kept = rateRatio >= 1.25 || cpuRatio <= 0.8;
    std::printf("OpenSSL API / QSslSocket: %.2f of the TLS passes per second, %.2f of the server's processor time "
                "per pass; our own TLS pays for itself (>= 1.25 or <= 0.8): %s\n",
        rateRatio,
        cpuRatio,
        kept ? "yes" : "no");
    if (faults > 0) {
        std::fprintf(stderr, "%d devices did not receive exactly their user's other links\n", faults);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--echo-server")))
        return runEchoServer();

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // The account stand-in's users and devices: pids 1..100, ten per user,
    // each with the credential a login gives it.
    Accounts accountsOfRun;
    QVector<int> &uids = accountsOfRun.uids;
    {
        kv::platform::AccountStore store(dir.filePath(QStringLiteral("account.db3")));
        if (!store.open())
            return 1;
        const bool added = store.transaction([&] {
            for (int u = 0; u < users; ++u) {
                const std::optional<qint64> uid = store.addUser(QStringLiteral("user%1@example.com").arg(u),
                    QStringLiteral("0123456789abcdef0123456789abcdef"),
                    QStringLiteral("en"),
                    QStringLiteral("User %1").arg(u));
                if (!uid)
                    return false;
                uids.append(int(*uid));
                for (int d = 0; d < devicesPerUser; ++d) {
                    const int pid = u * devicesPerUser + d + 1;
                    if (!store.attachDevice(*uid, pid))
                        return false;
                    accountsOfRun.keys.insert(pid, store.issueDeviceKey(*uid, pid).toLatin1());
                }
            }
            return true;
        });
        if (!added)
            return 1;
    }
    QProcess accounts;
    const quint16 accountsPort = kv::test::startAccountStandIn(accounts, dir.filePath(QStringLiteral("account.db3")));
    const int tlsServers = app.arguments().indexOf(QStringLiteral("--tls-servers"));
    if (tlsServers > 0) {
        const int rounds = qMax(1, app.arguments().value(tlsServers + 1, QStringLiteral("5")).toInt());
        const int code = accountsPort == 0 ? 1 : compareTlsServers(dir, accountsOfRun, accountsPort, rounds);
        accounts.kill();
        accounts.waitForFinished(5000);
        return code;
    }
    if (app.arguments().contains(QStringLiteral("--postgres"))) {
        const int code = accountsPort == 0 ? 1 : compareStores(dir, accountsOfRun, accountsPort);
        accounts.kill();
        accounts.waitForFinished(5000);
        return code;
    }
    // All devices connect from this machine's one address, as behind a load balancer.
    const QStringList serverArguments = { QStringLiteral("--connections-per-address"), QStringLiteral("0") };
    QProcess server;
    server.setWorkingDirectory(dir.path());
    const kv::test::Listening listening = kv::test::startSyncServerStandIn(
        server, accountsPort, dir.filePath(QStringLiteral("syncserver.db3")), serverArguments);
    if (accountsPort == 0 || listening.port == 0) {
        std::fprintf(stderr, "the servers did not start\n");
        return 1;
    }

    QHash<QByteArray, int> owner; // syncHash -> device index
    Figures real;
    std::vector<std::unique_ptr<Device>> devices = makeDevices(accountsOfRun, listening.port, &real, &owner);

    QFile load(QStringLiteral("/proc/loadavg"));
    if (load.open(QIODevice::ReadOnly))
        std::printf("machine load (1, 5, 15 min): %s\n", load.readAll().split(' ').mid(0, 3).join(' ').constData());
    std::printf("kv_sync_server: %d users of %d devices, %d links each, at most %d per request\n",
        users,
        devicesPerUser,
        linksPerDevice,
        linksPerRequest);
    const qint64 devicesCpuBefore = cpuMs(QCoreApplication::applicationPid());
    const bool ran = runDevices(devices, &real);
    const qint64 devicesCpu = cpuMs(QCoreApplication::applicationPid()) - devicesCpuBefore;
    const long serverPeak = ProcessMemory::ofProcess(QString::number(server.processId())).peakResidentKiB;
    const qint64 serverCpu = cpuMs(server.processId());
    const qint64 benchCpu = cpuMs(QCoreApplication::applicationPid());
    server.terminate();
    server.waitForFinished(10000);
    if (!ran) {
        accounts.kill();
        std::fprintf(stderr, "the run did not finish\n");
        return 1;
    }

    // The same devices over TLS, through a server of their own on a new store.
    kv::test::TestCertificates certificates;
    const kv::test::TestCertificates::Pair pair = certificates.server(QStringLiteral("bench"));
    QProcess tlsServer;
    tlsServer.setWorkingDirectory(dir.path());
    const kv::test::Listening tlsListening = pair.certificate.isEmpty()
        ? kv::test::Listening {}
        : kv::test::startSyncServerStandIn(tlsServer,
            accountsPort,
            dir.filePath(QStringLiteral("syncserver-tls.db3")),
            serverArguments
                + QStringList {
                    QStringLiteral("--tls-cert"), pair.certificate, QStringLiteral("--tls-key"), pair.key });
    Figures overTls;
    QHash<QByteArray, int> tlsOwner;
    std::vector<std::unique_ptr<Device>> tlsDevices =
        makeDevices(accountsOfRun, tlsListening.port, &overTls, &tlsOwner);
    for (const auto &device : tlsDevices)
        device->useTls(certificates.caFile());
    {
        // The trusted authorities read before the clock starts: a kv_sync
        // that runs for days read them long ago.
        kv::TlsSocket first;
        QString error;
        kv::ClientTls(kv::ClientTls::Mode::On, certificates.caFile()).prepare(&first, &error);
    }
    const qint64 tlsDevicesCpuBefore = cpuMs(QCoreApplication::applicationPid());
    const bool tlsRan = tlsListening.port != 0 && runDevices(tlsDevices, &overTls);
    const qint64 tlsDevicesCpu = cpuMs(QCoreApplication::applicationPid()) - tlsDevicesCpuBefore;
    const qint64 tlsServerCpu = tlsListening.port != 0 ? cpuMs(tlsServer.processId()) : -1;
    tlsServer.terminate();
    tlsServer.waitForFinished(10000);
    accounts.kill();
    accounts.waitForFinished(5000);
    if (!tlsRan) {
        std::fprintf(stderr, "the run over TLS did not finish\n");
        return 1;
    }

    const int faults = countFaults(devices, owner) + countFaults(tlsDevices, tlsOwner);

    // The reference: the same exchanges with the echo server.
    QProcess echo;
    echo.setProgram(QCoreApplication::applicationFilePath());
    echo.setArguments({ QStringLiteral("--echo-server") });
    echo.start();
    echo.waitForReadyRead(10000);
    const QByteArray echoLine = echo.readLine();
    const quint16 echoPort = echoLine.mid(echoLine.lastIndexOf(':') + 1).trimmed().toUShort();
    Figures floor;
    std::vector<std::unique_ptr<Device>> replays;
    for (const auto &device : devices) {
        replays.push_back(std::make_unique<Device>(0, 0, QByteArray(), echoPort, &floor));
        replays.back()->replay(device->exchanges());
    }
    const bool echoed = echoPort != 0 && runDevices(replays, &floor);
    floor.linksDelivered = real.linksDelivered;
    echo.kill();
    echo.waitForFinished(5000);

    print("kv_sync_server", real);
    print("over TLS", overTls);
    if (echoed)
        print("echo floor", floor);
    else
        std::printf("echo floor     did not run\n");
    std::printf("ratio          %.3f of the floor's passes per second (no empty-poll waits in the floor)\n",
        echoed ? (real.passes * 1000.0 / real.wallMs) / (floor.passes * 1000.0 / floor.wallMs) : 0.0);
    std::printf("server peak resident memory: %.1f MB\n", serverPeak / 1024.0);
    std::printf("server CPU time: %.2f s, %.2f ms per pass; this process (the devices): %.2f s\n",
        serverCpu / 1000.0,
        double(serverCpu) / qMax(1, real.passes),
        benchCpu / 1000.0);
    std::printf("processor time per pass: server %.2f ms plain, %.2f ms TLS; devices %.2f ms plain, %.2f ms TLS\n",
        double(serverCpu) / qMax(1, real.passes),
        double(tlsServerCpu) / qMax(1, overTls.passes),
        double(devicesCpu) / qMax(1, real.passes),
        double(tlsDevicesCpu) / qMax(1, overTls.passes));
    const double rate = real.passes * 1000.0 / qMax<qint64>(1, real.wallMs);
    const double tlsRate = overTls.passes * 1000.0 / qMax<qint64>(1, overTls.wallMs);
    std::printf("TLS / plain    %.3f of the plain run's passes per second\n", tlsRate / rate);
    bool allMet = true;
    const auto verdict = [&allMet](bool met) {
        allMet = allMet && met;
        return met ? "met" : "MISSED";
    };
    const double floorRate = floor.passes * 1000.0 / qMax<qint64>(1, floor.wallMs);
    std::printf("targets: >= 1000 passes/s %s, >= 0.25 of the floor %s, p99 < 1000 ms %s, wall < 60 s %s, "
                "peak < 100 MB %s, TLS >= 0.5 plain %s\n",
        verdict(rate >= 1000),
        verdict(echoed && rate >= 0.25 * floorRate),
        verdict(percentile(real.latenciesUs, 0.99) < 1000000),
        verdict(real.wallMs < 60000),
        verdict(serverPeak >= 0 && serverPeak < 100 * 1024),
        verdict(tlsRate >= 0.5 * rate));
    if (faults > 0) {
        std::fprintf(stderr, "%d devices did not receive exactly their user's other links\n", faults);
        return 1;
    }
    return allMet ? 0 : 3;
}
