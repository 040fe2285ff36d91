// kv_account_server under floods of every kind of request it reads, as it
// meets them when it faces other computers. Needs root: the whole run takes
// place in a network namespace of its own, whose loopback holds 127.0.0.0/8
// and, through a local route, fd00::/16, so that its clients can come from
// many IPv4 addresses and IPv6 networks; the servers it starts share it.
// Every server listens on [::] over TLS (a certificate of a test authority
// made for the run), the default limits and waits, its users and devices in
// one database made before the run (AccountStore).
//
// Each row has a server of its own, started for it. Beside every flood, from
// addresses of their own, a trusted user logs in, new users register and a
// synchronisation server checks a device; the reference row is the same
// without a flood. The rows, in this order:
//   - the reference;
//   - one for each kind of request of the server's table and each way of
//     flooding with it, then silent connections on a server bound to 4,000
//     (accountbenchfloods.cpp, which also says what every row prints and
//     the targets it is held to);
//   - the many-address guesser, and users at new addresses beside steady
//     guessers (accountbenchguessers.cpp).
// What the rows share (the server of a row, the users and devices, the
// requests, the targets) is in accountbench.h.
//
// Each flood row takes about 20 s (more when the requests beside it wait
// for their replies), the whole run about 22 minutes. Arguments are words:
// only the rows whose title ("kind, clients, way", as printed) holds one of
// them run, beside the reference, e.g. `bench_accountserver "program list"
// guesser`; `--window SECONDS` makes each row's window longer than 12 s.
// Ends with 3 when a target is missed, with 1 when the run failed.

#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include "bench/accountbench.h"
#include "bench/loadaverage.h"
#include "common/serverlistener.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testnetwork.h"

