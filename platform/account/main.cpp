#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include "common/settingskeys.h"
#include "platform/account/accountserver.h"
#include "platform/account/accountstore.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv_account_server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Account server for Korvel on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any free port)."), QStringLiteral("N"));
    const QCommandLineOption databaseOption(QStringLiteral("database"),
        QStringLiteral("SQLite file of users and devices."),
        QStringLiteral("FILE"),
        QStringLiteral("account.db3"));
    const QCommandLineOption srvOption(QStringLiteral("srv"),
        QStringLiteral("Synchronisation server host given to clients."),
        QStringLiteral("HOST"),
        kv::ConfigDefaults::syncServer());
    parser.addOption(portOption);
    parser.addOption(databaseOption);
    parser.addOption(srvOption);
    parser.process(app);

    QTextStream err(stderr);
    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!parser.isSet(portOption) || !ok || port > 65535) {
        err << "kv_account_server: --port needs a number from 0 to 65535" << Qt::endl;
        return 2;
    }

    kv::platform::AccountStore store(parser.value(databaseOption));
    QString error;
    if (!store.open(&error)) {
        err << "kv_account_server: cannot open " << parser.value(databaseOption) << ": " << error << Qt::endl;
        return 1;
    }
    kv::platform::AccountServer server(&store, parser.value(srvOption));
    if (!server.listen(static_cast<quint16>(port), &error)) {
        err << "kv_account_server: cannot listen on 127.0.0.1:" << port << ": " << error << Qt::endl;
        return 1;
    }
    QTextStream(stdout) << "kv_account_server: listening on 127.0.0.1:" << server.serverPort() << Qt::endl;
    return app.exec();
}
