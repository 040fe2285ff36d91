#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace kv::server {

// A row of table "page" as the page-configuration cache keeps it. The cache
// reads id, url, mask and image only.
struct PageRecord
{
    int id = 0;
    QString url; // without one trailing "/"
    unsigned int timeupdate = 0;
    QByteArray mask;
    QString image;
    QString title;
    QString keywords;
};

// A row of table "host": a watched site.
struct HostRecord
{
    int id = 0;
    QString host;
    bool ban = false;
    bool deleted = false;
};

// One watched page of the cache: its row of table "config" with its page and
// its site.
struct PageConfig
{
    PageRecord page;
    std::optional<HostRecord> host; // none when the site row is missing
    int id = 0;
    int pageId = 0;
    int hostId = 0;
    int top = 0;
    int timer = 0; // minutes
    int script = 0;
    int changesCount = 0;
    int ban = 0;
    QString charset;
    QByteArray cookie;
    QByteArray userAgent;
    QString browser;
};

// Row readers: each field from the row's value under the field's name; a
// column the row lacks leaves the field as it was.
const QVariantMap &operator>>(const QVariantMap &row, PageRecord &page);
const QVariantMap &operator>>(const QVariantMap &row, HostRecord &host);
// The config columns only; page and host are left as they are.
const QVariantMap &operator>>(const QVariantMap &row, PageConfig &config);

} // namespace kv::server
