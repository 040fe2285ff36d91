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
// plain run of the same process. These throughput runs lift the server's
// limits: they measure what it can do.
//
// Then the flood rows (syncbenchfloods.cpp), each on a fresh kv_sync_server
// over TLS with its default limits, for a minute each, beside the real device
// of another account passing every second from an address of its own (its
// passes with no flood, 20 s, are the reference):
//   1. one account's 8 devices passing as many favourites as a pass carries,
//      fresh ones with URLs as long as a text may be, one pass after the
//      other; with a small quota (--quota-mib 50) when the server has one,
//      so that the account reaches it within the row;
//   2. 4 addresses x 64 connections passing random ids without a
//      credential, then with random well-formed credentials (device checks,
//      counted by a relay in front of the account server), beside real
//      logins on the account server;
//   3. the server limited to 1,024 open files, one device's first pass read
//      and never acknowledged, then 8 addresses x 64 connections each
//      sending a whole pass of that device and holding on.
// Each prints the other device's median and p99 (and its ratio to the
// reference), its failed passes, the log's growth and whether its first lines
// are kept, the server's memory, and the row's own figures (the store's
// growth, device checks, "Too many open files"), with the figures measured
// before the server's limits beside them.
//
//   bench_syncserver --floods [items|anonymous|held ...] [--flood-seconds N]
//       (the flood rows alone, or those named; a minute each unless told)
//   bench_syncserver ... --keep-files   (the run's folder, with every
//       server's log and store, stays; its path is printed first)
//
// Ends with 1 when a device did not receive exactly what it should (or a run
// did not finish), and with 3 when a target was missed.

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "bench/processmemory.h"
#include "bench/syncbench.h"
#include "common/listenqueue.h"
#include "platform/account/accountstore.h"
#include "platform/sync/syncservertimings.h"
#include "tests/support/accountstandin.h"
#include "tests/support/sync/syncservers.h"
#include "tests/support/testcertificates.h"

namespace {

using namespace kv::syncbench;
using kv::FrameReader;
namespace FramedMessage = kv::FramedMessage;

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--echo-server")))
        return runEchoServer();
    // The throughput runs measure what the server can do, not its limits:
    // every server they start (each inherits this environment) has its gate's
    // limits lifted, as the tests have.
    qputenv(kv::platform::SyncServerTimings::environmentName(), kv::test::syncServerTimings().toUtf8());

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QStringList arguments = app.arguments();
    if (arguments.contains(QStringLiteral("--keep-files"))) {
        // The servers' logs and stores, to look into after the run.
        dir.setAutoRemove(false);
        std::printf("the run's files stay in %s\n", qPrintable(dir.path()));
    }
    const int floodSeconds = arguments.indexOf(QStringLiteral("--flood-seconds"));
    const int floodMs = 1000 * (floodSeconds > 0 ? qMax(10, arguments.value(floodSeconds + 1).toInt()) : 60);
    const int floodsOnly = arguments.indexOf(QStringLiteral("--floods"));
    if (floodsOnly > 0) {
        QStringList rows;
        for (int i = floodsOnly + 1; i < arguments.size() && !arguments.at(i).startsWith(QLatin1Char('-')); ++i)
            rows << arguments.at(i);
        return runFloodRows(dir, rows, floodMs);
    }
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
    std::printf("\n");
    std::fflush(stdout);
    const int floods = runFloodRows(dir, {}, floodMs);
    if (floods == 1)
        return 1;
    return allMet && floods == 0 ? 0 : 3;
}
