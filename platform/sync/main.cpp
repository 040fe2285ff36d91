/*
 * Turns the command line and environment into the synchronisation server's options, opens the
 * store, starts the server and runs its event loop until a stop signal. Every option is checked
 * against a range before anything is opened; bad options or environment end with exit code 2, and
 * a store, listener or signal setup that fails ends with 1. The store is created before the server
 * and handed to it as a raw pointer, so it must outlive the server. An optional crash hook, a
 * stop-signal handler and a periodic log flush are wired in before the loop runs. When the loop
 * returns, the store is closed and the log flushed.
 */
#include <csignal>
#include <memory>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>
#include <QTextStream>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include "common/certificatefile.h"
#include "common/endpoint.h"
#include "common/largebuffers.h"
#include "common/logwriter.h"
#include "common/processservices.h"
#include "common/serverlistener.h"
#include "common/stopsignals.h"
#include "platform/sync/sqlitesyncstore.h"
#include "platform/sync/syncserver.h"
#include "platform/sync/syncstore.h"

namespace {

// Exit code 2 marks refused options or environment, apart from the 1 returned when the store
// cannot be opened or the server cannot listen.
int refuse(const QString &message)
{
    QTextStream(stderr) << "kv_sync_server: " << message << Qt::endl;
    return 2;
}

// A whole number from min to max; false when the text is not one.
bool readNumber(const QString &text, qint64 min, qint64 max, qint64 *value)
{
    // toLongLong clears ok for empty text, non-digits or overflow. *value is written even when
    // false is returned, so callers use it only on true. Example: "0" with min 1 gives false.
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok && *value >= min && *value <= max;
}

// The test hook KV_SYNC_SERVER_CRASH_AT=POINT:N (POINT stored, replied or
// acknowledged; N the how-manieth time a pass reaches that point, 1 when left
// out): the process kills itself there, its log written out first, so that a
// crash lands exactly at that point. False when the text names no such point.
bool readCrashPoint(const QString &text, kv::platform::SyncServer::PassPoint *point, qint64 *pass)
{
    using Point = kv::platform::SyncServer::PassPoint;
    // "stored:3" splits into two parts and "stored" into one. "stored:3:4" has three parts and is
    // refused. "stored:" leaves an empty second part, which readNumber refuses.
    const QStringList parts = text.split(QLatin1Char(':'));
    static const QHash<QString, Point> names = { { QStringLiteral("stored"), Point::Stored },
        { QStringLiteral("replied"), Point::Replied },
        { QStringLiteral("acknowledged"), Point::Acknowledged } };
    if (parts.size() > 2 || !names.contains(parts.at(0)))
        return false;
    *point = names.value(parts.at(0));
    *pass = 1;
    // With no ":N" the pass stays 1. Otherwise N must be from 1 to 1000000.
    return parts.size() == 1 || readNumber(parts.at(1), 1, 1000000, pass);
}

} // namespace

