#include <QCoreApplication>

#include "common/log.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    kv::Log::setVariant(kv::Log::Variant::Sync);
    kv::Log::instance();
    return app.exec();
}
