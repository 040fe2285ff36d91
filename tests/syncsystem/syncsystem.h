#pragma once

#include <atomic>
#include <csignal>

#include <QCryptographicHash>
#include <QMap>
#include <QRandomGenerator>
#include <QStringList>
#include <QTest>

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

    // With the synchronisation server's items per reply.
    bool setUp(int replyLimit = 5)
    {
        servers = std::make_unique<SyncServers>();
        servers->setReplyLimit(replyLimit);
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

// Each device's own items before its first pass, for the runs through several
// server processes: links (with `more`, half of them in a channel), and with
// `more` a channel, four blocks and three favourites.
inline void populateForSharing(SqlConnection &db, const QString &prefix, int links, bool more)
{
    const qint64 page = ensurePage(db, frontPage());
    qint64 channel = 0;
    if (more) {
        db.exec(QStringLiteral("INSERT INTO channel(name, syncId, sended) VALUES ('Лента', 0, 0)"));
        channel = db.value(QStringLiteral("SELECT id FROM channel")).toLongLong();
        for (int i = 0; i < 4; ++i)
            db.exec(QStringLiteral("INSERT INTO block(pageId, channelId, path, ban, sended) VALUES (?, ?, ?, 0, 0)"),
                { page, channel, QStringLiteral("DIV#s%1").arg(i) });
        for (int i = 0; i < 3; ++i)
            db.exec(QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) "
                                   "VALUES (?, 1, ?, ?, 'Избранное', 1700000000, 0, 0)"),
                { page, QStringLiteral("http://news.example.com/f/%1").arg(i), QStringLiteral("/f/%1").arg(i) });
    }
    db.exec(QStringLiteral("BEGIN"));
    for (int i = 0; i < links; ++i)
        insertLink(db, page, prefix + QString::number(i), i % 2 == 0 ? channel : 0);
    db.exec(QStringLiteral("COMMIT"));
}

// Items of the device not yet on the server.
inline int unsentItems(SqlConnection &db)
{
    return db
        .value(QStringLiteral("SELECT (SELECT count(*) FROM link WHERE sendedNew=0) + (SELECT count(*) FROM block "
                              "WHERE sended=0) + (SELECT count(*) FROM favorite WHERE sended=0) + (SELECT count(*) "
                              "FROM page WHERE sended=0) + (SELECT count(*) FROM channel WHERE sended=0)"))
        .toInt();
}

// Whether both devices hold the same items, each of them sent, with `links`
// links at least.
inline bool convergedWith(SyncDevice &a, SyncDevice &b, int links)
{
    return a.database().value(QStringLiteral("SELECT count(*) FROM link")).toInt() >= links
        && b.database().value(QStringLiteral("SELECT count(*) FROM link")).toInt() >= links
        && unsentItems(a.database()) == 0 && unsentItems(b.database()) == 0
        && identities(a.database()) == identities(b.database());
}

// After populateForSharing() on both devices and convergence: every item on
// the device once.
inline void verifyHeldOnce(SyncDevice &device, int links)
{
    SqlConnection &db = device.database();
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM link")).toInt(), links);
    QCOMPARE(db.value(QStringLiteral("SELECT count(DISTINCT syncHash) FROM link")).toInt(), links);
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM block")).toInt(), 4);
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM favorite")).toInt(), 3);
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM page")).toInt(), 1);
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM channel")).toInt(), 1);
    QCOMPARE(db.value(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
}

// A kill of one of two server processes behind a relay, at a moment drawn from
// a seed (KV_TEST_SEED replays a run): the victim dies with SIGKILL when bytes
// of its n-th relayed exchange pass, toward it (a request being stored) or
// from it (a reply whose acknowledgement it never reads). relayed() may be
// called from the relay's own thread.
class SeededKill
{
public:
    SeededKill()
        : m_seed(qEnvironmentVariableIsSet("KV_TEST_SEED") ? qEnvironmentVariable("KV_TEST_SEED").toUInt()
                                                           : QRandomGenerator::global()->generate())
    {
        qInfo("seed %u (KV_TEST_SEED=%u replays this run)", m_seed, m_seed);
        QRandomGenerator random(m_seed);
        m_victim = int(random.bounded(2));
        m_onReply = random.bounded(2) == 1;
        m_killAt = int(random.bounded(2, 10));
    }

    quint32 seed() const { return m_seed; }
    int victim() const { return m_victim; }
    bool hasKilled() const { return m_killed.load(); }

    // Bytes of server `index` passed the relay; `victimPid` is the victim's
    // process.
    void relayed(int index, bool fromServer, qint64 victimPid)
    {
        if (m_killed.load() || index != m_victim || fromServer != m_onReply || ++m_seen < m_killAt)
            return;
        m_killed.store(true);
        ::kill(static_cast<pid_t>(victimPid), SIGKILL);
    }

private:
    quint32 m_seed;
    int m_victim = 0;
    bool m_onReply = false;
    int m_killAt = 0;
    std::atomic<int> m_seen { 0 };
    std::atomic<bool> m_killed { false };
};

} // namespace kv::test
