#include <iterator>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <sched.h>

#include "bench/loadaverage.h"
#include "bench/median.h"
#include "bench/syncbench.h"
#include "tests/support/accountstandin.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testcertificates.h"

namespace kv::syncbench {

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
            const kv::test::Listening listening = kv::test::startSyncServerStandIn(server,
                accountsPort,
                dir.filePath(name + QStringLiteral(".db3")),
                { QStringLiteral("--connections-per-address"),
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

} // namespace kv::syncbench
