// Writes numbered lines through the log writer, then ends the way its second
// argument says:
//   logwriter_child scanner|server segv|ill|fault|exit
#include <csignal>

#include <QCoreApplication>
#include <QStringList>

#include <sys/mman.h>

#include "common/logwriter.h"
#include "common/processservices.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    kv::setServiceBuild(args.at(1) == QLatin1String("server") ? kv::ServiceBuild::Server : kv::ServiceBuild::Scanner);
    kv::installCrashHandler(SIGSEGV);
    kv::installCrashHandler(SIGILL);

    kv::LogWriter *log = kv::LogWriter::instance();
    // Enough lines for some batches to be written before the end and some to
    // be still buffered when it comes.
    for (int i = 1; i <= 60; ++i)
        log->write(QStringLiteral("scanner"), QStringLiteral("line %1").arg(i), QStringLiteral("scanner.log"));
    for (int i = 1; i <= 3; ++i)
        log->write(QStringLiteral("webloader"), QStringLiteral("page %1").arg(i), QStringLiteral("webpage.log"));

    const QString ending = args.at(2);
    if (ending == QLatin1String("segv")) {
        std::raise(SIGSEGV);
    } else if (ending == QLatin1String("ill")) {
        std::raise(SIGILL);
    } else if (ending == QLatin1String("fault")) {
        // A real invalid access: a store into a page that may not be touched.
        void *page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            return 2;
        *static_cast<volatile int *>(page) = 1;
    } else if (ending == QLatin1String("exit")) {
        return 0;
    }
    return 2; // the crash handler never returns
}
