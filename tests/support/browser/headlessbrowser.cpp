/*
 * Drives a headless Chromium over its DevTools protocol for browser tests. start() launches the
 * process with a throwaway profile. connectToBrowser() reads the debugging port from that profile,
 * opens the WebSocket and attaches to one new page, which gives the session id that every later
 * call() carries. Each command goes out through send() with a fresh id; onMessage() files each
 * reply by id in m_replies, where send() picks it up while spinUntil() runs the event loop, and
 * turns page errors into m_problems. Clicks, typing and key presses go in as input events at
 * positions found by script.
 */
#include "tests/support/browser/headlessbrowser.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTimer>

#include <unistd.h>

namespace kv::test {

namespace {

// The event loop runs in slices of this length between checks, so a reply is noticed at most about
// 50 ms late.
constexpr int pollMs = 50;

// Runs the event loop until the condition holds or the time is up.
template<typename Condition> bool spinUntil(int timeoutMs, Condition condition)
{
    // The condition is tried before the deadline, so a condition that already holds returns true
    // even with a timeout of 0.
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // A fresh nested loop for each slice lets socket signals, and so onMessage(), run while
        // the caller waits.
        QEventLoop loop;
        QTimer::singleShot(pollMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

QString lastLines(const QString &path, int count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.mid(qMax(0, lines.size() - count)).join(QLatin1Char('\n'));
}

QString describedValue(const QJsonObject &remoteObject)
{
    const QString description = remoteObject.value(QStringLiteral("description")).toString();
    // Prefers the remote object's description and falls back to its plain value as text, so thrown
    // errors and primitive console arguments both read well.
    return description.isEmpty() ? remoteObject.value(QStringLiteral("value")).toVariant().toString() : description;
}

} // namespace

HeadlessBrowser::HeadlessBrowser(QSize viewport, QObject *parent)
    : QObject(parent)
    , m_viewport(viewport)
{
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &HeadlessBrowser::onMessage);
}

HeadlessBrowser::~HeadlessBrowser()
{
    if (m_socket.state() == QAbstractSocket::ConnectedState) {
        // Browser.close goes to the browser itself rather than the page session, with a short
        // bound in case the browser hangs.
        send(QStringLiteral("Browser.close"), {}, false, 5000);
        m_socket.close();
    }
    // The browser gets 5 s to exit before it is killed, so a hung browser does not outlive the
    // object.
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool HeadlessBrowser::start()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (program.isEmpty()) {
        m_error = QStringLiteral("chromium is not installed (scripts/install-deps.sh --tests installs it)");
        return false;
    }
    // The profile folder holds both the port file that connectToBrowser() reads and the error log,
    // so nothing can start without it.
    if (!m_profile.isValid()) {
        m_error = QStringLiteral("no folder for the browser's profile");
        return false;
    }
    QStringList arguments { QStringLiteral("--headless"),
        QStringLiteral("--remote-debugging-port=0"),
        QStringLiteral("--user-data-dir=") + m_profile.path(),
        QStringLiteral("--window-size=%1,%2").arg(m_viewport.width()).arg(m_viewport.height()),
        QStringLiteral("--force-device-scale-factor=1"),
        QStringLiteral("--lang=en-US"),
        QStringLiteral("--no-first-run"),
        QStringLiteral("--no-default-browser-check"),
        QStringLiteral("--no-proxy-server"),
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-extensions"),
        QStringLiteral("--disable-sync"),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-default-apps"),
        QStringLiteral("--disable-dev-shm-usage"),
        QStringLiteral("--mute-audio"),
        QStringLiteral("--hide-scrollbars"),
        QStringLiteral("about:blank") };
    // Chromium's sandbox refuses to run as root.
    if (::geteuid() == 0)
        arguments.prepend(QStringLiteral("--no-sandbox"));
    // Standard error goes to a file in the profile, so its tail can be added to the error message
    // when connecting fails.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(m_profile.filePath(QStringLiteral("chromium.err")));
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(browserTimeoutMs)) {
        m_error = QStringLiteral("chromium did not start: ") + m_process.errorString();
        return false;
    }
    if (!connectToBrowser()) {
        m_error +=
            QStringLiteral("\nchromium said:\n") + lastLines(m_profile.filePath(QStringLiteral("chromium.err")), 15);
        return false;
    }
    // The events that onMessage() collects arrive only from enabled domains, so these are enabled
    // before any page is opened.
    for (const char *domain : { "Page.enable", "Runtime.enable", "Log.enable" }) {
        if (!call(QString::fromLatin1(domain)))
            return false;
    }
    // Also applies the starting viewport as a device-metrics override, so the page sees exactly
    // m_viewport at scale 1.
    return setViewport(m_viewport);
}

bool HeadlessBrowser::connectToBrowser()
{
    // The browser writes its port and the browser's path into the profile.
    const QString portFile = m_profile.filePath(QStringLiteral("DevToolsActivePort"));
    QStringList lines;
    // The wait also ends when the process exits, so a browser that died is reported at once; the
    // check below then finds fewer than two lines.
    const bool written = spinUntil(browserTimeoutMs, [&] {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly))
            lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The file holds the port on its first line and the WebSocket path on its second; the
        // address needs both.
        return lines.size() >= 2;
    });
    if (!written || lines.size() < 2) {
        m_error = QStringLiteral("chromium did not open its debugging port");
        return false;
    }
    m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(lines.at(0).trimmed(), lines.at(1).trimmed())));
    if (!spinUntil(browserTimeoutMs, [&] {
            return m_socket.state() == QAbstractSocket::ConnectedState;
        })) {
        m_error = QStringLiteral("no connection to chromium's debugging port: ") + m_socket.errorString();
        return false;
    }

    // No session exists yet, so these two commands go to the browser rather than to the page.
    const std::optional<QJsonObject> created = send(QStringLiteral("Target.createTarget"),
        { { QStringLiteral("url"), QStringLiteral("about:blank") } },
        false,
        browserTimeoutMs);
    if (!created)
        return false;
    // flatten makes the page's messages travel on the same socket, tagged with the session id,
    // which is how call() addresses the page.
    const std::optional<QJsonObject> attached = send(QStringLiteral("Target.attachToTarget"),
        { { QStringLiteral("targetId"), created->value(QStringLiteral("targetId")) },
            { QStringLiteral("flatten"), true } },
        false,
        browserTimeoutMs);
    if (!attached)
        return false;
    m_session = attached->value(QStringLiteral("sessionId")).toString();
    return !m_session.isEmpty();
}

