#pragma once

#include <functional>
#include <memory>

#include <QImage>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

namespace kv::test {

// How long the helpers wait for something to happen on the screen, unless
// told otherwise: ample for a sanitizer build on a busy machine; they return
// as soon as it has happened.
constexpr int desktopTimeoutMs = 20000;

// Asks `condition` every few milliseconds until it holds (true) or the time is
// up (false); for conditions outside this process, where no signal tells.
bool pollUntil(int timeoutMs, const std::function<bool()> &condition);

// Where link-blue text lies in that area of a window's picture (rich-text
// labels draw links in the palette's blue, kv_tray's link table its addresses
// in plain blue): the middle of its pixels, a null point when it shows none.
QPoint linkInPicture(const QImage &picture, const QRect &area);

// A desktop of its own for tests of windowed programs: a fresh Xvfb screen
// (1280x800, the display number chosen by Xvfb itself, so that tests run in
// parallel), by default with Debian's "trayer" as the system tray.
//
// Programs started with environment() show their windows there; the object
// finds windows by title, presses keys, clicks, closes windows as a window
// manager would, and takes screenshots (ImageMagick's "import"). Window ids are
// X window ids. Everything it started is ended, by process id, when it goes.
class VirtualDesktop
{
public:
    enum TrayHost
    {
        WithTray,
        WithoutTray,
    };
    // The screen edge the tray's bar runs along (at its right end).
    enum TrayEdge
    {
        TrayAtTop,
        TrayAtBottom,
    };

    // A top-level window as the X server has it.
    struct Window
    {
        unsigned long id = 0;
        QString title;
        QRect geometry;
    };

    // Starts the screen and, WithTray, the tray host; waits until the tray is
    // there. isValid() tells whether it all came up; errorString() why not.
    explicit VirtualDesktop(TrayHost tray = WithTray, TrayEdge edge = TrayAtTop);
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop &) = delete;
    VirtualDesktop &operator=(const VirtualDesktop &) = delete;

    bool isValid() const { return m_valid; }
    QString errorString() const { return m_error; }
    // ":N"
    QString display() const { return m_display; }

    // `base` with what a program needs to show its windows here: DISPLAY, the
    // xcb platform and no desktop session (no session bus, no session manager).
    QProcessEnvironment environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;

    // Whether a system tray is there to embed icons.
    bool trayAvailable() const;

    // The mapped top-level windows; with a process id, only that process's.
    // Icons embedded in the tray are not top-level windows.
    QList<Window> topLevelWindows(qint64 pid = 0) const;
    // The first mapped window whose title matches the regular expression
    // (anchor it for an exact title) within the time; 0 when none appeared.
    unsigned long waitForWindow(const QString &titlePattern, int timeoutMs = desktopTimeoutMs, qint64 pid = 0) const;
    // The same among topLevelWindows(pid), as this object's own connection
    // sees them: only windows that are shown count (xdotool's search can name
    // a window of the process that is not, or another one of its windows).
    unsigned long waitForShownWindow(const QString &titlePattern, qint64 pid, int timeoutMs = desktopTimeoutMs) const;
    // The icon a process has put into the tray; 0 when none appeared.
    unsigned long waitForTrayIcon(qint64 pid, int timeoutMs = desktopTimeoutMs) const;
    // Where a window (an embedded one too) lies on the screen; an empty
    // rectangle when it is not there.
    QRect windowGeometry(unsigned long window) const;

    // Gives the window the keyboard and presses the keys one after another
    // (xdotool's names: "Return", "Escape", "Down", "ctrl+a", ...).
    bool pressKeys(unsigned long window, const QStringList &keys) const;
    // Presses keys wherever the keyboard is (an open menu holds it).
    bool pressKeys(const QStringList &keys) const;
    // Gives the window the keyboard and types the text, as a user does.
    bool typeText(unsigned long window, const QString &text) const;
    // A click of the mouse button (1 left, 3 right) at a point of the window.
    bool click(unsigned long window, int x, int y, int button = 1) const;
    // Moves the pointer to a point of the screen; true once it is there.
    bool movePointer(int x, int y) const;
    // Asks the window to close, as a window manager's close button does.
    bool closeWindow(unsigned long window) const;

    // Opens the menu of the tray icon of the process with a right click and
    // picks the entry at `position` (0 the first, separators not counted)
    // with the keyboard; true once the menu has closed. `menuShot`, when
    // given, is a screenshot of the open menu.
    bool chooseTrayMenuEntry(qint64 pid, int position, const QString &menuShot = QString()) const;

    // Saves a picture of the window (0: the whole screen) as PNG.
    bool screenshot(const QString &fileName, unsigned long window = 0) const;

    // Runs xdotool on this screen; its standard output, or a null array when
    // it failed.
    QByteArray xdotool(const QStringList &arguments) const;

private:
    bool startServer();
    bool startTray(TrayEdge edge);
    void end(QProcess &process);

    struct Connection;
    std::unique_ptr<Connection> m_connection;
    QProcess m_server;
    QProcess m_tray;
    QString m_display;
    QString m_error;
    bool m_valid = false;
};

} // namespace kv::test
