/*
 * Gives pages a narrow channel back to the application. bridgeScript defines a frozen
 * window.markup object whose methods encode each call as a prompt. The prompt is sent through a
 * hidden helper iframe and begins with a random marker made for each process. javaScriptPrompt
 * accepts such a prompt only when it carries the marker and comes from the main frame or that
 * helper frame. It parses the prompt with readCall and passes a valid call to m_handler; any other
 * prompt gets QWebPage's default handling.
 */
#include "markup/markuppage.h"

#include <QRandomGenerator>
#include <QWebFrame>

namespace kv::selection {

namespace {

// Made afresh for each process; no page can know it in advance.
struct Secrets
{
    QString marker;
    QString frameName;

    Secrets()
    {
        // The system generator draws from the operating system's source, so the values cannot be
        // reproduced from a seed.
        QRandomGenerator *random = QRandomGenerator::system();
        for (int i = 0; i < 4; ++i) {
            // Four 32-bit values, each padded to eight hex digits, give 32 hex digits per string;
            // the frame name also gets a "kv" prefix.
            marker += QString::number(random->generate(), 16).rightJustified(8, QLatin1Char('0'));
            frameName += QString::number(random->generate(), 16).rightJustified(8, QLatin1Char('0'));
        }
        frameName.prepend(QStringLiteral("kv"));
    }
};

const Secrets &secrets()
{
    // Built on first use and the same for the rest of the process, so the script and the prompt
    // handler always agree.
    static const Secrets instance;
    return instance;
}

} // namespace

MarkupPage::MarkupPage(QObject *parent)
    : QWebPage(parent)
{ }

QString MarkupPage::bridgeScript()
{
    // Plain operators only between the marker and the prompt, so no function
    // a page may have replaced ever sees the marker.
    return QStringLiteral(R"((function () {
    var marker = "%1";
    var helper = document.createElement("iframe");
    helper.name = "%2";
    helper.style.display = "none";
    document.documentElement.appendChild(helper);
    var target = helper.contentWindow;
    function send(name, text) {
        target.prompt(marker + "\n" + name + "\n" + text, "");
    }
    function isNumber(value) {
        return typeof value === "number";
    }
    var bridge = {
        handlingOnMouseOver: function (x, y, width, height) {
            if (isNumber(x) && isNumber(y) && isNumber(width) && isNumber(height))
                send("handlingOnMouseOver", x + "\n" + y + "\n" + width + "\n" + height);
        },
        handlingOnScroll: function () { send("handlingOnScroll", ""); },
        handlingOnMouseWheel: function () { send("handlingOnMouseWheel", ""); },
        handlingOnResize: function () { send("handlingOnResize", ""); },
        handlingOnClick: function (selector) {
            if (typeof selector === "string")
                send("handlingOnClick", selector);
        }
    };
    try {
        Object.freeze(bridge);
        Object.defineProperty(window, "markup", { value: bridge, writable: false, configurable: false });
    } catch (e) {
        window.markup = bridge;
    }
})();)")
        .arg(secrets().marker, secrets().frameName);
}

bool MarkupPage::isBridgeFrame(QWebFrame *frame) const
{
    // A null frame never passes.
    if (!frame)
        return false;
    // Besides the main frame, only the helper may prompt: it must be a direct child of the main
    // frame and carry the secret name.
    if (frame == mainFrame())
        return true;
    return frame->parentFrame() == mainFrame() && frame->frameName() == secrets().frameName;
}

bool MarkupPage::readCall(const QString &text, QString *name, QStringList *arguments)
{
    // The call name ends at the first newline; text without a newline is no call.
    const int end = text.indexOf(QLatin1Char('\n'));
    if (end < 0)
        return false;
    *name = text.left(end);
    const QString rest = text.mid(end + 1);
    arguments->clear();
    if (*name == QLatin1String("handlingOnClick")) {
        *arguments << rest; // a path may hold any character
        return true;
    }
    // These three take no argument, so anything after their newline rejects the call.
    if (*name == QLatin1String("handlingOnScroll") || *name == QLatin1String("handlingOnMouseWheel")
        || *name == QLatin1String("handlingOnResize"))
        return rest.isEmpty();
    // Example: "handlingOnMouseOver\n10\n20\n300\n40" passes with four arguments; "10.5" or only
    // three lines fail.
    if (*name == QLatin1String("handlingOnMouseOver")) {
        *arguments = rest.split(QLatin1Char('\n'));
        if (arguments->size() != 4)
            return false;
        for (const QString &argument : qAsConst(*arguments)) {
            bool ok = false;
            argument.toInt(&ok);
            if (!ok)
                return false;
        }
        return true;
    }
    // Unknown names are rejected, so a page can reach only these five calls.
    return false;
}

bool MarkupPage::javaScriptPrompt(QWebFrame *frame, const QString &msg, const QString &defaultValue, QString *result)
{
    const QString prefix = secrets().marker + QLatin1Char('\n');
    if (msg.startsWith(prefix) && isBridgeFrame(frame)) {
        QString name;
        QStringList arguments;
        // When m_handler is unset, the call is dropped.
        if (readCall(msg.mid(prefix.size()), &name, &arguments) && m_handler)
            m_handler(name, arguments);
        if (result)
            result->clear();
        // false reports the prompt as cancelled, so no text flows back to the page, whether or not
        // the call was valid.
        return false;
    }
    // Every other prompt, including one from the helper frame without the marker, gets the usual
    // handling.
    return QWebPage::javaScriptPrompt(frame, msg, defaultValue, result);
}

} // namespace kv::selection