std::optional<QJsonObject> HeadlessBrowser::call(const QString &method, const QJsonObject &params, int timeoutMs)
{
    return send(method, params, true, timeoutMs);
}

std::optional<QJsonObject> HeadlessBrowser::send(
    const QString &method, const QJsonObject &params, bool toPage, int timeoutMs)
{
    const int id = ++m_lastId;
    QJsonObject message { { QStringLiteral("id"), id }, { QStringLiteral("method"), method } };
    if (!params.isEmpty())
        message.insert(QStringLiteral("params"), params);
    // Page commands carry the session id from connectToBrowser(); browser commands go without it.
    if (toPage)
        message.insert(QStringLiteral("sessionId"), m_session);
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    // The wait also ends when the socket drops, so a browser that is gone is reported at once
    // rather than after the whole timeout.
    if (!spinUntil(timeoutMs, [&] {
            return m_replies.contains(id) || m_socket.state() != QAbstractSocket::ConnectedState;
        })) {
        m_error = method + QStringLiteral(": no answer within %1 ms").arg(timeoutMs);
        return std::nullopt;
    }
    if (!m_replies.contains(id)) {
        m_error = method + QStringLiteral(": the browser went away");
        return std::nullopt;
    }
    // take() removes the reply, so m_replies holds only answers that have not yet been claimed.
    const QJsonObject reply = m_replies.take(id);
    // A protocol error reply becomes the error string, with its message, and the call returns
    // nothing.
    if (reply.contains(QStringLiteral("error"))) {
        m_error = method + QStringLiteral(": ")
            + reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
        return std::nullopt;
    }
    return reply.value(QStringLiteral("result")).toObject();
}

