#pragma once

#include <QCryptographicHash>
#include <QMap>
#include <QStringList>

#include "tests/support/sqlconnection.h"
#include "tests/support/sync/syncdevice.h"
#include "tests/support/sync/syncservers.h"

namespace kv::test {

// The servers, and the devices A (1) and B (2) of one user, pointed at them
// (not started).
struct SyncAccount
{
    std::unique_ptr<SyncServers> servers;
    std::unique_ptr<SyncDevice> a;
    std::unique_ptr<SyncDevice> b;
    qint64 user = 0;

    bool setUp()
    {
        servers = std::make_unique<SyncServers>();
        if (!servers->start())
            return false;
        user = servers->addUser(QStringLiteral("seven@example.com"));
        if (user <= 0)
            return false;
        a = std::make_unique<SyncDevice>(user, 1);
        b = std::make_unique<SyncDevice>(user, 2);
        for (SyncDevice *device : { a.get(), b.get() }) {
            if (!device->isValid() || !servers->enrol(*device))
                return false;
            device->setServer(servers->host(), servers->port());
        }
        return true;
    }
    void tearDown()
    {
        a.reset();
        b.reset();
        servers.reset();
    }
};

// The page the devices of these tests share. Its top is 0: the scheduler
// never loads it.
inline QString frontPage()
{
    return QStringLiteral("http://news.example.com/front");
}

// A syncHash as kv_scanner makes them: 32 hex digits, one per text.
inline QString syncHashOf(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// The id of the page, made with its site and its configuration when missing,
// as kv_tray registers a page the user adds.
inline qint64 ensurePage(SqlConnection &db, const QString &url)
{
    const QVariant known = db.value(QStringLiteral("SELECT id FROM page WHERE url=?"), { url });
    if (known.isValid())
        return known.toLongLong();
    db.exec(QStringLiteral("INSERT INTO host(host) VALUES ('example.com')"));
    db.exec(QStringLiteral("INSERT INTO page(url, local, sended) VALUES (?, 1, 0)"), { url });
    const qint64 page = db.value(QStringLiteral("SELECT id FROM page WHERE url=?"), { url }).toLongLong();
    db.exec(QStringLiteral("INSERT INTO config(pageId, hostId, timer, top, browser) "
                           "VALUES (?, (SELECT max(id) FROM host), 1, 0, 'Chrome')"),
        { page });
    return page;
}

// A link a scan of the page found on this device: device 0, not sent.
inline QString insertLink(SqlConnection &db, qint64 page, const QString &name, qint64 channel = 0)
{
    const QString hash = syncHashOf(name);
    const QString error = db.exec(
        QStringLiteral("INSERT INTO link(pageId, url, href, title, hash, showed, date, channelId, syncHash, device, "
                       "sendedNew, sendedReaded) VALUES (?, ?, ?, ?, ?, 0, 1700000000, ?, ?, 0, 0, 0)"),
        { QVariant(page),
            QString(QStringLiteral("http://news.example.com/a/") + name),
            QString(QStringLiteral("/a/") + name),
            QString(QStringLiteral("Заголовок ") + name),
            QVariant(qHash(name) & 0xfffffff),
            QVariant(channel),
            hash });
    return error.isEmpty() ? hash : error;
}

// What is compared between devices, table by table: each row by its identity
// (names, addresses, paths, keys), never by the device's own ids.
inline QMap<QString, QStringList> identities(SqlConnection &db)
{
    const QMap<QString, QString> queries = {
        { QStringLiteral("channel"), QStringLiteral("SELECT name || ' #' || syncId FROM channel") },
        { QStringLiteral("page"),
            QStringLiteral("SELECT page.url || ' ' || coalesce(host.host, '-') || ' top ' || coalesce(config.top, '-') "
                           "FROM page LEFT JOIN config ON config.pageId = page.id "
                           "LEFT JOIN host ON host.id = config.hostId") },
        { QStringLiteral("block"),
            QStringLiteral("SELECT page.url || ' ' || block.path || ' ' || coalesce(channel.name, '-') || ' ban ' || "
                           "block.ban FROM block JOIN page ON page.id = block.pageId "
                           "LEFT JOIN channel ON channel.id = block.channelId") },
        { QStringLiteral("link"),
            QStringLiteral("SELECT link.syncHash || ' ' || link.url || ' ' || link.href || ' ' || link.title || ' ' || "
                           "coalesce(page.url, '-') || ' ' || coalesce(channel.name, '-') || ' read ' || link.showed "
                           "FROM link LEFT JOIN page ON page.id = link.pageId "
                           "LEFT JOIN channel ON channel.id = link.channelId") },
        { QStringLiteral("favorite"),
            QStringLiteral("SELECT favorite.syncHash || ' ' || favorite.url || ' ' || favorite.title || ' ' || "
                           "coalesce(favorite.href, '-') || ' ' || coalesce(page.url, '-') || ' ' || "
                           "favorite.isFavorite FROM favorite LEFT JOIN page ON page.id = favorite.pageId") },
        { QStringLiteral("filter_group"),
            QStringLiteral("SELECT g.syncHash || ' ' || coalesce((SELECT group_concat(name, '|') FROM (SELECT "
                           "filter.name FROM filterToGroup JOIN filter ON filter.id = filterToGroup.filterId "
                           "WHERE filterToGroup.groupId = g.id ORDER BY filter.name)), '') FROM filter_group g") },
        { QStringLiteral("address"), QStringLiteral("SELECT mail FROM address") },
    };
    QMap<QString, QStringList> result;
    for (auto it = queries.cbegin(); it != queries.cend(); ++it) {
        QStringList rows;
        for (const QVariantMap &row : db.rows(it.value()))
            rows.append(row.first().toString());
        rows.sort();
        result.insert(it.key(), rows);
    }
    return result;
}

} // namespace kv::test
