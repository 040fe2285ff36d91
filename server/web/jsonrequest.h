#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace kv::server {

// A request a JSON worker may be handed with setRequest. Of its fields only
// userAgent is read: it is the browser name stored with a page's cookies.
// Registered under the name "JsonRequest", so it travels in queued calls.
struct JsonRequest
{
    QString url;
    QVariantMap data;
    QString title;
    QString userAgent;
    QString cookie;
    QString referrer;
    int pageId = 0;
};

} // namespace kv::server

Q_DECLARE_METATYPE(kv::server::JsonRequest)
