/*
 * Provides a private X desktop for tests: an Xvfb server on a display number it picks itself,
 * optionally a trayer system tray, and a direct Xlib connection for what xdotool cannot tell.
 * Lookups (topLevelWindows, waitForTrayIcon, windowGeometry) walk the window tree through
 * Connection. Actions (keys, typing, clicks, pointer moves) run xdotool against the same display,
 * and screenshots run ImageMagick's import. Every wait is built on pollUntil, which re-checks its
 * condition every 25 ms until a deadline. The server must start before the tray; queries return
 * empty results when there is no connection. The destructor closes the connection, then ends
 * trayer, then Xvfb.
 */
#include "tests/support/desktop/virtualdesktop.h"

#include <QColor>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

// Xlib last: its macros (None, Bool, Status, ...) would clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kv::test {

namespace {

// The pause between two checks of a pollUntil condition.
constexpr int pollMs = 25;
constexpr int startTimeoutMs = desktopTimeoutMs;

// Returning 0 lets Xlib carry on instead of ending the test; the call that hit the error just
// returns its failure value.
int ignoreXErrors(Display *, XErrorEvent *)
{
    // A window that went away between listing and asking is no failure.
    return 0;
}

} // namespace

bool pollUntil(int timeoutMs, const std::function<bool()> &condition)
{
    // A negative timeoutMs makes a QDeadlineTimer that never expires, so the loop then runs until
    // the condition holds.
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        // The condition is checked before the deadline, so a timeout of 0 still gives it one
        // chance.
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(pollMs);
    }
}

// Returns the centre of the strongly blue pixels (blue above 180, red and green below 80) in the
// area, or a null QPoint when there are none. For example, blue pixels at (10,5) and (12,7) give
// (11,6); the averages truncate.
QPoint linkInPicture(const QImage &picture, const QRect &area)
{
    // The sums are kept in qint64 so that a large area cannot overflow them.
    qint64 x = 0;
    qint64 y = 0;
    qint64 count = 0;
    // The area is clipped at the picture's right and bottom edges.
    for (int row = area.top(); row <= area.bottom() && row < picture.height(); ++row) {
        for (int column = area.left(); column <= area.right() && column < picture.width(); ++column) {
            const QColor colour = picture.pixelColor(column, row);
            if (colour.blue() > 180 && colour.red() < 80 && colour.green() < 80) {
                x += column;
                y += row;
                ++count;
            }
        }
    }
    return count == 0 ? QPoint() : QPoint(int(x / count), int(y / count));
}

