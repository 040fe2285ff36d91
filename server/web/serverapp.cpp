#include "server/web/serverapp.h"

#include <vector>

#include <QApplication>

#include "common/log.h"
#include "common/logwriter.h"
#include "common/processservices.h"
#include "server/render/analyzer.h"
#include "server/web/localserver.h"
#include "server/web/sharedmemoryreader.h"

namespace kv::server {

namespace {

// The command line for the application object: the offscreen platform is
// asked for there rather than through the environment, which the programs
// kv_server starts (the markup tool's window) inherit.
std::vector<char *> applicationArguments(int argc, char **argv)
{
    static char platformOption[] = "-platform";
    static char offscreen[] = "offscreen";
    std::vector<char *> arguments(argv, argv + argc);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        arguments.insert(arguments.begin() + (argc > 0 ? 1 : 0), { platformOption, offscreen });
    }
    arguments.push_back(nullptr);
    return arguments;
}

} // namespace

int ServerApp::run(int argc, char **argv)
{
    setServiceBuild(ServiceBuild::Server);
    Log::setVariant(Log::Variant::Server);

    std::vector<char *> arguments = applicationArguments(argc, argv);
    int applicationArgc = int(arguments.size()) - 1;
    QApplication app(applicationArgc, arguments.data());

    SharedMemoryReader reader;
    if (!reader.createServerMarker()) {
        if (!reader.alreadyExists())
            Log::writeUnopened(QStringLiteral("kv_server"), reader.errorString());
        Log::writeUnopened(QStringLiteral("kv_server"), QStringLiteral("server already running"));
        return 0;
    }
    QObject::connect(&reader, &SharedMemoryReader::close, &app, &QCoreApplication::quit);

    int code = 0;
    {
        Analyzer analyzer;
        LocalServer server(defaultPort);
        code = QCoreApplication::exec();
    } // the server with every connection thread, then the Analyzer
    LogWriter::instance()->flushAll();
    return code;
}

} // namespace kv::server
