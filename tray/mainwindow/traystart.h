#pragma once

#include <functional>

#include "tray/mainwindow/mainwindowenvironment.h"

namespace kv::tray {

class mainWindow;

// What kv_tray's start takes from its surroundings. A default-made value is the
// program's own; tests replace the tray test (offscreen has no tray) and the
// event loop.
struct TrayStartEnvironment
{
    // Whether the desktop has a system tray to put the icon in.
    std::function<bool()> trayAvailable = defaultTrayAvailable;
    // The main window's surroundings, with the intervals of KV_TRAY_TIMINGS.
    MainWindowEnvironment window;
    // Runs the program once the window is built; returns the exit code.
    std::function<int(mainWindow &)> runEventLoop = defaultEventLoop;

    static bool defaultTrayAvailable();
    static int defaultEventLoop(mainWindow &window);
};

// kv_tray from the start to the end of its event loop, under an application
// object that main() made. Returns the exit code:
//  - 1 without a system tray, without a private temporary folder, when this
//    user's kv_tray already runs (each after its message box) and when
//    "users.xml" cannot be opened (AuthWindow::usersFileExitCode);
//  - 0 when the login dialog is closed without a login, or the session ends
//    while it is open;
//  - once the window is built, the program ends through the window's quit()
//    with 1 and this does not return; only where the environment's
//    endProcess returns (tests) does it return what the event loop returned.
// A refused second start writes nothing: no log line, no setting.
int runTray(const TrayStartEnvironment &environment = TrayStartEnvironment());

} // namespace kv::tray
