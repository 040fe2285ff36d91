// Starts kv_server's Analyzer in the working directory (a program folder),
// then the content extractor when the argument "extractor" is given, logs one
// line that the log writer keeps buffered, and crashes.
#include <csignal>

#include <QApplication>

#include "common/log.h"
#include "common/logwriter.h"
#include "common/processservices.h"
#include "server/render/analyzer.h"
#include "server/render/contentextractor.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    kv::setServiceBuild(kv::ServiceBuild::Server);
    kv::Log::setVariant(kv::Log::Variant::Server);
    kv::server::Analyzer analyzer;
    if (app.arguments().contains(QStringLiteral("extractor")))
        kv::server::ContentExtractor::instance();
    kv::LogWriter::instance()->write(QStringLiteral("server"),
        QStringLiteral("start content extractor for http://a.com/crash"),
        QStringLiteral("server.log"));
    std::raise(SIGSEGV);
    return 0;
}