void HeadlessBrowser::onMessage(const QString &text)
{
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    if (message.contains(QStringLiteral("id"))) {
        m_replies.insert(message.value(QStringLiteral("id")).toInt(), message);
        return;
    }
    const QString method = message.value(QStringLiteral("method")).toString();
    const QJsonObject params = message.value(QStringLiteral("params")).toObject();
    if (method == QLatin1String("Runtime.exceptionThrown")) {
        const QJsonObject details = params.value(QStringLiteral("exceptionDetails")).toObject();
        m_problems << QStringLiteral("exception: ")
                + describedValue(details.value(QStringLiteral("exception")).toObject());
    } else if (method == QLatin1String("Runtime.consoleAPICalled")) {
        const QString type = params.value(QStringLiteral("type")).toString();
        // Only console.error and console.assert count as problems; other console calls are
        // ignored.
        if (type != QLatin1String("error") && type != QLatin1String("assert"))
            return;
        QStringList values;
        for (const QJsonValue &argument : params.value(QStringLiteral("args")).toArray())
            values << describedValue(argument.toObject());
        m_problems << QStringLiteral("console: ") + values.join(QLatin1Char(' '));
    } else if (method == QLatin1String("Log.entryAdded")) {
        const QJsonObject entry = params.value(QStringLiteral("entry")).toObject();
        if (entry.value(QStringLiteral("level")).toString() != QLatin1String("error"))
            return;
        m_problems << entry.value(QStringLiteral("source")).toString() + QStringLiteral(": ")
                + entry.value(QStringLiteral("text")).toString() + QLatin1Char(' ')
                + entry.value(QStringLiteral("url")).toString();
    }
}

bool HeadlessBrowser::open(const QUrl &url)
{
    const std::optional<QJsonObject> navigated =
        call(QStringLiteral("Page.navigate"), { { QStringLiteral("url"), url.toString() } });
    if (!navigated)
        return false;
    // A failed navigation still returns a result, with errorText set, so the result must be
    // checked here.
    if (navigated->contains(QStringLiteral("errorText"))) {
        m_error = url.toString() + QStringLiteral(": ") + navigated->value(QStringLiteral("errorText")).toString();
        return false;
    }
    // Waiting for the address as well keeps the previous page's complete state from ending the
    // wait too early.
    return waitFor(
        QStringLiteral("document.readyState === 'complete' && location.href === ") + literal(url.toString()));
}

QJsonValue HeadlessBrowser::evaluate(const QString &expression)
{
    // returnByValue brings objects back as JSON, and awaitPromise makes an async expression give
    // its settled value.
    const std::optional<QJsonObject> result = call(QStringLiteral("Runtime.evaluate"),
        { { QStringLiteral("expression"), expression },
            { QStringLiteral("returnByValue"), true },
            { QStringLiteral("awaitPromise"), true } });
    if (!result)
        return QJsonValue(QJsonValue::Undefined);
    // A thrown exception still arrives as a successful protocol reply, so it is detected here and
    // turned into the error string.
    if (result->contains(QStringLiteral("exceptionDetails"))) {
        m_error = expression + QStringLiteral(": ")
            + describedValue(result->value(QStringLiteral("exceptionDetails"))
                                 .toObject()
                                 .value(QStringLiteral("exception"))
                                 .toObject());
        return QJsonValue(QJsonValue::Undefined);
    }
    // An expression whose value is undefined has no value field here, so it yields Undefined, the
    // same as a failure.
    return result->value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
}

QJsonValue HeadlessBrowser::waitForValue(const QString &expression, const QJsonValue &expected, int timeoutMs)
{
    QJsonValue seen;
    // The expression is evaluated at least once and each round replaces seen, so a timeout returns
    // the latest value.
    spinUntil(timeoutMs, [&] {
        seen = evaluate(expression);
        return seen == expected;
    });
    return seen;
}

