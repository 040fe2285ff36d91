#include <optional>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTextStream>
#include <QTimer>

#include <sys/stat.h>

#include "common/endpoint.h"
#include "common/largebuffers.h"
#include "common/logwriter.h"
#include "common/processservices.h"
#include "common/serverlistener.h"
#include "common/settingskeys.h"
#include "common/stopsignals.h"
#include "platform/account/accountserver.h"
#include "platform/account/accountstore.h"

int main(int argc, char *argv[])
{
    // The database, its journal and the log: for the owner only.
    ::umask(077);
    // Its log lines go to the file (and what it prints to the terminal).
    kv::setServiceBuild(kv::ServiceBuild::Server);
    // A flood of lines leaves what came before it in the earlier file.
    kv::LogWriter::setKeepsEarlierFile(true);
    kv::keepLargeBuffersOffTheHeap();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv_account_server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Account server for Korvel: registers users, logs their devices in and vouches for them to "
                       "the synchronisation server. On any address that is not a loopback address it serves over TLS "
                       "only.\nWith --confirm or --list-users it looks after the users of --database and ends."));
    parser.addHelpOption();
    kv::ListenerOptions::addTo(parser,
        QStringLiteral("127.0.0.1"),
        QStringLiteral("Address to listen on, IPv4 or IPv6 (default: 127.0.0.1)."));
    const QCommandLineOption databaseOption(QStringLiteral("database"),
        QStringLiteral("SQLite file of users and devices."),
        QStringLiteral("FILE"),
        QStringLiteral("account.db3"));
    const QCommandLineOption srvOption(QStringLiteral("srv"),
        QStringLiteral("Synchronisation server host given to clients."),
        QStringLiteral("HOST"),
        kv::ConfigDefaults::syncServer());
    const QCommandLineOption confirmOption(QStringLiteral("confirm"),
        QStringLiteral("Marks the e-mail address of the user LOGIN confirmed, then ends."),
        QStringLiteral("LOGIN"));
    const QCommandLineOption listOption(QStringLiteral("list-users"),
        QStringLiteral("Prints every user (id, login, confirmed or not, devices), then ends."));
    const QCommandLineOption syncServersOption(QStringLiteral("sync-servers"),
        QStringLiteral("The addresses (IPv4 or IPv6, separated by commas) of the synchronisation servers whose "
                       "device checks it answers; to no other client (default: loopback addresses only)."),
        QStringLiteral("ADDRESSES"));
    parser.addOptions({ databaseOption, srvOption, confirmOption, listOption, syncServersOption });
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    // Taken over while serving, and kept until the database is closed.
    kv::StopSignals stopSignals;
    kv::platform::AccountStore store(parser.value(databaseOption));
    QString error;
    const auto openStore = [&] {
        if (store.open(&error))
            return true;
        err << "kv_account_server: cannot open " << parser.value(databaseOption) << ": " << error << Qt::endl;
        return false;
    };

    if (parser.isSet(confirmOption)) {
        if (!openStore())
            return 1;
        const QString login = parser.value(confirmOption);
        if (!store.confirm(login)) {
            err << "kv_account_server: no user with the login " << login << Qt::endl;
            return 1;
        }
        out << "kv_account_server: confirmed " << login << Qt::endl;
        return 0;
    }
    if (parser.isSet(listOption)) {
        if (!openStore())
            return 1;
        for (const kv::platform::AccountStore::User &user : store.users()) {
            QStringList devices;
            for (const kv::platform::AccountStore::Device &device : store.devices(user.uid))
                devices.append(QString::number(device.pid));
            out << user.uid << '\t' << user.login << '\t' << (user.confirmed ? "confirmed" : "not confirmed")
                << "\tdevices: " << (devices.isEmpty() ? QStringLiteral("none") : devices.join(QLatin1Char(',')))
                << Qt::endl;
        }
        return 0;
    }

    // Every connection holds open files (three over TLS): as many as the
    // system lets this process have.
    const qint64 openFiles = kv::ListenerOptions::raiseOpenFileLimit();
    kv::ListenerOptions listener;
    if (!listener.read(parser, &error)) {
        err << "kv_account_server: " << error << Qt::endl;
        return 2;
    }
    QList<QHostAddress> syncServers;
    for (const QString &text : parser.value(syncServersOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QHostAddress address;
        if (!address.setAddress(text.trimmed())) {
            err << "kv_account_server: --sync-servers needs IPv4 or IPv6 addresses; refused: " << text << Qt::endl;
            return 2;
        }
        syncServers.append(address);
    }
    if (!openStore())
        return 1;
    std::optional<kv::platform::AccountServer> server;
    server.emplace(&store, parser.value(srvOption), kv::platform::AccountServerTimings::fromEnvironment());
    server->setSyncServers(syncServers);
    // What it tells the terminal goes into its log as well.
    const auto tell = [&out](const QString &line) {
        out << "kv_account_server: " << line << Qt::endl;
        kv::platform::AccountServer::log(line);
    };
    // SIGTERM or Ctrl+C: the loop ends, and the server goes before the store
    // (no new connection; the passwords being checked are waited for, their
    // requests and every other connection dropped), then the store, whose
    // close writes the journal back into the file. The exit code is 0.
    if (!stopSignals.install(&error)) {
        err << "kv_account_server: " << error << Qt::endl;
        return 1;
    }
    QObject::connect(&stopSignals, &kv::StopSignals::received, &app, [&tell](int signalNumber) {
        tell(QStringLiteral("stopping on %1").arg(kv::StopSignals::name(signalNumber)));
        QCoreApplication::quit();
    });
    if (!server->listen(listener, &error)) {
        err << "kv_account_server: cannot listen on " << listener.address.toString() << ':' << listener.port << ": "
            << error << Qt::endl;
        return 1;
    }
    tell(QStringLiteral("listening on ") + kv::endpointText(listener.address, server->serverPort())
        + (listener.usesTls() ? QStringLiteral(" (TLS)") : QString()));
    tell(
        QStringLiteral("at most %1 connections at once (%2 open files)").arg(server->connectionBound()).arg(openFiles));
    // What it tells reaches the file within a second, not a batch later.
    QTimer logFlush;
    QObject::connect(&logFlush, &QTimer::timeout, &app, [] {
        kv::LogWriter::instance()->flushAll();
    });
    logFlush.start(1000);
    const int code = app.exec();
    server.reset();
    tell(QStringLiteral("stopped accepting, the requests under way dropped; exit code %1").arg(code));
    kv::LogWriter::instance()->flushAll();
    return code;
}
