/*
 * A web page whose requests carry the suite's user agent and whose script dialogs answer at once:
 * alerts do nothing, confirms and prompts say no.
 */
#include "common/enginepage.h"

#include "common/network.h"

namespace kv {

EnginePage::EnginePage(QObject *parent)
    : QWebPage(parent)
{ }

QString EnginePage::userAgentForUrl(const QUrl &) const
{
    return QString::fromLatin1(Network::userAgent());
}

void EnginePage::javaScriptAlert(QWebFrame *, const QString &)
{ }

bool EnginePage::javaScriptConfirm(QWebFrame *, const QString &)
{
    return false;
}

bool EnginePage::javaScriptPrompt(QWebFrame *, const QString &, const QString &, QString *)
{
    return false;
}

} // namespace kv
