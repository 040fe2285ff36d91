/*
 * Fills the cache's records from database rows given as maps of column name to value. Each reader
 * chains one QtMapStream item per column, binding the column name to a field. An item converts the
 * column's value to the field's type and skips a column the row lacks, so a reader works on
 * partial rows such as the four-column page select. Each reader returns the row so that more
 * readers can follow.
 */
#include "server/render/pageconfig.h"

#include "server/render/qtmapstream.h"

namespace kv::server {

using QtMapStream::Item;

const QVariantMap &operator>>(const QVariantMap &row, PageRecord &page)
{
    row >> Item<int>(QStringLiteral("id"), page.id) >> Item<QString>(QStringLiteral("url"), page.url)
        >> Item<unsigned int>(QStringLiteral("timeupdate"), page.timeupdate)
        >> Item<QByteArray>(QStringLiteral("mask"), page.mask) >> Item<QString>(QStringLiteral("image"), page.image)
        >> Item<QString>(QStringLiteral("title"), page.title)
        >> Item<QString>(QStringLiteral("keywords"), page.keywords);
    return row;
}

const QVariantMap &operator>>(const QVariantMap &row, HostRecord &host)
{
    row >> Item<int>(QStringLiteral("id"), host.id) >> Item<QString>(QStringLiteral("host"), host.host)
        >> Item<bool>(QStringLiteral("ban"), host.ban) >> Item<bool>(QStringLiteral("deleted"), host.deleted);
    return row;
}

const QVariantMap &operator>>(const QVariantMap &row, PageConfig &config)
{
    row >> Item<int>(QStringLiteral("id"), config.id) >> Item<int>(QStringLiteral("pageId"), config.pageId)
        >> Item<int>(QStringLiteral("hostId"), config.hostId) >> Item<int>(QStringLiteral("top"), config.top)
        >> Item<int>(QStringLiteral("timer"), config.timer) >> Item<int>(QStringLiteral("script"), config.script)
        >> Item<int>(QStringLiteral("changesCount"), config.changesCount)
        >> Item<int>(QStringLiteral("ban"), config.ban) >> Item<QString>(QStringLiteral("charset"), config.charset)
        >> Item<QByteArray>(QStringLiteral("cookie"), config.cookie)
        >> Item<QByteArray>(QStringLiteral("userAgent"), config.userAgent)
        >> Item<QString>(QStringLiteral("browser"), config.browser);
    return row;
}

} // namespace kv::server
