#include <QCoreApplication>

#include "common/log.h"
#include "sync/sync.h"
#include "sync/syncstart.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    kv::Log::setVariant(kv::Log::Variant::Sync);
    kv::Log::instance();
    QString userId;
    QString deviceId;
    if (!kv::sync::readIds(&userId, &deviceId))
        return 1;
    kv::sync::Sync sync(userId, deviceId);
    return app.exec();
}