namespace {

using namespace kv::accountbench;

bool wanted(const QStringList &words, const QString &title)
{
    if (words.isEmpty())
        return true;
    return std::any_of(words.cbegin(), words.cend(), [&title](const QString &word) {
        return title.contains(word, Qt::CaseInsensitive);
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList words = app.arguments().mid(1);
    const int window = int(words.indexOf(QStringLiteral("--window")));
    if (window >= 0) {
        windowMs = words.value(window + 1).toInt() * 1000;
        words.erase(words.begin() + window, words.begin() + std::min(window + 2, int(words.size())));
        if (windowMs < 4000) {
            std::fprintf(stderr, "--window needs a number of seconds, at least 4\n");
            return 1;
        }
    }
    const QString unavailable = kv::test::TestNetwork::unavailable();
    if (!unavailable.isEmpty()) {
        std::fprintf(stderr,
            "bench_accountserver runs in a network namespace of its own, for the addresses of its clients: %s "
            "(run it as root)\n",
            qPrintable(unavailable));
        return 1;
    }
    // Thousands of connections of its own.
    kv::ListenerOptions::raiseOpenFileLimit();

    // The network of the run: one host whose loopback holds every address
    // the clients come from; this thread, the flood threads it starts and the
    // servers it starts are in it.
    kv::test::TestNetwork network;
    const QString host = QStringLiteral("bench");
    if (!network.addHost(host, {})
        || !network.addLocalRoute(host, QStringLiteral("fd00::/16"))
        // Connections one after the other from one address: every port, and
        // those of closed connections again.
        || !network.setSysctl(host, QStringLiteral("net.ipv4.ip_local_port_range"), QStringLiteral("1024 65535"))
        || !network.setSysctl(host, QStringLiteral("net.ipv4.tcp_tw_reuse"), QStringLiteral("1"))) {
        std::fprintf(stderr, "the bench's network could not be made: %s\n", qPrintable(network.errorString()));
        return 1;
    }
    kv::test::NamespaceScope inNetwork(network.namespaceOf(host));
    if (!inNetwork.isEntered())
        return 1;

    QTemporaryDir dir;
    kv::test::TestCertificates certificates;
    const kv::test::TestCertificates::Pair pair = certificates.server(QStringLiteral("bench"));
    if (!dir.isValid() || pair.certificate.isEmpty()) {
        std::fprintf(stderr, "no temporary folder or no test certificate\n");
        return 1;
    }
    Context context;
    context.database = dir.filePath(QStringLiteral("account.db3"));
    context.caFile = certificates.caFile();
    context.tls = QStringList { QStringLiteral("--address"),
        QStringLiteral("::"),
        QStringLiteral("--tls-cert"),
        pair.certificate,
        QStringLiteral("--tls-key"),
        pair.key };
    QString error;
    if (!makeAccounts(context.database, &context.accounts, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // The trusted authorities read before any clock starts.
    {
        kv::TlsSocket first;
        kv::ClientTls(kv::ClientTls::Mode::On, context.caFile).prepare(&first, &error);
    }
    QElapsedTimer stretching;
    stretching.start();
    for (int i = 0; i < 5; ++i)
        AccountStore::matches(rightDigest, AccountStore::hashPassword(rightDigest));
    const qint64 hashUs = stretching.nsecsElapsed() / 1000 / 10;
    QElapsedTimer run;
    run.start();

    std::printf("machine load (1, 5, 15 min): %s; %d cores\n", qPrintable(loadAverage()), QThread::idealThreadCount());
    std::printf("a password stretched here in %.1f ms\n", hashUs / 1000.0);
    std::printf("targets of every row: the trusted user's logins all logged in, p99 < %.0f s; registrations answered "
                "within %.0f s; device checks p99 < %.1f s; no false \"fail\"; database, log and printed output "
                "< %.0f MB a minute, the WAL within %.1f MB; memory < %.0f MB a minute\n",
        loginP99TargetUs / 1e6,
        registrationTargetUs / 1e6,
        deviceCheckP99TargetUs / 1e6,
        fileGrowthTargetMB,
        walBoundBytes / 1e6,
        memoryGrowthTargetMB);
    std::fflush(stdout);

    std::vector<RowResult> results;
    int rowNumber = 0;
    const auto runAndPrint = [&](RowSetup setup) {
        RowResult result = runRow(context, std::move(setup), ++rowNumber);
        printRow(result, context);
        results.push_back(result);
        return results.back();
    };

    // The reference: the same requests, no flood.
    {
        RowSetup setup;
        setup.title = QStringLiteral("reference");
        setup.from = QStringLiteral("no flood");
        setup.serverArguments = context.tls + syncServersArgument();
        const RowResult reference = runAndPrint(setup);
        if (!reference.ran || reference.beside.trusted.doneUs.empty()) {
            std::fprintf(stderr, "the reference did not run\n");
            return 1;
        }
        context.referenceMedianUs = percentile(reference.beside.trusted.doneUs, 0.5);
        context.referenceP99Us = percentile(reference.beside.trusted.doneUs, 0.99);
    }

    // A row for each kind of request and each way of flooding.
    const std::vector<ClientSet> clientSets = { ipv4Addresses(), networksOfOneSite(), sites() };
    for (const kv::platform::RequestKindRow &kind : kv::platform::requestKinds()) {
        const bool syncQuestion = kind.budget == AccountBudget::SyncQuestion;
        std::vector<std::pair<ClientSet, Mode>> ways;
        for (const ClientSet &clients : clientSets)
            ways.emplace_back(clients, Mode::EachOnItsOwn);
        const FloodKind probe = floodOf(kind.kind, context.accounts, QByteArray());
        if (!probe.stretches)
            ways.emplace_back(ipv4Addresses(), Mode::Held);
        if (probe.growingReply)
            ways.emplace_back(ipv4Addresses(), Mode::Pipelined);
        for (const auto &[clients, mode] : ways) {
            const QString title = kind.name;
            const QString from = clients.name + QStringLiteral(", ") + modeName(mode);
            if (!wanted(words, title + QStringLiteral(", ") + from))
                continue;
            RowSetup setup;
            setup.title = title;
            setup.from = from;
            setup.floodBudget = kind.budget;
            QStringList named;
            if (syncQuestion) {
                for (int c = 0; c < clients.clients; ++c)
                    named << clients.address(c, true).toString();
            }
            setup.serverArguments = context.tls + syncServersArgument(named);
            FloodPlan plan;
            plan.clients = clients;
            plan.mode = mode;
            plan.fixedAddresses = syncQuestion;
            plan.make = floodOf(kind.kind, context.accounts, "r" + QByteArray::number(rowNumber + 1)).make;
            setup.floods.push_back(plan);
            runAndPrint(setup);
        }
    }

    // Connections that send nothing, on a server bound to 4,000.
    if (wanted(words, QStringLiteral("silent connections")))
        runAndPrint(silentConnectionsRow(context));

    // The many-address guesser.
    if (wanted(words, QStringLiteral("guesser")))
        runAndPrint(guesserRow(context));

    // Users at new addresses beside steady guessers, on a server of its own
    // with a tenth of the default waits.
    if (wanted(words, QStringLiteral("users at new addresses")))
        results.push_back(usersAtNewAddressesRow(context));

    QStringList missedRows;
    for (const RowResult &row : results) {
        if (!row.missed.isEmpty())
            missedRows << QStringLiteral("%1, %2: %3").arg(row.title, row.from, row.missed.join(QStringLiteral("; ")));
    }
    std::printf("\nmachine load (1, 5, 15 min) at the end: %s; the run took %.1f min\n",
        qPrintable(loadAverage()),
        run.elapsed() / 60000.0);
    if (missedRows.isEmpty()) {
        std::printf("every target met in %d rows\n", int(results.size()));
        return 0;
    }
    std::printf("targets missed in %d of %d rows:\n", int(missedRows.size()), int(results.size()));
    for (const QString &line : missedRows)
        std::printf("  %s\n", qPrintable(line));
    return 3;
}
