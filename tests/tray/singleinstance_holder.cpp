// singleinstance_holder <folder>
// Takes kv_tray's single-instance lock in the folder and prints "held", or
// prints "running" and exits 3 when another process holds it. Then prints
// "message <text>" for every message it receives, until it is ended.
#include <cstdio>

#include <QCoreApplication>

#include "tray/mainwindow/singleinstance.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (app.arguments().size() < 2)
        return 2;
    kv::tray::SingleInstance instance(app.arguments().at(1));
    if (instance.isRunning()) {
        std::printf("running\n");
        return 3;
    }
    QObject::connect(&instance, &kv::tray::SingleInstance::messageReceived, [](const QString &message) {
        std::printf("message %s\n", message.toUtf8().constData());
        std::fflush(stdout);
    });
    std::printf("held\n");
    std::fflush(stdout);
    return app.exec();
}
