#include "server/web/serverapp.h"

#include <vector>

#include <QApplication>

#include <malloc.h>

#include "common/debugoutput.h"
#include "common/log.h"
#include "common/logwriter.h"
#include "common/processservices.h"
#include "server/render/analyzer.h"
#include "server/render/contentextractor.h"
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
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        arguments.insert(arguments.begin() + (argc > 0 ? 1 : 0), { platformOption, offscreen });
    arguments.push_back(nullptr);
    return arguments;
}

// Every connection thread builds the reply of a file in its own heap. By
// default the allocator gives back to the system whatever lies free above
// 128 KB at once, so each reply of a file of some tens of KB returned its
// pages and took them back for the next one, which cost several times the
// rest of the reply. Each heap now keeps up to 1 MB free, and blocks up to
// 256 KB come from the heaps.
void keepReplyMemory()
{
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

// The connection threads run Qt's own event loop rather than GLib's (the
// main thread keeps GLib's). GLib's wakes the thread up with a write for
// every socket registered or dropped and every event posted, several per
// connection; Qt's own does without them. Programs started by kv_server
// inherit the setting, which changes only the event loop of their secondary
// threads.
void leanConnectionThreads()
{
    if (!qEnvironmentVariableIsSet("QT_NO_THREADED_GLIB"))
        qputenv("QT_NO_THREADED_GLIB", "1");
}

} // namespace

int ServerApp::run(int argc, char **argv)
{
    setServiceBuild(ServiceBuild::Server);
    Log::setVariant(Log::Variant::Server);
    const DebugOutputToLog debugOutput([](const QString &message) {
        LogWriter::instance()->write(QStringLiteral("debug"), message, QStringLiteral("server.log"));
    });
    keepReplyMemory();
    leanConnectionThreads();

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
        ContentExtractor::instance(); // its web page lives in this thread; never destroyed
        code = QCoreApplication::exec();
    } // the server with every connection thread, then the Analyzer
    LogWriter::instance()->flushAll();
    return code;
}

} // namespace kv::server
