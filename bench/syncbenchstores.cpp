#include <atomic>
#include <iterator>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sched.h>

#include "bench/median.h"
#include "bench/syncbench.h"
#include "tests/support/accountstandin.h"
#include "tests/support/testpostgres.h"

namespace kv::syncbench {

namespace {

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

} // namespace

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

} // namespace kv::syncbench