// The test's own connection to the screen, for what xdotool cannot tell or do.
struct VirtualDesktop::Connection
{
    // XOpenDisplay yields null on failure; callers check display before any use.
    explicit Connection(const QString &display)
        : display(XOpenDisplay(display.toLatin1().constData()))
    {
        // The error handler is process-wide in Xlib, not tied to this connection.
        XSetErrorHandler(ignoreXErrors);
    }
    ~Connection()
    {
        if (display)
            XCloseDisplay(display);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // With only_if_exists False, the atom is created when missing, so a valid atom always comes
    // back.
    Atom atom(const char *name) const { return XInternAtom(display, name, False); }

    // A property of the window: its items of `format` bits (8 or 32) as raw
    // bytes, null when the window has no such property of that type.
    QByteArray property(::Window window, const char *name, Atom type, int format, long maxItems) const
    {
        Atom actualType = 0;
        int actualFormat = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        QByteArray bytes;
        // maxItems counts 32-bit units, as the X protocol's long_length does; nothing is deleted,
        // and only `type` is requested.
        if (XGetWindowProperty(display,
                window,
                atom(name),
                0,
                maxItems,
                False,
                type,
                &actualType,
                &actualFormat,
                &count,
                &after,
                &data)
                == Success
            && data) {
            // Xlib hands out 32-bit items as longs.
            if (actualType == type && actualFormat == format)
                bytes = QByteArray(
                    reinterpret_cast<const char *>(data), int(count * (format == 32 ? sizeof(long) : format / 8)));
            XFree(data);
        }
        return bytes;
    }

    qint64 windowPid(::Window window) const
    {
        const QByteArray pid = property(window, "_NET_WM_PID", XA_CARDINAL, 32, 1);
        // Anything other than exactly one long (no _NET_WM_PID, or the wrong type) gives 0.
        return pid.size() == int(sizeof(long)) ? qint64(*reinterpret_cast<const long *>(pid.constData())) : 0;
    }

    QString title(::Window window) const
    {
        // The EWMH UTF-8 title is used, falling back to the Latin-1 WM_NAME when it is absent;
        // both are limited to 1024 units.
        const QByteArray name = property(window, "_NET_WM_NAME", atom("UTF8_STRING"), 8, 1024);
        if (!name.isNull())
            return QString::fromUtf8(name);
        return QString::fromLatin1(property(window, "WM_NAME", XA_STRING, 8, 1024));
    }

    QList<::Window> children(::Window window) const
    {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window *list = nullptr;
        unsigned int count = 0;
        QList<::Window> result;
        // A failed query gives an empty list. Xlib lists children in stacking order, bottom-most
        // first.
        if (XQueryTree(display, window, &root, &parent, &list, &count) && list) {
            for (unsigned int i = 0; i < count; ++i)
                result.append(list[i]);
            XFree(list);
        }
        return result;
    }

    bool viewable(::Window window, QRect *geometry = nullptr) const
    {
        XWindowAttributes attributes;
        // Only windows that are mapped, with all ancestors mapped, count. The geometry is relative
        // to the parent window.
        if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
            return false;
        if (geometry)
            *geometry = QRect(attributes.x, attributes.y, attributes.width, attributes.height);
        return true;
    }

    Display *display;
};

VirtualDesktop::VirtualDesktop(TrayHost tray, TrayEdge edge)
{
    // The tray needs the server's display, so it is started only after the server succeeds;
    // WithoutTray skips it.
    m_valid = startServer() && (tray == WithoutTray || startTray(edge));
}

VirtualDesktop::~VirtualDesktop()
{
    // The connection is closed first, while the server it talks to is still running.
    m_connection.reset();
    end(m_tray);
    end(m_server);
}

bool VirtualDesktop::startServer()
{
    // -displayfd: the server takes the first free display number and writes it
    // to standard output once it accepts clients. Servers of tests started at
    // the same moment may reach for the same number, and the one that loses
    // ends at once: it is started again, and takes the next.
    m_server.setProgram(QStringLiteral("Xvfb"));
    // -noreset keeps the server from resetting when its last client disconnects; -nolisten tcp
    // leaves only local connections.
    m_server.setArguments(
        QStringLiteral("-displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset").split(QLatin1Char(' ')));
    m_server.setStandardErrorFile(QProcess::nullDevice());
    QByteArray number;
    // Up to three starts; the loop ends as soon as a full line with the number has been read.
    for (int attempt = 0; attempt < 3 && !number.contains('\n'); ++attempt) {
        number.clear();
        m_server.start();
        if (!m_server.waitForStarted(startTimeoutMs)) {
            m_error = QStringLiteral("Xvfb did not start: ") + m_server.errorString();
            return false;
        }
        const QDeadlineTimer deadline(startTimeoutMs);
        // Reads until a newline arrives, the server exits, or the deadline passes; each wait lasts
        // at least 1 ms.
        while (!number.contains('\n') && m_server.state() == QProcess::Running && !deadline.hasExpired()) {
            m_server.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            number += m_server.readAllStandardOutput();
        }
        // Catches output written just before the server stopped.
        number += m_server.readAllStandardOutput();
        if (!number.contains('\n') && m_server.state() == QProcess::Running)
            break; // it runs but gives no number: starting it again would not help
        // The server that lost the race is waited for, so start() can run again on the same
        // QProcess.
        if (!number.contains('\n'))
            m_server.waitForFinished(startTimeoutMs);
    }
    if (!number.contains('\n')) {
        m_error = QStringLiteral("Xvfb gave no display number");
        return false;
    }
    // For example, the output "99\n" gives ":99".
    m_display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    m_connection = std::make_unique<Connection>(m_display);
    if (!m_connection->display) {
        m_error = QStringLiteral("cannot connect to the Xvfb display ") + m_display;
        return false;
    }
    return true;
}

bool VirtualDesktop::startTray(TrayEdge edge)
{
    m_tray.setProgram(QStringLiteral("trayer"));
    // The tray is 200×24 px, right-aligned, at the chosen edge of the 1280×800 screen.
    m_tray.setArguments(
        QStringList { QStringLiteral("--edge"), edge == TrayAtTop ? QStringLiteral("top") : QStringLiteral("bottom") }
        + QStringLiteral("--align right --widthtype pixel --width 200 --heighttype pixel --height 24")
              .split(QLatin1Char(' ')));
    // trayer reaches the server through the DISPLAY that environment() sets.
    m_tray.setProcessEnvironment(environment());
    m_tray.setProcessChannelMode(QProcess::MergedChannels);
    m_tray.setStandardOutputFile(QProcess::nullDevice());
    m_tray.start();
    if (!m_tray.waitForStarted(startTimeoutMs)) {
        m_error = QStringLiteral("trayer did not start: ") + m_tray.errorString();
        return false;
    }
    // A running trayer is not enough: it must own the system tray selection before icons can be
    // embedded.
    if (!pollUntil(startTimeoutMs, [this] {
            return trayAvailable();
        })) {
        m_error = QStringLiteral("trayer did not take the system tray");
        return false;
    }
    return true;
}

void VirtualDesktop::end(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

QProcessEnvironment VirtualDesktop::environment(QProcessEnvironment base) const
{
    // xcb makes Qt programs use X even on machines where Wayland is the default.
    base.insert(QStringLiteral("DISPLAY"), m_display);
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No desktop session: a session bus or session manager of the machine
    // must not see the programs, nor change how they behave.
    base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/dev/null/no-session-bus"));
    base.remove(QStringLiteral("SESSION_MANAGER"));
    base.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return base;
}

bool VirtualDesktop::trayAvailable() const
{
    if (!m_connection || !m_connection->display)
        return false;
    // One selection per screen, as the system tray spec names them; screen 0 gives
    // "_NET_SYSTEM_TRAY_S0".
    const QByteArray selection = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(m_connection->display));
    return XGetSelectionOwner(m_connection->display, m_connection->atom(selection.constData())) != 0;
}

QList<VirtualDesktop::Window> VirtualDesktop::topLevelWindows(qint64 pid) const
{
    QList<Window> windows;
    if (!m_connection || !m_connection->display)
        return windows;
    // Only direct children of the root are looked at. A pid of 0 accepts every process.
    const auto children = m_connection->children(DefaultRootWindow(m_connection->display));
    for (::Window id : children) {
        Window window;
        if (!m_connection->viewable(id, &window.geometry))
            continue;
        // Windows without a _NET_WM_PID read as pid 0 and are skipped whenever a pid is given.
        if (pid != 0 && m_connection->windowPid(id) != pid)
            continue;
        window.id = id;
        window.title = m_connection->title(id);
        windows.append(window);
    }
    return windows;
}

unsigned long VirtualDesktop::waitForWindow(const QString &titlePattern, int timeoutMs, qint64 pid) const
{
    // xdotool matches titlePattern as its own regular expression. The result is 0 when nothing
    // turned up in time.
    QStringList arguments { QStringLiteral("search"), QStringLiteral("--onlyvisible") };
    if (pid != 0)
        arguments << QStringLiteral("--pid") << QString::number(pid);
    arguments << QStringLiteral("--name") << titlePattern;
    unsigned long found = 0;
    pollUntil(timeoutMs, [&] {
        const QByteArray out = xdotool(arguments);
        // xdotool prints one decimal id per line; the first is taken.
        found = out.isEmpty() ? 0 : out.split('\n').first().trimmed().toULong();
        return found != 0;
    });
    return found;
}

unsigned long VirtualDesktop::waitForShownWindow(const QString &titlePattern, qint64 pid, int timeoutMs) const
{
    // Unanchored match, so "Settings" also matches "Kv Settings".
    const QRegularExpression pattern(titlePattern);
    unsigned long found = 0;
    pollUntil(timeoutMs, [&] {
        // The first match in stacking order wins.
        for (const Window &window : topLevelWindows(pid)) {
            if (pattern.match(window.title).hasMatch()) {
                found = window.id;
                return true;
            }
        }
        return false;
    });
    return found;
}

unsigned long VirtualDesktop::waitForTrayIcon(qint64 pid, int timeoutMs) const
{
    if (!m_connection || !m_connection->display)
        return 0;
    // An embedded icon is a window of the process inside the tray's window.
    unsigned long icon = 0;
    // The search is breadth-first, starting at the children of the top-level windows: an icon is
    // embedded in the tray's window, so the top-level windows themselves are not checked.
    pollUntil(timeoutMs, [&] {
        QList<::Window> pending;
        for (::Window top : m_connection->children(DefaultRootWindow(m_connection->display)))
            pending += m_connection->children(top);
        while (!pending.isEmpty()) {
            const ::Window window = pending.takeFirst();
            if (m_connection->viewable(window) && m_connection->windowPid(window) == pid) {
                icon = window;
                return true;
            }
            // Windows that do not match are searched further down.
            pending += m_connection->children(window);
        }
        return false;
    });
    return icon;
}

QRect VirtualDesktop::windowGeometry(unsigned long window) const
{
    if (!m_connection || !m_connection->display)
        return QRect();
    QRect geometry;
    if (!m_connection->viewable(window, &geometry))
        return QRect();
    int x = 0;
    int y = 0;
    ::Window child = 0;
    // Moves the window's origin into root coordinates; viewable() only gave the size relative to
    // the parent.
    if (!XTranslateCoordinates(
            m_connection->display, window, DefaultRootWindow(m_connection->display), 0, 0, &x, &y, &child))
        return QRect();
    return QRect(QPoint(x, y), geometry.size());
}

bool VirtualDesktop::pressKeys(unsigned long window, const QStringList &keys) const
{
    // Focuses the window and waits until it has focus, then sends the keys 20 ms apart. A null
    // result means xdotool failed.
    return !xdotool(QStringList { QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window) }
        + QStringList { QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("20") } + keys)
                .isNull();
}

