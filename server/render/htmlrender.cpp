/*
 * A parentless QWebPage subclass that passes every event unchanged to QWebPage.
 */
#include "server/render/htmlrender.h"

namespace kv::server {

HtmlRender::HtmlRender()
    : QWebPage(nullptr)
{ }

bool HtmlRender::event(QEvent *event)
{
    return QWebPage::event(event);
}

} // namespace kv::server
