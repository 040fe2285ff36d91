/*
 * Turns the command line into a role and runs it. run decodes the arguments from the local 8-bit
 * encoding and rejects an unknown first word before any setup. It then sends debug output to
 * webpage.log for the child and to scanner.log otherwise, builds the QApplication and dispatches.
 * The scheduler must first create the mailbox segment; failing that, it exits with 0. Once it owns
 * the segment, it wires the reader's close and pause commands to the Analyzer and runs the event
 * loop.
 */
#include "scanner/scannerapp.h"

#include <csignal>

#include <QApplication>

#include "common/debugoutput.h"
#include "common/logwriter.h"
#include "common/processservices.h"
#include "scanner/analyzer.h"
#include "scanner/pageloadchild.h"
#include "scanner/scannercommandreader.h"

namespace kv::scanner {

namespace {

void logScanner(const QString &message)
{
    LogWriter::instance()->write(QStringLiteral("scanner"), message, QStringLiteral("scanner.log"));
}

// Why the scheduler ends at its start: in the log, and on standard error for
// a start by hand.
void logAndTell(const QString &message)
{
    logScanner(message);
    tellUser(QStringLiteral("kv_scanner"), message);
}

} // namespace

ScannerApp::Role ScannerApp::roleOf(const QStringList &arguments)
{
    if (arguments.isEmpty())
        return Role::Scheduler;
    const QString &mode = arguments.first();
    if (mode == QLatin1String("scn"))
        return Role::PageLoader;
    if (mode == QLatin1String("sel"))
        return Role::Idle;
    return Role::None;
}

int ScannerApp::run(int &argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    const Role role = roleOf(arguments);
    if (role == Role::None) {
        tellUser(QStringLiteral("kv_scanner"),
            QStringLiteral("unknown mode \"%1\"; kv_tray starts kv_scanner without arguments").arg(arguments.first()));
        return 0;
    }

    setServiceBuild(ServiceBuild::Scanner);
    const QString logFile = role == Role::PageLoader ? QStringLiteral("webpage.log") : QStringLiteral("scanner.log");
    // debugOutput is declared before app, so it is destroyed after app and the log routing
    // outlasts the application object.
    const DebugOutputToLog debugOutput([logFile](const QString &message) {
        LogWriter::instance()->write(QStringLiteral("debug"), message, logFile);
    });
    QApplication app(argc, argv); // no window is ever shown
    switch (role) {
    case Role::Scheduler:
        return runScheduler(ScannerCommandReader::defaultSegmentName());
    case Role::PageLoader:
        return runPageLoader(arguments.mid(1));
    case Role::Idle:
        return runIdle();
    case Role::None:
        break;
    }
    return 0;
}

int ScannerApp::runScheduler(const QString &segmentName)
{
    logScanner(QStringLiteral("========================"));
    logScanner(QStringLiteral("init scanner application"));

    ScannerCommandReader reader(segmentName);
    if (!reader.createProcessKey()) {
        // A failure other than an existing segment logs its cause first; both cases then log the
        // same "already running" line and return 0.
        if (!reader.alreadyExists())
            logAndTell(QLatin1String("mailbox segment not created: ") + reader.errorString());
        logAndTell(QStringLiteral("already running. exit 0"));
        return 0;
    }

    int code = 0;
    {
        // The inner block destroys the Analyzer once exec returns, before reader is destroyed and
        // detaches the segment.
        Analyzer analyzer;
        // The driver's parts install the crash handler as they are built; it
        // is in force from here on whatever the driver is.
        installCrashHandler(SIGSEGV);
        QObject::connect(&reader, &ScannerCommandReader::close, &analyzer, &Analyzer::close);
        QObject::connect(&reader, &ScannerCommandReader::pause, &analyzer, &Analyzer::pause);
        analyzer.analyze();
        code = QCoreApplication::exec();
    }
    return code;
}

int ScannerApp::runIdle()
{
    return QCoreApplication::exec();
}

} // namespace kv::scanner
