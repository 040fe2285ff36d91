/*
 * Runs the page-loading child process. It starts WebLoader on the given arguments and runs the
 * event loop until the loader reports finished or a close command appears in the scheduler's
 * mailbox; either one quits the loop.
 */
#include "scanner/pageloadchild.h"

#include <QCoreApplication>
#include <QTimer>

#include "common/logwriter.h"
#include "common/mailbox.h"
#include "scanner/scannertimings.h"
#include "scanner/webloader.h"

namespace kv::scanner {

namespace {

void write(const QString &message)
{
    LogWriter::instance()->write(QStringLiteral("webloader"), message, QStringLiteral("webpage.log"));
}

} // namespace

int runPageLoader(const QStringList &arguments)
{
    write(QStringLiteral("========================"));
    write(QStringLiteral("init webpage application"));

    WebLoader loader;

    // The child only attaches to the scheduler's segment: a close command
    // stays there, so it reaches every process attached to it.
    Mailbox mailbox(QStringLiteral("_KV_SCANNER_PROCESS_"));
    const bool attached = mailbox.attach();
    write(QStringLiteral("close signal attached = %1").arg(attached ? 1 : 0));
    QTimer poll;
    poll.setInterval(ScannerTimings::current().mailboxPoll);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&mailbox] {
        if (mailbox.readMessage() == QByteArrayLiteral("_KV_SCANNER_CLOSE_"))
            QCoreApplication::quit();
    });
    // Without the segment no poll runs, so only the loader's finished signal ends the child.
    if (attached)
        poll.start();

    QObject::connect(&loader, &WebLoader::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    loader.load(arguments);
    return QCoreApplication::exec();
}

} // namespace kv::scanner
