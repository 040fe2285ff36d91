#pragma once

#include <QWebPage>

namespace kv {

// The web engine's page as the suite's programs load pages with it: every
// request it makes carries the suite's browser identity (Network::userAgent),
// and a script's dialogs (alert, confirm, prompt) return at once, since no one
// sees them; a dialog would otherwise hold a load open on an invisible window.
class EnginePage : public QWebPage
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EnginePage)

public:
    explicit EnginePage(QObject *parent = nullptr);

protected:
    QString userAgentForUrl(const QUrl &url) const override;
    void javaScriptAlert(QWebFrame *frame, const QString &message) override;
    bool javaScriptConfirm(QWebFrame *frame, const QString &message) override;
    bool javaScriptPrompt(
        QWebFrame *frame, const QString &message, const QString &defaultValue, QString *result) override;
};

} // namespace kv
