/*
 * Starts the patcher: debug output goes into the patcher's log, tagged "debug", and the installer
 * drives the whole run from inside the event loop.
 */
#include <QCoreApplication>

#include "common/debugoutput.h"
#include "common/log.h"
#include "installer/updatesinstaller.h"

int main(int argc, char *argv[])
{
    kv::Log::setVariant(kv::Log::Variant::Patcher);
    const kv::DebugOutputToLog debugOutput([](const QString &message) {
        kv::Log::instance()->write(QStringLiteral("debug"), message);
    });
    QCoreApplication app(argc, argv);
    kv::patcher::UpdatesInstaller installer;
    // The installer's timer starts the work, and its call to QCoreApplication::exit(0) ends this
    // loop.
    return app.exec();
}
