#pragma once

#include <optional>

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointF>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>

namespace kv::test {

// How long the browser's helpers wait, unless told otherwise: ample for a
// sanitizer build on a busy machine; they return as soon as it has happened.
constexpr int browserTimeoutMs = 20000;

// Debian's Chromium, headless, with a profile of its own, driven over its
// DevTools protocol (a WebSocket on 127.0.0.1, port chosen by the browser)
// through one page. The page is worked as a user does: mouse clicks and key
// presses go in as input events. Whatever the page reports as wrong (console
// errors, uncaught exceptions, content its security policy refused) is kept
// for the test to look at. The browser, started by process id, goes with the
// object.
class HeadlessBrowser : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HeadlessBrowser)

public:
    explicit HeadlessBrowser(QSize viewport = QSize(1280, 800), QObject *parent = nullptr);
    ~HeadlessBrowser() override;

    // Starts the browser and opens its page; errorString() says why not.
    bool start();
    QString errorString() const { return m_error; }

    // One command to the page; its result, or nothing (errorString() says why).
    std::optional<QJsonObject> call(
        const QString &method, const QJsonObject &params = {}, int timeoutMs = browserTimeoutMs);

    // Loads the address and waits until the document has loaded.
    bool open(const QUrl &url);
    // The value of a script expression in the page (a promise is awaited);
    // undefined when it threw.
    QJsonValue evaluate(const QString &expression);
    // Asks the expression until its value equals `expected`; the last value
    // seen otherwise.
    QJsonValue waitForValue(const QString &expression, const QJsonValue &expected, int timeoutMs = browserTimeoutMs);
    bool waitFor(const QString &expression, int timeoutMs = browserTimeoutMs)
    {
        return waitForValue(expression, true, timeoutMs) == QJsonValue(true);
    }

    // A left click in the middle of the first element the CSS selector
    // finds, scrolled into view first; false when there is none.
    bool click(const QString &selector);
    // Gives the element the keyboard and types the text into it.
    bool type(const QString &selector, const QString &text);
    bool pressKey(const QString &key);

    bool setViewport(QSize size);
    // A PNG of what the page shows; empty when it failed.
    QByteArray screenshot();

    QStringList problems() const { return m_problems; }
    void clearProblems() { m_problems.clear(); }

    // A text as a script's string literal.
    static QString literal(const QString &text);

private:
    bool connectToBrowser();
    void onMessage(const QString &text);
    std::optional<QJsonObject> send(const QString &method, const QJsonObject &params, bool toPage, int timeoutMs);
    std::optional<QPointF> centreOf(const QString &selector);

    QSize m_viewport;
    QTemporaryDir m_profile;
    QProcess m_process;
    QWebSocket m_socket;
    QString m_session;
    int m_lastId = 0;
    QHash<int, QJsonObject> m_replies;
    QStringList m_problems;
    QString m_error;
};

} // namespace kv::test
