/*
 * Starts kv_sync. It sends Qt's debug messages to the log, reads the user and device ids (exiting
 * with 1 when that fails), and runs the pass cycle in the event loop.
 */
#include <QCoreApplication>

#include "common/debugoutput.h"
#include "common/log.h"
#include "sync/sync.h"
#include "sync/syncstart.h"

int main(int argc, char *argv[])
{
    kv::Log::setVariant(kv::Log::Variant::Sync);
    const kv::DebugOutputToLog debugOutput([](const QString &message) {
        kv::Log::instance()->write(QStringLiteral("debug"), message);
    });
    QCoreApplication app(argc, argv);
    kv::Log::instance();
    QString userId;
    QString deviceId;
    if (!kv::sync::readIds(&userId, &deviceId))
        return 1;
    // The constructor plans the first check; exec() then drives every pass.
    kv::sync::Sync sync(userId, deviceId);
    return app.exec();
}