std::optional<QPointF> HeadlessBrowser::centreOf(const QString &selector)
{
    // The element is scrolled to the middle first, so the viewport coordinates returned are on
    // screen where the mouse events land; e.g. a box at x 100, y 40, 200 wide and 20 high gives
    // (200, 50).
    const QJsonValue centre = evaluate(QStringLiteral("(() => {"
                                                      "  const found = document.querySelector(%1);"
                                                      "  if (!found) return null;"
                                                      "  found.scrollIntoView({ block: 'center', inline: 'center' });"
                                                      "  const box = found.getBoundingClientRect();"
                                                      "  return [box.x + box.width / 2, box.y + box.height / 2];"
                                                      "})()")
                                           .arg(literal(selector)));
    if (!centre.isArray()) {
        m_error = selector + QStringLiteral(": no such element");
        return std::nullopt;
    }
    return QPointF(centre.toArray().at(0).toDouble(), centre.toArray().at(1).toDouble());
}

bool HeadlessBrowser::click(const QString &selector)
{
    const std::optional<QPointF> centre = centreOf(selector);
    if (!centre)
        return false;
    // A press and then a release at the same point, with clickCount 1, form one left click, which
    // also focuses the element.
    for (const char *type : { "mousePressed", "mouseReleased" }) {
        if (!call(QStringLiteral("Input.dispatchMouseEvent"),
                { { QStringLiteral("type"), QString::fromLatin1(type) },
                    { QStringLiteral("x"), centre->x() },
                    { QStringLiteral("y"), centre->y() },
                    { QStringLiteral("button"), QStringLiteral("left") },
                    { QStringLiteral("clickCount"), 1 } }))
            return false;
    }
    return true;
}

bool HeadlessBrowser::type(const QString &selector, const QString &text)
{
    if (!click(selector))
        return false;
    // What the field held is replaced, as after a user's select-all.
    evaluate(QStringLiteral("document.querySelector(%1).select()").arg(literal(selector)));
    // insertText puts the text in as one edit at the selection, without separate key events.
    return call(QStringLiteral("Input.insertText"), { { QStringLiteral("text"), text } }).has_value();
}

bool HeadlessBrowser::pressKey(const QString &key)
{
    // Keys that type a character carry it as their text.
    static const QHash<QString, QPair<int, QString>> keys {
        { QStringLiteral("Enter"), { 13, QStringLiteral("\r") } },
        { QStringLiteral("Escape"), { 27, QString() } },
    };
    // A key missing from the table gets code 0 and no text, so it is sent as rawKeyDown.
    const QPair<int, QString> code = keys.value(key);
    QJsonObject event { { QStringLiteral("key"), key },
        { QStringLiteral("code"), key },
        { QStringLiteral("windowsVirtualKeyCode"), code.first } };
    QJsonObject down = event;
    // keyDown with text makes the page receive the character, as for Enter; rawKeyDown sends only
    // the key itself.
    down.insert(
        QStringLiteral("type"), code.second.isEmpty() ? QStringLiteral("rawKeyDown") : QStringLiteral("keyDown"));
    if (!code.second.isEmpty())
        down.insert(QStringLiteral("text"), code.second);
    event.insert(QStringLiteral("type"), QStringLiteral("keyUp"));
    return call(QStringLiteral("Input.dispatchKeyEvent"), down)
        && call(QStringLiteral("Input.dispatchKeyEvent"), event);
}

bool HeadlessBrowser::setViewport(QSize size)
{
    // The size is stored before the call, so m_viewport changes even when the override fails.
    m_viewport = size;
    return call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
        { { QStringLiteral("width"), size.width() },
            { QStringLiteral("height"), size.height() },
            { QStringLiteral("deviceScaleFactor"), 1 },
            { QStringLiteral("mobile"), false } })
        .has_value();
}

QByteArray HeadlessBrowser::screenshot()
{
    const std::optional<QJsonObject> shot =
        call(QStringLiteral("Page.captureScreenshot"), { { QStringLiteral("format"), QStringLiteral("png") } });
    // The image comes back base64-encoded in data; any failure gives an empty array.
    return shot ? QByteArray::fromBase64(shot->value(QStringLiteral("data")).toString().toLatin1()) : QByteArray();
}

QString HeadlessBrowser::literal(const QString &text)
{
    // Encoding a one-element JSON array and stripping the brackets gives a quoted, escaped string;
    // e.g. a"b becomes ["a\"b"] and then "a\"b".
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

} // namespace kv::test
