#include <QCoreApplication>

#include "installer/updatesinstaller.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    kv::patcher::UpdatesInstaller installer;
    return app.exec();
}