bool VirtualDesktop::pressKeys(const QStringList &keys) const
{
    // Goes to whichever window has focus at the moment.
    return !xdotool(QStringList { QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("20") } + keys)
                .isNull();
}

bool VirtualDesktop::typeText(unsigned long window, const QString &text) const
{
    return !xdotool({ QStringLiteral("windowfocus"),
                        QStringLiteral("--sync"),
                        QString::number(window),
                        QStringLiteral("type"),
                        QStringLiteral("--delay"),
                        QStringLiteral("20"),
                        text })
                .isNull();
}

// x and y are relative to the window's top-left corner; button 1 is the left button and 3 the
// right, as X numbers them.
bool VirtualDesktop::click(unsigned long window, int x, int y, int button) const
{
    const QRect geometry = windowGeometry(window);
    // An empty geometry means the window is not viewable or could not be translated.
    if (geometry.isEmpty())
        return false;
    return movePointer(geometry.x() + x, geometry.y() + y)
        && !xdotool({ QStringLiteral("click"), QString::number(button) }).isNull();
}

bool VirtualDesktop::movePointer(int x, int y) const
{
    // xdotool's own --sync waits for the pointer to leave where it was, for
    // ever when it is at the target already; this waits until it is there.
    if (!m_connection || !m_connection->display
        || xdotool({ QStringLiteral("mousemove"), QString::number(x), QString::number(y) }).isNull())
        return false;
    // Polls the pointer's root coordinates until they match the target.
    return pollUntil(startTimeoutMs, [&] {
        ::Window root = 0;
        ::Window child = 0;
        int rootX = -1;
        int rootY = -1;
        int windowX = 0;
        int windowY = 0;
        unsigned int mask = 0;
        XQueryPointer(m_connection->display,
            DefaultRootWindow(m_connection->display),
            &root,
            &child,
            &rootX,
            &rootY,
            &windowX,
            &windowY,
            &mask);
        return rootX == x && rootY == y;
    });
}

