#pragma once

#include <QWebPage>

namespace kv::server {

// A bare web-engine page; nothing in kv_server makes one.
class HtmlRender : public QWebPage
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HtmlRender)

public:
    HtmlRender();

protected:
    bool event(QEvent *event) override;
};

} // namespace kv::server
