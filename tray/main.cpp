/*
 * Sets up the Qt application, then returns runTray()'s exit code.
 */
#include <QApplication>

#include "tray/mainwindow/traystart.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    return kv::tray::runTray();
}
