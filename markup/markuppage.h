#pragma once

#include <functional>

#include <QString>
#include <QStringList>
#include <QWebPage>

namespace kv::selection {

// The markup view's page, and the only way from a page's script into the
// view. Nothing of ours is added to the page's window object: our injected
// script defines "markup" as a plain object with exactly the five handlers,
// and each hands its call over as a prompt that carries this process's private
// marker, made through a hidden frame of its own (so that a page that replaced
// window.prompt still reports). The page answers only such prompts from its
// main frame or from that frame; every other prompt is an ordinary prompt.
class MarkupPage : public QWebPage
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MarkupPage)

public:
    // One call of a handler, its arguments already checked: the name and the
    // texts of its arguments.
    using Handler = std::function<void(const QString &name, const QStringList &arguments)>;

    explicit MarkupPage(QObject *parent = nullptr);

    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // The script that defines "markup" in the current document; run after the
    // markup script and before the installers.
    static QString bridgeScript();

protected:
    bool javaScriptPrompt(QWebFrame *frame, const QString &msg, const QString &defaultValue, QString *result) override;

private:
    bool isBridgeFrame(QWebFrame *frame) const;
    // The handler's name and its arguments from a marked prompt text; false
    // when the call is unknown or its arguments are not what it takes.
    static bool readCall(const QString &text, QString *name, QStringList *arguments);

    Handler m_handler;
};

} // namespace kv::selection