bool VirtualDesktop::closeWindow(unsigned long window) const
{
    if (!m_connection || !m_connection->display)
        return false;
    // A WM_DELETE_WINDOW message asks the window to close; the program may refuse.
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = m_connection->atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(m_connection->atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    // With an event mask of 0, the event goes to the client that created the window. XFlush sends
    // it now rather than at the next request.
    const bool sent = XSendEvent(m_connection->display, window, False, NoEventMask, &event) != 0;
    XFlush(m_connection->display);
    return sent;
}

bool VirtualDesktop::chooseTrayMenuEntry(qint64 pid, int position, const QString &menuShot) const
{
    const unsigned long icon = waitForTrayIcon(pid);
    if (icon == 0)
        return false;
    // The windows shown before the click, so that the menu is recognised as the new one.
    QList<unsigned long> before;
    for (const Window &window : topLevelWindows(pid))
        before << window.id;
    // A right click 4 px inside the icon's corner.
    if (!click(icon, 4, 4, 3))
        return false;
    unsigned long menu = 0;
    pollUntil(desktopTimeoutMs, [&] {
        for (const Window &window : topLevelWindows(pid)) {
            // If several new windows appear, the last one listed is taken.
            if (!before.contains(window.id))
                menu = window.id;
        }
        return menu != 0;
    });
    if (menu == 0)
        return false;
    // The pointer out of the way, so that no entry is highlighted under it.
    movePointer(0, 799);
    if (!menuShot.isEmpty())
        screenshot(menuShot);
    QStringList keys;
    // The first Down highlights entry 0, so position 2 gives Down, Down, Down, Return.
    for (int i = 0; i <= position; ++i)
        keys << QStringLiteral("Down");
    keys << QStringLiteral("Return");
    if (!pressKeys(keys))
        return false;
    // Success once the menu window is no longer among the shown windows.
    return pollUntil(desktopTimeoutMs, [&] {
        for (const Window &window : topLevelWindows(pid)) {
            if (window.id == menu)
                return false;
        }
        return true;
    });
}

bool VirtualDesktop::screenshot(const QString &fileName, unsigned long window) const
{
    // import given a window that is gone says so, then waits without end.
    if (window != 0 && !(m_connection && m_connection->display && m_connection->viewable(window)))
        return false;
    QProcess import;
    import.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    import.start(QStringLiteral("import"),
        { QStringLiteral("-display"),
            m_display,
            QStringLiteral("-window"),
            window == 0 ? QStringLiteral("root") : QStringLiteral("0x") + QString::number(window, 16),
            fileName });
    return import.waitForFinished(startTimeoutMs) && import.exitStatus() == QProcess::NormalExit
        && import.exitCode() == 0;
}

QByteArray VirtualDesktop::xdotool(const QStringList &arguments) const
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QStringLiteral("xdotool"), arguments);
    // A timeout, crash or non-zero exit (such as a search that found nothing) gives a null array.
    if (!process.waitForFinished(startTimeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QByteArray();
    QByteArray out = process.readAllStandardOutput();
    // Success with no output gives an empty but non-null array, so callers can still tell success
    // from failure with isNull().
    if (out.isNull())
        out = QByteArray("");
    return out;
}

} // namespace kv::test