int main(int argc, char *argv[])
{
    // The database, its journal and the log: for the owner only.
    ::umask(077);
    // Its log lines go to the file only.
    kv::setServiceBuild(kv::ServiceBuild::Server);
    // A flood of lines leaves what came before it in the earlier file.
    kv::LogWriter::setKeepsEarlierFile(true);
    kv::keepLargeBuffersOffTheHeap();
    kv::platform::SqliteSyncStore::tuneForServer();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv_sync_server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Synchronisation server for Korvel: passes a user's items between the user's devices. On any "
                       "address that is not a loopback address it serves over TLS only."));
    parser.addHelpOption();
    kv::ListenerOptions::addTo(parser,
        QStringLiteral("127.0.0.2"),
        QStringLiteral("Address to listen on, IPv4 or IPv6 (default: 127.0.0.2)."));
    const QCommandLineOption databaseOption(QStringLiteral("database"),
        QStringLiteral("Where the users' items are kept: an SQLite file for one server process, or "
                       "postgresql://USER@HOST[:PORT]/DATABASE, which several server processes can share (the "
                       "password comes from PGPASSWORD or ~/.pgpass, never from the address)."),
        QStringLiteral("FILE|ADDRESS"),
        QStringLiteral("syncserver.db3"));
    // There is no default value. Without --accounts, splitEndpoint gets the option's empty value.
    const QCommandLineOption accountsOption(QStringLiteral("accounts"),
        QStringLiteral("The account server that vouches for devices, HOST:PORT ([ADDRESS]:PORT for IPv6); reached "
                       "over TLS unless HOST is a loopback address."),
        QStringLiteral("HOST:PORT"));
    const QCommandLineOption accountsTlsOption(
        QStringLiteral("accounts-tls"), QStringLiteral("Reach the account server over TLS on a loopback address too."));
    const QCommandLineOption accountsCaOption(QStringLiteral("accounts-ca"),
        QStringLiteral("PEM file of the certificate authorities trusted for the account server (default: the "
                       "system's store)."),
        QStringLiteral("FILE"));
    // The default shows DeviceCheck::defaultConnections, so the help text and DeviceCheck use the
    // same value.
    const QCommandLineOption accountsConnectionsOption(QStringLiteral("accounts-connections"),
        QStringLiteral("Connections to the account server for device checks, at most; the checks take turns on "
                       "them. Keep it below the account server's --connections-per-address."),
        QStringLiteral("N"),
        QString::number(kv::platform::DeviceCheck::defaultConnections));
    // The default comes from a default-constructed Options, so the help text shows the value the
    // server would use anyway.
    const QCommandLineOption workersOption(QStringLiteral("store-workers"),
        QStringLiteral("Threads that run the passes' statements, each on a connection of its own to the store "
                       "(default: by the processor's cores)."),
        QStringLiteral("N"),
        QString::number(kv::platform::SyncServer::Options().storeWorkers));
    const QCommandLineOption limitOption(QStringLiteral("reply-limit"),
        QStringLiteral("Items per reply, read marks aside."),
        QStringLiteral("N"),
        QStringLiteral("300"));
    // There is no default here. When the option is not set, the hold-back read from the
    // environment timings below stays in force.
    const QCommandLineOption holdBackOption(QStringLiteral("hold-back"),
        QStringLiteral("Seconds a read mark waits after its link reached a device (default: 60)."),
        QStringLiteral("SECONDS"));
    const QCommandLineOption keepOption(QStringLiteral("keep-days"),
        QStringLiteral("Days links and read marks are kept."),
        QStringLiteral("N"),
        QStringLiteral("30"));
    // The quota defaults come from Options as well. The MiB default is bytes divided by 1048576
    // using integer division, so a default that is not a whole number of MiB would show rounded
    // down.
    const kv::platform::StorageQuota quota = kv::platform::SyncServer::Options().quota;
    const QCommandLineOption quotaRowsOption(QStringLiteral("quota-rows"),
        QStringLiteral("Items one account may keep (channels, links, read marks, pages, blocks, favourites, filter "
                       "groups, addresses); once it keeps as many, its devices' new items are not stored until "
                       "some are pruned. 0: no limit."),
        QStringLiteral("N"),
        QString::number(quota.rows));
    const QCommandLineOption quotaMibOption(QStringLiteral("quota-mib"),
        QStringLiteral("MiB of text one account may keep, likewise. 0: no limit."),
        QStringLiteral("N"),
        QString::number(quota.bytes / (1024 * 1024)));
    parser.addOptions({ databaseOption,
        accountsOption,
        accountsTlsOption,
        accountsCaOption,
        accountsConnectionsOption,
        workersOption,
        limitOption,
        holdBackOption,
        keepOption,
        quotaRowsOption,
        quotaMibOption });
    // QCommandLineParser::process ends the process itself on --help or on an unknown option,
    // before any check below runs.
    parser.process(app);

    kv::platform::SyncServer::Options options;
    // The timings are read first because the hold-back default, the store's busy wait and the log
    // flush interval all come from them.
    options.timings = kv::platform::SyncServerTimings::fromEnvironment();
    QString error;
    if (!options.listener.read(parser, &error))
        return refuse(error);

    if (!kv::splitEndpoint(parser.value(accountsOption), &options.accountsHost, &options.accountsPort))
        return refuse(QStringLiteral("--accounts needs HOST:PORT of the account server"));
    // The device checks read the file again whenever it changes; one that
    // cannot be read at the start would refuse every device.
    if (parser.isSet(accountsCaOption) && !kv::CertificateFile::isReadable(parser.value(accountsCaOption), &error))
        return refuse(QStringLiteral("--accounts-ca: ") + error);
    // Without --accounts-tls, Auto leaves the choice to the address: TLS off loopback, as the
    // --accounts help says.
    options.accountsTls =
        kv::ClientTls(parser.isSet(accountsTlsOption) ? kv::ClientTls::Mode::On : kv::ClientTls::Mode::Auto,
            parser.value(accountsCaOption));
    // One variable serves every numeric option. Each read overwrites it, and each value is copied
    // out before the next read.
    qint64 number = 0;
    if (!readNumber(parser.value(accountsConnectionsOption), 1, 1000, &number))
        return refuse(QStringLiteral("--accounts-connections needs a number from 1 to 1000"));
    options.accountsConnections = static_cast<int>(number);
    if (!readNumber(parser.value(workersOption), 1, 64, &number))
        return refuse(QStringLiteral("--store-workers needs a number from 1 to 64"));
    options.storeWorkers = static_cast<int>(number);
    if (!readNumber(parser.value(limitOption), 1, 100000, &number))
        return refuse(QStringLiteral("--reply-limit needs a number from 1 to 100000"));
    options.rules.replyLimit = static_cast<int>(number);
    // The environment's hold-back is the default. A --hold-back given in seconds replaces it, for
    // example 60 becomes 60000 ms.
    options.rules.holdBackMs = options.timings.holdBack;
    if (parser.isSet(holdBackOption)) {
        if (!readNumber(parser.value(holdBackOption), 0, 86400, &number))
            return refuse(QStringLiteral("--hold-back needs a number of seconds from 0 to 86400"));
        options.rules.holdBackMs = number * 1000;
    }
    if (!readNumber(parser.value(keepOption), 1, 3650, &number))
        return refuse(QStringLiteral("--keep-days needs a number from 1 to 3650"));
    // number is a qint64, so the product is computed in 64 bits. The default 30 days gives
    // 2,592,000,000 ms, which is beyond int. The maximum of 3650 days gives 315,360,000,000 ms.
    options.rules.keepMs = number * 24 * 3600 * 1000;
    if (!readNumber(parser.value(quotaRowsOption), 0, 1000000000000LL, &number))
        return refuse(QStringLiteral("--quota-rows needs a number from 0 (no limit) to 1000000000000"));
    options.quota.rows = number;
    // The largest value, 1073741824 MiB, times 1048576 is 2^50 bytes, which still fits in a
    // qint64. The value 0 means no limit.
    if (!readNumber(parser.value(quotaMibOption), 0, 1024LL * 1024 * 1024, &number))
        return refuse(QStringLiteral("--quota-mib needs a number from 0 (no limit) to 1073741824"));
    options.quota.bytes = number * 1024 * 1024;

    // Every connection holds open files (three over TLS): as many as the
    // system lets this process have.
    const qint64 openFiles = kv::ListenerOptions::raiseOpenFileLimit();
    // The --database text alone picks the store kind: an SQLite file or a PostgreSQL address, as
    // the option's help describes.
    const std::unique_ptr<kv::platform::SyncStore> store =
        kv::platform::SyncStore::create(parser.value(databaseOption));
    if (!store->open(options.timings.busyWait, &error)) {
        QTextStream(stderr) << "kv_sync_server: cannot open " << store->database() << ": " << error << Qt::endl;
        return 1;
    }
    // The server keeps only store.get(). Because store is declared before server, C++ destroys
    // server first, so the store outlives it.
    kv::platform::SyncServer server(store.get(), options);
    const QString crashAt = qEnvironmentVariable("KV_SYNC_SERVER_CRASH_AT");
    if (!crashAt.isEmpty()) {
        kv::platform::SyncServer::PassPoint point;
        qint64 pass = 0;
        if (!readCrashPoint(crashAt, &point, &pass))
            return refuse(QStringLiteral("KV_SYNC_SERVER_CRASH_AT needs stored, replied or acknowledged, and "
                                         "optionally :N, a pass number from 1; refused: %1")
                              .arg(crashAt));
        // The lambda is not mutable, so it cannot change its own copies. The count lives behind a
        // shared_ptr so the hook can still increment it.
        auto reached = std::make_shared<qint64>(0);
        server.setPointHook([point, pass, reached](kv::platform::SyncServer::PassPoint at) {
            // Only hits of the chosen point are counted. With "stored:3", the third pass reaching
            // Stored triggers the crash, while Replied and Acknowledged hits are ignored.
            if (at != point || ++*reached != pass)
                return;
            // SIGKILL cannot be caught, so pending log lines would be lost unless they are flushed
            // first.
            kv::LogWriter::instance()->flushAll();
            ::kill(::getpid(), SIGKILL);
        });
    }
    // The server reads its options during construction and starts listening only here. A failure
    // to listen ends with exit code 1.
    if (!server.start(&error)) {
        QTextStream(stderr) << "kv_sync_server: cannot listen on "
                            << kv::endpointText(options.listener.address, options.listener.port) << ": " << error
                            << Qt::endl;
        return 1;
    }

    // What it tells the terminal goes into its log as well.
    const auto tell = [&server](const QString &line) {
        QTextStream(stdout) << "kv_sync_server: " << line << Qt::endl;
        server.log(line);
    };

    // SIGTERM or Ctrl+C: stop accepting, drop the passes that were not
    // acknowledged, close the database and end with 0.
    kv::StopSignals stopSignals;
    if (!stopSignals.install(&error)) {
        QTextStream(stderr) << "kv_sync_server: " << error << Qt::endl;
        return 1;
    }
    // stop() returns how many passes were broken off. quit() makes exec() return, and the store is
    // closed only after that, so no pass is still using it.
    QObject::connect(&stopSignals, &kv::StopSignals::received, &app, [&](int signalNumber) {
        tell(QStringLiteral("stopping on %1").arg(kv::StopSignals::name(signalNumber)));
        const int brokenOff = server.stop();
        tell(QStringLiteral("stopped accepting; %1 passes not yet answered broken off, for their devices to try again")
                 .arg(brokenOff));
        QCoreApplication::quit();
    });

    // Refusals and failed device checks are what an administrator looks for
    // in the log: they reach the file within a second, not a batch later.
    QTimer logFlush;
    QObject::connect(&logFlush, &QTimer::timeout, &app, [] {
        kv::LogWriter::instance()->flushAll();
    });
    // Without this timer, lines would wait for the log writer's own batching.
    logFlush.start(options.timings.logFlush);

    // The server's start logged where it listens.
    QTextStream(stdout) << "kv_sync_server: listening on "
                        << kv::endpointText(options.listener.address, server.serverPort())
                        << (options.listener.usesTls() ? " (TLS)" : "") << Qt::endl;
    tell(QStringLiteral("at most %1 connections at once (%2 open files)").arg(server.connectionBound()).arg(openFiles));
    // exec() returns the code given to quit, which is 0 for the stop-signal path. The code is
    // logged after the store closes and is then returned as the exit status.
    const int code = app.exec();
    store->close();
    tell(QStringLiteral("database closed; exit code %1").arg(code));
    // This flush is the last one; lines written after the loop ended would otherwise wait for a
    // timer that no longer runs.
    kv::LogWriter::instance()->flushAll();
    return code;
}
